// SPDX-License-Identifier: MIT
// Takes the conversation of the open Claude page: the whole conversation
// through the site's own API (with the signed-in session, same origin only),
// the rendered page as the fallback, and the bytes of the site's images as
// data URIs for the program.
(function (root) {
  'use strict';

  const Parse = root.LUDRA_CLAUDE_PARSE;
  const Page = root.LudraPage;
  const Dom = root.LudraDom;

  const MAX_IMAGE_BYTES = 12 * 1024 * 1024;
  const IMAGE_CACHE_SIZE = 200;

  let orgCache = '';
  const projectNames = new Map();
  const imageCache = new Map(); // key -> data URI

  function sameOrigin(path) {
    const url = new URL(path, root.location.origin);
    if (url.origin !== root.location.origin) throw new Error('foreign_origin');
    return url.href;
  }

  function withDeadline(ms) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), Math.max(1, ms));
    return { signal: ctl.signal, done: () => clearTimeout(timer) };
  }

  async function getText(path, signal) {
    const res = await fetch(sameOrigin(path), { credentials: 'include', signal, headers: { Accept: 'application/json' } });
    if (!res.ok) throw new Error('http_' + res.status);
    return res.text();
  }

  function cookie(name) {
    const m = new RegExp('(?:^|;\\s*)' + name + '=([^;]*)').exec(root.document.cookie || '');
    return m ? decodeURIComponent(m[1]) : '';
  }

  async function orgId(signal) {
    if (orgCache) return orgCache;
    const fromCookie = cookie('lastActiveOrg');
    if (/^[A-Za-z0-9-]+$/.test(fromCookie)) return (orgCache = fromCookie);
    const list = JSON.parse(await getText('/api/organizations', signal));
    if (!Array.isArray(list) || !list.length) throw new Error('no_organization');
    const chat = list.find((o) => o && Array.isArray(o.capabilities) && o.capabilities.includes('chat')) || list[0];
    if (!chat || !chat.uuid) throw new Error('no_organization');
    return (orgCache = String(chat.uuid));
  }

  async function projectName(org, meta, signal) {
    if (meta.projectName) return meta.projectName;
    if (!meta.projectUuid) return '';
    if (projectNames.has(meta.projectUuid)) return projectNames.get(meta.projectUuid);
    try {
      const p = JSON.parse(await getText('/api/organizations/' + org + '/projects/' + encodeURIComponent(meta.projectUuid), signal));
      const name = p && typeof p.name === 'string' ? p.name.trim() : '';
      projectNames.set(meta.projectUuid, name);
      return name;
    } catch (e) {
      return '';
    }
  }

  async function fromApi(convId, lang, signal) {
    const org = await orgId(signal);
    const path =
      '/api/organizations/' + org + '/chat_conversations/' + encodeURIComponent(convId) +
      '?tree=True&rendering_mode=messages&render_all_tools=true';
    const parsed = Parse.parseClaudeConversation(await getText(path, signal), { lang, imageRefs: true });
    parsed.meta.projectName = await projectName(org, parsed.meta, signal);
    return parsed;
  }

  // One snapshot: {snapshot, images}. opts: deadlineMs, lang, withStreamingTail
  // (append rendered messages that the API does not have yet), apiCache
  // (reuse an API result younger than apiMaxAgeMs).
  async function capture(opts) {
    const started = Date.now();
    const deadline = started + (opts.deadlineMs || 2000);
    const lang = opts.lang || 'ja';
    const page = Page.describeDocument(root.document, root.location);
    const convId = page.conversationId;
    let parsed = null;
    let apiError = '';
    if (convId) {
      const cached = opts.apiCache;
      if (cached && cached.convId === convId && Date.now() - cached.at < (opts.apiMaxAgeMs || 0)) {
        parsed = cached.parsed;
      } else {
        const d = withDeadline(Math.max(300, (deadline - Date.now()) * 0.8));
        try {
          parsed = await fromApi(convId, lang, d.signal);
          if (cached) Object.assign(cached, { convId, at: Date.now(), parsed });
        } catch (e) {
          apiError = String((e && e.message) || e);
          parsed = null;
        } finally {
          d.done();
        }
      }
      if (parsed && !parsed.messages.length) {
        apiError = apiError || 'empty';
        parsed = null;
      }
    }
    let domCache = null;
    const dom = () => domCache || (domCache = Dom.extractMessages(root.document, lang));
    let messages;
    let images;
    let source;
    if (parsed) {
      messages = parsed.messages.map((m) => JSON.parse(JSON.stringify(m)));
      images = parsed.images.slice();
      source = 'api';
      if (opts.withStreamingTail && dom().messages.length > messages.length) {
        messages = messages.concat(dom().messages.slice(messages.length));
        images = images.concat(dom().images);
        source = 'api+dom';
      }
    } else {
      messages = dom().messages;
      images = dom().images;
      source = 'dom';
    }
    try {
      await Parse.rasterizeSvgBlocks(messages);
    } catch (e) {
      /* figures stay SVG */
    }
    const meta = parsed ? parsed.meta : {};
    const title = meta.title || page.title;
    const project = meta.projectName || page.project;
    const isTemporaryChat = Page.isTemporaryUrl(root.location.href) || meta.isTemporary === true;
    return {
      snapshot: {
        url: root.location.href,
        title,
        project,
        timestamp: new Date().toISOString(),
        messages,
        debug: {
          isTemporaryChat,
          captureSource: source,
          conversationId: convId,
          apiError,
          messageCount: messages.length,
          elapsedMs: Date.now() - started,
        },
      },
      images,
      source: { url: root.location.href, title, project },
    };
  }

  function blobToDataUri(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result || ''));
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(blob);
    });
  }

  // The image's bytes as a data URI, or '' (too big, not an image, failed).
  async function imageDataUri(image, signal) {
    if (imageCache.has(image.key)) return imageCache.get(image.key);
    const res = await fetch(sameOrigin(image.url), { credentials: 'include', signal });
    if (!res.ok) return '';
    const blob = await res.blob();
    if (blob.size > MAX_IMAGE_BYTES || !/^image\//i.test(blob.type)) return '';
    const uri = await blobToDataUri(blob);
    if (imageCache.size >= IMAGE_CACHE_SIZE) imageCache.delete(imageCache.keys().next().value);
    imageCache.set(image.key, uri);
    return uri;
  }

  root.LudraSnapshot = { capture, imageDataUri, domBatch: (lang) => Dom.domBatch(root.document, lang) };
})(typeof globalThis !== 'undefined' ? globalThis : this);
