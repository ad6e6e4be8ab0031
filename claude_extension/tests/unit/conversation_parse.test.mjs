// SPDX-License-Identifier: MIT
// The conversion script on fixture conversations of both shapes, on hand-made
// trees and on broken input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const here = new URL('.', import.meta.url);
const scriptPath = new URL('../../conversation_parse.js', here);
const parser = require(scriptPath.pathname);
const fixture = (name) => readFileSync(new URL('../fixtures/' + name, here), 'utf8');

const ROOT = '00000000-0000-4000-8000-000000000000';

// Every record has the shape the program expects, and markers and blocks
// match one to one.
function assertWellFormed(messages) {
  assert.ok(Array.isArray(messages));
  for (const m of messages) {
    assert.ok(['user', 'assistant'].includes(m.role) || m.role.length > 0);
    assert.equal(typeof m.text, 'string');
    assert.ok(m.text.trim().length > 0, 'text never blank');
    assert.ok(Array.isArray(m.code_blocks));
    const codeRefs = [...m.text.matchAll(/\[\[LUDRA_CODE_BLOCK_(\d+)\]\]/g)].map((x) => Number(x[1]));
    assert.deepEqual([...codeRefs].sort((a, b) => a - b), m.code_blocks.map((_, i) => i), 'each code block referenced once');
    const imageRefs = [...m.text.matchAll(/\[\[LUDRA_IMAGE_(\d+)\]\]/g)].map((x) => Number(x[1]));
    const images = m.image_blocks || [];
    assert.deepEqual([...imageRefs].sort((a, b) => a - b), images.map((_, i) => i), 'each image referenced once');
    if ('image_blocks' in m) assert.ok(images.length > 0, 'image_blocks only when non-empty');
    for (const b of images) {
      assert.deepEqual(Object.keys(b), ['alt', 'src', 'data_uri', 'title', 'img_ref', 'inline', 'gen', 'render_as']);
    }
  }
}

function conv(messages, extra = {}) {
  return JSON.stringify({ uuid: 'c1', name: 't', chat_messages: messages, ...extra });
}
const msg = (uuid, parent, text, sender = 'human', created = '2026-01-01T00:00:00Z') => ({
  uuid, parent_message_uuid: parent, text, sender, created_at: created,
});

test('fixture conversations of both shapes', async (t) => {
  const cases = [
    {
      name: 'web API answer: current branch, artifacts, thinking, tools, attachments, images, Japanese',
      file: 'api_conversation.json',
      check(r) {
        assert.deepEqual(r.messages.map((m) => m.msg_id), ['m1', 'm2', 'm5', 'm6']);
        assert.deepEqual(r.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
        assert.ok(!r.messages.some((m) => m.text.includes('OLD BRANCH')));
        assert.equal(r.meta.title, '素数の会話 / Primes');
        assert.equal(r.meta.projectName, '研究ノート');
        const [u1, a1, , a2] = r.messages;
        // attachment name and extracted text, uploaded image by reference
        assert.match(u1.text, /^Attachment: notes\.txt\n\n\[\[LUDRA_CODE_BLOCK_0\]\]/, 'user messages are plain text: no emphasis');
        assert.equal(u1.code_blocks[0].body, 'メモ: 速さ重視\nsecond line');
        assert.equal(u1.image_blocks.length, 1, 'files and files_v2 name the same image once');
        assert.equal(u1.image_blocks[0].img_ref, 'claude-file:file-img-1');
        assert.equal(u1.image_blocks[0].title, 'sketch.png');
        assert.deepEqual(r.images, [{ key: 'claude-file:file-img-1', url: '/api/org-e2e/files/file-img-1/preview' }]);
        assert.match(u1.text, /Pythonで素数を求めるコードを書いて。\n図もお願いします。/);
        // thinking as a labelled quote; fenced code (also inside a list item) as blocks
        assert.match(a1.text, /^> \*\*Thinking\*\*\n>\n> 素数判定は√nまで割ればよい。\n>\n> 偶数は先に除く。/);
        assert.deepEqual(a1.code_blocks.map((c) => c.lang), ['python', 'bash']);
        assert.match(a1.code_blocks[0].body, /^def is_prime\(n\):\n {4}if n < 2:/);
        assert.equal(a1.code_blocks[1].body, 'python primes.py');
        assert.match(a1.text, /1\. 保存する\n\n {3}\[\[LUDRA_CODE_BLOCK_1\]\]\n\n2\. 実行する/);
        assert.ok(!a1.text.includes('```'));
        // artifacts: SVG figure as image + source, code artifact, its update applied
        assert.match(a2.image_blocks[0].data_uri, /^data:image\/svg\+xml;base64,/);
        const svg = Buffer.from(a2.image_blocks[0].data_uri.split(',')[1], 'base64').toString('utf8');
        assert.match(svg, /^<svg /);
        assert.match(a2.text, /\*\*Artifact: 素数の図\*\*\n\n\[\[LUDRA_IMAGE_0\]\]/);
        assert.ok(a2.code_blocks.some((c) => c.lang === 'python' && c.body.includes('range(2, n)')));
        assert.ok(a2.code_blocks.some((c) => c.lang === 'python' && c.body.includes('range(2, n + 1)')));
        assert.match(a2.text, /\*\*Artifact update: primes\.py\*\*/);
        assert.ok(!/Tool result: artifacts/.test(a2.text), 'the bare OK of an artifact is left out');
        // file-creating tool, search call and result, citations, unknown block
        assert.ok(a2.code_blocks.some((c) => c.body === "print('primes')\n" && c.lang === 'python'));
        assert.match(a2.text, /\*\*File: \/mnt\/user-data\/outputs\/primes\.py\*\*/);
        assert.match(a2.text, /> \*\*Tool call: web_search\*\*\n>\n> query: 素数 定理/);
        assert.match(a2.text, /> \*\*Tool result: web_search\*\*\n>\n> - \[素数定理 - Wikipedia\]\(https:\/\/ja\.wikipedia\.org/);
        assert.match(a2.text, /> \*\*Content of type "voice_note"\*\*\n>\n> 録音メモ\n> あとで確認/);
        assert.match(a2.text, /\*\*Sources\*\*\n\n- \[素数定理 - Wikipedia\]/);
        assert.match(a2.text, /完了しました。/);
      },
    },
    {
      name: 'official export: newest message picks the branch, placeholders replaced by blocks',
      file: 'export_conversations.json',
      check(r) {
        assert.deepEqual(r.messages.map((m) => m.msg_id), ['x1', 'x2', 'x4']);
        const [u, a] = r.messages;
        assert.match(u.text, /^Attachment: report\.md\n\n\[\[LUDRA_CODE_BLOCK_0\]\]/m);
        assert.deepEqual(u.code_blocks, [{ body: '# Report\nAll good.', lang: 'markdown' }]);
        assert.equal(u.image_blocks[0].title, 'photo.jpg', 'an image known only by name becomes an image mark');
        assert.equal(u.image_blocks[0].img_ref, '');
        assert.ok(!a.text.includes('not supported on your current device'));
        assert.deepEqual(a.code_blocks, [{ body: '#!/bin/sh\ntar czf backup.tgz ~/docs\n', lang: 'bash' }]);
        assert.match(a.text, /^Here is a script:\n\n\*\*Artifact: backup\.sh\*\*\n\n\[\[LUDRA_CODE_BLOCK_0\]\]\n\nDone\.$/);
        assert.deepEqual(r.images, [], 'no image references without imageRefs');
      },
      opts: { lang: 'en' },
    },
    {
      name: 'legacy export without parent links: list order, message text, tilde fences',
      file: 'export_legacy.json',
      check(r) {
        assert.deepEqual(r.messages.map((m) => m.msg_id), ['l1', 'l2', 'l3']);
        assert.equal(r.messages[0].text, 'こんにちは');
        assert.deepEqual(r.messages[1].code_blocks, [{ body: "console.log('hi')", lang: 'js' }]);
        assert.equal(r.messages[2].text, 'Attachment: data.csv\n\n[[LUDRA_CODE_BLOCK_0]]', 'a message with only an attachment is kept');
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = parser.parseClaudeConversation(fixture(c.file), c.opts || { lang: 'en', imageRefs: true });
      assertWellFormed(r.messages);
      c.check(r);
      assert.deepEqual(parser.parseClaudeConversationApiResponse(fixture(c.file), c.opts || { lang: 'en', imageRefs: true }), r.messages);
    });
  }
});

test('branch selection', async (t) => {
  const cases = [
    {
      name: 'the leaf names the branch',
      input: conv([msg('a', ROOT, 'A'), msg('b', 'a', 'B', 'assistant'), msg('c', 'b', 'C1'), msg('d', 'b', 'C2')], { current_leaf_message_uuid: 'c' }),
      ids: ['a', 'b', 'c'],
    },
    {
      name: 'unknown leaf: the newest message ends the branch',
      input: conv([msg('a', ROOT, 'A'), msg('c', 'a', 'C1', 'assistant', '2026-01-02T00:00:00Z'), msg('d', 'a', 'C2', 'assistant', '2026-01-01T00:00:01Z')], { current_leaf_message_uuid: 'zzz' }),
      ids: ['a', 'c'],
    },
    {
      name: 'equal times: the later message in the list wins',
      input: conv([msg('a', ROOT, 'A'), msg('c', 'a', 'C1', 'assistant'), msg('d', 'a', 'C2', 'assistant')]),
      ids: ['a', 'd'],
    },
    {
      name: 'no parent links and an index: index order',
      input: conv([{ uuid: 'b', index: 1, sender: 'assistant', text: 'B' }, { uuid: 'a', index: 0, sender: 'human', text: 'A' }]),
      ids: ['a', 'b'],
    },
    {
      name: 'only root parents: list order',
      input: conv([msg('b', ROOT, 'B'), msg('a', ROOT, 'A', 'assistant')]),
      ids: ['b', 'a'],
    },
    {
      name: 'a cycle in parent links stops at the first repeat',
      input: conv([msg('a', 'b', 'A'), msg('b', 'a', 'B', 'assistant')], { current_leaf_message_uuid: 'b' }),
      ids: ['a', 'b'],
    },
    {
      name: 'a message that is its own parent',
      input: conv([msg('a', ROOT, 'A'), msg('b', 'a', 'B', 'assistant'), msg('c', 'c', 'C')], { current_leaf_message_uuid: 'c' }),
      ids: ['c'],
    },
    {
      name: 'a parent that is not in the list ends the branch',
      input: conv([msg('a', ROOT, 'A'), msg('b', 'gone', 'B', 'assistant'), msg('c', 'b', 'C')], { current_leaf_message_uuid: 'c' }),
      ids: ['b', 'c'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const out = parser.parseClaudeConversationApiResponse(c.input, { lang: 'en' });
      assertWellFormed(out);
      assert.deepEqual(out.map((m) => m.msg_id), c.ids);
    });
  }
});

test('bad input gives what can be read, never an exception', async (t) => {
  const api = fixture('api_conversation.json');
  const cyclic = { uuid: 'c', chat_messages: [{ uuid: 'a', sender: 'human', content: [{ type: 'mystery' }] }] };
  cyclic.chat_messages[0].content[0].self = cyclic;
  const cases = [
    { name: 'truncated JSON', input: api.slice(0, Math.floor(api.length / 2)), count: 0 },
    { name: 'empty text', input: '', count: 0 },
    { name: 'null', input: 'null', count: 0 },
    { name: 'empty list', input: '[]', count: 0 },
    { name: 'object without messages', input: '{}', count: 0 },
    { name: 'messages not a list', input: '{"chat_messages": {"a": 1}}', count: 0 },
    { name: 'no messages', input: '{"chat_messages": []}', count: 0 },
    { name: 'items that are not messages', input: '{"chat_messages": [null, 1, "x", [], {}]}', count: 0 },
    { name: 'not text at all', input: 42, count: 0 },
    {
      name: 'odd field types',
      input: conv([
        { uuid: 'a', sender: 'human', text: 7, content: 'not a list' },
        { uuid: 'b', sender: 'assistant', content: [null, 3, { type: 5 }, { type: 'text', text: ['x'] }, { type: 'tool_use', input: 'str' }, { type: 'tool_result', content: { odd: true } }] },
      ]),
      count: 2,
    },
    { name: 'an object with a cycle given directly', input: cyclic, count: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      let out;
      assert.doesNotThrow(() => {
        out = parser.parseClaudeConversationApiResponse(c.input, { lang: 'en' });
      });
      assertWellFormed(out);
      assert.equal(out.length, c.count);
    });
  }
});

test('content blocks and message text', async (t) => {
  const cases = [
    {
      name: 'empty message text: the content blocks',
      m: { uuid: 'a', sender: 'assistant', text: '', content: [{ type: 'text', text: 'from blocks' }] },
      text: 'from blocks',
    },
    {
      name: 'only unknown blocks: message text kept, block shown as a labelled section',
      m: { uuid: 'a', sender: 'assistant', text: 'plain text', content: [{ type: 'token_budget', remaining: 5 }] },
      text: 'plain text\n\n> **Content of type "token_budget"**\n>\n> {\n>   "remaining": 5\n> }',
    },
    {
      name: 'redacted thinking is labelled',
      m: { uuid: 'a', sender: 'assistant', content: [{ type: 'redacted_thinking', data: 'xx' }, { type: 'text', text: 'ok' }] },
      text: '> **Thinking**\n>\n> (the thinking of this step is not shown)\n\nok',
    },
    {
      name: 'thinking with only summaries',
      m: { uuid: 'a', sender: 'assistant', content: [{ type: 'thinking', thinking: '', summaries: [{ summary: 'Plan' }] }] },
      text: '> **Thinking**\n>\n> Plan',
    },
    {
      name: 'failed tool call is labelled as an error, long results are cut',
      m: { uuid: 'a', sender: 'assistant', content: [{ type: 'tool_result', name: 'web_fetch', is_error: true, content: [{ type: 'text', text: 'x'.repeat(4010) }] }] },
      text: '> **Tool error: web_fetch**\n>\n> ' + 'x'.repeat(4000) + '\n> (… 10 more characters not shown)',
    },
    {
      name: 'an image block with bytes becomes a data URI',
      m: { uuid: 'a', sender: 'human', content: [{ type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data: 'QUJD' } }] },
      text: '[[LUDRA_IMAGE_0]]',
      images: ['data:image/jpeg;base64,QUJD'],
    },
    {
      name: 'bash and analysis tools draw their code as code',
      m: { uuid: 'a', sender: 'assistant', content: [{ type: 'tool_use', name: 'bash_tool', input: { command: 'ls -la', description: 'List' } }, { type: 'tool_use', name: 'repl', input: { code: 'console.log(1)' } }] },
      text: '> **Tool call: bash_tool**\n>\n> List\n\n[[LUDRA_CODE_BLOCK_0]]\n\n> **Tool call: repl**\n\n[[LUDRA_CODE_BLOCK_1]]',
      langs: ['bash', 'javascript'],
    },
    {
      name: 'an artifact update whose original is unknown keeps the replacement',
      m: { uuid: 'a', sender: 'assistant', content: [{ type: 'tool_use', name: 'artifacts', input: { id: 'q', title: 'Doc', command: 'update', old_str: 'a', new_str: 'b' } }] },
      text: '**Artifact change: Doc (replaced part)**\n\n[[LUDRA_CODE_BLOCK_0]]',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const [out] = parser.parseClaudeConversationApiResponse(conv([c.m]), { lang: 'en' });
      assertWellFormed([out]);
      assert.equal(out.text, c.text);
      if (c.images) assert.deepEqual(out.image_blocks.map((b) => b.data_uri), c.images);
      if (c.langs) assert.deepEqual(out.code_blocks.map((b) => b.lang), c.langs);
    });
  }
});

test('fenced code in text', async (t) => {
  const cases = [
    { name: 'language fence', text: 'See:\n```python\nx = 1\n```\nend', out: 'See:\n\n[[LUDRA_CODE_BLOCK_0]]\n\nend', blocks: [{ body: 'x = 1', lang: 'python' }] },
    { name: 'info string with attributes', text: '```js title="a.js"\nf()\n```', out: '[[LUDRA_CODE_BLOCK_0]]', blocks: [{ body: 'f()', lang: 'js' }] },
    { name: 'tilde fence without language', text: '~~~\nraw\n~~~', out: '[[LUDRA_CODE_BLOCK_0]]', blocks: [{ body: 'raw', lang: '' }] },
    { name: 'unclosed fence runs to the end', text: 'a\n```sh\necho 1\necho 2', out: 'a\n\n[[LUDRA_CODE_BLOCK_0]]', blocks: [{ body: 'echo 1\necho 2', lang: 'sh' }] },
    { name: 'longer fence holds a shorter one', text: '````md\n```\ninner\n```\n````', out: '[[LUDRA_CODE_BLOCK_0]]', blocks: [{ body: '```\ninner\n```', lang: 'md' }] },
    { name: 'empty code block', text: '```\n```', out: '[[LUDRA_CODE_BLOCK_0]]', blocks: [{ body: '', lang: '' }] },
    { name: 'two blocks in order', text: '```a\n1\n```\n```b\n2\n```', out: '[[LUDRA_CODE_BLOCK_0]]\n\n[[LUDRA_CODE_BLOCK_1]]', blocks: [{ body: '1', lang: 'a' }, { body: '2', lang: 'b' }] },
    { name: 'inline backticks are not a fence', text: 'use ```x``` here', out: 'use ```x``` here', blocks: [] },
    { name: 'a literal marker stays text', text: 'write [[LUDRA_CODE_BLOCK_0]] here', out: 'write [\u200B[LUDRA_CODE_BLOCK_0]] here', blocks: [] },
    { name: 'CR LF line ends', text: '```c\r\nint x;\r\n```', out: '[[LUDRA_CODE_BLOCK_0]]', blocks: [{ body: 'int x;', lang: 'c' }] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const [out] = parser.parseClaudeConversationApiResponse(conv([{ uuid: 'a', sender: 'assistant', text: c.text }]), { lang: 'en' });
      assert.equal(out.text, c.out);
      assert.deepEqual(out.code_blocks, c.blocks);
    });
  }
});

test('senders map to the two roles', () => {
  const rows = [
    ['human', 'user'],
    ['HUMAN', 'user'],
    ['assistant', 'assistant'],
    ['system', 'system'],
    ['', 'unknown'],
  ];
  const out = parser.parseClaudeConversationApiResponse(conv(rows.map(([s], i) => ({ uuid: 'm' + i, sender: s, text: 'hi' }))), { lang: 'en' });
  assert.deepEqual(out.map((m) => m.role), rows.map((r) => r[1]));
});

test('loaded as a page script it defines the global and follows the page language', async (t) => {
  const source = readFileSync(scriptPath, 'utf8');
  const input = conv([{ uuid: 'a', sender: 'assistant', content: [{ type: 'thinking', thinking: 'x' }] }]);
  const cases = [
    { name: 'English page', sandbox: { document: { documentElement: { lang: 'en' } } }, label: '> **Thinking**' },
    { name: 'Japanese page', sandbox: { document: { documentElement: { lang: 'ja' } } }, label: '> **思考**' },
    { name: 'no document', sandbox: {}, label: '> **思考**' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const ctx = vm.createContext({ ...c.sandbox, TextEncoder, TextDecoder });
      vm.runInContext(source, ctx, { filename: 'conversation_parse.js' });
      const api = ctx.LUDRA_CLAUDE_PARSE;
      assert.equal(typeof api.parseClaudeConversationApiResponse, 'function');
      assert.equal(typeof api.rasterizeSvgBlocks, 'function');
      const [m] = api.parseClaudeConversationApiResponse(input);
      assert.ok(m.text.startsWith(c.label), m.text);
    });
  }
});

test('rasterizeSvgBlocks without a browser changes nothing', async () => {
  const { messages } = parser.parseClaudeConversation(fixture('api_conversation.json'), { lang: 'en' });
  const before = JSON.stringify(messages);
  assert.equal(await parser.rasterizeSvgBlocks(messages), 0);
  assert.equal(JSON.stringify(messages), before);
  assert.equal(await parser.rasterizeSvgBlocks(null), 0);
});
