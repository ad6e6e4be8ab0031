// SPDX-License-Identifier: MIT
// The import page in Debian's Chromium against the real program, started for
// the import as the launcher starts it, with a generated official export.
//
// Exit code 77 means skipped (no chromium, playwright-core, or the export
// generator). Environment: LUDRA_E2E_PROGRAM (the program, required),
// LUDRA_GEN_CLAUDE_EXPORT (gen_claude_export.py), LUDRA_E2E_CHROMIUM,
// LUDRA_E2E_ARTIFACTS (screenshots), LUDRA_E2E_KEEP=1 (keep the work folder).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = path.resolve(HERE, '..', '..');
const require = createRequire(path.join(SOURCE, 'claude_extension', 'package.json'));
const CHROMIUM = process.env.LUDRA_E2E_CHROMIUM || '/usr/bin/chromium';
const PROGRAM = process.env.LUDRA_E2E_PROGRAM || '';
const GEN = process.env.LUDRA_GEN_CLAUDE_EXPORT || '/work/shared/bench/gen_claude_export.py';

function skip(reason) {
  console.log('SKIP: ' + reason);
  process.exit(77);
}
if (!PROGRAM || !existsSync(PROGRAM)) skip('LUDRA_E2E_PROGRAM does not name the program');
if (!existsSync(CHROMIUM)) skip(CHROMIUM + ' is not installed');
if (!existsSync(GEN)) skip(GEN + ' is missing (set LUDRA_GEN_CLAUDE_EXPORT)');
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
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
function listFiles(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...listFiles(p));
    else out.push(p);
  }
  return out;
}

// ------------------------------------------------------------- setup

const work = mkdtempSync(path.join(os.tmpdir(), 'ludra-import-e2e-'));
process.on('exit', () => {
  if (process.env.LUDRA_E2E_KEEP === '1') console.log('# kept ' + work);
  else rmSync(work, { recursive: true, force: true });
});
const artifacts = process.env.LUDRA_E2E_ARTIFACTS || path.join(work, 'artifacts');
mkdirSync(artifacts, { recursive: true });

const archive = path.join(work, 'export 30.zip');
execFileSync('python3', [GEN, archive, '--conversations', '30', '--seed', '11'], { stdio: ['ignore', 'ignore', 'inherit'] });
// An archive above the 8 MiB piece size: the export plus a stored 10 MiB file.
const bigArchive = path.join(work, 'big.zip');
execFileSync('python3', ['-c', `
import sys, zipfile, os
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as a, zipfile.ZipFile(dst, 'w') as b:
    for n in a.namelist():
        b.writestr(n, a.read(n), zipfile.ZIP_DEFLATED)
    b.writestr('files/recording.bin', os.urandom(10 * 1024 * 1024), zipfile.ZIP_STORED)
`, archive, bigArchive]);

// Archives as they arrive damaged (13 conversations): one conversation is
// no valid JSON; the checksum of conversations.json does not match; the
// download was cut short. And a Gemini archive, for the hand-off.
function py(code, ...args) {
  return execFileSync('python3', ['-c', code, ...args], { encoding: 'utf8' }).trim();
}
const thirteen = path.join(work, 'thirteen.zip');
execFileSync('python3', [GEN, thirteen, '--conversations', '13', '--seed', '5'], { stdio: ['ignore', 'ignore', 'inherit'] });
const malformed = path.join(work, 'malformed.zip');
// Breaks the first conversation with messages from the fifth on; prints its number.
const brokenAt = Number(py(String.raw`
import sys, json, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as a:
    convs = json.loads(a.read('conversations.json'))
    others = [(n, a.read(n)) for n in a.namelist() if n != 'conversations.json']
at = next(i for i in range(4, len(convs)) if convs[i]['chat_messages'])
parts = [json.dumps(c, ensure_ascii=False) for c in convs]
parts[at] = parts[at].replace('", "name": ', '" "name": ', 1)
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as b:
    for n, d in others:
        b.writestr(n, d)
    b.writestr('conversations.json', '[' + ', '.join(parts) + ']')
print(at + 1)
`, thirteen, malformed));
const badChecksum = path.join(work, 'checksum.zip');
py(String.raw`
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.rfind(b'PK\x05\x06')
cd = int.from_bytes(data[at + 16:at + 20], 'little')
while data[cd:cd + 4] == b'PK\x01\x02':
    n, e, c = (int.from_bytes(data[cd + k:cd + k + 2], 'little') for k in (28, 30, 32))
    if data[cd + 46:cd + 46 + n] == b'conversations.json':
        data[cd + 16] ^= 0xFF
    cd += 46 + n + e + c
open(sys.argv[2], 'wb').write(data)
`, thirteen, badChecksum);
const cutShort = path.join(work, 'cut short.zip');
writeFileSync(cutShort, readFileSync(thirteen).subarray(0, Math.floor(readFileSync(thirteen).length / 2)));
const notZip = path.join(work, 'conversations.json');
writeFileSync(notZip, '[]');
const geminiZip = path.join(work, 'takeout.zip');
py(String.raw`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('Takeout/My Activity/Gemini Apps/MyActivity.html', '<html></html>')
`, geminiZip);

const home = path.join(work, 'home');
const dataDir = path.join(work, 'data');
const saveDir = path.join(work, 'saved');
for (const d of [home, dataDir, saveDir]) mkdirSync(d, { recursive: true });
function writeSettings(extra) {
  writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
    SAVE_DIRECTORY: saveDir, OUTPUT_FORMAT: ['html', 'md', 'txt'], TITLE_CONFIRM: false,
    UPDATE_CHECK_ENABLED: false, USE_LUDRA_LOG_SUBFOLDER: false, BODY_INCLUDE_URL: true, ...extra,
  }));
}
writeSettings({});
const port = await freePort();
const env = { ...process.env };
for (const k of Object.keys(env)) if (k.startsWith('LUDRA_') || k === 'LANGUAGE' || k === 'LANG' || k === 'XDG_CONFIG_HOME') delete env[k];
const program = spawn(PROGRAM, [], {
  env: {
    ...env,
    HOME: home,
    LOCALAPPDATA: path.join(home, 'appdata'),
    Claude_Ludra_DATA_DIR: dataDir,
    LUDRA_TEST_MODE: '1',
    LUDRA_LOCAL_RECEIVER_PORT: String(port),
    LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION: '1',
    LUDRA_SKIP_EXTENSION_SETUP_PROMPT: '1',
    LUDRA_STARTED_FOR_IMPORT: '1',
    LUDRA_TEST_HANDOFF_START_WAIT_S: '8',
    QT_QPA_PLATFORM: 'offscreen',
  },
  stdio: ['ignore', 'ignore', 'inherit'],
});
let programExit = null;
program.on('exit', (code, signal) => { programExit = { code, signal }; });
process.on('exit', () => { if (program.exitCode === null) program.kill('SIGTERM'); });

const infoPath = path.join(home, 'appdata', 'Claude_Ludra', 'extension_bridge.json');
// The import's routes are there as soon as the receiver answers at all:
// asked right after /health first answers, the page is served.
let firstPageStatus = 0;
const info = await until(async () => {
  try {
    const j = JSON.parse(readFileSync(infoPath, 'utf8'));
    const r = await fetch(`http://127.0.0.1:${j.port}/health`);
    if (r.status !== 200) return null;
    firstPageStatus = (await fetch(`http://127.0.0.1:${j.port}/import?token=${encodeURIComponent(j.token)}`)).status;
    return j;
  } catch (e) {
    return null;
  }
}, 30000, 'the program\'s receiver');
const base = `http://127.0.0.1:${info.port}`;
const pageUrl = (zip) => `${base}/import?token=${encodeURIComponent(info.token)}` + (zip ? '&zip=' + encodeURIComponent(zip) : '');
async function api(route, query = '') {
  const r = await fetch(`${base}${route}?token=${encodeURIComponent(info.token)}${query}`);
  return r.json();
}

const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
  executablePath: CHROMIUM,
  headless: true,
  viewport: { width: 1280, height: 800 },
  env: { ...process.env, HOME: path.join(work, 'browser-home') },
  args: ['--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let page = context.pages()[0] || (await context.newPage());
const dialogs = [];
let dialogAnswer = false;
page.on('dialog', async (d) => {
  dialogs.push(d.message());
  if (dialogAnswer) await d.accept();
  else await d.dismiss();
});
const requests = [];
page.on('request', (r) => requests.push(r.url()));
page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') console.log('# page ' + m.type() + ': ' + m.text()); });
page.on('pageerror', (e) => console.log('# page error: ' + e.message));
page.on('response', async (r) => {
  if (r.url().includes('/import/api/save') || r.url().includes('/import/api/conversation')) {
    if (r.status() !== 200) console.log('# ' + r.status() + ' ' + r.url().split('?')[0] + ' ' + (await r.text().catch(() => '')));
  }
});

after(async () => {
  await context.close().catch(() => {});
  if (program.exitCode === null) program.kill('SIGTERM');
});

const $ = (sel) => page.locator(sel);
const text = async (sel) => (await $(sel).textContent()) || '';
async function rows() {
  return page.$$eval('#rows tr', (trs) => trs.map((tr) => {
    const box = tr.querySelector('input[type=checkbox]');
    const cells = tr.querySelectorAll('td');
    return {
      title: cells[1] ? cells[1].textContent : '',
      checked: box ? box.checked : null,
      disabled: box ? box.disabled : null,
      badge: tr.querySelector('.badge') ? tr.querySelector('.badge').textContent : '',
    };
  }));
}
async function waitIdle() {
  await until(async () => !(await page.evaluate(() => window.LUDRA_IMPORT_PAGE.state.running)), 120000, 'the run to end');
}
async function shot(name) {
  await page.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: false });
}
const savedFiles = () => listFiles(saveDir).filter((f) => /\.(html|md|txt)$/.test(f));

// ------------------------------------------------------------- tests

// Fills {name} placeholders as the page does.
function fill(text, values) {
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
}

test('the page opens with the program\'s texts and loads a handed-over archive', async () => {
  assert.equal(firstPageStatus, 200, 'the page right after the first /health answer');
  await page.goto(pageUrl());
  assert.equal(await page.title(), 'Morvik — Ludra');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
  assert.equal(await text('#btnStart'), '取り込みを開始');
  assert.equal(await $('#btnStart').isDisabled(), true);
  assert.match(await text('#rows'), /ZIP を読み込むと/);
  await shot('empty-ja-1280-light');

  await page.goto(pageUrl(archive));
  await until(async () => (await rows()).length > 5, 20000, 'the rows');
  const listed = await rows();
  const fromApi = (await api('/import/api/list', '&zip=' + encodeURIComponent(archive))).conversations;
  assert.equal(listed.length, fromApi.length);
  assert.ok(listed.length >= 25 && listed.length <= 30, String(listed.length));
  assert.equal(await text('#zipname'), 'export 30.zip');
  assert.ok(listed.every((r) => r.checked && r.badge === '新規'), 'all new and ticked');
  assert.ok(fromApi.some((r) => r.title === '(無題)'), 'an untitled conversation is listed as (無題)');
  await until(async () => /HTML \+ Markdown \+ テキスト/.test(await text('#count')), 10000, 'the count line with formats');
  assert.match(await text('#count'), new RegExp(`${listed.length} 件中 ${listed.length} 件の会話を選択中 / 約 [0-9.]+MB`));
  assert.equal(await $('#btnStart').isDisabled(), false);
});

test('importing the picked rows writes their files and marks them', async () => {
  await $('#btnNone').click();
  assert.equal(await $('#btnStart').isDisabled(), true);
  const boxes = $('#rows input[type=checkbox]');
  for (const i of [0, 1, 2]) await boxes.nth(i).check();
  assert.match(await text('#count'), /^30 件中 3 件|件中 3 件/);
  const progress = [];
  const watcher = setInterval(async () => {
    try { progress.push(await page.evaluate(() => document.getElementById('progress').value)); } catch (e) { /* closed */ }
  }, 50);
  await $('#btnStart').click();
  await waitIdle();
  clearInterval(watcher);
  assert.match(await text('#result'), /^保存した会話: 3$/);
  assert.equal(savedFiles().length, 9, savedFiles().join('\n'));
  for (const ext of ['html', 'md', 'txt']) assert.equal(listFiles(path.join(saveDir, ext)).length, 3, ext);
  const after = await rows();
  assert.deepEqual(after.slice(0, 3).map((r) => [r.badge, r.checked]), [['取り込み済み', false], ['取り込み済み', false], ['取り込み済み', false]]);
  assert.equal(await page.evaluate(() => document.getElementById('progress').value), 3);
  const md = readFileSync(listFiles(path.join(saveDir, 'md'))[0], 'utf8');
  assert.ok(md.includes('https://claude.ai/chat/'), 'the conversation address is in the file');

  // A fresh list knows them from the ledger.
  await page.reload();
  await page.goto(pageUrl(archive));
  await until(async () => (await rows()).length > 5, 20000, 'the rows');
  const relisted = await rows();
  assert.equal(relisted.filter((r) => r.badge === '取り込み済み').length, 3);
  assert.equal(relisted.filter((r) => r.checked).length, relisted.length - 3, 'only the others are ticked');
  await $('#btnNone').click();
  await $('#btnUnimported').click();
  assert.deepEqual((await rows()).map((r) => r.checked), relisted.map((r) => r.badge !== '取り込み済み'));
});

test('a re-import asks first; declining saves nothing, accepting saves beside', async () => {
  await $('#btnNone').click();
  const imported = (await rows()).findIndex((r) => r.badge === '取り込み済み');
  await $('#rows input[type=checkbox]').nth(imported).check();
  const before = savedFiles().length;
  dialogAnswer = false;
  await $('#btnStart').click();
  await until(async () => dialogs.length === 1, 5000, 'the confirmation');
  assert.match(dialogs[0], /選んだ 1 件のうち 1 件は、すでに取り込み済みです/);
  await sleep(500);
  assert.equal(savedFiles().length, before);
  dialogAnswer = true;
  await $('#btnStart').click();
  await waitIdle();
  assert.equal(dialogs.length, 2);
  assert.match(await text('#result'), /^保存した会話: 1$/);
  assert.equal(savedFiles().length, before + 3);
});

test('stopping a run ends it after the conversation in flight; the next run is not refused', async () => {
  await $('#btnUnimported').click();
  const targets = (await rows()).filter((r) => r.checked).length;
  assert.ok(targets > 10);
  await $('#btnStart').click();
  await until(async () => (await page.evaluate(() => document.getElementById('progress').value)) >= 2, 60000, 'two done');
  await $('#btnCancel').click();
  await waitIdle();
  const line = await text('#result');
  assert.match(line, /（停止）/);
  const saved = Number(/保存した会話: (\d+)/.exec(line)[1]);
  assert.ok(saved >= 2 && saved < targets, line);
  assert.equal((await api('/import/api/progress')).progress.cancelled, true);

  // The rest, in a new run: the old stop does not carry over.
  await $('#btnUnimported').click();
  const rest = (await rows()).filter((r) => r.checked).length;
  assert.equal(rest, targets - saved);
  await $('#btnStart').click();
  await waitIdle();
  assert.match(await text('#result'), new RegExp(`^保存した会話: ${rest}$`));
  assert.equal((await api('/import/api/progress')).progress.cancelled, false);
  assert.ok((await rows()).every((r) => r.badge === '取り込み済み' || r.disabled));
  await shot('imported-ja-1280-light');
});

test('a language change in the program is followed when the page regains focus', async () => {
  writeSettings({ LANGUAGE: 'en' });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(async () => (await page.evaluate(() => document.documentElement.lang)) === 'en', 10000, 'English');
  assert.equal(await page.title(), 'Morvik — Ludra');
  assert.equal(await text('#btnStart'), 'Start import');
  assert.equal(await text('#btnUnimported'), 'Select not-yet-imported');
  assert.match(await text('#result'), /^Conversations saved: \d+$/);
  assert.ok((await rows()).some((r) => r.badge === 'imported'));
  assert.match(await text('#count'), /conversations selected/);
});

async function drop(file, name) {
  const bytes = readFileSync(file);
  const handle = await page.evaluateHandle(({ b64, name }) => {
    const bin = atob(b64);
    const data = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i += 1) data[i] = bin.charCodeAt(i);
    const dt = new DataTransfer();
    dt.items.add(new File([data], name));
    return dt;
  }, { b64: bytes.toString('base64'), name });
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: handle });
}

test('a dropped ZIP is uploaded in pieces and read; anything else is refused', async () => {
  // Whatever language the program speaks now, the page speaks it too.
  const { lang, texts } = await api('/import/api/texts');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(async () => (await page.evaluate(() => document.documentElement.lang)) === lang, 10000, lang);
  await $('#btnClear').click();
  assert.equal(await text('#rows'), texts['rows.initial']);
  assert.equal(await text('#zipname'), texts['zip.none']);
  assert.equal(await text('#result'), '');
  writeFileSync(path.join(work, 'notes.txt'), 'not an archive');
  await drop(path.join(work, 'notes.txt'), 'notes.txt');
  assert.equal(await text('#drop'), texts['drop.not_zip']);

  requests.length = 0;
  await drop(bigArchive, 'My export.zip');
  await until(async () => (await rows()).length > 5, 60000, 'the dropped archive\'s rows');
  const pieces = requests.filter((u) => u.includes('/import/api/upload/chunk'));
  assert.equal(pieces.length, 2, 'two pieces of at most 8 MiB');
  assert.equal(await text('#zipname'), 'My export.zip');
  assert.ok((await rows()).every((r) => r.badge === texts['badge.imported'] || r.disabled), 'the same conversations, known');
  assert.equal(await text('#drop'), texts.drop);
  const uploads = readdirSync(os.tmpdir()).filter((n) => n.startsWith('LUDRA_import_dropped'));
  assert.ok(uploads.length >= 1);
});

test('screenshots: light and dark, both languages, 1280 and 800 px', async () => {
  await $('#btnNone').click();
  await $('#rows input[type=checkbox]').nth(3).check();
  for (const lang of ['en', 'ja']) {
    writeSettings({ LANGUAGE: lang });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === lang, 10000, lang);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of [1280, 800]) {
        await page.setViewportSize({ width, height: 800 });
        await shot(`list-${lang}-${width}-${scheme}`);
        // Nothing spills sideways at this width.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${lang} ${width} ${scheme}: ${overflow}px wider than the window`);
      }
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('a damaged archive lists every readable conversation and tells what could not be read', async () => {
  const sound = (await api('/import/api/list', '&zip=' + encodeURIComponent(thirteen))).conversations.length;
  assert.ok(sound >= 10, String(sound));
  for (const lang of ['ja', 'en']) {
    writeSettings({ LANGUAGE: lang });
    await page.goto(pageUrl(malformed));
    await until(async () => (await rows()).length > 5, 20000, 'the rows');
    const { texts } = await api('/import/api/texts');
    assert.equal((await rows()).length, sound - 1, 'all but the broken one');
    const reason = fill(texts['problem.malformed'], { name: 'conversations.json', n: brokenAt });
    assert.equal(await text('#problems'), fill(texts['problems.count'], { n: 1, reason }));
    assert.equal(await text('#status'), texts['status.idle']);
    assert.equal(await $('#btnStart').isDisabled(), false, 'the readable ones can be imported');
    await shot(`problems-malformed-${lang}`);

    await page.goto(pageUrl(badChecksum));
    await until(async () => (await rows()).length > 5, 20000, 'the rows');
    assert.equal((await rows()).length, sound, 'every conversation was read');
    assert.equal(await text('#problems'), fill(texts['problem.checksum'], { name: 'conversations.json' }));
  }
  writeSettings({ LANGUAGE: 'ja' });
});

test('a file that is no ZIP, or is cut short, is told in plain words', async () => {
  const { texts } = await api('/import/api/texts');
  for (const file of [notZip, cutShort, '/dev/null']) {
    const r = await fetch(`${base}/import/api/list?token=${encodeURIComponent(info.token)}&zip=${encodeURIComponent(file)}`);
    assert.equal(r.status, 400, file);
    assert.equal((await r.json()).error, 'zip_invalid', file);
    await page.goto(pageUrl(file));
    await until(async () => (await text('#status')) !== texts['status.loading'], 20000, 'the answer');
    assert.equal(await text('#status'), texts['error.zip_invalid'], file);
    assert.equal(await text('#rows'), texts['rows.initial']);
    assert.equal(await text('#problems'), '');
    assert.equal(await $('#btnStart').isDisabled(), true);
    const shown = await page.evaluate(() => document.body.innerText);
    assert.ok(!/handler_failed|zip_invalid|HTTP \d/.test(shown), shown);
  }
  await shot('not-a-zip-ja');
});

test('a new archive replaces the list even when it cannot be read', async () => {
  const { texts } = await api('/import/api/texts');
  await page.goto(pageUrl(archive));
  await until(async () => (await rows()).length > 5, 20000, 'the rows');
  await $('#btnAll').click();
  assert.equal(await $('#btnStart').isDisabled(), false);
  // The next archive is dropped and turns out cut short.
  await drop(cutShort, 'next.zip');
  await until(async () => (await text('#status')) === texts['error.zip_invalid'], 30000, 'the refusal');
  assert.equal(await text('#rows'), texts['rows.initial'], 'the old rows are gone');
  assert.equal(await page.evaluate(() => window.LUDRA_IMPORT_PAGE.state.rows.length), 0);
  assert.equal(await $('#btnStart').isDisabled(), true);
  assert.equal(await text('#zipname'), 'next.zip');
  assert.equal(await text('#count'), '', 'no count for an archive that was not read');
  // Picking the good one again lists it again.
  await page.goto(pageUrl(archive));
  await until(async () => (await rows()).length > 5, 20000, 'the rows');
});

test('a hand-off to an edition that does not answer shows that it waits', async () => {
  // Ludra for Gemini is installed but never answers once started.
  const gemini = path.join(work, 'gemini');
  const pidFile = path.join(work, 'gemini.pid');
  mkdirSync(path.join(gemini, 'host'), { recursive: true });
  writeFileSync(path.join(gemini, 'host', 'gemini_nmh'), '#!/bin/sh\n');
  writeFileSync(path.join(gemini, 'gemini-ludra'), `#!/bin/sh\necho $$ > '${pidFile}'\nexec sleep 120\n`, { mode: 0o755 });
  const hosts = path.join(home, '.config', 'google-chrome', 'NativeMessagingHosts');
  mkdirSync(hosts, { recursive: true });
  writeFileSync(path.join(hosts, 'com.ludra.gemini_nmh.json'),
    JSON.stringify({ name: 'com.ludra.gemini_nmh', path: path.join(gemini, 'host', 'gemini_nmh') }));
  try {
    const { texts } = await api('/import/api/texts');
    await page.goto(pageUrl(geminiZip));
    const waiting = new RegExp('^' + fill(texts['handoff.waiting'], { vendor: 'Gemini', n: 'SECONDS' })
      .replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace('SECONDS', '(\\d+)') + '$');
    const seen = await until(async () => waiting.exec(await text('#status')), 10000, 'the waiting line');
    await until(async () => Number((waiting.exec(await text('#status')) || [0, 0])[1]) > Number(seen[1]), 5000, 'the seconds to count');
    await shot('handoff-waiting-ja');
    // The program answers meanwhile (a list, the page itself).
    const listed = await api('/import/api/list', '&zip=' + encodeURIComponent(archive));
    assert.ok(listed.ok && listed.conversations.length > 5);
    assert.equal((await fetch(pageUrl())).status, 200);
    assert.ok(waiting.test(await text('#status')), 'still waiting after those answers');
    const failed = fill(texts['handoff.this_zip'], { vendor: 'Gemini' }) + ' ' +
      fill(texts['handoff.failed_reason'], { vendor: 'Gemini', reason: '' });
    await until(async () => (await text('#status')).startsWith(failed.slice(0, -2)), 30000, 'the hand-off to give up');
    const line = await text('#status');
    assert.ok(line.includes('Ludra の起動を待ちましたが、応答がありませんでした。'), line);
  } finally {
    try { process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGKILL'); } catch (e) { /* not started */ }
  }
});

test('closing the page ends a program started for the import', async () => {
  assert.equal(programExit, null, 'still running while the page is open');
  await page.close({ runBeforeUnload: true });
  await until(async () => programExit !== null, 20000, 'the program to end');
  assert.equal(programExit.code, 0);
});
