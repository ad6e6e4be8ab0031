// SPDX-License-Identifier: MIT
// The small Ludra panel drawn into the Claude page: save, realtime capture,
// scroll capture, settings and the keep-on-top pin. It speaks the program's
// language, wears the program's theme colours, can be dragged, remembers
// where it was put and steps aside from the chat input.
(function (root) {
  'use strict';

  const Layout = root.LudraWidgetLayout;
  const Page = root.LudraPage;

  const TEXTS = {
    ja: {
      save: '会話を保存',
      saving: '会話を取得しています…',
      realtime: 'リアルタイム保存',
      realtime_on: 'リアルタイム保存中 (保存と停止は Ludra の画面で)',
      scroll: 'スクロールして保存 (Scroll & Snap)',
      settings: 'Ludra の設定',
      pin_on: 'Ludra の画面を最前面に表示: オン',
      pin_off: 'Ludra の画面を最前面に表示: オフ',
      drag: 'ドラッグして移動',
      connected: 'Ludra に接続しています',
      offline: 'Ludra が見つかりません。Ludra を起動してください。',
      sent: 'Ludra に送りました',
      failed: 'Ludra に送れませんでした',
      failed_too_large: '会話が大きすぎて Ludra が受け取れませんでした',
      failed_busy: 'Ludra が混み合っています。少し待ってからもう一度保存してください',
      failed_refused: 'Ludra が会話を受け取りませんでした (応答 {status})',
    },
    en: {
      save: 'Save this conversation',
      saving: 'Reading the conversation…',
      realtime: 'Realtime capture',
      realtime_on: 'Realtime capture is on (save or stop it in Ludra)',
      scroll: 'Scroll & Snap',
      settings: 'Ludra settings',
      pin_on: 'Keep Ludra windows on top: on',
      pin_off: 'Keep Ludra windows on top: off',
      drag: 'Drag to move',
      connected: 'Connected to Ludra',
      offline: 'Ludra is not running. Start Ludra first.',
      sent: 'Sent to Ludra',
      failed: 'Could not reach Ludra',
      failed_too_large: 'The conversation is too large for Ludra to take',
      failed_busy: 'Ludra is busy. Wait a moment and save again',
      failed_refused: 'Ludra did not take the conversation (answer {status})',
    },
  };

  // The program's four themes (their published palettes).
  const THEMES = {
    flatly: { bg: '#ffffff', text: '#212529', primary: '#2c3e50', success: '#18bc9c', danger: '#e74c3c', muted: '#95a5a6', border: '#dee2e6' },
    darkly: { bg: '#222222', text: '#ffffff', primary: '#375a7f', success: '#00bc8c', danger: '#e74c3c', muted: '#adb5bd', border: '#444444' },
    cyborg: { bg: '#060606', text: '#adafae', primary: '#2a9fd6', success: '#77b300', danger: '#cc0000', muted: '#555555', border: '#282828' },
    superhero: { bg: '#0f2537', text: '#ebebeb', primary: '#df6919', success: '#5cb85c', danger: '#d9534f', muted: '#abb6c2', border: '#4e5d6c' },
  };

  const ICONS = {
    save: '<path d="M12 4v11m0 0-4.5-4.5M12 15l4.5-4.5M5 19.5h14"/>',
    realtime: '<circle cx="12" cy="12" r="8"/><circle cx="12" cy="12" r="3.5" fill="currentColor"/>',
    scroll: '<path d="M12 3.5v17M8 7.5l4-4 4 4M8 16.5l4 4 4-4"/>',
    settings: '<path d="M4 7h9M17 7h3M4 17h3M11 17h9"/><circle cx="15" cy="7" r="2"/><circle cx="9" cy="17" r="2"/>',
    pin: '<path d="M9.5 3.5h5l-.8 6 3.3 3.5H7l3.3-3.5-.8-6zM12 13v7.5"/>',
  };

  const STYLE = `
    :host { all: initial; }
    .panel { display: flex; flex-direction: column; align-items: center; gap: 4px; padding: 4px 4px 6px;
      background: var(--bg); color: var(--text); border: 1px solid var(--border); border-radius: 19px;
      box-shadow: 0 2px 10px rgba(0,0,0,.22); font: 12px system-ui, "Segoe UI", "Yu Gothic UI", sans-serif; user-select: none; }
    .grip { width: 28px; height: 14px; cursor: grab; display: flex; align-items: center; justify-content: center; touch-action: none; }
    .grip::before { content: ""; width: 16px; height: 6px; border-top: 2px dotted var(--muted); border-bottom: 2px dotted var(--muted); }
    .grip.dragging { cursor: grabbing; }
    .dot { width: 8px; height: 8px; border-radius: 50%; background: var(--muted); }
    :host([data-connected="true"]) .dot { background: var(--success); }
    button { all: unset; box-sizing: border-box; width: 30px; height: 30px; border-radius: 50%; display: flex;
      align-items: center; justify-content: center; color: var(--primary); cursor: pointer; }
    :host([data-dark="true"]) button { color: var(--text); }
    button:hover { background: color-mix(in srgb, var(--primary) 16%, transparent); }
    button:focus-visible { outline: 2px solid var(--primary); outline-offset: 1px; }
    button svg { width: 18px; height: 18px; fill: none; stroke: currentColor; stroke-width: 1.8; stroke-linecap: round; stroke-linejoin: round; }
    :host([data-connected="false"]) button { opacity: .45; cursor: not-allowed; }
    button[data-state="busy"] svg { animation: spin 1s linear infinite; }
    button[data-state="on"] { background: var(--primary); color: var(--bg); }
    button[data-action="realtime"][data-state="on"] { background: var(--danger); color: #fff; animation: pulse 1.6s ease-in-out infinite; }
    button[hidden] { display: none; }
    .toast { position: absolute; right: calc(100% + 8px); bottom: 0; white-space: nowrap; padding: 5px 9px; border-radius: 6px;
      background: var(--primary); color: #fff; opacity: 0; transition: opacity .2s; pointer-events: none; }
    .toast.show { opacity: 1; }
    .toast.bad { background: var(--danger); }
    @keyframes spin { to { transform: rotate(360deg); } }
    @keyframes pulse { 50% { opacity: .65; } }
  `;

  const ACTIONS = ['save', 'realtime', 'scroll', 'settings', 'pin'];
  const DEFAULT_POSITION = { right: 16, bottom: 140 };

  function pickLang(lang) {
    const l = String(lang || '').toLowerCase();
    if (l.startsWith('en')) return 'en';
    if (l.startsWith('ja')) return 'ja';
    return String(root.navigator && root.navigator.language).toLowerCase().startsWith('ja') ? 'ja' : 'en';
  }

  function createWidget(onAction) {
    const host = root.document.createElement('div');
    host.id = 'ludra-bridge-widget';
    host.style.cssText = 'position:fixed;z-index:2147483600;right:16px;bottom:140px;';
    const shadow = host.attachShadow({ mode: 'open' });
    const buttons = ACTIONS.map(
      (a) => `<button type="button" data-action="${a}"><svg viewBox="0 0 24 24" aria-hidden="true">${ICONS[a]}</svg></button>`,
    ).join('');
    shadow.innerHTML = `<style>${STYLE}</style><div class="panel" part="panel"><div class="grip" data-role="grip"></div>` +
      `<span class="dot" data-role="dot"></span>${buttons}<div class="toast" data-role="toast" role="status"></div></div>`;
    const panel = shadow.querySelector('.panel');
    const grip = shadow.querySelector('[data-role="grip"]');
    const dot = shadow.querySelector('[data-role="dot"]');
    const toast = shadow.querySelector('[data-role="toast"]');
    const button = (a) => shadow.querySelector(`button[data-action="${a}"]`);

    let state = { connected: false, lang: '', theme: 'flatly', capabilities: {}, realtimeActive: false, topmost: true, busy: '' };
    let wanted = Object.assign({}, DEFAULT_POSITION);
    let toastTimer = 0;

    function texts() {
      return TEXTS[pickLang(state.lang)];
    }

    function render() {
      const t = texts();
      const theme = THEMES[String(state.theme || '').toLowerCase()] || THEMES.flatly;
      for (const [k, v] of Object.entries(theme)) host.style.setProperty('--' + k, v);
      host.dataset.dark = String(theme !== THEMES.flatly);
      host.dataset.connected = String(!!state.connected);
      host.setAttribute('lang', pickLang(state.lang));
      const offline = state.connected ? '' : '\n' + t.offline;
      const tips = {
        save: (state.busy === 'save' ? t.saving : t.save) + offline,
        realtime: (state.realtimeActive ? t.realtime_on : t.realtime) + offline,
        scroll: t.scroll + offline,
        settings: t.settings + offline,
        pin: (state.topmost ? t.pin_on : t.pin_off) + offline,
      };
      for (const a of ACTIONS) {
        const b = button(a);
        b.title = tips[a];
        b.setAttribute('aria-label', tips[a]);
        b.setAttribute('aria-disabled', String(!state.connected));
      }
      button('save').dataset.state = state.busy === 'save' ? 'busy' : 'idle';
      button('realtime').dataset.state = state.realtimeActive ? 'on' : 'off';
      button('pin').dataset.state = state.topmost ? 'on' : 'off';
      button('pin').setAttribute('aria-pressed', String(!!state.topmost));
      const caps = state.capabilities || {};
      button('realtime').hidden = caps.realtime === false;
      button('pin').hidden = caps.toggle_topmost === false;
      grip.title = t.drag;
      dot.title = state.connected ? t.connected : t.offline;
    }

    function flash(kind, values) {
      const t = texts();
      const text = t[kind] || t.failed;
      toast.textContent = text.replace(/\{(\w+)\}/g, (m, k) => (values && k in values ? String(values[k]) : m));
      toast.dataset.kind = kind;
      toast.classList.toggle('bad', kind !== 'sent');
      toast.classList.add('show');
      clearTimeout(toastTimer);
      toastTimer = setTimeout(() => toast.classList.remove('show'), kind === 'sent' ? 2200 : 6000);
    }

    // --- placement

    function inputRects() {
      const el = Page.chatInput(root.document);
      if (!el) return [];
      const r = el.getBoundingClientRect();
      return [{ left: r.left, top: r.top, right: r.right, bottom: r.bottom }];
    }

    function place() {
      const size = { width: panel.offsetWidth || 40, height: panel.offsetHeight || 200 };
      const viewport = { width: root.innerWidth, height: root.innerHeight };
      const pos = Layout.placeWidget(size, wanted, viewport, inputRects());
      host.style.right = pos.right + 'px';
      host.style.bottom = pos.bottom + 'px';
      host.style.left = 'auto';
      host.style.top = 'auto';
    }

    function savePosition() {
      try {
        chrome.storage.local.set({ widgetPosition: wanted });
      } catch (e) {
        /* extension reloaded */
      }
    }

    let drag = null;
    grip.addEventListener('pointerdown', (ev) => {
      if (!ev.isTrusted) return;
      const r = host.getBoundingClientRect();
      drag = { dx: ev.clientX - r.left, dy: ev.clientY - r.top, w: r.width, h: r.height };
      grip.setPointerCapture(ev.pointerId);
      grip.classList.add('dragging');
      ev.preventDefault();
    });
    grip.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      const left = ev.clientX - drag.dx;
      const top = ev.clientY - drag.dy;
      wanted = { right: root.innerWidth - left - drag.w, bottom: root.innerHeight - top - drag.h };
      const size = { width: drag.w, height: drag.h };
      const pos = Layout.placeWidget(size, wanted, { width: root.innerWidth, height: root.innerHeight }, []);
      host.style.right = pos.right + 'px';
      host.style.bottom = pos.bottom + 'px';
    });
    const endDrag = () => {
      if (!drag) return;
      drag = null;
      grip.classList.remove('dragging');
      place();
      savePosition();
    };
    grip.addEventListener('pointerup', endDrag);
    grip.addEventListener('pointercancel', endDrag);

    for (const a of ACTIONS) {
      button(a).addEventListener('click', (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        // Only the user's own input acts: a page script's click() or
        // dispatched event is not trusted.
        if (!ev.isTrusted) return;
        if (!state.connected) {
          flash('offline');
          return;
        }
        if (a === 'save' && state.busy === 'save') return;
        onAction(a);
      });
    }

    root.addEventListener('resize', place);
    const placeTimer = setInterval(place, 1000);
    try {
      chrome.storage.local.get('widgetPosition').then((v) => {
        if (v && v.widgetPosition && Number.isFinite(v.widgetPosition.right) && Number.isFinite(v.widgetPosition.bottom)) {
          wanted = v.widgetPosition;
          place();
        }
      }, () => {});
    } catch (e) {
      /* no storage: default corner */
    }

    (root.document.body || root.document.documentElement).appendChild(host);
    render();
    place();

    return {
      element: host,
      update(changes) {
        state = Object.assign({}, state, changes);
        render();
      },
      get state() {
        return state;
      },
      flash,
      place,
      destroy() {
        clearInterval(placeTimer);
        root.removeEventListener('resize', place);
        host.remove();
      },
    };
  }

  root.LudraWidget = { createWidget, TEXTS, THEMES };
})(typeof globalThis !== 'undefined' ? globalThis : this);
