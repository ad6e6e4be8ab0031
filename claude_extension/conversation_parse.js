// SPDX-License-Identifier: MIT
// Converts one Claude conversation into Ludra message records.
//
// Reads both the service's web API answer (chat_conversations/<id>, with the
// whole message tree and current_leaf_message_uuid) and one conversation of
// the official export (conversations.json). The file is loaded three ways: as
// a content script of the extension, as a plain page script by the program's
// import page, and by Node's test runner; it therefore stays one
// self-contained file without imports and defines the global
// LUDRA_CLAUDE_PARSE.
//
// Nothing here throws to the caller or loops on bad data: a conversation that
// cannot be read gives an empty list, a block that cannot be read gives a
// labelled fallback section instead of disappearing.
(function (root) {
  'use strict';

  const ROOT_PARENT = '00000000-0000-4000-8000-000000000000';
  const TOOL_RESULT_LIMIT = 4000;
  const TOOL_VALUE_LIMIT = 2000;

  const LABELS = {
    en: {
      thinking: 'Thinking',
      thinking_redacted: '(the thinking of this step is not shown)',
      tool_call: 'Tool call: {name}',
      tool_result: 'Tool result: {name}',
      tool_error: 'Tool error: {name}',
      artifact: 'Artifact: {title}',
      artifact_update: 'Artifact update: {title}',
      artifact_patch: 'Artifact change: {title} (replaced part)',
      file: 'File: {path}',
      attachment: 'Attachment: {name}',
      attachment_pasted: 'Pasted text',
      image: 'Image',
      unknown_block: 'Content of type "{type}"',
      sources: 'Sources',
      cut: '(… {n} more characters not shown)',
    },
    ja: {
      thinking: '思考',
      thinking_redacted: '(この部分の思考は表示されません)',
      tool_call: 'ツール呼び出し: {name}',
      tool_result: 'ツールの結果: {name}',
      tool_error: 'ツールのエラー: {name}',
      artifact: 'アーティファクト: {title}',
      artifact_update: 'アーティファクト更新: {title}',
      artifact_patch: 'アーティファクト変更: {title} (置き換えた部分)',
      file: 'ファイル: {path}',
      attachment: '添付ファイル: {name}',
      attachment_pasted: '貼り付けたテキスト',
      image: '画像',
      unknown_block: '種類「{type}」の内容',
      sources: '出典',
      cut: '(… 残り {n} 文字は省略)',
    },
  };

  const ARTIFACT_LANG = {
    'text/html': 'html',
    'application/vnd.ant.react': 'jsx',
    'image/svg+xml': 'xml',
    'application/vnd.ant.mermaid': 'mermaid',
    'text/markdown': 'markdown',
    'text/plain': '',
  };

  // Artifacts of these media types are documents; all others are code.
  const DOCUMENT_TYPES = new Set(['text/markdown', 'text/plain']);

  function artifactFacts(title, type, language) {
    const kind = type ? (DOCUMENT_TYPES.has(type) ? 'document' : 'code') : language ? 'code' : 'document';
    return { title, artifact_kind: kind, media_type: type };
  }

  const EXT_LANG = {
    py: 'python', js: 'javascript', mjs: 'javascript', cjs: 'javascript', ts: 'typescript', tsx: 'tsx',
    jsx: 'jsx', html: 'html', htm: 'html', css: 'css', scss: 'scss', json: 'json', md: 'markdown',
    sh: 'bash', bash: 'bash', zsh: 'bash', yml: 'yaml', yaml: 'yaml', sql: 'sql', java: 'java', c: 'c',
    h: 'c', cc: 'cpp', cpp: 'cpp', cxx: 'cpp', hpp: 'cpp', cs: 'csharp', go: 'go', rs: 'rust', php: 'php',
    rb: 'ruby', xml: 'xml', svg: 'xml', kt: 'kotlin', swift: 'swift', toml: 'toml', ini: 'ini', r: 'r',
    lua: 'lua', pl: 'perl', ps1: 'powershell', dockerfile: 'dockerfile', csv: '', txt: '',
  };

  // ---------------------------------------------------------------- helpers

  function str(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'number' || typeof v === 'boolean') return String(v);
    return '';
  }

  function isObj(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function fill(template, values) {
    return template.replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
  }

  // A literal marker typed by a person must not turn into a code or image
  // reference: a zero-width space after the first bracket keeps it inert.
  function neutralise(text) {
    return str(text).replace(/\[\[LUDRA_/g, '[\u200B[LUDRA_');
  }

  function safeJson(v) {
    try {
      const s = JSON.stringify(v, null, 2);
      return s === undefined ? '' : s;
    } catch (e) {
      return '';
    }
  }

  function cut(text, limit, labels) {
    const s = str(text);
    if (s.length <= limit) return s;
    return s.slice(0, limit) + '\n' + fill(labels.cut, { n: s.length - limit });
  }

  function langFromPath(path) {
    const name = str(path).split(/[\\/]/).pop().toLowerCase();
    if (name === 'dockerfile') return 'dockerfile';
    const dot = name.lastIndexOf('.');
    if (dot < 0) return '';
    const ext = name.slice(dot + 1);
    return Object.prototype.hasOwnProperty.call(EXT_LANG, ext) ? EXT_LANG[ext] : ext;
  }

  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  function utf8Base64(text) {
    const bytes = new TextEncoder().encode(str(text));
    let out = '';
    for (let i = 0; i < bytes.length; i += 3) {
      const n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
      out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63];
      out += i + 1 < bytes.length ? B64[(n >> 6) & 63] : '=';
      out += i + 2 < bytes.length ? B64[n & 63] : '=';
    }
    return out;
  }

  function pickLang(opts) {
    const wanted = str(opts && opts.lang).toLowerCase();
    if (wanted.startsWith('ja')) return 'ja';
    if (wanted.startsWith('en')) return 'en';
    // As a page script of the import page the document carries the program's language.
    try {
      const docLang = str(root.document && root.document.documentElement && root.document.documentElement.lang);
      if (docLang.toLowerCase().startsWith('en')) return 'en';
    } catch (e) {
      /* no document */
    }
    return 'ja';
  }

  // Blockquote with a bold label line: how thinking and tool activity show
  // in every output format.
  function quoteSection(label, body) {
    const lines = ['> **' + neutralise(label).replace(/\*/g, '') + '**'];
    const text = neutralise(body).replace(/\r\n?/g, '\n').replace(/\s+$/, '');
    if (text.trim()) {
      lines.push('>');
      for (const line of text.split('\n')) lines.push(line.trim() ? '> ' + line : '>');
    }
    return lines.join('\n');
  }

  // --------------------------------------------------------- fenced code

  // Splits fenced code out of Markdown text. Each fence becomes one block and
  // its place in the text a marker line (indentation kept, so code inside a
  // list item stays there). An unclosed fence runs to the end of the text.
  function extractFences(text, addCode) {
    const lines = str(text).replace(/\r\n?/g, '\n').split('\n');
    const out = [];
    let i = 0;
    while (i < lines.length) {
      const open = /^( *)(`{3,}|~{3,})\s*([^\s`]*)[^`]*$/.exec(lines[i]);
      if (!open) {
        out.push(lines[i]);
        i += 1;
        continue;
      }
      const indent = open[1];
      const fenceChar = open[2][0];
      const fenceLen = open[2].length;
      const lang = open[3].replace(/^\{|\}$/g, '').trim();
      const body = [];
      let j = i + 1;
      for (; j < lines.length; j += 1) {
        const close = /^( *)(`{3,}|~{3,})\s*$/.exec(lines[j]);
        if (close && close[2][0] === fenceChar && close[2].length >= fenceLen) break;
        let line = lines[j];
        let k = 0;
        while (k < indent.length && line[k] === ' ') k += 1;
        body.push(line.slice(k));
      }
      const marker = addCode(body.join('\n'), lang);
      if (out.length && out[out.length - 1].trim() !== '') out.push('');
      out.push(indent + marker);
      if (j + 1 < lines.length && lines[j + 1].trim() !== '') out.push('');
      i = j + 1;
    }
    return out.join('\n');
  }

  // The fence that a line opens ("```", "~~~~", …) or null. A backtick
  // fence's info text holds no backtick ("use ```x``` here" is prose).
  function fenceOpening(line) {
    const m = /^ *(`{3,}|~{3,})(.*)$/.exec(line);
    if (!m || (m[1][0] === '`' && m[2].includes('`'))) return null;
    return m[1];
  }

  function fenceCloses(line, fence) {
    const m = /^ *(`{3,}|~{3,})\s*$/.exec(line);
    return !!m && m[1][0] === fence[0] && m[1].length >= fence.length;
  }

  // True when the text ends inside an open code fence.
  function endsInsideFence(text) {
    let open = null;
    for (const line of str(text).split('\n')) {
      if (open) {
        if (fenceCloses(line, open)) open = null;
      } else {
        open = fenceOpening(line);
      }
    }
    return open !== null;
  }

  function decodeAttr(v) {
    return str(v)
      .replace(/&quot;/g, '"')
      .replace(/&#39;|&apos;/g, "'")
      .replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&amp;/g, '&');
  }

  function readAttrs(tagText) {
    const attrs = {};
    const re = /([A-Za-z_][\w-]*)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
    let m;
    while ((m = re.exec(tagText))) attrs[m[1]] = decodeAttr(m[2] !== undefined ? m[2] : m[3]);
    return attrs;
  }

  // Older messages carry artifacts and thinking inside their text as tags:
  // <antArtifact identifier=… type=… language=… title=…>…</antArtifact> and
  // <antThinking>…</antThinking>. Splits the text into prose, artifact and
  // thinking pieces in order. A tag inside a code fence is prose (someone
  // writing about the tag); an unclosed tag runs to the end of the text.
  const TAG_OPEN = /<(antArtifact|antThinking)\b([^>]*)>/g;
  function splitTagged(text) {
    const s = str(text);
    const out = [];
    if (!s.includes('<ant')) return [{ kind: 'text', text: s }];
    let segStart = 0;
    let from = 0;
    for (;;) {
      TAG_OPEN.lastIndex = from;
      const m = TAG_OPEN.exec(s);
      if (!m) break;
      const lineStart = s.lastIndexOf('\n', m.index - 1) + 1;
      const ticks = (s.slice(lineStart, m.index).match(/`/g) || []).length;
      if (ticks % 2 === 1 || endsInsideFence(s.slice(segStart, m.index))) {
        from = m.index + m[0].length;
        continue;
      }
      if (m.index > segStart) out.push({ kind: 'text', text: s.slice(segStart, m.index) });
      const closeTag = '</' + m[1] + '>';
      const bodyStart = m.index + m[0].length;
      const close = s.indexOf(closeTag, bodyStart);
      const bodyEnd = close < 0 ? s.length : close;
      const body = s.slice(bodyStart, bodyEnd).replace(/^\r?\n/, '').replace(/\r?\n$/, '');
      if (m[1] === 'antArtifact') out.push({ kind: 'artifact', attrs: readAttrs(m[2]), content: body });
      else out.push({ kind: 'thinking', content: body });
      segStart = close < 0 ? s.length : close + closeTag.length;
      from = segStart;
    }
    if (segStart < s.length) out.push({ kind: 'text', text: s.slice(segStart) });
    return out;
  }

  // The trimmed, non-empty lines of every text inside a value (content
  // blocks): what the message already shows.
  function collectLines(value, into, depth) {
    if (depth > 8) return into;
    if (typeof value === 'string') {
      for (const seg of splitTagged(value)) {
        for (const line of str(seg.kind === 'text' ? seg.text : seg.content).split(/\r?\n/)) {
          const t = line.trim();
          if (t) into.add(t);
        }
      }
    } else if (Array.isArray(value)) {
      for (const v of value) collectLines(v, into, depth + 1);
    } else if (isObj(value)) {
      for (const v of Object.values(value)) collectLines(v, into, depth + 1);
    }
    return into;
  }

  // The message text less the passages its blocks hold word for word (the
  // longest first), wherever they stand and whatever joins them.
  function withoutBlockTexts(text, content) {
    const held = [];
    for (const c of content) {
      for (const v of [c.thinking, c.text]) {
        const t = str(v).trim();
        if (t) held.push(t);
      }
    }
    held.sort((a, b) => b.length - a.length);
    let rest = text;
    for (const t of held) {
      const at = rest.indexOf(t);
      if (at >= 0) rest = rest.slice(0, at) + '\n\n' + rest.slice(at + t.length);
    }
    return rest;
  }

  // What the export writes instead of an artifact in a message's text.
  const PLACEHOLDER = /^This block is not supported on your current device yet\.?$/;

  // Splits prose into paragraphs and fenced chunks, each with its lines
  // (fence bodies without the fence lines).
  function proseChunks(text) {
    const lines = str(text).replace(/\r\n?/g, '\n').split('\n');
    const chunks = [];
    let para = [];
    const flush = () => {
      if (para.some((l) => l.trim())) chunks.push({ text: para.join('\n'), lines: para });
      para = [];
    };
    for (let i = 0; i < lines.length; i += 1) {
      const open = fenceOpening(lines[i]);
      if (!open) {
        if (lines[i].trim()) para.push(lines[i]);
        else flush();
        continue;
      }
      flush();
      const body = [];
      let j = i + 1;
      for (; j < lines.length; j += 1) {
        if (fenceCloses(lines[j], open)) break;
        body.push(lines[j]);
      }
      chunks.push({ text: lines.slice(i, Math.min(j + 1, lines.length)).join('\n'), lines: body, fenced: true });
      i = j;
    }
    flush();
    return chunks;
  }

  // ------------------------------------------------------ message builder

  function emptyImage() {
    return { alt: '', src: '', data_uri: '', title: '', img_ref: '', inline: false, gen: false, render_as: '' };
  }

  class MessageBuilder {
    // plainLabels: the program shows user messages as plain text, so labels
    // there carry no Markdown emphasis.
    constructor(labels, plainLabels) {
      this.labels = labels;
      this.plainLabels = plainLabels === true;
      this.parts = [];
      this.codeBlocks = [];
      this.imageBlocks = [];
      this.sources = [];
    }

    // extra: an artifact's title, artifact_kind and media_type.
    addCode(body, lang, extra) {
      const block = { body: str(body), lang: str(lang).trim() };
      if (extra) {
        for (const k of ['title', 'artifact_kind', 'media_type']) if (str(extra[k]).trim()) block[k] = str(extra[k]).trim();
      }
      this.codeBlocks.push(block);
      return '[[LUDRA_CODE_BLOCK_' + (this.codeBlocks.length - 1) + ']]';
    }

    addImage(fields) {
      const block = Object.assign(emptyImage(), fields || {});
      for (const k of ['alt', 'src', 'data_uri', 'title', 'img_ref', 'render_as']) block[k] = str(block[k]);
      block.inline = block.inline === true;
      block.gen = block.gen === true;
      this.imageBlocks.push(block);
      return '[[LUDRA_IMAGE_' + (this.imageBlocks.length - 1) + ']]';
    }

    text(markdown) {
      const t = extractFences(neutralise(markdown), (b, l) => this.addCode(b, l));
      if (t.trim()) this.parts.push(t.replace(/^\n+|\s+$/g, ''));
    }

    raw(part) {
      if (str(part).trim()) this.parts.push(part);
    }

    quote(label, body) {
      this.parts.push(quoteSection(label, body));
    }

    label(text) {
      const t = neutralise(text).replace(/\*/g, '');
      return this.plainLabels ? t : '**' + t + '**';
    }

    labelledCode(label, body, lang, extra) {
      this.parts.push(this.label(label) + '\n\n' + this.addCode(body, lang, extra));
    }

    source(url, title) {
      const u = str(url).trim();
      if (!/^https?:\/\//i.test(u) || this.sources.some((s) => s.url === u)) return;
      this.sources.push({ url: u, title: str(title).trim() });
    }

    build(role, msgId, createdAt) {
      if (this.sources.length) {
        const lines = this.sources.map((s) => '- [' + neutralise(s.title || s.url).replace(/[[\]]/g, '') + '](' + s.url + ')');
        this.parts.push(this.label(this.labels.sources) + '\n\n' + lines.join('\n'));
      }
      const text = this.parts.join('\n\n').replace(/\s+$/, '');
      if (!text.trim()) return null;
      const record = { role, text, msg_id: msgId || null, code_blocks: this.codeBlocks };
      if (this.imageBlocks.length) record.image_blocks = this.imageBlocks;
      if (str(createdAt).trim()) record.created_at = str(createdAt).trim();
      return record;
    }
  }

  // ------------------------------------------------------------- branches

  function timeOf(m) {
    const t = Date.parse(str(m.created_at) || str(m.updated_at));
    return Number.isFinite(t) ? t : 0;
  }

  // Time order, stable: equal times keep list order, and a message without a
  // time stays right after the message before it.
  function byTime(messages) {
    let last = -Infinity;
    return messages
      .map((m, pos) => {
        const t = Date.parse(str(m.created_at));
        if (Number.isFinite(t)) last = t;
        return { m, pos, t: last };
      })
      .sort((a, b) => a.t - b.t || a.pos - b.pos)
      .map((x) => x.m);
  }

  // The messages of the branch that was last in view, oldest first. Without
  // parent links the message index gives the order, else the message times
  // (the export's list order is not the conversation's).
  function selectBranch(conv, messages) {
    const withId = messages.filter((m) => str(m.uuid).trim());
    const byId = new Map();
    for (const m of withId) if (!byId.has(str(m.uuid).trim())) byId.set(str(m.uuid).trim(), m);
    const linked = withId.some((m) => {
      const p = str(m.parent_message_uuid).trim();
      return p && p !== ROOT_PARENT && byId.has(p) && p !== str(m.uuid).trim();
    });
    if (!linked) {
      const indexed = messages.every((m) => typeof m.index === 'number');
      if (!indexed) return byTime(messages);
      return messages.map((m, pos) => ({ m, pos })).sort((a, b) => a.m.index - b.m.index || a.pos - b.pos).map((x) => x.m);
    }
    let leaf = str(conv.current_leaf_message_uuid).trim();
    if (!byId.has(leaf)) {
      let best = null;
      let bestKey = null;
      withId.forEach((m, pos) => {
        const key = [timeOf(m), pos];
        if (!bestKey || key[0] > bestKey[0] || (key[0] === bestKey[0] && key[1] > bestKey[1])) {
          best = m;
          bestKey = key;
        }
      });
      leaf = best ? str(best.uuid).trim() : '';
    }
    const chain = [];
    const seen = new Set();
    let id = leaf;
    while (id && id !== ROOT_PARENT && byId.has(id) && !seen.has(id)) {
      seen.add(id);
      const m = byId.get(id);
      chain.push(m);
      id = str(m.parent_message_uuid).trim();
    }
    return chain.reverse();
  }

  function mapRole(m) {
    const sender = (str(m.sender) || str(m.role)).trim().toLowerCase();
    if (sender === 'human' || sender === 'user') return 'user';
    if (sender === 'assistant' || sender === 'claude' || sender === 'model') return 'assistant';
    return sender || 'unknown';
  }

  // ---------------------------------------------------------- conversion

  const KNOWN_BLOCKS = new Set(['text', 'thinking', 'redacted_thinking', 'tool_use', 'tool_result', 'image']);

  class Converter {
    constructor(opts, labels) {
      this.opts = opts || {};
      this.labels = labels;
      this.artifacts = new Map();
      this.toolNames = new Map();
      this.images = [];
    }

    fileImage(b, f, name) {
      const uuid = str(f.file_uuid || f.uuid || f.id).trim();
      const url =
        str(f.preview_asset && f.preview_asset.url) ||
        str(f.preview_url) ||
        str(f.thumbnail_asset && f.thumbnail_asset.url) ||
        str(f.thumbnail_url);
      const fields = { alt: name, title: name };
      if (this.opts.imageRefs && uuid && url) {
        fields.img_ref = 'claude-file:' + uuid;
        if (!this.images.some((x) => x.key === fields.img_ref)) this.images.push({ key: fields.img_ref, url });
      }
      return b.addImage(fields);
    }

    attachments(b, m) {
      const seen = new Set();
      const markers = [];
      const lists = [m.files_v2, m.files, m.attachments, m.sync_sources];
      for (const list of lists) {
        if (!Array.isArray(list)) continue;
        for (const f of list) {
          if (!isObj(f)) continue;
          const name = (str(f.file_name) || str(f.name) || str(f.title)).trim();
          const key = str(f.file_uuid || f.uuid || f.id).trim() || name;
          if (key && seen.has(key)) continue;
          if (key) seen.add(key);
          const kind = str(f.file_kind).toLowerCase();
          const type = str(f.file_type).toLowerCase();
          const looksImage = !kind && !type && /\.(png|jpe?g|gif|webp|bmp|heic)$/i.test(name);
          if (kind === 'image' || type.startsWith('image/') || looksImage) {
            markers.push(this.fileImage(b, f, name));
            continue;
          }
          const label = fill(this.labels.attachment, { name: name || this.labels.attachment_pasted });
          const content = str(f.extracted_content);
          if (content.trim()) {
            b.labelledCode(label, content, langFromPath(name));
          } else if (name || kind || type) {
            b.raw(b.label(label));
          }
        }
      }
      if (markers.length) b.raw(markers.join('\n\n'));
    }

    imageBlock(b, block, alt) {
      const src = isObj(block.source) ? block.source : {};
      const type = str(src.type);
      if (type === 'base64' && str(src.data)) {
        const mime = str(src.media_type) || 'image/png';
        b.raw(b.addImage({ alt, title: alt, data_uri: 'data:' + mime + ';base64,' + str(src.data).replace(/\s+/g, '') }));
      } else if (type === 'url' && /^https?:\/\//i.test(str(src.url))) {
        b.raw(b.addImage({ alt, title: alt, src: str(src.url) }));
      } else if (isObj(block.file) || str(block.file_uuid)) {
        b.raw(this.fileImage(b, isObj(block.file) ? block.file : block, alt));
      } else {
        b.raw(b.addImage({ alt: alt || this.labels.image, title: alt || this.labels.image }));
      }
    }

    // Prose with the older inline tags: artifacts become what artifact
    // blocks become, thinking a labelled section.
    taggedText(b, text) {
      for (const seg of splitTagged(text)) this.segment(b, seg);
    }

    segment(b, seg) {
      if (seg.kind === 'text') {
        b.text(seg.text);
      } else if (seg.kind === 'thinking') {
        b.quote(this.labels.thinking, seg.content.trim() ? seg.content : this.labels.thinking_redacted);
      } else {
        const a = seg.attrs;
        const id = str(a.identifier || a.id).trim() || str(a.title).trim();
        const command = id && this.artifacts.has(id) ? 'rewrite' : 'create';
        this.artifact(b, { id, type: a.type, language: a.language, title: a.title, command, content: seg.content });
      }
    }

    // Parts of the message's own text that its content blocks do not hold:
    // closing prose after an artifact, artifact bodies and thinking that only
    // the text carries. Judged by lines, kept by whole paragraph or piece.
    missingFromBlocks(b, text, content) {
      const have = collectLines(content, new Set(), 0);
      const covered = (lines) => lines.every((l) => !l.trim() || have.has(l.trim()));
      for (const seg of splitTagged(text)) {
        if (seg.kind !== 'text') {
          if (!covered(seg.content.split(/\r?\n/))) this.segment(b, seg);
          continue;
        }
        for (const chunk of proseChunks(seg.text)) {
          const lines = chunk.lines.filter((l) => !PLACEHOLDER.test(l.trim()));
          if (!covered(lines)) b.text(chunk.text);
        }
      }
    }

    textBlock(b, block) {
      this.taggedText(b, str(block.text));
      const cites = Array.isArray(block.citations) ? block.citations : [];
      for (const c of cites) {
        if (!isObj(c)) continue;
        const d = isObj(c.details) ? c.details : c;
        b.source(d.url || c.url, d.title || c.title);
        if (Array.isArray(c.sources)) for (const s of c.sources) if (isObj(s)) b.source(s.url, s.title);
      }
    }

    thinkingBlock(b, block) {
      let body = str(block.thinking);
      if (!body.trim() && Array.isArray(block.summaries)) {
        body = block.summaries.map((s) => (isObj(s) ? str(s.summary) : str(s))).filter((s) => s.trim()).join('\n\n');
      }
      b.quote(this.labels.thinking, body.trim() ? body : this.labels.thinking_redacted);
    }

    artifact(b, input) {
      const id = str(input.id).trim() || str(input.title).trim();
      const known = this.artifacts.get(id);
      const title = str(input.title).trim() || (known && known.title) || id || 'artifact';
      const type = str(input.type).trim() || (known && known.type) || '';
      const language = str(input.language).trim() || (known && known.language) || '';
      const command = str(input.command).trim().toLowerCase() || 'create';
      let content = null;
      let label = this.labels.artifact;
      if (command === 'update') {
        const oldStr = str(input.old_str);
        if (known && oldStr && known.content.includes(oldStr)) {
          content = known.content.replace(oldStr, () => str(input.new_str));
          label = this.labels.artifact_update;
        } else {
          b.labelledCode(fill(this.labels.artifact_patch, { title }), str(input.new_str), language || ARTIFACT_LANG[type] || '', artifactFacts(title, type, language));
          return;
        }
      } else {
        content = str(input.content);
        if (command === 'rewrite') label = this.labels.artifact_update;
      }
      this.artifacts.set(id, { title, type, language, content });
      const lang = type === 'application/vnd.ant.code' || !type ? language : ARTIFACT_LANG[type] !== undefined ? ARTIFACT_LANG[type] : language;
      const facts = artifactFacts(title, type, language);
      if (type === 'image/svg+xml' && content.trim()) {
        const img = b.addImage({ alt: title, title, data_uri: 'data:image/svg+xml;base64,' + utf8Base64(content) });
        b.raw(b.label(fill(label, { title })) + '\n\n' + img);
        b.raw(b.addCode(content, lang, facts));
        return;
      }
      b.labelledCode(fill(label, { title }), content, lang, facts);
    }

    toolUse(b, block) {
      const name = str(block.name).trim() || 'tool';
      const input = isObj(block.input) ? block.input : {};
      if (str(block.id)) this.toolNames.set(str(block.id), name);
      const lname = name.toLowerCase();
      const call = fill(this.labels.tool_call, { name });
      if (lname === 'artifacts' || lname === 'artifact') return this.artifact(b, input);
      const fileText = str(input.file_text) || str(input.content);
      const createsFile =
        ['create_file', 'write_file', 'file_create', 'write'].includes(lname) ||
        (/str_replace|edit/.test(lname) && str(input.command) === 'create');
      if (createsFile && str(input.path).trim()) {
        const path = str(input.path).trim();
        if (str(input.description).trim()) b.quote(call, str(input.description));
        b.labelledCode(fill(this.labels.file, { path }), fileText, langFromPath(path));
        return;
      }
      if (['repl', 'analysis', 'javascript', 'run_javascript'].includes(lname) && str(input.code)) {
        b.quote(call, str(input.description));
        b.raw(b.addCode(str(input.code), 'javascript'));
        return;
      }
      if (['bash_tool', 'bash', 'shell', 'run_command'].includes(lname) && str(input.command)) {
        b.quote(call, str(input.description));
        b.raw(b.addCode(str(input.command), 'bash'));
        return;
      }
      const lines = [];
      for (const [k, v] of Object.entries(input)) {
        const val = typeof v === 'string' ? v : safeJson(v);
        lines.push(k + ': ' + cut(val, TOOL_VALUE_LIMIT, this.labels));
      }
      b.quote(call, lines.join('\n'));
    }

    toolResult(b, block) {
      const name = str(block.name).trim() || this.toolNames.get(str(block.tool_use_id)) || 'tool';
      const label = fill(block.is_error === true ? this.labels.tool_error : this.labels.tool_result, { name });
      const items = Array.isArray(block.content) ? block.content : [block.content];
      const texts = [];
      const images = [];
      for (const item of items) {
        if (typeof item === 'string') texts.push(item);
        else if (!isObj(item)) continue;
        else if (item.type === 'text') texts.push(str(item.text));
        else if (item.type === 'image') images.push(item);
        else if (item.type === 'knowledge' || (str(item.url) && str(item.title))) {
          const url = str(item.url).trim();
          const title = str(item.title).trim() || url;
          texts.push(/^https?:\/\//i.test(url) ? '- [' + title.replace(/[[\]]/g, '') + '](' + url + ')' : '- ' + title);
        } else texts.push(safeJson(item));
      }
      const body = texts.filter((t) => str(t).trim()).join('\n');
      const lname = name.toLowerCase();
      const trivial = block.is_error !== true && /^(ok|done|success)\.?$/i.test(body.trim());
      if (!(trivial && (lname === 'artifacts' || lname === 'artifact')) || images.length) {
        b.quote(label, cut(body, TOOL_RESULT_LIMIT, this.labels));
      }
      for (const img of images) this.imageBlock(b, img, name);
    }

    unknownBlock(b, block) {
      const type = str(block.type) || '?';
      let body = '';
      for (const k of ['title', 'text', 'content', 'summary', 'value']) {
        if (typeof block[k] === 'string' && block[k].trim()) body += (body ? '\n' : '') + block[k];
      }
      if (!body) {
        const rest = Object.assign({}, block);
        delete rest.type;
        delete rest.start_timestamp;
        delete rest.stop_timestamp;
        body = Object.keys(rest).length ? safeJson(rest) : '';
      }
      b.quote(fill(this.labels.unknown_block, { type }), cut(body, TOOL_RESULT_LIMIT, this.labels));
    }

    block(b, block) {
      try {
        switch (block.type) {
          case 'text':
            return this.textBlock(b, block);
          case 'thinking':
            return this.thinkingBlock(b, block);
          case 'redacted_thinking':
            return b.quote(this.labels.thinking, this.labels.thinking_redacted);
          case 'tool_use':
            return this.toolUse(b, block);
          case 'tool_result':
            return this.toolResult(b, block);
          case 'image':
            return this.imageBlock(b, block, str(block.alt) || str(block.title));
          default:
            return this.unknownBlock(b, block);
        }
      } catch (e) {
        try {
          this.unknownBlock(b, block);
        } catch (e2) {
          /* nothing readable left */
        }
      }
    }

    message(m) {
      const role = mapRole(m);
      const b = new MessageBuilder(this.labels, role === 'user');
      const content = Array.isArray(m.content) ? m.content.filter(isObj) : [];
      const useContent = content.some((c) => KNOWN_BLOCKS.has(c.type));
      if (role === 'user') this.attachments(b, m);
      if (useContent) {
        for (const c of content) this.block(b, c);
        // The blocks are the source. An older message's text runs together
        // what its blocks hold (thinking and answer without a break), so it
        // only counts when no block holds text, and then only for what the
        // blocks lack.
        const textBlocks = content.some((c) => c.type === 'text');
        if (!textBlocks && str(m.text).trim()) this.missingFromBlocks(b, withoutBlockTexts(str(m.text), content), content);
      } else {
        this.taggedText(b, str(m.text));
        for (const c of content) this.block(b, c);
      }
      if (role !== 'user') this.attachments(b, m);
      return b.build(role, str(m.uuid).trim(), str(m.created_at));
    }
  }

  function readConversation(input) {
    let data = input;
    if (typeof input === 'string') {
      try {
        data = JSON.parse(input);
      } catch (e) {
        return null;
      }
    }
    if (Array.isArray(data)) data = data.find((c) => isObj(c) && Array.isArray(c.chat_messages)) || null;
    if (isObj(data) && isObj(data.conversation) && !Array.isArray(data.chat_messages)) data = data.conversation;
    if (!isObj(data) || !Array.isArray(data.chat_messages)) return null;
    return data;
  }

  // Full result: messages, the images to fetch for img_ref keys (only with
  // opts.imageRefs) and the conversation's own facts.
  function parseClaudeConversation(input, opts) {
    const result = { messages: [], images: [], meta: {} };
    try {
      const conv = readConversation(input);
      if (!conv) return result;
      const project = isObj(conv.project) ? conv.project : {};
      result.meta = {
        uuid: str(conv.uuid).trim(),
        title: str(conv.name).trim(),
        projectUuid: str(conv.project_uuid || project.uuid).trim(),
        projectName: str(project.name).trim(),
        isTemporary: conv.is_temporary === true || conv.temporary === true,
        leaf: str(conv.current_leaf_message_uuid).trim(),
      };
      const labels = LABELS[pickLang(opts)];
      const converter = new Converter(opts, labels);
      const branch = selectBranch(conv, conv.chat_messages.filter(isObj));
      for (const m of branch) {
        let record = null;
        try {
          record = converter.message(m);
        } catch (e) {
          const text = neutralise(str(m.text)).trim();
          if (text) record = { role: mapRole(m), text, msg_id: str(m.uuid).trim() || null, code_blocks: [] };
          if (record && str(m.created_at).trim()) record.created_at = str(m.created_at).trim();
        }
        if (record) result.messages.push(record);
      }
      result.images = converter.images;
    } catch (e) {
      result.messages = [];
    }
    return result;
  }

  function parseClaudeConversationApiResponse(jsonText, opts) {
    return parseClaudeConversation(jsonText, opts).messages;
  }

  // ------------------------------------------------------- SVG to PNG

  function svgSize(svgText) {
    const head = /<svg\b[^>]*>/i.exec(svgText);
    const tag = head ? head[0] : '';
    const num = (name) => {
      const m = new RegExp('\\s' + name + '\\s*=\\s*["\']\\s*([0-9.]+)\\s*(px)?\\s*["\']', 'i').exec(tag);
      return m ? parseFloat(m[1]) : 0;
    };
    let w = num('width');
    let h = num('height');
    const vb = /\sviewBox\s*=\s*["']\s*[-0-9.]+[\s,]+[-0-9.]+[\s,]+([0-9.]+)[\s,]+([0-9.]+)\s*["']/i.exec(tag);
    if ((!w || !h) && vb) {
      const vw = parseFloat(vb[1]);
      const vh = parseFloat(vb[2]);
      if (vw > 0 && vh > 0) {
        if (w) h = (w * vh) / vw;
        else if (h) w = (h * vw) / vh;
        else [w, h] = [vw, vh];
      }
    }
    return { w: w || 800, h: h || 600 };
  }

  function decodeSvgDataUri(uri) {
    const comma = uri.indexOf(',');
    const meta = uri.slice(0, comma);
    const data = uri.slice(comma + 1);
    if (/;base64/i.test(meta)) {
      const bin = root.atob(data);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
      return new TextDecoder().decode(bytes);
    }
    return decodeURIComponent(data);
  }

  async function rasterizeOne(block) {
    const svgText = decodeSvgDataUri(block.data_uri);
    const size = svgSize(svgText);
    const scale = Math.min(2, 2400 / Math.max(size.w, size.h));
    const w = Math.max(1, Math.round(size.w * scale));
    const h = Math.max(1, Math.round(size.h * scale));
    const img = new root.Image();
    img.src = block.data_uri;
    await img.decode();
    const canvas = root.document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, w, h);
    ctx.drawImage(img, 0, 0, w, h);
    const png = canvas.toDataURL('image/png');
    if (!png.startsWith('data:image/png')) throw new Error('canvas export failed');
    block.data_uri = png;
  }

  // Turns SVG figures into PNG images in place (PDF output draws raster
  // images). Without a browser document it changes nothing. Answers how many
  // figures were converted; a figure that fails stays as it was.
  async function rasterizeSvgBlocks(messages) {
    if (!Array.isArray(messages) || !root.document || typeof root.Image !== 'function') return 0;
    let converted = 0;
    for (const m of messages) {
      if (!isObj(m) || !Array.isArray(m.image_blocks)) continue;
      for (const block of m.image_blocks) {
        if (!isObj(block) || !/^data:image\/svg\+xml/i.test(str(block.data_uri))) continue;
        try {
          await rasterizeOne(block);
          converted += 1;
        } catch (e) {
          /* keep the SVG */
        }
      }
    }
    return converted;
  }

  const api = {
    parseClaudeConversationApiResponse,
    parseClaudeConversation,
    rasterizeSvgBlocks,
    helpers: { MessageBuilder, extractFences, splitTagged, fill, quoteSection, neutralise, langFromPath, labelsFor: (lang) => LABELS[pickLang({ lang })] },
  };
  root.LUDRA_CLAUDE_PARSE = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
