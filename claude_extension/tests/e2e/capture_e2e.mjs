// SPDX-License-Identifier: MIT
// The two capture modes end to end: the real program (its windows on a
// private X server, answered by its test seam), the shipped extension in
// Debian's Chromium and the local stand-in of the site.
//  - Realtime: the user clicks the widget's realtime button and goes on
//    chatting; two more turns arrive; the save holds them.
//  - Scroll & Snap: a page that renders only the messages on screen is
//    scrolled from the bottom to the top; the save holds every message, in
//    order.
//
// Exit code 77 means skipped (no chromium, no Xvfb, no program, or
// playwright-core not installed outside CI). Environment: LUDRA_E2E_PROGRAM
// (the program), LUDRA_E2E_EXTENSION_DIR, LUDRA_E2E_CHROMIUM, LUDRA_E2E_KEEP=1.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { StandInSite, makeCertificate } from './stand_in_site.mjs';

const require = createRequire(import.meta.url);
const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXTENSION_DIR = path.resolve(process.env.LUDRA_E2E_EXTENSION_DIR || path.join(HERE, '..', '..'));
const FIXTURES = path.join(HERE, '..', 'fixtures');
const CHROMIUM = process.env.LUDRA_E2E_CHROMIUM || '/usr/bin/chromium';
const PROGRAM = process.env.LUDRA_E2E_PROGRAM || '';
const XVFB = '/usr/bin/Xvfb';

function skip(reason) {
  console.log('SKIP: ' + reason);
  process.exit(77);
}
if (!PROGRAM || !existsSync(PROGRAM)) skip('LUDRA_E2E_PROGRAM does not name the program');
if (!existsSync(CHROMIUM)) skip(CHROMIUM + ' is not installed (apt-get install chromium)');
if (!existsSync(XVFB)) skip('Xvfb is not installed (apt-get install xvfb)');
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
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ------------------------------------------------------------- the site's data

const ROOT = '00000000-0000-4000-8000-000000000000';
const REALTIME_ID = 'ae000000-1111-4222-8333-444455556666';
const WINDOWED_ID = 'b0000000-1111-4222-8333-444455556666';
const WINDOWED_COUNT = 30;
const COLLECT_MS = 500;

// A conversation in the API's shape with these texts, user first.
function apiConversation(id, name, texts) {
  const messages = texts.map((text, i) => ({
    uuid: `m-${String(i).padStart(4, '0')}-4000-8000-000000000000`,
    index: i,
    sender: i % 2 === 0 ? 'human' : 'assistant',
    text: '',
    parent_message_uuid: i === 0 ? ROOT : `m-${String(i - 1).padStart(4, '0')}-4000-8000-000000000000`,
    created_at: new Date(Date.parse('2026-03-01T09:00:00Z') + i * 10000).toISOString(),
    content: [{ type: 'text', text }],
    attachments: [],
    files: [],
  }));
  return JSON.stringify({
    uuid: id,
    name,
    created_at: '2026-03-01T09:00:00Z',
    updated_at: '2026-03-01T10:00:00Z',
    current_leaf_message_uuid: messages.length ? messages[messages.length - 1].uuid : '',
    chat_messages: messages,
  });
}

const realtimeTexts = ['最初の質問です。', '最初の答えです。', 'Second question?', 'Second answer.'];
const addedTurns = [
  ['Added question one: どう並べる？', 'Added answer one: sort by date.'],
  ['Added question two: and then?', 'Added answer two: write the files.'],
];

const windowedText = (i) => (i % 2 === 0 ? `Windowed question ${i}` : `Windowed answer ${i}`);

// A chat page that renders only the messages in view, as long chats do.
function windowedPage(count) {
  const ROW = 140;
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Windowed chat - Claude</title>
<style>
  body { margin: 0; font: 15px/1.5 system-ui, sans-serif; background: #f5f4ef; color: #222; }
  nav { position: fixed; top: 0; left: 0; right: 0; height: 40px; padding: 8px 16px; background: #eee; box-sizing: border-box; }
  #scroller { position: absolute; top: 40px; bottom: 150px; left: 0; right: 0; overflow-y: auto; }
  #thread { position: relative; height: ${count * ROW}px; }
  .turn { position: absolute; left: 0; right: 0; max-width: 720px; margin: 0 auto; padding: 8px 12px; height: ${ROW - 30}px; }
  [data-testid="user-message"] { background: #e8e5da; border-radius: 12px; padding: 8px 12px; }
  fieldset { position: fixed; bottom: 20px; left: 50%; transform: translateX(-50%); width: 720px; height: 110px; margin: 0;
    border: 1px solid #ccc; border-radius: 14px; background: #fff; box-sizing: border-box; }
</style></head>
<body>
<nav>Windowed chat</nav>
<div id="scroller"><div id="thread"></div></div>
<fieldset><div class="ProseMirror" contenteditable="true"><p>Reply to Claude…</p></div></fieldset>
<script>
  const ROW = ${ROW}, COUNT = ${count};
  const scroller = document.getElementById('scroller');
  const thread = document.getElementById('thread');
  function render() {
    const first = Math.max(0, Math.floor(scroller.scrollTop / ROW));
    const last = Math.min(COUNT - 1, Math.floor((scroller.scrollTop + scroller.clientHeight - 1) / ROW));
    thread.replaceChildren();
    for (let i = first; i <= last; i += 1) {
      const turn = document.createElement('div');
      turn.className = 'turn';
      turn.style.top = i * ROW + 'px';
      turn.innerHTML = i % 2 === 0
        ? '<div data-testid="user-message"><p class="whitespace-pre-wrap">Windowed question ' + i + '</p></div>'
        : '<div class="font-claude-response"><p>Windowed answer ' + i + '</p></div>';
      thread.appendChild(turn);
    }
  }
  scroller.addEventListener('scroll', render);
  render();
</script>
</body></html>`;
}

// ------------------------------------------------------------- setup

const work = mkdtempSync(path.join(os.tmpdir(), 'ludra-capture-e2e-'));
const children = [];
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  if (process.env.LUDRA_E2E_KEEP === '1') console.log('# kept ' + work);
  else rmSync(work, { recursive: true, force: true });
});

// A private X server for the program's windows.
const xvfb = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
  stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
});
children.push(xvfb);
const display = await new Promise((resolve, reject) => {
  let text = '';
  const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
  xvfb.stdio[3].on('data', (d) => {
    text += d.toString();
    if (text.includes('\n')) {
      clearTimeout(timer);
      resolve(':' + text.trim());
    }
  });
});

const certificate = makeCertificate(work);
const site = await new StandInSite({
  certificate,
  fixturesDir: FIXTURES,
  siteDir: path.join(HERE, 'site'),
  imagePath: path.join(EXTENSION_DIR, 'icons', 'icon48.png'),
}).start();
site.addConversation(REALTIME_ID, apiConversation(REALTIME_ID, 'Realtime chat', realtimeTexts));
site.addConversation(WINDOWED_ID, apiConversation(WINDOWED_ID, 'Windowed chat', Array.from({ length: WINDOWED_COUNT }, (_, i) => windowedText(i))));
site.setPage(WINDOWED_ID, windowedPage(WINDOWED_COUNT));

const port = await freePort();
const home = path.join(work, 'home');
const saveDir = path.join(work, 'saved');
const dataDir = path.join(work, 'data');
for (const d of [home, saveDir, dataDir]) mkdirSync(d, { recursive: true });
writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
  SAVE_DIRECTORY: saveDir, OUTPUT_FORMAT: ['md', 'txt'], TITLE_CONFIRM: false, UPDATE_CHECK_ENABLED: false, LANGUAGE: 'en',
}));
const program = spawn(PROGRAM, [], {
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
    DISPLAY: display,
    QT_QPA_PLATFORM: 'xcb',
    // The capture windows press Save once they count the whole conversation.
    LUDRA_TEST_DIALOG_AUTOANSWER: `realtime=ok:${realtimeTexts.length + 4};scroll_snap=ok:${WINDOWED_COUNT}`,
    LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS: '300',
    // A screen is collected every 0.5 s instead of every 2.5 s (test mode only).
    LUDRA_TEST_SCROLL_COLLECT_MS: String(COLLECT_MS),
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
children.push(program);
await until(async () => {
  try {
    return (await fetch('http://127.0.0.1:' + port + '/health')).status === 200;
  } catch (e) {
    return false;
  }
}, 30000, 'the program\'s receiver');

const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
  executablePath: CHROMIUM,
  headless: true,
  ignoreDefaultArgs: ['--disable-extensions'],
  viewport: { width: 1280, height: 800 },
  env: { ...process.env, HOME: path.join(work, 'browser-home') },
  args: [
    '--disable-extensions-except=' + EXTENSION_DIR,
    '--load-extension=' + EXTENSION_DIR,
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--host-resolver-rules=MAP claude.ai:443 127.0.0.1:' + site.port + ',MAP * ~NOTFOUND,EXCLUDE 127.0.0.1',
    '--ignore-certificate-errors-spki-list=' + certificate.spkiHash,
  ],
});
const worker = context.serviceWorkers()[0] || (await context.waitForEvent('serviceworker', { timeout: 15000 }));
await worker.evaluate((ports) => chrome.storage.local.set({ receiverPorts: ports }), [port]);
const page = await context.newPage();
const widget = page.locator('#ludra-bridge-widget');
const button = (action) => page.locator(`#ludra-bridge-widget button[data-action="${action}"]`);

after(async () => {
  await context.close().catch(() => {});
  await site.stop();
  if (program.exitCode === null) {
    program.kill('SIGTERM');
    await new Promise((r) => { program.once('exit', r); setTimeout(r, 5000); });
  }
  if (xvfb.exitCode === null) xvfb.kill('SIGTERM');
});

async function open(url) {
  await page.goto(url);
  await widget.waitFor({ state: 'attached', timeout: 15000 });
  await until(async () => (await widget.getAttribute('data-connected')) === 'true', 20000, 'the widget to connect');
}

// The saved Markdown file (anywhere below the save folder), once there is one.
function markdownFiles(dir) {
  if (!existsSync(dir)) return [];
  const found = [];
  for (const n of readdirSync(dir)) {
    const f = path.join(dir, n);
    if (statSync(f).isDirectory()) found.push(...markdownFiles(f));
    else if (n.endsWith('.md')) found.push(f);
  }
  return found;
}
async function savedMarkdown() {
  const files = await until(() => {
    const found = markdownFiles(saveDir);
    return found.length ? found : null;
  }, 90000, 'the saved Markdown file');
  assert.equal(files.length, 1, files.join(', '));
  await sleep(500);
  return readFileSync(files[0], 'utf8');
}

function clearSaved() {
  rmSync(saveDir, { recursive: true, force: true });
  mkdirSync(saveDir, { recursive: true });
}

// Each part once more after the one before ("answer 1" is not "answer 13").
function assertInOrder(text, parts) {
  let from = 0;
  for (const p of parts) {
    const re = new RegExp(p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(?!\\d)', 'g');
    re.lastIndex = from;
    const m = re.exec(text);
    assert.ok(m, `"${p}" missing after position ${from}`);
    from = m.index + p.length;
  }
}

// ------------------------------------------------------------- tests

test('realtime capture: two turns added while capturing are in the save', async () => {
  clearSaved();
  await open('https://claude.ai/chat/' + REALTIME_ID);
  await button('realtime').click();
  await until(async () => (await button('realtime').getAttribute('data-state')) === 'on', 20000, 'the capture to start');
  const texts = [...realtimeTexts];
  for (const [question, answer] of addedTurns) {
    await sleep(1500);
    texts.push(question, answer);
    site.addConversation(REALTIME_ID, apiConversation(REALTIME_ID, 'Realtime chat', texts));
    // The page shows the new turn, as the site does after a reply.
    await page.evaluate(([q, a]) => {
      for (const [html, cls] of [[`<div data-testid="user-message"><p class="whitespace-pre-wrap">${q}</p></div>`, 'user'], [`<div class="font-claude-response"><p>${a}</p></div>`, 'ai']]) {
        const turn = document.createElement('div');
        turn.className = 'turn ' + cls;
        turn.innerHTML = html;
        document.getElementById('thread').insertBefore(turn, document.querySelector('.spacer'));
      }
    }, [question, answer]);
  }
  const md = await savedMarkdown();
  assertInOrder(md, texts);
  await until(async () => (await button('realtime').getAttribute('data-state')) === 'off', 10000, 'the capture to stop');
});

for (const direction of ['up', 'down']) {
  test(`scroll capture: a page that renders only what is on screen, scrolled ${direction}, is saved whole and in order`, async () => {
    clearSaved();
    await open('https://claude.ai/chat/' + WINDOWED_ID);
    const scroller = page.locator('#scroller');
    await scroller.evaluate((el, up) => { el.scrollTop = up ? el.scrollHeight : 0; }, direction === 'up');
    const shown = await page.locator('.turn').count();
    assert.ok(shown < WINDOWED_COUNT / 3, `only a few messages are rendered (${shown})`);
    // The program drops clicks that arrive while it shows the last save's
    // notice (it closes itself after 2 s).
    await sleep(3000);
    await button('scroll').click();
    // Half a screen every three collections: every screen overlaps the one
    // before and is collected even when a busy machine delays a collection.
    for (;;) {
      await sleep(COLLECT_MS * 3);
      const done = await scroller.evaluate((el, up) => {
        const before = el.scrollTop;
        el.scrollTop = up ? Math.max(0, before - el.clientHeight / 2) : before + el.clientHeight / 2;
        return el.scrollTop === before || (up && el.scrollTop === 0);
      }, direction === 'up');
      if (done) break;
    }
    const md = await savedMarkdown();
    assertInOrder(md, Array.from({ length: WINDOWED_COUNT }, (_, i) => windowedText(i)));
  });
}
