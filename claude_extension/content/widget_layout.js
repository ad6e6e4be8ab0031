// SPDX-License-Identifier: MIT
// Where the widget may stand: inside the window and never over the chat
// input. Positions are distances from the right and bottom edges, so the
// widget keeps its corner when the window is resized.
(function (root) {
  'use strict';

  const MARGIN = 8;

  function intersects(a, b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }

  function clamp(v, lo, hi) {
    return Math.max(lo, Math.min(hi, v));
  }

  // size: {width, height}; wanted: {right, bottom}; viewport: {width, height};
  // avoid: rects {left, top, right, bottom} the widget must not cover.
  function placeWidget(size, wanted, viewport, avoid) {
    const maxRight = Math.max(MARGIN, viewport.width - size.width - MARGIN);
    const maxBottom = Math.max(MARGIN, viewport.height - size.height - MARGIN);
    let right = clamp(Number(wanted.right) || 0, MARGIN, maxRight);
    let bottom = clamp(Number(wanted.bottom) || 0, MARGIN, maxBottom);
    const rectOf = (r, b) => {
      const left = viewport.width - r - size.width;
      const top = viewport.height - b - size.height;
      return { left, top, right: left + size.width, bottom: top + size.height };
    };
    for (const box of avoid || []) {
      if (!box || box.right - box.left <= 0 || box.bottom - box.top <= 0) continue;
      if (!intersects(rectOf(right, bottom), box)) continue;
      // Above the input when there is room, else beside it.
      const above = viewport.height - box.top + MARGIN;
      if (above <= maxBottom) {
        bottom = above;
        continue;
      }
      const leftOf = viewport.width - box.left + MARGIN;
      const rightOf = viewport.width - box.right - size.width - MARGIN;
      if (leftOf <= maxRight) right = leftOf;
      else if (rightOf >= MARGIN) right = rightOf;
    }
    return { right, bottom };
  }

  const api = { placeWidget, intersects, MARGIN };
  root.LudraWidgetLayout = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
