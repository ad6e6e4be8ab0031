// SPDX-License-Identifier: MIT
// Reads the messages that the Claude page has rendered: the fallback when
// the conversation cannot be read through the site's API, the source of the
// on-screen batches of scroll capture, and the still-streaming tail of
// realtime capture. Rendered HTML is turned back into Markdown-like text
// with code blocks and images as records and markers.
//
// One pass over each message, linear in the size of the page: realtime
// capture runs it on the page's main thread at every poll.
(function (root) {
  'use strict';

  const Parse = root.LUDRA_CLAUDE_PARSE;
  const Page = root.LudraPage;
  const { MessageBuilder, neutralise } = Parse.helpers;

  const SKIP = new Set(['SVG', 'STYLE', 'SCRIPT', 'NOSCRIPT', 'TEXTAREA', 'INPUT', 'SELECT', 'TEMPLATE', 'CANVAS', 'VIDEO', 'AUDIO']);
  const BLOCK = new Set(['P', 'DIV', 'SECTION', 'ARTICLE', 'HEADER', 'FOOTER', 'FIGURE', 'FIGCAPTION', 'DETAILS', 'SUMMARY', 'MAIN', 'ASIDE', 'DL', 'DT', 'DD']);

  const MESSAGE_SELECTOR = () => Page.SELECTORS.userMessage.concat(Page.SELECTORS.assistantMessage).join(',');

  // The outermost message elements in page order (a message inside another
  // match is part of it).
  function messageNodes(doc) {
    const sel = MESSAGE_SELECTOR();
    const out = [];
    for (const el of doc.querySelectorAll(sel)) {
      const parent = el.parentElement;
      if (!parent || !parent.closest(sel)) out.push(el);
    }
    return out;
  }

  function roleOf(el) {
    return el.matches(Page.SELECTORS.userMessage.join(',')) ? 'user' : 'assistant';
  }

  // Attributes under which the page names a message, on the message element
  // or on its turn around it.
  const ID_ATTRIBUTES = ['data-message-uuid', 'data-message-id', 'data-msg-id', 'data-uuid'];
  const generatedIds = new WeakMap();
  let nextGeneratedId = 1;

  // A stable id for one rendered message: the page's own when it has one,
  // else one given to the element for as long as the page keeps it.
  const ID_SELECTOR = ID_ATTRIBUTES.map((a) => '[' + a + ']').join(',');
  function messageId(el) {
    const named = el.closest(ID_SELECTOR);
    let depth = 0;
    for (let node = el; node && node !== named && depth < 4; node = node.parentElement) depth += 1;
    if (named && depth < 4) {
      for (const attr of ID_ATTRIBUTES) {
        const v = named.getAttribute(attr);
        if (v && v.trim()) return v.trim();
      }
    }
    let id = generatedIds.get(el);
    if (!id) {
      id = 'dom-' + nextGeneratedId++;
      generatedIds.set(el, id);
    }
    return id;
  }

  const breaksCache = new WeakMap();
  function keepsLineBreaks(el) {
    if (breaksCache.has(el)) return breaksCache.get(el);
    // The site marks such text with a utility class; asking the computed
    // style of thousands of elements costs more.
    if (/(^|\s)whitespace-pre(-wrap|-line)?(\s|$)/.test(el.className || '')) return true;
    let keep = false;
    try {
      const ws = root.getComputedStyle(el).whiteSpace;
      keep = ws === 'pre' || ws === 'pre-wrap' || ws === 'pre-line' || ws === 'break-spaces';
    } catch (e) {
      keep = false;
    }
    breaksCache.set(el, keep);
    return keep;
  }

  function skipped(el) {
    return SKIP.has(el.tagName.toUpperCase()) || el.getAttribute('aria-hidden') === 'true' || el.hidden;
  }

  // A language label that stands right before a code block ("python" over
  // the code): the block carries the language already. Labels are short.
  function isCodeLabel(el) {
    if (el.tagName === 'PRE' || el.childElementCount > 2) return false;
    let next = el.nextElementSibling;
    while (next && (SKIP.has(next.tagName.toUpperCase()) || next.tagName === 'BUTTON')) next = next.nextElementSibling;
    if (!next) return false;
    const nextPre = next.tagName === 'PRE' ? next : next.firstElementChild ? next.querySelector('pre') : null;
    if (!nextPre) return false;
    const label = (el.textContent || '').trim().toLowerCase();
    return !!label && label.length <= 30 && label === codeLang(nextPre).toLowerCase();
  }

  // An artifact card (a button with a title line and a caption) gives its
  // title; a button with one word or an icon is page furniture.
  function cardTitle(button) {
    const lines = [];
    const walk = (el) => {
      for (const child of el.children) {
        if (skipped(child)) continue;
        if (child.children.length) walk(child);
        else {
          const t = (child.textContent || '').replace(/\s+/g, ' ').trim();
          if (t) lines.push(t);
        }
      }
    };
    walk(button);
    const marked = /artifact/i.test((button.className && String(button.className)) + ' ' + (button.getAttribute('data-testid') || ''));
    if (lines.length >= 2 || (marked && lines.length)) return lines[0];
    const label = (button.getAttribute('aria-label') || '').trim();
    return marked && label ? label : '';
  }

  // TeX of rendered math: the annotation that KaTeX and MathJax keep.
  function mathText(math) {
    const ann = math.querySelector('annotation[encoding="application/x-tex"], annotation[encoding="TeX"]');
    if (ann) return (ann.textContent || '').trim();
    let t = '';
    const walk = (el) => {
      for (const child of el.childNodes) {
        if (child.nodeType === 3) t += child.nodeValue;
        else if (child.nodeType === 1 && child.tagName.toLowerCase() !== 'annotation' && child.tagName.toLowerCase() !== 'annotation-xml') walk(child);
      }
    };
    walk(math);
    return t.replace(/\s+/g, ' ').trim();
  }

  function codeLang(pre) {
    const code = pre.querySelector('code') || pre;
    const m = /(?:^|\s)language-([\w+#.-]+)/.exec(code.className || '');
    return m ? m[1] : '';
  }

  class DomConverter {
    constructor(builder, images, labels) {
      this.b = builder;
      this.images = images;
      this.labels = labels;
    }

    math(math) {
      const tex = neutralise(mathText(math));
      if (!tex) return '';
      const display = math.getAttribute('display') === 'block' || !!math.closest('.katex-display, mjx-container[display="true"]');
      return display ? '\n\n$$' + tex + '$$\n\n' : '$' + tex + '$';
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
      for (let child = el.firstChild; child; child = child.nextSibling) {
        if (child.nodeType === 1 && isCodeLabel(child)) continue;
        out += this.node(child, pre);
      }
      return out;
    }

    inline(el) {
      return this.children(el, false);
    }

    node(node, pre) {
      if (node.nodeType === 3) {
        const t = neutralise(node.nodeValue || '');
        // Only text with line breaks or runs of blanks depends on the style.
        if (!pre && !/[\n\r\t]| {2}/.test(t)) return t;
        const keep = pre || (node.parentElement && keepsLineBreaks(node.parentElement));
        return keep ? t : t.replace(/\s+/g, ' ');
      }
      if (node.nodeType !== 1) return '';
      const el = node;
      const tag = el.tagName.toUpperCase();
      if (skipped(el)) return '';
      if (tag !== 'MATH' && el.classList && el.classList.contains('katex')) {
        const math = el.querySelector('math');
        if (math) return this.math(math);
      }
      switch (tag) {
        case 'MATH':
          return this.math(el);
        case 'BUTTON': {
          const title = cardTitle(el);
          return title ? '\n\n' + this.b.label(Parse.helpers.fill(this.labels.artifact, { title })) + '\n\n' : '';
        }
        case 'PRE': {
          const code = el.querySelector('code') || el;
          return '\n\n' + this.b.addCode((code.textContent || '').replace(/\n$/, ''), codeLang(el)) + '\n\n';
        }
        case 'CODE':
          return '`' + neutralise(el.textContent || '') + '`';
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

  // True while the site still writes a reply.
  function isStreaming(doc) {
    return !!Page.first(doc, Page.SELECTORS.streaming);
  }

  // The rendered messages, in page order, with their ids, and the site
  // images they need.
  function extractMessages(doc, lang, nodes) {
    const labels = Parse.helpers.labelsFor(lang);
    const images = [];
    const messages = [];
    for (const el of nodes || messageNodes(doc)) {
      const b = new MessageBuilder(labels);
      const conv = new DomConverter(b, images, labels);
      b.raw(tidy(conv.children(el, false)));
      const record = b.build(roleOf(el), messageId(el));
      if (record) messages.push(record);
    }
    return { messages, images, streaming: isStreaming(doc) };
  }

  function scrollContainer(doc, nodes) {
    const firstMsg = (nodes || messageNodes(doc))[0];
    for (let el = firstMsg && firstMsg.parentElement; el && el !== doc.body; el = el.parentElement) {
      const oy = root.getComputedStyle(el).overflowY;
      if ((oy === 'auto' || oy === 'scroll' || oy === 'overlay') && el.scrollHeight > el.clientHeight) return el;
    }
    return doc.scrollingElement || doc.documentElement;
  }

  function domBatch(doc, lang) {
    const nodes = messageNodes(doc);
    const { messages, images, streaming } = extractMessages(doc, lang, nodes);
    const sc = scrollContainer(doc, nodes);
    return {
      messages,
      images,
      streaming,
      scrollTop: Math.round(sc.scrollTop || 0),
      scrollHeight: Math.round(sc.scrollHeight || 0),
      clientHeight: Math.round(sc.clientHeight || 0),
    };
  }

  root.LudraDom = { extractMessages, domBatch, messageNodes, isStreaming };
})(typeof globalThis !== 'undefined' ? globalThis : this);
