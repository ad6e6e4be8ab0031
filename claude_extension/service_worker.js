// SPDX-License-Identifier: MIT
// The bridge between Claude pages and the Ludra program.
//
// Every request to 127.0.0.1 goes from here: the service worker's origin may
// reach the loopback receiver, a content script on the site may not. Pages
// connect through a long-lived port; while at least one Claude page is
// connected the worker finds the receiver (/bridge-info), posts the page
// status every 1.5 s, polls /command/next and hands each command to the page
// the user used last. When the program starts later, restarts or changes
// port or token, the worker finds it again by itself.
importScripts('bridge_protocol.js');

const Proto = self.LudraBridgeProtocol;

const POLL_INTERVAL_MS = 400;
const STATUS_INTERVAL_MS = 1500;
const DISCOVERY_INTERVAL_MS = 2000;
const INFO_TIMEOUT_MS = 800;
const REQUEST_TIMEOUT_MS = 5000;
const POST_TIMEOUT_MS = 30000;
const DESCRIBE_TIMEOUT_MS = 1500;
const CLOSE_CHECK_DELAY_MS = 2500;
// A receiver busy with other large bodies answers 503 "busy": try again.
const BUSY_RETRIES = 8;
const BUSY_WAIT_MS = 1500;

const receiver = { info: null, lastDiscovery: 0, discovering: null, lastError: '', lastTried: [], skipped: [] };
const pages = new Map(); // tab id -> page record
const reportedClosed = new Set();
let lastWidgetState = null;
let loopRunning = false;
let statusInFlight = false;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function fetchJson(url, init, timeoutMs) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(url, Object.assign({ cache: 'no-store', credentials: 'omit', signal: ctl.signal }, init || {}));
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    return { status: res.status, body };
  } finally {
    clearTimeout(timer);
  }
}

// ------------------------------------------------------------ receiver

function setReceiver(info) {
  const before = Proto.receiverId(receiver.info);
  receiver.info = info;
  if (Proto.receiverId(info) !== before) broadcast({ type: 'connection', connected: !!info, receiverId: Proto.receiverId(info) });
}

async function configuredPorts() {
  try {
    const stored = await chrome.storage.local.get('receiverPorts');
    return stored.receiverPorts;
  } catch (e) {
    return undefined;
  }
}

// The last port that answered is tried first, also after the program went.
let lastGoodPort = 0;

async function discoverNow() {
  const last = receiver.info ? receiver.info.port : lastGoodPort;
  const tried = Proto.candidatePorts(await configuredPorts(), last);
  const skipped = [];
  receiver.lastTried = tried;
  for (const port of tried) {
    try {
      const res = await fetchJson(Proto.receiverBase(port) + '/bridge-info', {}, INFO_TIMEOUT_MS);
      // 403: a receiver that is not ours to use (another user's program).
      if (res.status === 403) skipped.push(port);
      const info = res.status === 200 ? Proto.readBridgeInfo(res.body, port) : null;
      if (info) {
        lastGoodPort = port;
        receiver.skipped = skipped;
        receiver.lastError = '';
        setReceiver(info);
        return info;
      }
    } catch (e) {
      /* nothing listens there */
    }
  }
  receiver.skipped = skipped;
  receiver.lastError = 'not_found';
  setReceiver(null);
  return null;
}

// At most one discovery at a time; `force` skips the 2 s spacing (a click
// should not wait for the next round).
function discover(force) {
  if (receiver.discovering) return receiver.discovering;
  if (!force && Date.now() - receiver.lastDiscovery < DISCOVERY_INTERVAL_MS) return Promise.resolve(receiver.info);
  receiver.lastDiscovery = Date.now();
  receiver.discovering = discoverNow().finally(() => {
    receiver.discovering = null;
  });
  return receiver.discovering;
}

// body: the event object, or {event, source, payloadJson | payloadGzip} for
// a payload that came as JSON text or already compressed.
async function sendEvent(info, body) {
  let post = null;
  if (typeof body.payloadGzip === 'string') {
    post = Proto.encodeGzipPost(info.token, body.event, body.source, body.payloadGzip, body.payloadPrefix);
  }
  if (!post) {
    const text =
      typeof body.payloadJson === 'string'
        ? Proto.eventBodyJson(info.token, body.event, body.source, body.payloadJson)
        : JSON.stringify(Object.assign({}, body, { token: info.token }));
    post = await Proto.encodePost(text, info.token);
  }
  for (let attempt = 0; ; attempt += 1) {
    const res = await fetchJson(Proto.receiverBase(info.port) + '/event', { method: 'POST', headers: post.headers, body: post.body }, POST_TIMEOUT_MS);
    if (res.status !== 503 || attempt >= BUSY_RETRIES) return res;
    await sleep(BUSY_WAIT_MS);
  }
}

// Posts one event. A refused token or a refused connection means the program
// restarted: find it again and send once more. A timeout is not retried, so
// that no click is delivered twice.
async function postEvent(event, source, payload) {
  let info = receiver.info || (await discover(true));
  if (!info) return { ok: false, error: 'receiver_unavailable' };
  const body = payload && (typeof payload.payloadJson === 'string' || typeof payload.payloadGzip === 'string')
    ? { event, source, payloadJson: payload.payloadJson, payloadGzip: payload.payloadGzip, payloadPrefix: payload.payloadPrefix }
    : Proto.eventBody('', event, source, payload);
  let res;
  try {
    res = await sendEvent(info, body);
  } catch (e) {
    if (e && e.name === 'AbortError') return { ok: false, error: 'timeout' };
    res = null;
  }
  if (!res || res.status === 403) {
    setReceiver(null);
    info = await discover(true);
    if (!info) return { ok: false, error: 'receiver_unavailable' };
    try {
      res = await sendEvent(info, body);
    } catch (e) {
      return { ok: false, error: 'receiver_unavailable' };
    }
  }
  const ok = res.status === 202 && res.body && res.body.ok === true;
  if (ok && res.body.widget_state && typeof res.body.widget_state === 'object') {
    lastWidgetState = res.body.widget_state;
    broadcast({ type: 'widget_state', state: lastWidgetState });
  }
  return { ok, status: res.status, error: ok ? '' : String((res.body && res.body.error) || 'http_' + res.status) };
}

async function pollCommand() {
  const info = receiver.info;
  if (!info) return;
  let res;
  try {
    res = await fetchJson(Proto.commandUrl(info.port, info.token), {}, REQUEST_TIMEOUT_MS);
  } catch (e) {
    setReceiver(null);
    return;
  }
  if (res.status === 403) {
    setReceiver(null);
    return;
  }
  const command = res.status === 200 && res.body ? res.body.command : null;
  if (!command || typeof command !== 'object' || !command.command) return;
  const page = currentPage();
  if (page) send(page, { type: 'command', command });
}

// ------------------------------------------------------ options page

// The options page asks how the connection stands; only the extension's
// own pages can send runtime messages (no web page or content script does).
chrome.runtime.onMessage.addListener((msg, sender, reply) => {
  if (!msg || sender.id !== chrome.runtime.id || !String(sender.url || '').startsWith(chrome.runtime.getURL(''))) return false;
  if (msg.type === 'connection_state') {
    const force = msg.rediscover === true;
    (force ? discover(true) : Promise.resolve(receiver.info)).then((info) => {
      reply({
        connected: !!info,
        port: info ? info.port : 0,
        pid: info ? info.pid : 0,
        tried: receiver.lastTried,
        skipped: receiver.skipped,
        pages: pages.size,
        error: info ? '' : receiver.lastError,
      });
    });
    return true;
  }
  return false;
});

// Changed ports apply at once.
chrome.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes.receiverPorts && pages.size) discover(true);
});

// -------------------------------------------------------------- pages

function send(page, message) {
  try {
    page.port.postMessage(message);
  } catch (e) {
    /* the page went away; its disconnect handler cleans up */
  }
}

function broadcast(message) {
  for (const page of pages.values()) send(page, message);
}

// The page that the user used last answers commands and reports status.
function currentPage() {
  let best = null;
  for (const page of pages.values()) if (!best || page.lastActive > best.lastActive) best = page;
  return best;
}

function ask(page, type, timeoutMs) {
  return new Promise((resolve) => {
    const id = ++page.seq;
    const timer = setTimeout(() => {
      page.waiting.delete(id);
      resolve(null);
    }, timeoutMs);
    page.waiting.set(id, (result) => {
      clearTimeout(timer);
      resolve(result);
    });
    send(page, { type, id });
  });
}

async function postStatus() {
  if (statusInFlight) return;
  statusInFlight = true;
  try {
    const page = currentPage();
    if (!page) return;
    const described = await ask(page, 'describe', DESCRIBE_TIMEOUT_MS);
    if (!described || !described.payload) return;
    page.url = described.payload.url || page.url;
    await postEvent('status', described.source, Object.assign({}, described.payload, { tab_id: page.tabId }));
  } finally {
    statusInFlight = false;
  }
}

async function onPageMessage(page, msg) {
  if (!msg || typeof msg !== 'object') return;
  if (msg.type === 'reply') {
    const done = page.waiting.get(msg.id);
    if (done) {
      page.waiting.delete(msg.id);
      done(msg.result);
    }
  } else if (msg.type === 'active') {
    if (msg.visible) page.lastActive = Date.now();
    if (msg.url) page.url = String(msg.url);
  } else if (msg.type === 'post') {
    page.lastActive = Date.now();
    let payload;
    if (typeof msg.payloadJson === 'string' || typeof msg.payloadGzip === 'string') {
      payload = { payloadJson: msg.payloadJson, payloadGzip: msg.payloadGzip, payloadPrefix: msg.payloadPrefix };
    } else {
      payload = Object.assign({}, msg.payload || {});
      if (msg.event === 'conversation_id_confirmed') payload.tab_id = page.tabId;
    }
    const result = await postEvent(String(msg.event || ''), msg.source, payload);
    send(page, { type: 'reply', id: msg.id, result });
  }
}

// ------------------------------------------------------- closed tabs

async function registry() {
  try {
    return (await chrome.storage.session.get('claudeTabs')).claudeTabs || {};
  } catch (e) {
    return {};
  }
}

async function setRegistry(tabs) {
  try {
    await chrome.storage.session.set({ claudeTabs: tabs });
  } catch (e) {
    /* session storage unavailable: only in-memory tracking */
  }
}

async function tabExists(tabId) {
  try {
    await chrome.tabs.get(Number(tabId));
    return true;
  } catch (e) {
    return false;
  }
}

// A Claude tab is gone. Only when no other Claude tab remains does the
// program hear "tab_closed" (it ends on it).
async function tabGone(tabId) {
  const tabs = await registry();
  if (!(String(tabId) in tabs) || reportedClosed.has(tabId)) return;
  reportedClosed.add(tabId);
  const url = tabs[String(tabId)];
  delete tabs[String(tabId)];
  await setRegistry(tabs);
  if (pages.size) return;
  for (const other of Object.keys(tabs)) if (await tabExists(other)) return;
  await postEvent('tab_closed', { url, title: '' }, { tab_id: tabId, url });
}

chrome.tabs.onRemoved.addListener((tabId) => {
  tabGone(tabId);
});

function onPageDisconnected(tabId) {
  setTimeout(async () => {
    if (pages.has(tabId)) return; // reloaded or moved to another Claude page
    if (!(await tabExists(tabId))) {
      tabGone(tabId);
    } else {
      // Left the site in the same tab: no longer a Claude tab.
      const tabs = await registry();
      delete tabs[String(tabId)];
      await setRegistry(tabs);
    }
  }, CLOSE_CHECK_DELAY_MS);
}

chrome.runtime.onConnect.addListener(async (port) => {
  const sender = port.sender || {};
  if (port.name !== 'ludra-page' || !sender.tab || sender.frameId !== 0 || !Proto.isClaudePageUrl(sender.url)) {
    port.disconnect();
    return;
  }
  const tabId = sender.tab.id;
  const page = { port, tabId, url: sender.url, lastActive: Date.now(), seq: 0, waiting: new Map() };
  pages.set(tabId, page);
  reportedClosed.delete(tabId);
  port.onMessage.addListener((msg) => onPageMessage(page, msg));
  port.onDisconnect.addListener(() => {
    if (pages.get(tabId) === page) pages.delete(tabId);
    for (const done of page.waiting.values()) done(null);
    page.waiting.clear();
    onPageDisconnected(tabId);
  });
  send(page, { type: 'connection', connected: !!receiver.info, receiverId: Proto.receiverId(receiver.info) });
  if (lastWidgetState) send(page, { type: 'widget_state', state: lastWidgetState });
  const tabs = await registry();
  tabs[String(tabId)] = sender.url;
  await setRegistry(tabs);
  runLoop();
});

// ------------------------------------------------------------- loop

async function runLoop() {
  if (loopRunning) return;
  loopRunning = true;
  let lastStatus = 0;
  let lastKeepAlive = 0;
  try {
    while (pages.size) {
      if (!receiver.info) await discover(false);
      if (receiver.info && Date.now() - lastStatus >= STATUS_INTERVAL_MS) {
        lastStatus = Date.now();
        postStatus();
      }
      if (receiver.info) await pollCommand();
      if (Date.now() - lastKeepAlive > 10000) {
        // An extension call keeps the worker from being stopped while pages need it.
        lastKeepAlive = Date.now();
        chrome.runtime.getPlatformInfo().catch(() => {});
      }
      await sleep(POLL_INTERVAL_MS);
    }
  } finally {
    loopRunning = false;
  }
}
