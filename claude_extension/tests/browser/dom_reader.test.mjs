// SPDX-License-Identifier: MIT
// The page reader in Chromium on rendered messages as the site draws them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchBrowser, readerPage } from './browser_env.mjs';

const browser = await launchBrowser();
after(() => browser.close());
const html = readFileSync(new URL('../fixtures/dom_messages.html', import.meta.url), 'utf8');

test('rendered messages', async (t) => {
  const page = await readerPage(browser, html);
  const first = await page.evaluate(() => LudraDom.domBatch(document, 'en'));
  const again = await page.evaluate(() => LudraDom.domBatch(document, 'en'));
  const [u1, a1] = first.messages;

  await t.test('a literal marker in inline code or prose stays inert', () => {
    assert.equal(u1.text, 'What does `[\u200B[LUDRA_CODE_BLOCK_0]]` mean? And [\u200B[LUDRA_IMAGE_0]]?');
    assert.deepEqual(u1.code_blocks, []);
  });

  await t.test('artifact cards leave their title, other buttons nothing', () => {
    assert.match(a1.text, /^Here is the page\.\n\n\*\*Artifact: Counter page\*\*\n\n\[\[LUDRA_CODE_BLOCK_0\]\]\n\n/);
    assert.match(a1.text, /\*\*Artifact: Report\*\*$/);
    assert.ok(!/Copy|Code · HTML|python\n/.test(a1.text), a1.text);
    assert.deepEqual(a1.code_blocks, [{ body: 'x = 1', lang: 'python' }]);
  });

  await t.test('math comes back as TeX, display math on its own', () => {
    assert.match(a1.text, /The area is \$\\pi r\^2\$ here\.\n\n\$\$e\^\{i\\pi\} \+ 1 = 0\$\$\n\nPlain MathML: \$x\+1\$\./);
    assert.ok(!a1.text.includes('πr2'), a1.text);
  });

  await t.test('ids: the page\'s own, else one that stays with the element', () => {
    const ids = first.messages.map((m) => m.msg_id);
    assert.deepEqual(ids.slice(0, 2), ['u-1', 'a-1']);
    assert.equal(new Set(ids).size, ids.length, 'repeated short messages are told apart: ' + ids);
    assert.deepEqual(again.messages.map((m) => m.msg_id), ids, 'stable between batches');
    assert.deepEqual(first.messages.slice(2, 5).map((m) => m.text), ['OK', 'OK', 'OK']);
  });

  await t.test('a reply still being written marks the batch', async () => {
    assert.equal(first.streaming, true);
    const done = await page.evaluate(() => {
      document.querySelector('[data-is-streaming]').setAttribute('data-is-streaming', 'false');
      return LudraDom.domBatch(document, 'en').streaming;
    });
    assert.equal(done, false);
  });
  await page.close();
});

test('nested matches count once, in page order', async () => {
  const page = await readerPage(browser, '<div class="font-claude-response"><p>outer</p><div class="font-claude-message"><p>inner</p></div></div><div data-testid="user-message">u</div>');
  const msgs = await page.evaluate(() => LudraDom.extractMessages(document, 'en').messages.map((m) => [m.role, m.text]));
  assert.deepEqual(msgs, [['assistant', 'outer\n\ninner'], ['user', 'u']]);
  await page.close();
});
