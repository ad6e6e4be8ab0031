// SPDX-License-Identifier: MIT
// The page side of the bridge: keeps a port open to the service worker,
// describes the page for the status reports, performs the program's
// commands, turns widget clicks into widget actions and reports a new chat's
// id once the site gives it one.
(function (root) {
  'use strict';

  if (root.top !== root || root.__ludraBridgeStarted) return;
  root.__ludraBridgeStarted = true;

  const Page = root.LudraPage;
  const Snapshot = root.LudraSnapshot;
  const Proto = root.LudraBridgeProtocol;

  const DEADLINES = { capture_snapshot: 1900, capture_snapshot_quick: 5500, get_realtime_buffer: 5500 };
  const WIDGET_SAVE_DEADLINE_MS = 20000;
  const PENDING_AFTER_MS = 400;
  const POST_TIMEOUT_MS = 60000;
  const REALTIME_API_MAX_AGE_MS = 4000;
  const NEW_MESSAGE_CHECK_MS = 1000;
  const LARGE_EVENTS = new Set(['snapshot', 'widget_save_open', 'dom_messages']);

  const state = {
    port: null,
    seq: 0,
    waiting: new Map(),
    connected: false,
    receiverId: '',
    widgetState: {},
    realtime: false,
    domChangedAt: 0,
    messageCount: -1,
    wasStreaming: false,
    postedImages: new Set(),
    lastUrl: root.location.href,
    topmostLocalUntil: 0,
    stopped: false,
  };
  let widget = null;

  function lang() {
    const l = String(state.widgetState.lang || '').toLowerCase();
    if (l.startsWith('en')) return 'en';
    if (l.startsWith('ja')) return 'ja';
    return String(root.navigator.language || '').toLowerCase().startsWith('ja') ? 'ja' : 'en';
  }

  // ---------------------------------------------------- service worker

  function stop() {
    state.stopped = true;
    if (widget) widget.destroy();
    widget = null;
  }

  function connect() {
    if (state.stopped) return;
    let port;
    try {
      port = chrome.runtime.connect({ name: 'ludra-page' });
    } catch (e) {
      stop(); // the extension was reloaded or removed: this copy is orphaned
      return;
    }
    state.port = port;
    port.onMessage.addListener(onMessage);
    port.onDisconnect.addListener(() => {
      if (state.port === port) state.port = null;
      for (const done of state.waiting.values()) done({ ok: false, error: 'disconnected' });
      state.waiting.clear();
      setConnected(false, state.receiverId);
      // The worker restarts when it is called again; a removed extension does not.
      if (chrome.runtime && chrome.runtime.id) setTimeout(connect, 300);
      else stop();
    });
    reportActivity();
  }

  function sendToWorker(message) {
    try {
      if (state.port) state.port.postMessage(message);
      return !!state.port;
    } catch (e) {
      return false;
    }
  }

  // Conversations go as JSON text, and above 1 MiB gzip-compressed: the
  // message channel to the worker copies one short string far faster than
  // a deep object of many MB.
  // encoded: {prefix, gzip} when the payload's tail is compressed already.
  async function postMessageFor(event, payload, source, encoded) {
    const message = { type: 'post', event, source: source || pageSource() };
    if (encoded) {
      message.payloadPrefix = encoded.prefix;
      message.payloadGzip = encoded.gzip;
      return message;
    }
    if (!LARGE_EVENTS.has(event)) {
      message.payload = payload;
      return message;
    }
    const json = JSON.stringify(payload || {});
    let gz = null;
    try {
      gz = await Proto.gzipPayloadPart(json);
    } catch (e) {
      gz = null; // no compression here: the worker compresses the text
    }
    if (gz) message.payloadGzip = gz;
    else message.payloadJson = json;
    return message;
  }

  async function post(event, payload, source, encoded) {
    const message = await postMessageFor(event, payload, source, encoded);
    return new Promise((resolve) => {
      const id = ++state.seq;
      message.id = id;
      const timer = setTimeout(() => {
        state.waiting.delete(id);
        resolve({ ok: false, error: 'timeout' });
      }, POST_TIMEOUT_MS);
      state.waiting.set(id, (result) => {
        clearTimeout(timer);
        resolve(result || { ok: false, error: 'no_answer' });
      });
      if (!sendToWorker(message)) {
        state.waiting.delete(id);
        clearTimeout(timer);
        resolve({ ok: false, error: 'disconnected' });
      }
    });
  }

  function reportActivity() {
    sendToWorker({ type: 'active', visible: root.document.visibilityState === 'visible', url: root.location.href });
  }

  function setConnected(connected, receiverId) {
    if (receiverId !== state.receiverId) state.postedImages.clear(); // a new program run has none of our images
    const arrived = connected && !state.connected;
    state.connected = connected;
    if (arrived) warmUp();
    state.receiverId = receiverId;
    // A program that went away takes its realtime capture with it.
    if (!connected) state.realtime = false;
    if (widget) widget.update({ connected, realtimeActive: state.realtime || state.widgetState.realtime_state === true });
  }

  function applyWidgetState(ws) {
    if (!ws || typeof ws !== 'object') return;
    state.widgetState = ws;
    if (!widget) return;
    const changes = {
      lang: ws.lang,
      theme: ws.theme || ws.LUDRA_TTK_THEME || 'flatly',
      capabilities: ws.capabilities && typeof ws.capabilities === 'object' ? ws.capabilities : {},
      realtimeActive: state.realtime || ws.realtime_state === true,
    };
    // Right after a pin click the program may not have flipped it yet.
    if (typeof ws.dialog_topmost === 'boolean' && Date.now() > state.topmostLocalUntil) changes.topmost = ws.dialog_topmost;
    widget.update(changes);
  }

  function onMessage(msg) {
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'connection':
        setConnected(!!msg.connected, String(msg.receiverId || ''));
        break;
      case 'widget_state':
        applyWidgetState(msg.state);
        break;
      case 'describe':
        sendToWorker({ type: 'reply', id: msg.id, result: describe() });
        break;
      case 'command':
        runCommand(msg.command);
        break;
      case 'reply': {
        const done = state.waiting.get(msg.id);
        if (done) {
          state.waiting.delete(msg.id);
          done(msg.result);
        }
        break;
      }
      default:
        break;
    }
  }

  // ------------------------------------------------------------- page

  function describe() {
    checkUrl();
    const d = Page.describeDocument(root.document, root.location);
    const details = Object.assign({}, d.details, { visible: root.document.visibilityState === 'visible', realtime: state.realtime });
    return {
      source: { url: d.url, title: d.title, project: d.project },
      payload: { pageState: d.pageState, url: d.url, title: d.title, details },
    };
  }

  function pageSource() {
    const d = Page.describeDocument(root.document, root.location);
    return { url: d.url, title: d.title, project: d.project };
  }

  // A new chat gets its id when the first answer starts: the address moves
  // from /new to /chat/<id>. Opening an existing chat from elsewhere is no
  // confirmation (a stale one could be taken for a later new chat).
  function checkUrl() {
    const now = root.location.href;
    if (now === state.lastUrl) return;
    const before = Page.conversationIdFromUrl(state.lastUrl);
    const after = Page.conversationIdFromUrl(now);
    state.lastUrlBefore = state.lastUrl;
    state.lastUrl = now;
    state.messageCount = -1;
    warmUp();
    let wasNewChat = false;
    try {
      wasNewChat = !before && /^\/new(\/|$)/.test(new URL(state.lastUrlBefore || '').pathname);
    } catch (e) {
      wasNewChat = false;
    }
    if (wasNewChat && after) post('conversation_id_confirmed', { real_uuid: after, url: now });
    reportActivity();
  }

  // ------------------------------------------------- warm API answer

  // Reads the open conversation through the site's API ahead of any save,
  // so that a pulled snapshot of a long chat is answered in time. Only while
  // the program is there to ask for it.
  function warmUp() {
    if (!state.connected && !state.realtime) return;
    const convId = Page.conversationIdFromUrl(root.location.href);
    if (convId) Snapshot.refreshApi(convId, lang()).then(() => Snapshot.prepare(lang()), () => {});
  }

  // After the page changed: a new message (or the end of a streaming
  // reply) makes the warm answer old; it is read again once the reply is
  // complete.
  let newMessageTimer = 0;
  function scheduleNewMessageCheck() {
    if (newMessageTimer) return;
    newMessageTimer = setTimeout(() => {
      newMessageTimer = 0;
      const count = root.LudraDom.messageNodes(root.document).length;
      const streaming = root.LudraDom.isStreaming(root.document);
      const changed = count !== state.messageCount || streaming !== state.wasStreaming;
      const first = state.messageCount < 0;
      state.messageCount = count;
      state.wasStreaming = streaming;
      if (!changed || first) return;
      Snapshot.markStale();
      if (!streaming) warmUp();
    }, NEW_MESSAGE_CHECK_MS);
  }

  // ---------------------------------------------------------- commands

  // Sends the bytes of site images that the program does not have yet.
  // Images that do not arrive by `until` still go afterwards; the program
  // fills them into the snapshot when they come.
  async function postImages(images, until) {
    const todo = images.filter((im) => !state.postedImages.has(im.key));
    const send = async (im) => {
      try {
        const ctl = new AbortController();
        const timer = setTimeout(() => ctl.abort(), 15000);
        const uri = await Snapshot.imageDataUri(im, ctl.signal).finally(() => clearTimeout(timer));
        if (!uri) return;
        const r = await post('image', { key: im.key, data_uri: uri });
        if (r.ok) state.postedImages.add(im.key);
      } catch (e) {
        /* the image stays a mark */
      }
    };
    const all = Promise.all(todo.map(send));
    const left = until - Date.now();
    if (left > 0) await Promise.race([all, new Promise((r) => setTimeout(r, left))]);
  }

  async function sendSnapshot(command) {
    const started = Date.now();
    const deadlineMs = DEADLINES[command] || 5000;
    const realtime = command === 'get_realtime_buffer' && state.realtime;
    const opts = { deadlineMs, lang: lang(), encodeMessages: true };
    if (realtime) {
      // While the page changes, the API is read again every few seconds.
      opts.withStreamingTail = true;
      if (state.domChangedAt > Snapshot.warmState().at) opts.apiMaxAgeMs = REALTIME_API_MAX_AGE_MS;
    }
    const cap = await Snapshot.capture(opts);
    if (!cap.snapshot.messages.length) return;
    await postImages(cap.images, started + deadlineMs - 300);
    const s = cap.snapshot;
    const payload = { timestamp: s.timestamp, debug: s.debug, url: s.url, title: s.title };
    for (const k of ['partial', 'partial_reason', 'streaming']) if (k in s) payload[k] = s[k];
    // A long conversation's messages are compressed once per API answer.
    if (cap.messagesGzip) {
      const prefix = JSON.stringify(payload).slice(0, -1) + ',"messages":';
      await post('snapshot', null, cap.source, { prefix, gzip: cap.messagesGzip });
      return;
    }
    payload.messages = s.messages;
    await post('snapshot', payload, cap.source);
  }

  async function runCommand(command) {
    if (!command || typeof command !== 'object') return;
    const name = String(command.command || '').trim();
    try {
      switch (name) {
        case 'capture_snapshot':
        case 'capture_snapshot_quick':
        case 'get_realtime_buffer':
          await sendSnapshot(name);
          break;
        case 'get_dom_messages': {
          const batch = Snapshot.domBatch(lang());
          await postImages(batch.images, Date.now() + 1500);
          const { messages, scrollTop, scrollHeight, clientHeight } = batch;
          await post('dom_messages', { messages, scrollTop, scrollHeight, clientHeight });
          break;
        }
        case 'start_realtime_capture':
          state.realtime = true;
          state.domChangedAt = Date.now();
          applyWidgetState(state.widgetState);
          break;
        case 'stop_realtime_capture':
          state.realtime = false;
          applyWidgetState(state.widgetState);
          break;
        default:
          break;
      }
    } catch (e) {
      /* the program times out and tells the user */
    }
  }

  // ----------------------------------------------------------- widget

  async function saveFromWidget() {
    widget.update({ busy: 'save' });
    let pending = null;
    const pendingTimer = setTimeout(() => {
      pending = post('widget_save_pending', { reason: 'reading_conversation' });
    }, PENDING_AFTER_MS);
    try {
      const cap = await Snapshot.capture({ deadlineMs: WIDGET_SAVE_DEADLINE_MS, lang: lang() });
      clearTimeout(pendingTimer);
      await postImages(cap.images, Date.now() + 30000);
      // The announcement must reach the program before the save itself.
      if (pending) await pending;
      const r = await post('widget_save_open', { snapshot: cap.snapshot }, cap.source);
      if (r.ok) widget.flash('sent');
      else await saveRefused(r, !!pending);
    } catch (e) {
      clearTimeout(pendingTimer);
      if (pending) await pending;
      // Without a conversation the program asks for one itself.
      const r = await post('widget_save_open', { snapshot: { url: root.location.href, messages: [] } });
      widget.flash(r.ok ? 'sent' : 'failed');
    } finally {
      widget.update({ busy: '' });
    }
  }

  // The program did not take the conversation: say why, and end the wait
  // that a "widget_save_pending" started in the program.
  async function saveRefused(result, announced) {
    const status = Number(result.status) || 0;
    const reason = status === 413 ? 'payload_too_large' : status === 503 ? 'busy' : String(result.error || 'unreachable');
    const kinds = { payload_too_large: 'failed_too_large', busy: 'failed_busy' };
    widget.flash(kinds[reason] || (status ? 'failed_refused' : 'failed'), { status });
    if (status || announced) await post('widget_save_failed', { reason, status });
  }

  async function onWidgetAction(action) {
    reportActivity();
    if (action === 'save') return saveFromWidget();
    const events = {
      realtime: 'widget_toggle_realtime',
      scroll: 'widget_scroll_snap',
      settings: 'widget_settings',
      pin: 'widget_toggle_topmost',
    };
    if (action === 'pin') {
      state.topmostLocalUntil = Date.now() + 1500;
      widget.update({ topmost: !widget.state.topmost });
    }
    const r = await post(events[action], { url: root.location.href });
    if (!r.ok) widget.flash('failed');
  }

  // ------------------------------------------------------------ start

  function start() {
    widget = root.LudraWidget.createWidget(onWidgetAction);
    applyWidgetState(state.widgetState);
    widget.update({ connected: state.connected, lang: lang() });
    new MutationObserver(() => {
      state.domChangedAt = Date.now();
      scheduleNewMessageCheck();
    }).observe(root.document.body, { subtree: true, childList: true, characterData: true });
    root.document.addEventListener('visibilitychange', reportActivity);
    root.addEventListener('focus', reportActivity);
    root.addEventListener('pointerdown', reportActivity, true);
    setInterval(checkUrl, 500);
    scheduleNewMessageCheck();
    connect();
  }

  if (root.document.body) start();
  else root.addEventListener('DOMContentLoaded', start, { once: true });
})(typeof globalThis !== 'undefined' ? globalThis : this);
