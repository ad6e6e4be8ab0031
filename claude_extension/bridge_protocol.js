// SPDX-License-Identifier: MIT
// Pure pieces of the loopback protocol with the Ludra program: where to look
// for the receiver, which answers to trust, what an event post holds. Loaded
// by the service worker (importScripts) and by the unit tests.
(function (root) {
  'use strict';

  const TOOL_SLUG = 'claude_ludra';
  // The program's port, then the port of a test installation (+100).
  const DEFAULT_PORTS = [32113, 32213];
  const SITE_HOST = 'claude.ai';

  function validPort(p) {
    const n = typeof p === 'string' && /^\d+$/.test(p.trim()) ? Number(p) : p;
    return Number.isInteger(n) && n > 0 && n < 65536 ? n : 0;
  }

  // Ports to try, in order: the one that answered last, ports configured in
  // the extension's storage, then the defaults. No duplicates.
  function candidatePorts(configured, last) {
    const out = [];
    const add = (p) => {
      const n = validPort(p);
      if (n && !out.includes(n)) out.push(n);
    };
    add(last);
    if (Array.isArray(configured)) configured.forEach(add);
    else add(configured);
    DEFAULT_PORTS.forEach(add);
    return out;
  }

  // A /bridge-info answer that belongs to this edition's program, or null.
  // Another edition's receiver on a neighbouring port must never get Claude
  // conversations.
  function readBridgeInfo(body, port) {
    if (!body || typeof body !== 'object' || body.ok !== true) return null;
    if (String(body.tool || '').trim().toLowerCase() !== TOOL_SLUG) return null;
    const token = typeof body.token === 'string' ? body.token.trim() : '';
    if (!token) return null;
    const n = validPort(port);
    if (!n) return null;
    return { port: n, token, pid: Number.isInteger(body.pid) ? body.pid : 0 };
  }

  function isClaudePageUrl(url) {
    try {
      const u = new URL(String(url || ''));
      return u.protocol === 'https:' && u.hostname === SITE_HOST;
    } catch (e) {
      return false;
    }
  }

  function receiverBase(port) {
    return 'http://127.0.0.1:' + validPort(port);
  }

  function commandUrl(port, token) {
    return receiverBase(port) + '/command/next?token=' + encodeURIComponent(token);
  }

  function eventBody(token, event, source, payload) {
    const body = { token, event };
    if (source && typeof source === 'object') body.source = source;
    body.payload = payload && typeof payload === 'object' ? payload : {};
    return body;
  }

  // A short id that changes when the program behind the port changes, so the
  // page knows to send images again.
  function receiverId(info) {
    return info ? info.port + '/' + info.pid + '/' + info.token.slice(0, 6) : '';
  }

  const api = { TOOL_SLUG, DEFAULT_PORTS, SITE_HOST, candidatePorts, readBridgeInfo, isClaudePageUrl, receiverBase, commandUrl, eventBody, receiverId };
  root.LudraBridgeProtocol = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
