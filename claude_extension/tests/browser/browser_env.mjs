// SPDX-License-Identifier: MIT
// Debian's Chromium through playwright-core for the page-script tests and
// the benchmark; exits 77 (skipped) when either is missing.
import { createRequire } from 'node:module';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
export const EXTENSION_DIR = path.resolve(process.env.LUDRA_E2E_EXTENSION_DIR || path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..'));
const CHROMIUM = process.env.LUDRA_E2E_CHROMIUM || '/usr/bin/chromium';

// The scripts of the page side, in the manifest's order, up to the reader.
export const READER_SCRIPTS = ['conversation_parse.js', 'content/page_info.js', 'content/dom_extract.js'];

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) {
    console.log('SKIP: ' + CHROMIUM + ' is not installed');
    process.exit(77);
  }
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    console.log('SKIP: playwright-core is not installed (run scripts/install-node-deps.sh)');
    process.exit(77);
  }
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-first-run', '--disable-background-networking'] });
}

// A page with the given HTML and the reader scripts loaded as page scripts.
export async function readerPage(browser, html) {
  const page = await browser.newPage();
  await page.setContent(html);
  for (const f of READER_SCRIPTS) await page.addScriptTag({ path: path.join(EXTENSION_DIR, f) });
  return page;
}
