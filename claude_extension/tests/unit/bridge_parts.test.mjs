// SPDX-License-Identifier: MIT
// The extension's pure parts: manifest, receiver discovery rules, page state
// words and the widget's placement beside the chat input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { gunzipSync } from 'node:zlib';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ext = new URL('../../', import.meta.url);
const Proto = require(new URL('bridge_protocol.js', ext).pathname);
const Page = require(new URL('content/page_info.js', ext).pathname);
const Layout = require(new URL('content/widget_layout.js', ext).pathname);

test('manifest: name, MV3, least privilege, every file present', () => {
  const m = JSON.parse(readFileSync(new URL('manifest.json', ext), 'utf8'));
  assert.equal(m.name, 'Ludra Bridge for Claude');
  assert.equal(m.manifest_version, 3);
  assert.deepEqual(m.host_permissions, ['https://claude.ai/*', 'http://127.0.0.1/*']);
  assert.deepEqual(m.permissions, ['storage']);
  assert.equal(m.content_scripts.length, 1);
  assert.deepEqual(m.content_scripts[0].matches, ['https://claude.ai/*']);
  assert.equal(m.content_scripts[0].js[0], 'conversation_parse.js', 'the parser loads before the scripts that use it');
  const files = [m.background.service_worker, ...m.content_scripts[0].js, ...Object.values(m.icons), 'bridge_protocol.js', m.options_ui.page, 'options.js'];
  for (const f of files) assert.ok(existsSync(new URL(f, ext)), f);
  assert.ok(!('externally_connectable' in m) && !('web_accessible_resources' in m), 'no web page can talk to the extension');
  // Every file the browser loads is copied next to the program.
  const cmake = readFileSync(new URL('CMakeLists.txt', ext), 'utf8');
  for (const f of [...files, 'manifest.json', 'extension_id.txt']) assert.ok(cmake.includes('\n  ' + f + '\n'), 'CMakeLists.txt lists ' + f);
});

test('the pinned key gives the id written in extension_id.txt', () => {
  const m = JSON.parse(readFileSync(new URL('manifest.json', ext), 'utf8'));
  const der = Buffer.from(m.key, 'base64');
  assert.ok(der.length > 200, 'a public key');
  const hex = createHash('sha256').update(der).digest('hex').slice(0, 32);
  const id = [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
  assert.equal(readFileSync(new URL('extension_id.txt', ext), 'utf8'), id + '\n');
});

test('receiver discovery', async (t) => {
  await t.test('candidate ports: last, the program\'s range, configured, no duplicates', () => {
    const range = [32113, 32114, 32115, 32116, 32117, 32118, 32119, 32120, 32121, 32122];
    const rows = [
      [undefined, 0, range],
      [[40000, '40001', 'x', -1, 70000], 0, [...range, 40000, 40001]],
      [[32115, 40000], 40000, [40000, ...range]],
      [45000, 32120, [32120, ...range.filter((p) => p !== 32120), 45000]],
    ];
    for (const [configured, last, want] of rows) assert.deepEqual(Proto.candidatePorts(configured, last), want);
  });
  await t.test('port lists typed on the options page', () => {
    const rows = [
      ['40000, 40001', [40000, 40001]],
      [' 40000 ;40000\n5 ', [40000, 5]],
      ['', []],
      ['40000, x', null],
      ['70000', null],
      ['0', null],
      ['-1', null],
      ['4e4', null],
    ];
    for (const [text, want] of rows) assert.deepEqual(Proto.parsePortList(text), want, text);
  });
  await t.test('bodies above 1 MiB go gzip-compressed with the token in a header', async () => {
    const small = await Proto.encodePost({ token: 'tk', event: 'x', payload: { a: 'é' } }, 'tk');
    assert.equal(small.compressed, false);
    assert.deepEqual(small.headers, { 'Content-Type': 'application/json' });
    assert.deepEqual(JSON.parse(small.body), { token: 'tk', event: 'x', payload: { a: 'é' } });
    // Just over the limit in UTF-8 bytes, though fewer characters.
    const text = 'é'.repeat(Proto.GZIP_ABOVE_BYTES / 2);
    const big = await Proto.encodePost({ token: 'tk', event: 'widget_save_open', payload: { text } }, 'tk');
    assert.equal(big.compressed, true);
    assert.deepEqual(big.headers, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip', 'X-Ludra-Token': 'tk' });
    assert.ok(big.bytes < 100000, 'compressed: ' + big.bytes);
    assert.deepEqual(JSON.parse(gunzipSync(big.body).toString('utf8')), { token: 'tk', event: 'widget_save_open', payload: { text } });
  });
  await t.test('only this edition\'s receiver is trusted', () => {
    const good = { ok: true, tool: 'claude_ludra', version: 1, host: '127.0.0.1', port: 32113, token: 'abc', pending_commands: 0, pid: 7 };
    const rows = [
      [good, 32113, { port: 32113, token: 'abc', pid: 7 }],
      [{ ...good, tool: 'Claude_Ludra' }, 32113, { port: 32113, token: 'abc', pid: 7 }],
      [{ ...good, tool: 'chatgpt_ludra' }, 32113, null],
      [{ ...good, ok: false }, 32113, null],
      [{ ...good, token: '  ' }, 32113, null],
      [{ ...good, token: 5 }, 32113, null],
      [null, 32113, null],
      ['text', 32113, null],
      [good, 0, null],
    ];
    for (const [body, port, want] of rows) assert.deepEqual(Proto.readBridgeInfo(body, port), want);
  });
  await t.test('event body and command address', () => {
    assert.deepEqual(Proto.eventBody('t', 'status', { url: 'u' }, { pageState: 'ready' }), {
      token: 't', event: 'status', source: { url: 'u' }, payload: { pageState: 'ready' },
    });
    assert.deepEqual(Proto.eventBody('t', 'x', null, null), { token: 't', event: 'x', payload: {} });
    assert.equal(Proto.commandUrl(32113, 'a+b/c'), 'http://127.0.0.1:32113/command/next?token=a%2Bb%2Fc');
    // A payload handed over as JSON text gives the same post.
    const payload = { messages: [{ role: 'user', text: 'a "q" \u2028 é' }] };
    assert.deepEqual(JSON.parse(Proto.eventBodyJson('t"k', 'snapshot', { url: 'u' }, JSON.stringify(payload))),
      Proto.eventBody('t"k', 'snapshot', { url: 'u' }, payload));
    assert.deepEqual(JSON.parse(Proto.eventBodyJson('t', 'x', null, 'not json')), { token: 't', event: 'x', payload: {} });
  });
  await t.test('only the Claude site counts as a Claude page', () => {
    const rows = [
      ['https://claude.ai/chat/x', true],
      ['https://claude.ai/', true],
      ['http://claude.ai/chat/x', false],
      ['https://claude.ai.evil.example/chat', false],
      ['https://evil.example/?u=https://claude.ai/', false],
      ['', false],
    ];
    for (const [url, want] of rows) assert.equal(Proto.isClaudePageUrl(url), want, url);
  });
});

test('page state words', () => {
  const base = { url: 'https://claude.ai/chat/abc-1', title: 'T - Claude', challenge: false, loginForm: false, messageCount: 3 };
  const rows = [
    [{}, 'ready'],
    [{ messageCount: 0 }, 'fetching'],
    [{ challenge: true }, 'human_check'],
    [{ title: 'Just a moment...', messageCount: 0 }, 'human_check'],
    [{ url: 'https://claude.ai/login', messageCount: 0 }, 'login_required'],
    [{ messageCount: 0, loginForm: true }, 'login_required'],
    [{ url: 'https://claude.ai/new', messageCount: 0 }, 'unsupported_page'],
    [{ url: 'https://claude.ai/new', messageCount: 2 }, 'ready'],
    [{ url: 'https://claude.ai/recents', messageCount: 0 }, 'unsupported_page'],
  ];
  for (const [change, want] of rows) assert.equal(Page.classifyPage({ ...base, ...change }), want, JSON.stringify(change));
  assert.equal(Page.conversationIdFromUrl('https://claude.ai/chat/0f1e-22?x=1'), '0f1e-22');
  assert.equal(Page.conversationIdFromUrl('https://claude.ai/new'), '');
  assert.equal(Page.cleanTitle('素数の会話 - Claude'), '素数の会話');
  assert.equal(Page.cleanTitle('Claude'), '');
  assert.equal(Page.isTemporaryUrl('https://claude.ai/new?incognito'), true);
});

test('the widget never covers the chat input', () => {
  const viewport = { width: 1200, height: 800 };
  const size = { width: 40, height: 200 };
  const input = { left: 300, top: 650, right: 1180, bottom: 780 };
  const rows = [
    { name: 'free corner stays', wanted: { right: 16, bottom: 140 }, avoid: [], want: { right: 16, bottom: 140 } },
    { name: 'over the input: moved above it', wanted: { right: 16, bottom: 20 }, avoid: [input], want: { right: 16, bottom: 158 } },
    { name: 'outside the window: pulled back in', wanted: { right: -50, bottom: 5000 }, avoid: [], want: { right: 8, bottom: 592 } },
    {
      name: 'no room above a tall input: beside it',
      wanted: { right: 16, bottom: 20 },
      avoid: [{ left: 300, top: 100, right: 1180, bottom: 780 }],
      want: { right: 908, bottom: 20 },
    },
    { name: 'empty rect ignored', wanted: { right: 16, bottom: 20 }, avoid: [{ left: 0, top: 0, right: 0, bottom: 0 }], want: { right: 16, bottom: 20 } },
  ];
  for (const r of rows) {
    const got = Layout.placeWidget(size, r.wanted, viewport, r.avoid);
    assert.deepEqual(got, r.want, r.name);
    const left = viewport.width - got.right - size.width;
    const top = viewport.height - got.bottom - size.height;
    const box = { left, top, right: left + size.width, bottom: top + size.height };
    for (const a of r.avoid) if (a.right > a.left) assert.ok(!Layout.intersects(box, a), r.name + ': still covers the input');
    assert.ok(box.left >= 0 && box.top >= 0 && box.right <= viewport.width && box.bottom <= viewport.height, r.name);
  }
});
