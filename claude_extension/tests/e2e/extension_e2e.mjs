// SPDX-License-Identifier: MIT
// The extension end to end in Debian's Chromium: the shipped folder is
// loaded as it is, the Claude site is a local HTTPS stand-in reached under
// its real host name, and the program side is either a stand-in receiver
// that records every post (default) or the real program
// (LUDRA_E2E_PROGRAM=/path/to/claude-ludra), which must write the files.
//
// Exit code 77 means skipped (no chromium, or playwright-core not installed
// outside CI). Environment: LUDRA_E2E_CHROMIUM (default /usr/bin/chromium),
// LUDRA_E2E_HEADFUL=1 (needs a display, e.g. xvfb-run), LUDRA_E2E_ARTIFACTS
// (folder for screenshots), LUDRA_E2E_KEEP=1 (keep the work folder with the
// program's saved files).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { gzipSync } from 'node:zlib';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { StandInReceiver } from './stand_in_receiver.mjs';
import { StandInSite, makeCertificate, CONVERSATION_ID } from './stand_in_site.mjs';
import { makeLongConversation } from './long_conversation.mjs';

const require = createRequire(import.meta.url);
const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXTENSION_DIR = path.resolve(process.env.LUDRA_E2E_EXTENSION_DIR || path.join(HERE, '..', '..'));
const FIXTURES = path.join(HERE, '..', 'fixtures');
const CHROMIUM = process.env.LUDRA_E2E_CHROMIUM || '/usr/bin/chromium';
const PROGRAM = process.env.LUDRA_E2E_PROGRAM || '';
const CHAT_URL = 'https://claude.ai/chat/' + CONVERSATION_ID;

function skip(reason) {
  console.log('SKIP: ' + reason);
  process.exit(77);
}

if (!existsSync(CHROMIUM)) skip(CHROMIUM + ' is not installed (apt-get install chromium)');
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  if (process.env.CI) {
    console.error('playwright-core is missing; scripts/install-node-deps.sh should have installed it');
    process.exit(1);
  }
  skip('playwright-core is not installed (run scripts/install-node-deps.sh)');
}
const parser = require(path.join(EXTENSION_DIR, 'conversation_parse.js'));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// ------------------------------------------------------------- setup

const work = mkdtempSync(path.join(os.tmpdir(), 'ludra-e2e-'));
process.on('exit', () => {
  if (process.env.LUDRA_E2E_KEEP === '1') console.log('# kept ' + work);
  else rmSync(work, { recursive: true, force: true });
});
const artifacts = process.env.LUDRA_E2E_ARTIFACTS || path.join(work, 'artifacts');
mkdirSync(artifacts, { recursive: true });
const certificate = makeCertificate(work);
const LONG_ID = '10000000-1111-4222-8333-444455556666';
const LONG_COUNT = 10000;
const site = await new StandInSite({
  certificate,
  fixturesDir: FIXTURES,
  siteDir: path.join(HERE, 'site'),
  imagePath: path.join(EXTENSION_DIR, 'icons', 'icon48.png'),
}).start();
site.addConversation(LONG_ID, makeLongConversation(LONG_COUNT, LONG_ID));

const widgetState = { lang: 'en', capabilities: { realtime: true, toggle_topmost: true }, realtime_state: false, dialog_topmost: true };
let receiver = null;
let program = null;
const reservedPort = await freePort();
const receiverPorts = [];

let programPort = 0;
let programSettings = null;
if (PROGRAM) {
  const port = await freePort();
  programPort = port;
  const home = path.join(work, 'home');
  const saveDir = path.join(work, 'saved');
  const dataDir = path.join(work, 'data');
  mkdirSync(home, { recursive: true });
  mkdirSync(saveDir, { recursive: true });
  mkdirSync(dataDir, { recursive: true });
  programSettings = (formats) => writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
    SAVE_DIRECTORY: saveDir, OUTPUT_FORMAT: formats, TITLE_CONFIRM: false, UPDATE_CHECK_ENABLED: false,
  }));
  programSettings(['html', 'md', 'txt']);
  program = spawn(PROGRAM, [], {
    env: {
      ...process.env,
      HOME: home,
      LOCALAPPDATA: path.join(home, 'appdata'),
      Claude_Ludra_DATA_DIR: dataDir,
      LUDRA_TEST_MODE: '1',
      LUDRA_LOCAL_RECEIVER_PORT: String(port),
      LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION: '1',
      LUDRA_SKIP_EXTENSION_SETUP_PROMPT: '1',
      SAVE_DIRECTORY: saveDir,
      TITLE_CONFIRM: 'false',
      QT_QPA_PLATFORM: 'offscreen',
    },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  program.saveDir = saveDir;
  process.on('exit', () => {
    if (program.exitCode === null) program.kill('SIGTERM');
  });
  receiverPorts.push(port);
  await until(async () => {
    try {
      const r = await fetch('http://127.0.0.1:' + port + '/health');
      return r.status === 200;
    } catch (e) {
      return false;
    }
  }, 30000, 'the program\'s receiver');
} else {
  receiver = await new StandInReceiver({ widgetState }).start();
  receiverPorts.push(receiver.port, reservedPort);
}

const browserHome = path.join(work, 'browser-home');
mkdirSync(browserHome, { recursive: true });
const headful = process.env.LUDRA_E2E_HEADFUL === '1';
const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
  executablePath: CHROMIUM,
  headless: !headful,
  ignoreDefaultArgs: ['--disable-extensions'],
  viewport: { width: 1280, height: 800 },
  env: { ...process.env, HOME: browserHome },
  args: [
    '--disable-extensions-except=' + EXTENSION_DIR,
    '--load-extension=' + EXTENSION_DIR,
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // claude.ai is the stand-in; every other name fails, so nothing leaves the machine.
    '--host-resolver-rules=MAP claude.ai:443 127.0.0.1:' + site.port + ',MAP * ~NOTFOUND,EXCLUDE 127.0.0.1',
    '--ignore-certificate-errors-spki-list=' + certificate.spkiHash,
  ],
});
const pageRequests = [];
context.on('request', (r) => pageRequests.push(r.url()));

const worker = context.serviceWorkers()[0] || (await context.waitForEvent('serviceworker', { timeout: 15000 }));
const extensionId = new URL(worker.url()).host;
worker.on('console', (m) => { if (m.text().startsWith('TIMING')) console.log('#', m.text(), Date.now()); });
await worker.evaluate((ports) => chrome.storage.local.set({ receiverPorts: ports }), receiverPorts);

let page = await context.newPage();
page.on('console', (m) => { if (m.text().startsWith('TIMING')) console.log('#', m.text()); });
await page.goto(CHAT_URL);
const widget = page.locator('#ludra-bridge-widget');
const button = (action) => page.locator(`#ludra-bridge-widget button[data-action="${action}"]`);
await widget.waitFor({ state: 'attached', timeout: 15000 });

after(async () => {
  await context.close().catch(() => {});
  if (receiver) await receiver.stop();
  await site.stop();
  if (program && program.exitCode === null) program.kill('SIGTERM');
});

// Opens (or reopens) a chat: a fresh page side with nothing read yet. (The
// waits guard against a hang; a busy machine may take its time.)
async function reopen(url = CHAT_URL) {
  await page.goto(url);
  await widget.waitFor({ state: 'attached', timeout: 45000 });
  await until(async () => (await widget.getAttribute('data-connected')) === 'true', 45000, 'the widget to connect');
}

function box(b) {
  return { left: b.x, top: b.y, right: b.x + b.width, bottom: b.y + b.height };
}
function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
function pngSize(dataUri) {
  const bytes = Buffer.from(dataUri.split(',')[1], 'base64');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}
const standInOnly = { skip: PROGRAM ? 'needs the stand-in receiver to see the posts' : false };

// ------------------------------------------------------------- tests

test('status reaches the receiver at least every 2.5 s with the page state', standInOnly, async () => {
  const first = await receiver.waitForEvent((e) => e.event === 'status' && e.body.payload.pageState === 'ready', { timeoutMs: 15000 });
  const idx = receiver.events.indexOf(first);
  const second = await receiver.waitForEvent('status', { from: idx + 1, timeoutMs: 5000 });
  assert.ok(second.at - first.at <= 2500, 'gap ' + (second.at - first.at) + ' ms');
  assert.equal(first.body.payload.url, CHAT_URL);
  assert.deepEqual(first.body.source, { url: CHAT_URL, title: 'Fixture chat', project: '研究ノート' });
  assert.equal(typeof first.body.payload.tab_id, 'number');
  assert.ok(!('token' in first.body.payload), 'the token travels only at the top level');
  await until(async () => (await widget.getAttribute('data-connected')) === 'true', 5000, 'the widget to show the connection');
});

test('widget: program language, states and tooltips, clear of the chat input', standInOnly, async () => {
  await until(async () => (await button('save').getAttribute('title')) === 'Save this conversation', 6000, 'English tooltip');
  assert.equal(await button('pin').getAttribute('data-state'), 'on');
  assert.equal(await button('pin').getAttribute('title'), 'Keep Ludra windows on top: on');
  receiver.setWidgetState({ lang: 'ja', capabilities: { realtime: false, toggle_topmost: true }, theme: 'darkly' });
  await until(async () => (await button('save').getAttribute('title')) === '会話を保存', 6000, 'Japanese tooltip');
  assert.equal(await button('realtime').isVisible(), false, 'no realtime button without the capability');
  assert.equal(await widget.getAttribute('data-dark'), 'true');
  await page.screenshot({ path: path.join(artifacts, 'widget_ja_darkly.png') });
  receiver.setWidgetState({ ...widgetState, theme: 'flatly' });
  await until(async () => (await widget.getAttribute('data-dark')) === 'false' && (await button('realtime').isVisible()) && (await button('save').getAttribute('title')) === 'Save this conversation', 6000, 'back to English');

  // Dragged onto the chat input, it steps aside.
  const input = page.locator('fieldset');
  const grip = await page.locator('#ludra-bridge-widget [data-role="grip"]').boundingBox();
  const target = box(await input.boundingBox());
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(target.left + 200, target.top + 20, { steps: 8 });
  await page.mouse.up();
  await sleep(200);
  const placed = box(await widget.boundingBox());
  assert.ok(!overlaps(placed, target), 'widget ' + JSON.stringify(placed) + ' covers input ' + JSON.stringify(target));
  assert.ok(placed.top >= 0 && placed.bottom <= 800 && placed.left >= 0 && placed.right <= 1280);
  await page.screenshot({ path: path.join(artifacts, 'widget_en_moved.png') });
});

test('the save button sends the whole conversation, images first', async () => {
  if (PROGRAM) {
    await until(async () => (await widget.getAttribute('data-connected')) === 'true', 15000, 'connection to the program');
    await button('save').click();
    const files = await until(() => {
      const found = [];
      const walk = (d) => {
        for (const n of readdirSync(d)) {
          const f = path.join(d, n);
          if (statSync(f).isDirectory()) walk(f);
          else if (/\.(md|txt|html)$/i.test(n)) found.push(f);
        }
      };
      walk(program.saveDir);
      return found.length ? found : null;
    }, 60000, 'saved files');
    await sleep(1500); // let the other formats finish
    for (const f of files) {
      const text = readFileSync(f, 'utf8').replace(/<[^>]+>/g, '');
      assert.match(text, /is_prime/, f);
      assert.match(text, /素数定理/, f);
    }
    return;
  }
  const from = receiver.events.length;
  await button('save').click();
  const open = await receiver.waitForEvent('widget_save_open', { from, timeoutMs: 15000 });
  const before = receiver.events.slice(from, receiver.events.indexOf(open));
  const image = before.find((e) => e.event === 'image' && e.body.payload.key === 'claude-file:file-img-1');
  assert.ok(image, 'the uploaded image is posted before the save');
  assert.equal(image.body.payload.data_uri, 'data:image/png;base64,' + readFileSync(path.join(EXTENSION_DIR, 'icons', 'icon48.png')).toString('base64'));
  const pending = before.filter((e) => e.event === 'widget_save_pending');
  assert.ok(pending.length <= 1);

  const snap = open.body.payload.snapshot;
  assert.equal(snap.url, CHAT_URL);
  assert.equal(snap.title, '素数の会話 / Primes');
  assert.equal(snap.project, '研究ノート');
  assert.equal(snap.debug.captureSource, 'api');
  assert.equal(snap.debug.isTemporaryChat, false);
  assert.ok(!Number.isNaN(Date.parse(snap.timestamp)));
  assert.equal(open.body.source.url, CHAT_URL);

  // The same records as the conversion script gives, with the SVG figure
  // turned into a PNG of twice its size.
  const expected = parser.parseClaudeConversation(readFileSync(path.join(FIXTURES, 'api_conversation.json'), 'utf8'), { lang: 'en', imageRefs: true }).messages;
  const figure = snap.messages[3].image_blocks[0];
  assert.match(figure.data_uri, /^data:image\/png;base64,/);
  assert.deepEqual(pngSize(figure.data_uri), { width: 240, height: 120 });
  expected[3].image_blocks[0].data_uri = figure.data_uri;
  assert.deepEqual(snap.messages, expected);
  await until(async () => (await button('save').getAttribute('data-state')) === 'idle', 5000, 'the save button to be ready again');
});

test('a slow conversation is announced with widget_save_pending first', standInOnly, async () => {
  site.apiDelayMs = 1500;
  try {
    await reopen();
    const from = receiver.events.length;
    await button('save').click();
    const open = await receiver.waitForEvent('widget_save_open', { from, timeoutMs: 15000 });
    const names = receiver.events.slice(from, receiver.events.indexOf(open) + 1).map((e) => e.event).filter((n) => n.startsWith('widget_'));
    assert.deepEqual(names, ['widget_save_pending', 'widget_save_open']);
    assert.equal(open.body.payload.snapshot.messages.length, 4);
  } finally {
    site.apiDelayMs = 0;
  }
});

test('commands of the program are answered in time', standInOnly, async (t) => {
  const cases = [
    {
      command: 'capture_snapshot', answer: 'snapshot', withinMs: 2500,
      check: (e) => {
        assert.equal(e.body.payload.messages.length, 4);
        assert.ok(!('partial' in e.body.payload) && !('streaming' in e.body.payload));
        assert.equal(e.body.source.url, CHAT_URL);
        assert.equal(e.body.payload.debug.isTemporaryChat, false);
      },
    },
    { command: 'capture_snapshot_quick', answer: 'snapshot', withinMs: 7000, check: (e) => assert.equal(e.body.payload.messages.length, 4) },
    {
      command: 'capture_snapshot', name: 'capture_snapshot when the API fails: the rendered page', answer: 'snapshot', withinMs: 2500,
      setup: async () => {
        site.apiFails = true;
        await reopen();
      },
      teardown: async () => {
        site.apiFails = false;
        await reopen();
      },
      check: (e) => {
        const p = e.body.payload;
        assert.equal(p.debug.captureSource, 'dom');
        assert.match(p.debug.apiError, /http_500/);
        assert.equal(p.partial, true, 'a copy read from the page says so');
        assert.equal(p.partial_reason, 'api_error:http_500');
        assert.deepEqual(p.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
        assert.equal(p.messages[1].code_blocks[0].lang, 'python');
      },
    },
    {
      command: 'get_dom_messages', answer: 'dom_messages', withinMs: 5000,
      check: (e) => {
        const p = e.body.payload;
        assert.deepEqual(p.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
        assert.match(p.messages[0].text, /^\[\[LUDRA_IMAGE_0\]\]\n\nPythonで素数を求めるコードを書いて。\n図もお願いします。$/);
        assert.equal(p.messages[0].image_blocks[0].img_ref, 'claude-url:/api/org-e2e/files/file-img-1/thumbnail');
        const a = p.messages[1];
        assert.deepEqual(a.code_blocks, [{ body: 'def is_prime(n):\n    return n > 1', lang: 'python' }]);
        assert.equal(
          a.text,
          'こちらです:\n\n[[LUDRA_CODE_BLOCK_0]]\n\n使い方:\n\n1. 保存する\n2. 実行する\n\n| n | 素数? |\n|---|---|\n| 2 | **はい** |\n| 4 | いいえ |',
        );
        assert.match(p.messages[3].text, /`1\/ln n`/);
        assert.ok(p.scrollHeight > p.clientHeight && p.clientHeight > 0);
        assert.equal(typeof p.scrollTop, 'number');
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name || c.command, async () => {
      if (c.setup) await c.setup();
      try {
        const from = receiver.events.length;
        const queuedAt = Date.now();
        receiver.enqueueCommand(c.command, { reason: 'save_once' });
        const e = await receiver.waitForEvent(c.answer, { from, timeoutMs: c.withinMs + 3000 });
        assert.ok(e.at - queuedAt <= c.withinMs, c.command + ' answered after ' + (e.at - queuedAt) + ' ms');
        c.check(e);
      } finally {
        if (c.teardown) await c.teardown();
      }
    });
  }

  await t.test('realtime capture: start, buffer with the streaming tail, stop', async () => {
    receiver.enqueueCommand('start_realtime_capture');
    await until(async () => (await button('realtime').getAttribute('data-state')) === 'on', 5000, 'realtime shown as on');
    await page.evaluate(() => {
      const turn = document.createElement('div');
      turn.className = 'turn';
      turn.innerHTML = '<div class="font-claude-response"><p>ストリーミング中の返答</p></div>';
      document.getElementById('thread').insertBefore(turn, document.querySelector('.spacer'));
    });
    const from = receiver.events.length;
    const queuedAt = Date.now();
    receiver.enqueueCommand('get_realtime_buffer');
    const e = await receiver.waitForEvent('snapshot', { from, timeoutMs: 10000 });
    assert.ok(e.at - queuedAt <= 7000);
    const msgs = e.body.payload.messages;
    assert.equal(msgs.length, 5);
    assert.equal(msgs[4].text, 'ストリーミング中の返答');
    assert.equal(e.body.payload.debug.captureSource, 'api+dom');
    receiver.enqueueCommand('stop_realtime_capture');
    await until(async () => (await button('realtime').getAttribute('data-state')) === 'off', 5000, 'realtime shown as off');
  });
});

test('the other widget buttons post their actions', standInOnly, async (t) => {
  const cases = [
    ['realtime', 'widget_toggle_realtime'],
    ['scroll', 'widget_scroll_snap'],
    ['settings', 'widget_settings'],
    ['pin', 'widget_toggle_topmost'],
  ];
  for (const [action, event] of cases) {
    await t.test(action, async () => {
      const from = receiver.events.length;
      await button(action).click();
      const e = await receiver.waitForEvent(event, { from, timeoutMs: 5000 });
      assert.equal(e.body.source.url, CHAT_URL);
    });
  }
  // The pin shows the program's answer once it comes.
  receiver.setWidgetState({ dialog_topmost: false });
  await until(async () => (await button('pin').getAttribute('data-state')) === 'off', 6000, 'pin off');
  receiver.setWidgetState({ dialog_topmost: true });
});

test('the pinned extension id', () => {
  assert.equal(extensionId, readFileSync(path.join(EXTENSION_DIR, 'extension_id.txt'), 'utf8').trim());
});

test('a page script cannot press the widget\'s buttons', standInOnly, async () => {
  const from = receiver.events.length;
  await page.evaluate(() => {
    const root = document.getElementById('ludra-bridge-widget').shadowRoot;
    root.querySelector('button[data-action="settings"]').click();
    root.querySelector('button[data-action="save"]').dispatchEvent(new MouseEvent('click', { bubbles: true, composed: true }));
    root.querySelector('button[data-action="pin"]').dispatchEvent(new PointerEvent('click', { bubbles: true }));
  });
  await sleep(2000);
  const widgetEvents = receiver.events.slice(from).filter((e) => e.event.startsWith('widget_'));
  assert.deepEqual(widgetEvents.map((e) => e.event), []);
  // The user's own click still works.
  await button('settings').click();
  await receiver.waitForEvent('widget_settings', { from, timeoutMs: 5000 });
});

test('a slow API: pulls share one read, the first says it is partial, then the warm copy answers', standInOnly, async () => {
  // The read of the opened chat is held until the first pull has answered.
  const release = site.holdApi();
  try {
    const before = site.apiReads(CONVERSATION_ID);
    await reopen();
    let from = receiver.events.length;
    let queuedAt = Date.now();
    receiver.enqueueCommand('capture_snapshot', { reason: 'save_once' });
    const first = await receiver.waitForEvent('snapshot', { from, timeoutMs: 6000 });
    assert.ok(first.at - queuedAt <= 2500, 'answered after ' + (first.at - queuedAt) + ' ms');
    const p = first.body.payload;
    assert.equal(p.partial, true);
    assert.equal(p.partial_reason, 'api_timeout');
    assert.equal(p.debug.captureSource, 'dom');
    // Ten polls while the read runs and after it ends: one read for all of them.
    from = receiver.events.length;
    setTimeout(release, 1000);
    for (let i = 0; i < 10; i += 1) {
      receiver.enqueueCommand('capture_snapshot_quick', { reason: 'save_once' });
      await sleep(300);
    }
    for (let i = 0; i < 10; i += 1) {
      const e = await receiver.waitForEvent('snapshot', { from, timeoutMs: 10000 });
      from = receiver.events.indexOf(e) + 1;
      assert.equal(e.body.payload.messages.length, 4);
    }
    assert.equal(site.apiReads(CONVERSATION_ID) - before, 1, 'one API read for the opened chat and eleven requests');
    from = receiver.events.length;
    queuedAt = Date.now();
    receiver.enqueueCommand('capture_snapshot', { reason: 'save_once' });
    const warm = await receiver.waitForEvent('snapshot', { from, timeoutMs: 6000 });
    assert.ok(warm.at - queuedAt <= 2500);
    assert.equal(warm.body.payload.debug.captureSource, 'api');
    assert.ok(!('partial' in warm.body.payload));
  } finally {
    release();
  }
});

test('a new message makes the warm copy old; a streaming reply marks the snapshot', standInOnly, async () => {
  const before = site.apiReads(CONVERSATION_ID);
  await page.evaluate(() => {
    const turn = document.createElement('div');
    turn.className = 'turn';
    turn.innerHTML = '<div class="font-claude-response" data-is-streaming="true"><p>書いている途中</p></div>';
    document.getElementById('thread').insertBefore(turn, document.querySelector('.spacer'));
  });
  await sleep(1500);
  assert.equal(site.apiReads(CONVERSATION_ID), before, 'no read while the reply streams');
  let from = receiver.events.length;
  receiver.enqueueCommand('capture_snapshot', { reason: 'save_once' });
  const e = await receiver.waitForEvent('snapshot', { from, timeoutMs: 6000 });
  assert.equal(e.body.payload.streaming, true);
  await page.evaluate(() => document.querySelector('[data-is-streaming]').setAttribute('data-is-streaming', 'false'));
  await until(() => site.apiReads(CONVERSATION_ID) > before, 5000, 'a fresh read once the reply is complete');
  from = receiver.events.length;
  receiver.enqueueCommand('capture_snapshot', { reason: 'save_once' });
  const done = await receiver.waitForEvent('snapshot', { from, timeoutMs: 6000 });
  assert.ok(!('streaming' in done.body.payload));
  await reopen();
});

test('a refused save: the widget says why and tells the program', standInOnly, async (t) => {
  await t.test('too large', async () => {
    receiver.wireLimit = 4000;
    try {
      const from = receiver.events.length;
      await button('save').click();
      const failed = await receiver.waitForEvent('widget_save_failed', { from, timeoutMs: 15000 });
      assert.deepEqual(failed.body.payload, { reason: 'payload_too_large', status: 413 });
      assert.ok(!receiver.events.slice(from).some((e) => e.event === 'widget_save_open'));
      const toast = page.locator('#ludra-bridge-widget [data-role="toast"]');
      assert.equal(await toast.getAttribute('data-kind'), 'failed_too_large');
      assert.equal(await toast.textContent(), 'The conversation is too large for Ludra to take');
      await page.screenshot({ path: path.join(artifacts, 'widget_refused.png') });
    } finally {
      receiver.wireLimit = 16 * 1024 * 1024;
    }
  });
  await t.test('busy for a while: the post is tried again', async () => {
    receiver.busyAnswers = 2;
    const from = receiver.events.length;
    const refusedBefore = receiver.refused.length;
    await until(async () => (await button('save').getAttribute('data-state')) === 'idle', 5000, 'save button ready');
    await button('save').click();
    const open = await receiver.waitForEvent('widget_save_open', { from, timeoutMs: 20000 });
    assert.equal(open.body.payload.snapshot.messages.length, 4);
    assert.deepEqual(receiver.refused.slice(refusedBefore).map((r) => r.status), [503, 503]);
  });
});

test('options page: edits the extra ports and shows the connection', standInOnly, async () => {
  const p = await context.newPage();
  try {
    await p.goto(`chrome-extension://${extensionId}/options.html`);
    await until(async () => (await p.locator('#state').getAttribute('data-connected')) === 'true', 10000, 'connected state');
    assert.match(await p.locator('#state-text').textContent(), new RegExp('port ' + receiver.port));
    const stored = await worker.evaluate(() => chrome.storage.local.get('receiverPorts'));
    assert.equal(await p.locator('#ports').inputValue(), stored.receiverPorts.join(', '));
    await p.locator('#ports').fill('40000, nope');
    await p.locator('#save').click();
    assert.equal(await p.locator('#message').getAttribute('data-kind'), 'error');
    assert.deepEqual((await worker.evaluate(() => chrome.storage.local.get('receiverPorts'))).receiverPorts, stored.receiverPorts, 'nothing stored');
    await p.locator('#ports').fill(`${receiver.port} ; 40000`);
    await p.locator('#save').click();
    await until(async () => (await p.locator('#message').getAttribute('data-kind')) === 'ok', 5000, 'saved');
    assert.deepEqual((await worker.evaluate(() => chrome.storage.local.get('receiverPorts'))).receiverPorts, [receiver.port, 40000]);
    assert.match(await p.locator('#state-detail').textContent(), new RegExp('^Ports tried: ' + receiver.port + ', 32113, 32114, .*, 32122, 40000$'));
    await p.screenshot({ path: path.join(artifacts, 'options_page.png') });
    await worker.evaluate((ports) => chrome.storage.local.set({ receiverPorts: ports }), stored.receiverPorts);
  } finally {
    await p.close();
    await page.bringToFront();
  }
});

test('a 10,000-message chat: warm before the pull, gzip-compressed when saved, partial when the API fails', standInOnly, async () => {
  const url = 'https://claude.ai/chat/' + LONG_ID;
  await reopen(url);
  // Read when the chat opened; a pull then answers within the program's 2.5 s.
  await until(() => site.apiReads(LONG_ID) >= 1, 10000, 'the warm read');
  await sleep(8000); // read, parsed and compressed in the background
  let from = receiver.events.length;
  const queuedAt = Date.now();
  receiver.enqueueCommand('capture_snapshot', { reason: 'save_once' });
  const pulled = await receiver.waitForEvent('snapshot', { from, timeoutMs: 15000 });
  assert.ok(pulled.arrivedAt - queuedAt <= 2500, 'answered after ' + (pulled.arrivedAt - queuedAt) + ' ms; ' + JSON.stringify(pulled.body.payload.debug) + ' reads ' + site.apiReads(LONG_ID));
  assert.equal(pulled.body.payload.messages.length, LONG_COUNT);
  assert.ok(!('partial' in pulled.body.payload));
  assert.equal(pulled.gzip, true);
  assert.ok(pulled.wire < 16 * 1024 * 1024 && pulled.inflated > 16 * 1024 * 1024, pulled.wire + ' on the wire, ' + pulled.inflated + ' inflated');
  assert.equal(site.apiReads(LONG_ID), 1, 'the pull used the warm answer');

  from = receiver.events.length;
  await button('save').click();
  const open = await receiver.waitForEvent('widget_save_open', { from, timeoutMs: 30000 });
  const msgs = open.body.payload.snapshot.messages;
  assert.equal(msgs.length, LONG_COUNT);
  assert.equal(open.gzip, true);
  assert.equal(open.body.token, receiver.token);
  assert.match(msgs[0].text, /^Question 0: /);
  assert.match(msgs[LONG_COUNT - 1].text, new RegExp('^Answer ' + (LONG_COUNT - 1) + ': '));
  assert.deepEqual(msgs.map((m) => m.role).slice(0, 4), ['user', 'assistant', 'user', 'assistant']);
  assert.equal(msgs[1].created_at, '2026-02-01T08:00:20.000Z');
  assert.deepEqual(receiver.violations, []);

  site.apiFails = true;
  try {
    await reopen(url);
    from = receiver.events.length;
    receiver.enqueueCommand('capture_snapshot', { reason: 'save_once' });
    const partial = await receiver.waitForEvent('snapshot', { from, timeoutMs: 6000 });
    assert.equal(partial.body.payload.partial, true);
    assert.equal(partial.body.payload.messages.length, 4, 'what the page showed');
  } finally {
    site.apiFails = false;
    await reopen();
  }
});

test('a new chat reports its id once the site gives one', standInOnly, async () => {
  await page.goto('https://claude.ai/new');
  await receiver.waitForEvent((e) => e.event === 'status' && e.body.payload.url === 'https://claude.ai/new' && e.body.payload.pageState === 'unsupported_page', { timeoutMs: 10000 });
  const from = receiver.events.length;
  await page.evaluate(() => history.pushState({}, '', '/chat/0a1b2c3d-new'));
  const e = await receiver.waitForEvent('conversation_id_confirmed', { from, timeoutMs: 5000 });
  assert.equal(e.body.payload.real_uuid, '0a1b2c3d-new');
  assert.equal(e.body.payload.url, 'https://claude.ai/chat/0a1b2c3d-new');
  assert.equal(typeof e.body.payload.tab_id, 'number');
  await page.goto(CHAT_URL);
});

test('finds the program again after a restart on another port with a new token', standInOnly, async () => {
  await receiver.stop();
  await until(async () => (await widget.getAttribute('data-connected')) === 'false', 10000, 'the widget to show no connection');
  const oldEvents = receiver.events;
  receiver = await new StandInReceiver({ port: reservedPort, widgetState }).start();
  assert.notEqual(receiver.token, undefined);
  const status = await receiver.waitForEvent('status', { timeoutMs: 15000 });
  assert.equal(status.body.token, receiver.token);
  await until(async () => (await widget.getAttribute('data-connected')) === 'true', 5000, 'connected again');
  // The new program run has none of the images yet: they go again.
  const from = receiver.events.length;
  await button('save').click();
  const open = await receiver.waitForEvent('widget_save_open', { from, timeoutMs: 15000 });
  assert.ok(receiver.events.slice(from, receiver.events.indexOf(open)).some((e) => e.event === 'image'));
  receiver.events.unshift(...oldEvents.map((e) => ({ ...e, old: true })));
});

test('talks to no host but the site and 127.0.0.1, within the receiver\'s rules', standInOnly, async () => {
  const hosts = new Set(pageRequests.map((u) => new URL(u)).filter((u) => u.protocol !== 'chrome-extension:').map((u) => u.host));
  for (const h of hosts) assert.ok(h === 'claude.ai' || h.startsWith('127.0.0.1'), 'unexpected host ' + h);
  assert.deepEqual(receiver.violations, []);
  assert.ok(receiver.requests.every((r) => r.host === '127.0.0.1:' + receiver.port));
  const apiPaths = site.requests.map((r) => r.path).filter((p) => p.startsWith('/api/'));
  for (const p of apiPaths) assert.match(p, /^\/api\/(organizations(\/org-e2e\/chat_conversations\/[\w-]+\?tree=True&rendering_mode=messages&render_all_tools=true)?|org-e2e\/files\/[\w-]+\/(preview|thumbnail))$/);
});

test('as a page script, as the import page loads it, it converts and rasterizes figures', async () => {
  const p = await context.newPage();
  try {
    await p.setContent('<!doctype html><html lang="ja"><head><meta charset="utf-8"></head><body></body></html>');
    await p.addScriptTag({ path: path.join(EXTENSION_DIR, 'conversation_parse.js') });
    const json = readFileSync(path.join(FIXTURES, 'api_conversation.json'), 'utf8');
    const r = await p.evaluate(async (text) => {
      const api = window.LUDRA_CLAUDE_PARSE;
      const messages = api.parseClaudeConversationApiResponse(text);
      const converted = await api.rasterizeSvgBlocks(messages);
      return { converted, messages, empty: api.parseClaudeConversationApiResponse('{"chat_messages": [') };
    }, json);
    assert.equal(r.converted, 1);
    assert.equal(r.messages.length, 4);
    assert.ok(r.messages[1].text.startsWith('> **思考**'), 'labels follow the page language');
    assert.deepEqual(pngSize(r.messages[3].image_blocks[0].data_uri), { width: 240, height: 120 });
    assert.equal(r.messages[0].image_blocks[0].img_ref, '', 'no image references on the import page');
    assert.deepEqual(r.empty, []);
  } finally {
    await p.close();
  }
});

const LONG = process.env.LUDRA_E2E_LONG === '1';
test('10,000 messages saved end to end by the program in all four formats', { skip: !PROGRAM ? 'needs the program' : !LONG ? 'LUDRA_E2E_LONG=1 runs it' : false }, async (t) => {
  // The receiver must take compressed bodies (token in X-Ludra-Token).
  const info = await (await fetch(`http://127.0.0.1:${programPort}/bridge-info`)).json();
  const probe = await fetch(`http://127.0.0.1:${programPort}/event`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip', 'X-Ludra-Token': info.token },
    body: gzipSync(JSON.stringify({ token: info.token, event: 'status', source: { url: CHAT_URL }, payload: { url: CHAT_URL, pageState: 'ready' } })),
  });
  if (probe.status !== 202) {
    t.skip('this program\'s receiver does not take gzip-compressed bodies yet (answered ' + probe.status + ')');
    return;
  }
  programSettings(['html', 'md', 'txt', 'pdf']);
  const url = 'https://claude.ai/chat/' + LONG_ID;
  await reopen(url);
  await until(() => site.apiReads(LONG_ID) >= 1, 10000, 'the warm read');
  await button('save').click();
  const saved = (ext) => {
    const found = [];
    const walk = (d) => {
      for (const n of readdirSync(d)) {
        const f = path.join(d, n);
        if (statSync(f).isDirectory()) walk(f);
        else if (n.includes('Long chat of 10000') && n.endsWith(ext) && !n.startsWith('.')) found.push(f);
      }
    };
    walk(program.saveDir);
    return found[0];
  };
  const files = await until(() => {
    const all = ['.md', '.txt', '.html', '.pdf'].map(saved);
    return all.every(Boolean) ? all : null;
  }, 600000, 'the four files of the long chat');
  await sleep(2000); // the last file is complete once renamed; give the others a moment
  const [md, txt, html, pdf] = files;
  for (const f of [md, txt, html]) {
    const text = readFileSync(f, 'utf8');
    assert.match(text, /Question 0: /, f);
    assert.match(text, new RegExp('Answer ' + (LONG_COUNT - 1) + ': '), f);
    assert.ok(text.split('Answer ').length - 1 >= LONG_COUNT / 2, f);
  }
  const pdfText = execFileSync('pdftotext', ['-layout', pdf, '-'], { maxBuffer: 512 * 1024 * 1024 }).toString('utf8');
  assert.match(pdfText, new RegExp('Answer ' + (LONG_COUNT - 1) + ':'));
  programSettings(['html', 'md', 'txt']);
  await reopen();
});

test('closing one of two Claude tabs tells the program nothing', standInOnly, async () => {
  const second = await context.newPage();
  await second.goto(CHAT_URL);
  await second.locator('#ludra-bridge-widget').waitFor({ state: 'attached', timeout: 15000 });
  await sleep(500);
  const from = receiver.events.length;
  await second.close();
  await sleep(4000);
  assert.ok(!receiver.events.slice(from).some((e) => e.event === 'tab_closed'));
  await page.bringToFront();
});

test('closing the Claude tab tells the program', async () => {
  const from = receiver ? receiver.events.length : 0;
  await page.close();
  page = null;
  if (PROGRAM) {
    await until(() => program.exitCode !== null, 20000, 'the program to end after tab_closed');
    return;
  }
  const e = await receiver.waitForEvent('tab_closed', { from, timeoutMs: 10000 });
  assert.equal(typeof e.body.payload.tab_id, 'number');
});
