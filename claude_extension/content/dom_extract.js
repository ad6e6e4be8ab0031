// SPDX-License-Identifier: MIT
// Reads the messages that the Claude page has rendered: the fallback when
// the conversation cannot be read through the site's API, the source of the
// on-screen batches of scroll capture, and the still-streaming tail of
// realtime capture. Rendered HTML is turned back into Markdown-like text
// with code blocks and images as records and markers.
(function (root) {
  'use strict';

  const Parse = root.LUDRA_CLAUDE_PARSE;
  const Page = root.LudraPage;
  const { MessageBuilder, neutralise } = Parse.helpers;

  const SKIP = new Set(['BUTTON', 'SVG', 'STYLE', 'SCRIPT', 'NOSCRIPT', 'TEXTAREA', 'INPUT', 'SELECT', 'TEMPLATE', 'CANVAS', 'VIDEO', 'AUDIO']);
  const BLOCK = new Set(['P', 'DIV', 'SECTION', 'ARTICLE', 'HEADER', 'FOOTER', 'FIGURE', 'FIGCAPTION', 'DETAILS', 'SUMMARY', 'MAIN', 'ASIDE', 'DL', 'DT', 'DD']);

  function messageNodes(doc) {
    const sel = Page.SELECTORS.userMessage.concat(Page.SELECTORS.assistantMessage).join(',');
    const all = Array.from(doc.querySelectorAll(sel));
    return all.filter((el) => !all.some((o) => o !== el && o.contains(el)));
  }

  function roleOf(el) {
    return el.matches(Page.SELECTORS.userMessage.join(',')) ? 'user' : 'assistant';
  }

  function keepsLineBreaks(el) {
    try {
      const ws = root.getComputedStyle(el).whiteSpace;
      return ws === 'pre' || ws === 'pre-wrap' || ws === 'pre-line' || ws === 'break-spaces';
    } catch (e) {
      return false;
    }
  }

  function codeLang(pre) {
    const code = pre.querySelector('code') || pre;
    const m = /(?:^|\s)language-([\w+#.-]+)/.exec(code.className || '');
    return m ? m[1] : '';
  }

  class DomConverter {
    constructor(builder, images) {
      this.b = builder;
      this.images = images;
    }

    image(img) {
      const src = img.currentSrc || img.src || '';
      const alt = (img.getAttribute('alt') || '').trim();
      const title = (img.getAttribute('title') || alt).trim();
      if (/^data:image\//i.test(src)) return this.b.addImage({ alt, title, data_uri: src });
      let url = null;
      try {
        url = new URL(src, root.location.href);
      } catch (e) {
        url = null;
      }
      if (url && url.origin === root.location.origin) {
        // Site images need the signed-in session: the page fetches them.
        const key = 'claude-url:' + url.pathname + url.search;
        if (!this.images.some((x) => x.key === key)) this.images.push({ key, url: url.href });
        return this.b.addImage({ alt, title, img_ref: key });
      }
      if (url && /^https?:$/.test(url.protocol)) return this.b.addImage({ alt, title, src: url.href });
      return this.b.addImage({ alt, title });
    }

    table(el) {
      const rows = Array.from(el.querySelectorAll('tr')).map((tr) =>
        Array.from(tr.children).map((c) => this.inline(c).replace(/\|/g, '\\|').replace(/\s*\n\s*/g, ' ').trim()),
      );
      if (!rows.length) return '';
      const width = Math.max(...rows.map((r) => r.length));
      const line = (r) => '| ' + Array.from({ length: width }, (_, i) => r[i] || '').join(' | ') + ' |';
      const out = [line(rows[0]), '|' + Array(width).fill('---').join('|') + '|'];
      for (const r of rows.slice(1)) out.push(line(r));
      return '\n\n' + out.join('\n') + '\n\n';
    }

    list(el) {
      const ordered = el.tagName === 'OL';
      let n = Number(el.getAttribute('start')) || 1;
      const items = [];
      for (const li of Array.from(el.children)) {
        if (li.tagName !== 'LI') continue;
        const prefix = ordered ? n++ + '. ' : '- ';
        const body = this.children(li).replace(/^\n+|\s+$/g, '').replace(/\n{3,}/g, '\n\n');
        const pad = ' '.repeat(prefix.length);
        items.push(prefix + body.split('\n').map((l, i) => (i === 0 || !l ? l : pad + l)).join('\n'));
      }
      return '\n\n' + items.join('\n') + '\n\n';
    }

    // Text of an element's children, skipping a language label that stands
    // right before a code block.
    children(el, pre) {
      let out = '';
      const kids = Array.from(el.childNodes);
      kids.forEach((child, i) => {
        if (child.nodeType === 1 && child.tagName !== 'PRE' && !child.querySelector('pre')) {
          const next = kids.slice(i + 1).find((k) => k.nodeType === 1 && !SKIP.has(k.tagName.toUpperCase()));
          const nextPre = next && (next.tagName === 'PRE' ? next : next.querySelector('pre'));
          const label = (child.textContent || '').trim().toLowerCase();
          if (nextPre && label && label === codeLang(nextPre).toLowerCase()) return;
        }
        out += this.node(child, pre);
      });
      return out;
    }

    inline(el) {
      return this.children(el, false);
    }

    node(node, pre) {
      if (node.nodeType === 3) {
        const t = neutralise(node.nodeValue || '');
        const keep = pre || (node.parentElement && keepsLineBreaks(node.parentElement));
        return keep ? t : t.replace(/\s+/g, ' ');
      }
      if (node.nodeType !== 1) return '';
      const el = node;
      const tag = el.tagName.toUpperCase();
      if (SKIP.has(tag) || el.getAttribute('aria-hidden') === 'true' || el.hidden) return '';
      switch (tag) {
        case 'PRE': {
          const code = el.querySelector('code') || el;
          return '\n\n' + this.b.addCode((code.textContent || '').replace(/\n$/, ''), codeLang(el)) + '\n\n';
        }
        case 'CODE':
          return '`' + (el.textContent || '') + '`';
        case 'BR':
          return '\n';
        case 'HR':
          return '\n\n---\n\n';
        case 'IMG':
          return '\n\n' + this.image(el) + '\n\n';
        case 'STRONG':
        case 'B': {
          const t = this.inline(el).trim();
          return t ? '**' + t + '**' : '';
        }
        case 'EM':
        case 'I': {
          const t = this.inline(el).trim();
          return t ? '*' + t + '*' : '';
        }
        case 'A': {
          const t = this.inline(el).trim();
          const href = el.href || '';
          return /^https?:/i.test(href) && t ? '[' + t.replace(/[[\]]/g, '') + '](' + href + ')' : t;
        }
        case 'UL':
        case 'OL':
          return this.list(el);
        case 'TABLE':
          return this.table(el);
        case 'BLOCKQUOTE': {
          const t = this.children(el).trim();
          return '\n\n' + t.split('\n').map((l) => (l.trim() ? '> ' + l : '>')).join('\n') + '\n\n';
        }
        default:
          if (/^H[1-6]$/.test(tag)) return '\n\n' + '#'.repeat(Number(tag[1])) + ' ' + this.inline(el).trim() + '\n\n';
          if (BLOCK.has(tag) || tag === 'LI') return '\n\n' + this.children(el, pre) + '\n\n';
          return this.children(el, pre);
      }
    }
  }

  function tidy(text) {
    return text
      .split('\n')
      .map((l) => l.replace(/[ \t]+$/, ''))
      .join('\n')
      .replace(/\n{3,}/g, '\n\n')
      .trim();
  }

  // The rendered messages, in page order, and the site images they need.
  function extractMessages(doc, lang) {
    const labels = Parse.helpers.labelsFor(lang);
    const images = [];
    const messages = [];
    for (const el of messageNodes(doc)) {
      const b = new MessageBuilder(labels);
      const conv = new DomConverter(b, images);
      b.raw(tidy(conv.children(el, false)));
      const record = b.build(roleOf(el), '');
      if (record) {
        record.msg_id = null;
        messages.push(record);
      }
    }
    return { messages, images };
  }

  function scrollContainer(doc) {
    const firstMsg = messageNodes(doc)[0];
    for (let el = firstMsg && firstMsg.parentElement; el && el !== doc.body; el = el.parentElement) {
      const oy = root.getComputedStyle(el).overflowY;
      if ((oy === 'auto' || oy === 'scroll' || oy === 'overlay') && el.scrollHeight > el.clientHeight) return el;
    }
    return doc.scrollingElement || doc.documentElement;
  }

  function domBatch(doc, lang) {
    const { messages, images } = extractMessages(doc, lang);
    const sc = scrollContainer(doc);
    return {
      messages,
      images,
      scrollTop: Math.round(sc.scrollTop || 0),
      scrollHeight: Math.round(sc.scrollHeight || 0),
      clientHeight: Math.round(sc.clientHeight || 0),
    };
  }

  root.LudraDom = { extractMessages, domBatch, messageNodes };
})(typeof globalThis !== 'undefined' ? globalThis : this);
