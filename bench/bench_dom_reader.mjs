// SPDX-License-Identifier: MIT
// The extension's page reader (content/dom_extract.js) in Chromium on pages
// of 1,000 to 8,000 rendered messages: the time of one full read on the
// page's main thread, as scroll and realtime capture pay it. Goal: under
// 200 ms at 8,000 messages.
//
// With LUDRA_BENCH_BASELINE_REV (default: the last revision with the
// earlier reader) and a git checkout, that revision's reader runs on the
// same pages in the same browser for a side-by-side ratio.
//
//   node bench/bench_dom_reader.mjs            (needs scripts/install-node-deps.sh)
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const EXT = path.join(ROOT, 'claude_extension');
const require = createRequire(path.join(EXT, 'package.json'));
const CHROMIUM = process.env.LUDRA_E2E_CHROMIUM || '/usr/bin/chromium';
const BASELINE = process.env.LUDRA_BENCH_BASELINE_REV || 'eb1039cb20676f31dbae5a64e267fee8eb605c7a';
const SIZES = [1000, 2000, 4000, 8000];
const RUNS = 3;

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.log('skipped: playwright-core is not installed (scripts/install-node-deps.sh)');
  process.exit(0);
}
if (!existsSync(CHROMIUM)) {
  console.log('skipped: no ' + CHROMIUM);
  process.exit(0);
}

function baselineReader() {
  try {
    return execFileSync('git', ['-C', ROOT, 'show', BASELINE + ':claude_extension/content/dom_extract.js'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (e) {
    return '';
  }
}

// A thread as the site renders it: turns with paragraphs, lists, inline
// code, a code block with its label and copy button, now and then math.
function threadHtml(n) {
  const parts = [];
  for (let i = 0; i < n; i += 1) {
    if (i % 2 === 0) {
      parts.push(`<div data-test-render-count="1"><div data-testid="user-message"><p class="whitespace-pre-wrap" style="white-space: pre-wrap">Question ${i}: how do I sort a list of ${i} items?\nKeep it short.</p></div></div>`);
    } else {
      const math = i % 10 === 1 ? '<p>Cost <span class="katex"><span class="katex-mathml"><math><semantics><mrow><mi>n</mi><mi>log</mi><mi>n</mi></mrow><annotation encoding="application/x-tex">n \\log n</annotation></semantics></math></span><span class="katex-html" aria-hidden="true">n log n</span></span>.</p>' : '';
      parts.push(`<div data-test-render-count="1"><div class="font-claude-response"><p>Answer ${i}: use <code>sorted()</code> or <strong>list.sort()</strong>.</p>` +
        `<ul><li>stable</li><li>in place for <em>sort</em></li></ul>` +
        `<div><div>python</div><button>Copy</button><pre><code class="language-python">items = sorted(items)\nprint(items[:${i % 7}])</code></pre></div>${math}</div></div>`);
    }
  }
  return `<!doctype html><html><head><meta charset="utf-8"></head><body><div id="scroller" style="height:600px;overflow-y:auto"><div id="thread">${parts.join('')}</div></div></body></html>`;
}

async function measure(browser, html, readerSource) {
  const page = await browser.newPage();
  await page.setContent(html);
  await page.addScriptTag({ path: path.join(EXT, 'conversation_parse.js') });
  await page.addScriptTag({ path: path.join(EXT, 'content', 'page_info.js') });
  await page.addScriptTag({ content: readerSource });
  const times = await page.evaluate((runs) => {
    // The site has drawn the page before anyone reads it.
    void document.body.offsetHeight;
    const out = [];
    for (let r = 0; r < runs; r += 1) {
      const t0 = performance.now();
      const batch = LudraDom.domBatch(document, 'en');
      out.push({ ms: performance.now() - t0, count: batch.messages.length });
    }
    return out;
  }, RUNS);
  await page.close();
  const sorted = times.map((x) => x.ms).sort((a, b) => a - b);
  return { ms: sorted[Math.floor(sorted.length / 2)], count: times[0].count };
}

const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
const current = readFileSync(path.join(EXT, 'content', 'dom_extract.js'), 'utf8');
const baseline = baselineReader();
console.log('page reader, median of ' + RUNS + ' reads' + (baseline ? ', baseline ' + BASELINE.slice(0, 10) : ''));
for (const n of SIZES) {
  const html = threadHtml(n);
  const now = await measure(browser, html, current);
  let line = `  ${String(n).padStart(5)} messages: ${now.ms.toFixed(1).padStart(8)} ms (${now.count} read)`;
  if (baseline) {
    const before = await measure(browser, html, baseline);
    line += `   baseline ${before.ms.toFixed(1).padStart(8)} ms   ratio ${(before.ms / now.ms).toFixed(1)}x`;
  }
  if (n === 8000) line += now.ms < 200 ? '   goal < 200 ms: met' : '   goal < 200 ms: MISSED';
  console.log(line);
}
await browser.close();
