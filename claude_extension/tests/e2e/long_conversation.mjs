// SPDX-License-Identifier: MIT
// A long conversation in the shape of the site's web API answer (message
// tree with parent links, current leaf, content blocks): prose, fenced code,
// thinking and now and then an artifact, about 1.7 kB per message, so that
// 10,000 messages make a snapshot of some 17 MB.
const ROOT = '00000000-0000-4000-8000-000000000000';

function uuid(prefix, i) {
  return prefix + '-' + String(i).padStart(8, '0') + '-4000-8000-000000000000';
}

function prose(i, words) {
  const parts = [];
  for (let k = 0; k < words; k += 1) parts.push(['data', 'sort', 'merge', 'index', 'value', 'queue', 'page', 'token'][(i + k) % 8] + (k % 7 === 0 ? '.' : ''));
  return parts.join(' ');
}

export function makeLongConversation(count, id) {
  const messages = [];
  const start = Date.parse('2026-02-01T08:00:00Z');
  for (let i = 0; i < count; i += 1) {
    const user = i % 2 === 0;
    const m = {
      uuid: uuid(user ? 'u' : 'a', i),
      index: i,
      sender: user ? 'human' : 'assistant',
      text: '',
      parent_message_uuid: i === 0 ? ROOT : messages[i - 1].uuid,
      created_at: new Date(start + i * 20000).toISOString(),
      attachments: [],
      files: [],
    };
    if (user) {
      m.content = [{ type: 'text', text: `Question ${i}: ${prose(i, 150)}` }];
    } else {
      const content = [];
      if (i % 10 === 1) content.push({ type: 'thinking', thinking: `Thinking about step ${i}. ${prose(i, 30)}` });
      content.push({
        type: 'text',
        text: `Answer ${i}: ${prose(i, 200)}\n\n\`\`\`python\ndef step_${i}(items):\n    return sorted(items)[:${i % 13}]\n\`\`\`\n\n- point one of ${i}\n- point two of ${i}\n\n${prose(i + 1, 170)}`,
      });
      if (i % 50 === 1) {
        content.push({ type: 'tool_use', id: 'tu-' + i, name: 'artifacts', input: { id: 'art-' + i, type: 'application/vnd.ant.code', language: 'python', title: `step_${i}.py`, command: 'create', content: `print(${i})\n` } });
        content.push({ type: 'tool_result', tool_use_id: 'tu-' + i, name: 'artifacts', content: [{ type: 'text', text: 'OK' }], is_error: false });
      }
      m.content = content;
    }
    messages.push(m);
  }
  return JSON.stringify({
    uuid: id,
    name: `Long chat of ${count} messages`,
    created_at: new Date(start).toISOString(),
    updated_at: new Date(start + count * 20000).toISOString(),
    current_leaf_message_uuid: messages.length ? messages[messages.length - 1].uuid : '',
    chat_messages: messages,
  });
}
