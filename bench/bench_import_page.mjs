// SPDX-License-Identifier: MIT
// A whole import through the import page: a 200-conversation official export
// saved as md + html + txt by the real program while Debian's Chromium runs
// the page. Side by side in the same program and run, the same conversations
// imported without a browser (Node fetches each, converts it with the same
// script and posts it) give the reference. Prints conversations per second,
// the ratio, how evenly the progress bar moved, and the program's memory
// over the run (goal: at least 20 conversations/s, memory flat).
//
// Environment: LUDRA_BENCH_PROGRAM (default build/bin/claude-ludra),
// LUDRA_GEN_CLAUDE_EXPORT (gen_claude_export.py), LUDRA_BENCH_CONVERSATIONS (200).
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = path.resolve(HERE, '..');
const require = createRequire(path.join(SOURCE, 'claude_extension', 'package.json'));
const PROGRAM = process.env.LUDRA_BENCH_PROGRAM || path.join(SOURCE, 'build', 'bin', 'claude-ludra');
const GEN = process.env.LUDRA_GEN_CLAUDE_EXPORT || '/work/shared/bench/gen_claude_export.py';
const COUNT = Number(process.env.LUDRA_BENCH_CONVERSATIONS || 200);
const CHROMIUM = process.env.LUDRA_E2E_CHROMIUM || '/usr/bin/chromium';
for (const [what, p] of [['program', PROGRAM], ['generator', GEN], ['chromium', CHROMIUM]]) {
  if (!existsSync(p)) {
    console.log(`skipped: no ${what} at ${p}`);
    process.exit(0);
  }
}
const { chromium } = require('playwright-core');
const parser = require(path.join(SOURCE, 'claude_extension', 'conversation_parse.js'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(50);
  }
}
const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
}
// CPU seconds (user + system) of every process whose command line matches, by kind.
function cpuByKind(match) {
  const out = {};
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
      if (!cmd[0] || !match(cmd[0])) continue;
      const type = (cmd.find((a) => a.startsWith('--type=')) || '--type=browser').slice(7)
        + ((cmd.find((a) => a.startsWith('--utility-sub-type=')) || '').replace('--utility-sub-type=', ':'));
      const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      out[type] = (out[type] || 0) + (Number(f[11]) + Number(f[12])) / 100;
    } catch (e) { /* the process ended meanwhile */ }
  }
  return out;
}
function countFiles(dir) {
  if (!existsSync(dir)) return 0;
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true })) n += e.isDirectory() ? countFiles(path.join(dir, e.name)) : 1;
  return n;
}

const work = mkdtempSync(path.join(os.tmpdir(), 'ludra-bench-import-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const archive = path.join(work, 'export.zip');
execFileSync('python3', [GEN, archive, '--conversations', String(COUNT), '--seed', '3'], { stdio: ['ignore', 'ignore', 'inherit'] });
const home = path.join(work, 'home');
const dataDir = path.join(work, 'data');
mkdirSync(home, { recursive: true });
mkdirSync(dataDir, { recursive: true });
const settings = (saveDir) => writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
  SAVE_DIRECTORY: saveDir, OUTPUT_FORMAT: ['md', 'html', 'txt'], TITLE_CONFIRM: false, UPDATE_CHECK_ENABLED: false,
  USE_LUDRA_LOG_SUBFOLDER: false,
}));
// One save folder for both runs: the program takes its save folder from the
// settings at start-up (a change reaches it through its settings window), so
// the page runs first, on a fresh ledger where every row is new and ticked,
// and the reference then saves the same conversations again (force: true).
const saved = path.join(work, 'saved');
settings(saved);

const env = { ...process.env };
for (const k of Object.keys(env)) if (k.startsWith('LUDRA_')) delete env[k];
const program = spawn(PROGRAM, [], {
  env: { ...env, HOME: home, LOCALAPPDATA: path.join(home, 'appdata'), Claude_Ludra_DATA_DIR: dataDir,
    LUDRA_TEST_MODE: '1', LUDRA_LOCAL_RECEIVER_PORT: String(await freePort()), LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION: '1',
    LUDRA_SKIP_EXTENSION_SETUP_PROMPT: '1', QT_QPA_PLATFORM: 'offscreen' },
  stdio: ['ignore', 'ignore', 'inherit'],
});
process.on('exit', () => program.kill('SIGTERM'));
const infoPath = path.join(home, 'appdata', 'Claude_Ludra', 'extension_bridge.json');
const info = await until(async () => {
  try {
    const j = JSON.parse(readFileSync(infoPath, 'utf8'));
    const r = await fetch(`http://127.0.0.1:${j.port}/import/api/progress?token=${encodeURIComponent(j.token)}`);
    return r.status === 200 ? j : null;
  } catch (e) { return null; }
}, 30000, 'the program');
const base = `http://127.0.0.1:${info.port}`;
const q = (extra) => `?token=${encodeURIComponent(info.token)}` + (extra || '');
const zipq = '&zip=' + encodeURIComponent(archive);
const rows = (await (await fetch(`${base}/import/api/list${q(zipq)}`)).json()).conversations.filter((r) => r.messages > 0);

// Through the page.
const rssBeforePage = rssMiB(program.pid);
const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
  executablePath: CHROMIUM, headless: true, viewport: { width: 1280, height: 800 },
  env: { ...process.env, HOME: path.join(work, 'browser-home') },
  args: ['--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] || (await context.newPage());
await page.goto(`${base}/import${q(zipq)}`);
await until(async () => (await page.$$('#rows input[type=checkbox]:checked')).length === rows.length, 30000, 'the rows');
const progress = [];
const memory = [];
let sampling = true;
const sampler = (async () => {
  while (sampling) {
    const value = await page.evaluate(() => document.getElementById('progress').value).catch(() => null);
    progress.push({ t: performance.now(), value });
    memory.push(rssMiB(program.pid));
    await sleep(50);
  }
})();
const isChromium = (exe) => exe === CHROMIUM || exe.endsWith('/chromium');
const cpuBefore = cpuByKind(isChromium);
const programCpuBefore = cpuByKind((exe) => exe === PROGRAM);
// LUDRA_BENCH_TRACE=<file>: a Chromium trace of the page run (chrome://tracing, Perfetto).
const traceFile = process.env.LUDRA_BENCH_TRACE;
let cdp = null;
if (traceFile) {
  cdp = await context.newCDPSession(page);
  await cdp.send('Tracing.start', { transferMode: 'ReturnAsStream',
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8.execute,blink,loading,toplevel,cc,gpu,mojom,ipc,net' });
}
// LUDRA_BENCH_PROFILE=<file>: a JavaScript CPU profile of the page run.
const profileFile = process.env.LUDRA_BENCH_PROFILE;
let profiler = null;
if (profileFile) {
  profiler = await context.newCDPSession(page);
  await profiler.send('Profiler.enable');
  await profiler.send('Profiler.setSamplingInterval', { interval: 200 });
  await profiler.send('Profiler.start');
}
let t0 = performance.now();
await page.click('#btnStart');
await until(async () => page.evaluate(() => !window.LUDRA_IMPORT_PAGE.state.running && document.getElementById('progress').value > 0), 600000, 'the run');
const pageSeconds = (performance.now() - t0) / 1000;
const cpuAfter = cpuByKind(isChromium);
const programCpuAfter = cpuByKind((exe) => exe === PROGRAM);
const cpuLine = Object.keys(cpuAfter).sort().map((k) => `${k} ${(cpuAfter[k] - (cpuBefore[k] || 0)).toFixed(2)}`).join(', ');
const programCpu = Object.values(programCpuAfter).reduce((a, b) => a + b, 0) - Object.values(programCpuBefore).reduce((a, b) => a + b, 0);
sampling = false;
await sampler;
if (profiler) writeFileSync(profileFile, JSON.stringify((await profiler.send('Profiler.stop')).profile));
if (cdp) {
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await done;
  const parts = [];
  for (;;) {
    const chunk = await cdp.send('IO.read', { handle: stream, size: 1 << 20 });
    parts.push(chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString('utf8') : chunk.data);
    if (chunk.eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  writeFileSync(traceFile, parts.join(''));
}
const resultLine = await page.textContent('#result');
await context.close();
const pageFiles = countFiles(saved);

// Reference: the same conversations without a browser.
t0 = performance.now();
for (const row of rows) {
  const got = await (await fetch(`${base}/import/api/conversation${q(zipq + '&id=' + encodeURIComponent(row.id))}`)).json();
  const messages = parser.parseClaudeConversationApiResponse(JSON.stringify(got.conversation), { lang: 'ja' });
  const r = await fetch(`${base}/import/api/save${q()}`, { method: 'POST', body: JSON.stringify({
    zip: archive, id: row.id, title: row.title, updated: row.updated, messages, url: 'https://claude.ai/chat/' + row.id, force: true, run: 'direct',
  }) });
  if (!(await r.json()).saved) throw new Error('direct save failed for ' + row.id);
}
const directSeconds = (performance.now() - t0) / 1000;
const directFiles = countFiles(saved) - pageFiles;

// How evenly the bar moved: the gaps between its steps.
const steps = [];
let last = null;
for (const s of progress) {
  if (s.value === null) continue;
  if (last && s.value > last.value) steps.push(s.t - last.t);
  if (!last || s.value !== last.value) last = s;
}
steps.sort((a, b) => a - b);
const pct = (p) => steps.length ? steps[Math.min(steps.length - 1, Math.floor(p * steps.length))] : 0;
const quarter = memory[Math.floor(memory.length / 4)] || 0;
const fmt = (n, d = 1) => n.toFixed(d);

console.log(`conversations: ${rows.length} (md + html + txt), result line: ${resultLine}`);
console.log(`files written: page ${pageFiles}, direct ${directFiles}`);
console.log(`through the page: ${fmt(pageSeconds, 2)} s = ${fmt(rows.length / pageSeconds)} conversations/s (goal >= 20)`);
console.log(`direct reference: ${fmt(directSeconds, 2)} s = ${fmt(rows.length / directSeconds)} conversations/s`);
console.log(`CPU seconds during the page run: program ${programCpu.toFixed(2)}; Chromium ${cpuLine}`);
console.log(`page / direct time: ${fmt(pageSeconds / directSeconds, 2)}x`);
console.log(`progress steps: ${steps.length}, gap median ${fmt(pct(0.5), 0)} ms, p95 ${fmt(pct(0.95), 0)} ms, max ${fmt(steps[steps.length - 1] || 0, 0)} ms (sampled every 50 ms)`);
console.log(`program RSS MiB: before the page run ${fmt(rssBeforePage)}, page run at 25% ${fmt(quarter)}, peak ${fmt(Math.max(...memory))}, end ${fmt(memory[memory.length - 1] || 0)} (growth 25% -> end ${fmt((memory[memory.length - 1] || 0) - quarter)})`);
// The program's stderr is inherited: end it and leave without waiting on it.
program.kill('SIGTERM');
process.exit(0);
