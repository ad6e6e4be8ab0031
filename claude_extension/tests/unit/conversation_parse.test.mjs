// SPDX-License-Identifier: MIT
// The conversion script on fixture conversations of both shapes, on hand-made
// trees and on broken input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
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
        assert.deepEqual(a.code_blocks, [{
          body: '#!/bin/sh\ntar czf backup.tgz ~/docs\n', lang: 'bash', title: 'backup.sh', artifact_kind: 'code', media_type: 'application/vnd.ant.code',
        }]);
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

// ------------------------------------------------------------------
// Older messages: artifacts and thinking as tags in the text, text that the
// content blocks lack, exports whose list order is not the conversation's.

// Each conversation of a fixture file (exports hold a list).
function conversationsOf(file) {
  const data = JSON.parse(fixture(file));
  return Array.isArray(data) ? data : [data];
}

// The record as a reader sees it: markers replaced by their code bodies and
// image titles.
function expanded(m) {
  return m.text
    .replace(/\[\[LUDRA_CODE_BLOCK_(\d+)\]\]/g, (_, i) => '\n' + m.code_blocks[Number(i)].body + '\n')
    .replace(/\[\[LUDRA_IMAGE_(\d+)\]\]/g, (_, i) => m.image_blocks[Number(i)].title);
}

test('older tags: artifacts become code blocks, thinking a labelled section', async (t) => {
  const [tags] = conversationsOf('export_2024_tags.json');
  const r = parser.parseClaudeConversation(JSON.stringify(tags), { lang: 'en' });
  assertWellFormed(r.messages);
  const byId = Object.fromEntries(r.messages.map((m) => [m.msg_id, m]));
  const source = Object.fromEntries(tags.chat_messages.map((m) => [m.uuid, m]));

  await t.test('an HTML artifact inside a content block keeps its indentation and never reaches the prose', () => {
    const m = byId.t2;
    assert.equal(m.code_blocks.length, 1);
    const html = /<antArtifact[^>]*>\n([\s\S]*)\n<\/antArtifact>/.exec(source.t2.text)[1];
    assert.deepEqual(m.code_blocks[0], { body: html, lang: 'html', title: 'Counter page', artifact_kind: 'code', media_type: 'text/html' });
    assert.match(m.code_blocks[0].body, /\n {4}let n = 0;\n/);
    const prose = m.text.replace(/`[^`]*`/g, '');
    assert.ok(!/<(style|script|antArtifact|antThinking)\b/.test(prose), 'no live tag in the prose: ' + m.text);
    assert.equal(m.text.match(/> \*\*Thinking\*\*/g).length, 1, 'thinking shown once, though text and block both hold it');
    assert.match(m.text, /^> \*\*Thinking\*\*\n>\n> ユーザーは小さなウェブページを求めている。\n> 単独で動く HTML 一枚にする。\n\nはい、カウンター付きのページです。\n\n\*\*Artifact: Counter page\*\*\n\n\[\[LUDRA_CODE_BLOCK_0\]\]\n\nボタンをクリックすると/);
  });

  await t.test('artifact and closing prose only in the text are kept, in order', () => {
    const m = byId.t4;
    assert.equal(m.text, 'Here is the function.\n\n**Artifact: fib.py**\n\n[[LUDRA_CODE_BLOCK_0]]\n\nIt runs in linear time.\n\nTry `fib(20)` next.');
    assert.equal(m.code_blocks[0].lang, 'python');
    assert.match(m.code_blocks[0].body, /^def fib\(n\):\n {4}"""Return/);
  });

  await t.test('thinking and a document of thousands of characters only in the text', () => {
    const m = byId.t6;
    assert.ok(m.code_blocks[0].body.length > 3000);
    assert.equal(m.code_blocks[0].artifact_kind, 'document');
    assert.equal(m.code_blocks[0].media_type, 'text/markdown');
    assert.match(m.text, /> \*\*Thinking\*\*\n>\n> A long document suits an artifact/);
    assert.match(m.text, /Tell me if a day should change\.\nI can also add train times\.$/);
  });

  await t.test('message times are kept', () => {
    assert.equal(byId.t1.created_at, '2024-06-20T09:00:00.000000Z');
  });
});

test('tag reading', async (t) => {
  const cases = [
    {
      name: 'an unclosed artifact runs to the end',
      text: 'Start\n<antArtifact identifier="a" type="application/vnd.ant.code" language="go" title="main.go">\npackage main\n\nfunc main() {}',
      out: 'Start\n\n**Artifact: main.go**\n\n[[LUDRA_CODE_BLOCK_0]]',
      blocks: [{ body: 'package main\n\nfunc main() {}', lang: 'go', title: 'main.go', artifact_kind: 'code', media_type: 'application/vnd.ant.code' }],
    },
    {
      name: 'a tag inside a code fence or inline code stays text',
      text: 'Use `<antThinking>` like this:\n\n```xml\n<antThinking>plan</antThinking>\n```',
      out: 'Use `<antThinking>` like this:\n\n[[LUDRA_CODE_BLOCK_0]]',
      blocks: [{ body: '<antThinking>plan</antThinking>', lang: 'xml' }],
    },
    {
      name: 'single quotes and entities in attributes; the same identifier again is an update',
      text: "<antArtifact identifier='d' type='text/markdown' title='Notes &amp; plans'>\n# v1\n</antArtifact>\nThen:\n<antArtifact identifier=\"d\" type=\"text/markdown\" title=\"Notes &amp; plans\">\n# v2\n</antArtifact>",
      out: '**Artifact: Notes & plans**\n\n[[LUDRA_CODE_BLOCK_0]]\n\nThen:\n\n**Artifact update: Notes & plans**\n\n[[LUDRA_CODE_BLOCK_1]]',
      blocks: [
        { body: '# v1', lang: 'markdown', title: 'Notes & plans', artifact_kind: 'document', media_type: 'text/markdown' },
        { body: '# v2', lang: 'markdown', title: 'Notes & plans', artifact_kind: 'document', media_type: 'text/markdown' },
      ],
    },
    {
      name: 'empty thinking is labelled, the marker text inside an artifact title is inert',
      text: '<antThinking></antThinking>Answer',
      out: '> **Thinking**\n>\n> (the thinking of this step is not shown)\n\nAnswer',
      blocks: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      for (const shape of ['text', 'block']) {
        const m = shape === 'text'
          ? { uuid: 'a', sender: 'assistant', text: c.text }
          : { uuid: 'a', sender: 'assistant', text: c.text, content: [{ type: 'text', text: c.text }] };
        const [out] = parser.parseClaudeConversationApiResponse(conv([m]), { lang: 'en' });
        assertWellFormed([out]);
        assert.equal(out.text, c.out, shape);
        assert.deepEqual(out.code_blocks, c.blocks, shape);
      }
    });
  }
});

test('content blocks are the source; the text counts only when no block holds text', async (t) => {
  const cases = [
    {
      name: 'thinking and answer run together in the text: each once',
      m: { text: 'hmm, 2+2.The answer is 4.', content: [{ type: 'thinking', thinking: 'hmm, 2+2.' }, { type: 'text', text: 'The answer is 4.' }] },
      out: '> **Thinking**\n>\n> hmm, 2+2.\n\nThe answer is 4.',
    },
    {
      name: 'export placeholder and blocks that hold all the text',
      m: { text: 'Hi\n\n```\nThis block is not supported on your current device yet.\n```\n\nBye', content: [{ type: 'text', text: 'Hi' }, { type: 'text', text: 'Bye' }] },
      out: 'Hi\n\nBye',
    },
    {
      name: 'text beyond the text blocks is not taken',
      m: { text: 'Hi\n\n```sh\nls\n```\n\nBye\nfor now', content: [{ type: 'thinking', thinking: 'hmm' }, { type: 'text', text: 'Hi' }] },
      out: '> **Thinking**\n>\n> hmm\n\nHi',
    },
    {
      name: 'a paragraph partly held is not repeated',
      m: { text: 'one\ntwo', content: [{ type: 'text', text: 'one' }] },
      out: 'one',
    },
    {
      name: 'no text block: the text less the thinking it runs into',
      m: { text: 'plan firstThe answer.', content: [{ type: 'thinking', thinking: 'plan first' }] },
      out: '> **Thinking**\n>\n> plan first\n\nThe answer.',
    },
    {
      name: 'no text block: closing prose after a tool call',
      m: {
        text: '```\nThis block is not supported on your current device yet.\n```\n\nDone: 42.',
        content: [{ type: 'tool_use', name: 'repl', input: { code: '6*7' } }],
      },
      out: /\n\nDone: 42\.$/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const [out] = parser.parseClaudeConversationApiResponse(conv([{ uuid: 'a', sender: 'assistant', ...c.m }]), { lang: 'en' });
      assertWellFormed([out]);
      if (c.out instanceof RegExp) assert.match(out.text, c.out);
      else assert.equal(out.text, c.out);
    });
  }
});

// Older messages in the shapes the official export and the site's API give
// them: `text` runs the thinking and every text block together, `content`
// holds them apart. Each answer and each thinking is written once, in order.
test('older messages with thinking in their text: every part once', async (t) => {
  for (const file of ['export_2025_blocks_and_text.json', 'api_2025_thinking_in_text.json']) {
    await t.test(file, () => {
      const [source] = conversationsOf(file);
      const r = parser.parseClaudeConversation(JSON.stringify(source), { lang: 'en' });
      assertWellFormed(r.messages);
      assert.deepEqual(r.messages.map((m) => m.msg_id), ['q1', 'q2', 'q3', 'q4']);
      for (const m of source.chat_messages.filter((x) => x.sender === 'assistant')) {
        const out = r.messages.find((x) => x.msg_id === m.uuid).text;
        const count = (needle) => out.split(needle).length - 1;
        let at = 0;
        for (const block of m.content) {
          const body = block.type === 'text' ? block.text : block.type === 'thinking' ? block.thinking : '';
          for (const line of body.split('\n').filter((l) => l.trim())) {
            assert.equal(count(line), 1, m.uuid + ': ' + JSON.stringify(line) + ' in ' + JSON.stringify(out));
            assert.ok(out.indexOf(line) >= at, m.uuid + ': in order: ' + JSON.stringify(line));
            at = out.indexOf(line);
          }
        }
        assert.equal(count('**Thinking**'), 1, m.uuid);
        assert.ok(!out.includes('not supported on your current device'), m.uuid);
      }
    });
  }
});

test('without parent links or an index, messages go by their times', async () => {
  const [, order] = conversationsOf('export_2024_tags.json');
  const out = parser.parseClaudeConversationApiResponse(JSON.stringify(order), { lang: 'en' });
  assert.deepEqual(out.map((m) => m.msg_id), ['o1', 'o2', 'o2b', 'o3', 'o4', 'o5'], 'a message without a time stays after the one before it');
  const rows = [
    { name: 'equal times keep list order', msgs: [['b', 'T1'], ['a', 'T1'], ['c', 'T0']], ids: ['c', 'b', 'a'] },
    { name: 'no times at all: list order', msgs: [['b', ''], ['a', ''], ['c', '']], ids: ['b', 'a', 'c'] },
    { name: 'unreadable time counts as missing', msgs: [['x', 'T1'], ['y', 'soon'], ['w', 'T0']], ids: ['w', 'x', 'y'] },
  ];
  const times = { T0: '2024-01-01T00:00:00Z', T1: '2024-01-01T00:01:00Z', '': '', soon: 'soon' };
  for (const r of rows) {
    const got = parser.parseClaudeConversationApiResponse(conv(r.msgs.map(([id, tm]) => ({ uuid: id, sender: 'human', text: id, created_at: times[tm] }))), { lang: 'en' });
    assert.deepEqual(got.map((m) => m.msg_id), r.ids, r.name);
  }
});

test('every line of every fixture conversation appears in the records', async (t) => {
  const files = readdirSync(new URL('../fixtures/', here)).filter((f) => f.endsWith('.json'));
  assert.ok(files.length >= 6);
  for (const file of files) {
    for (const c of conversationsOf(file)) {
      await t.test(file + ': ' + c.name, () => {
        const r = parser.parseClaudeConversation(JSON.stringify(c), { lang: 'en' });
        assertWellFormed(r.messages);
        const records = new Map(r.messages.map((m) => [m.msg_id, expanded(m)]));
        for (const id of records.keys()) assert.ok(c.chat_messages.some((m) => m.uuid === id));
        for (const m of c.chat_messages.filter((x) => records.has(x.uuid))) {
          // The blocks are the source; the text only where no block holds text.
          const blocks = Array.isArray(m.content) ? m.content : [];
          const sources = blocks.some((b) => b && b.type === 'text') ? [] : [m.text];
          for (const b of blocks) sources.push(b.text, b.thinking);
          const record = records.get(m.uuid);
          for (const s of sources) {
            if (typeof s !== 'string') continue;
            for (const raw of s.replace(/<\/?(antArtifact|antThinking)\b[^>]*>/g, '\n').split('\n')) {
              const line = parser.helpers.neutralise(raw).trim();
              if (!line || /^(`{3,}|~{3,})/.test(line) || /^This block is not supported/.test(line)) continue;
              assert.ok(record.includes(line), m.uuid + ' lost the line: ' + line);
            }
          }
        }
      });
    }
  }
});
