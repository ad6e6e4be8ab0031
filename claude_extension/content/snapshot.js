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
  const Proto = root.LudraBridgeProtocol;

  const MAX_IMAGE_BYTES = 12 * 1024 * 1024;
  const IMAGE_CACHE_SIZE = 200;
  // One API read may take long for a large chat; it goes on in the
  // background after a caller stopped waiting, and later callers share it.
  const API_FETCH_LIMIT_MS = 120000;
  const WARM_MAX_AGE_MS = 30000;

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

  // The current conversation's API answer, kept warm: read when the chat
  // opens, after each new message and on a change of address, reused for up
  // to 30 s otherwise. One read at a time; every caller shares it.
  const warm = { convId: '', lang: '', at: 0, parsed: null, error: '', inflight: null, stale: false, reads: 0 };

  function resetWarm(convId) {
    Object.assign(warm, { convId, lang: '', at: 0, parsed: null, error: '', inflight: null, stale: false });
  }

  // Starts a read unless one is running for this conversation.
  function refreshApi(convId, lang) {
    if (!convId) return null;
    if (warm.convId !== convId) resetWarm(convId);
    if (warm.inflight) return warm.inflight;
    const ctl = withDeadline(API_FETCH_LIMIT_MS);
    warm.reads += 1;
    const run = fromApi(convId, lang, ctl.signal)
      .then((parsed) => {
        if (warm.convId === convId) Object.assign(warm, { lang, at: Date.now(), parsed, error: '', stale: false });
        return parsed;
      })
      .catch((e) => {
        if (warm.convId === convId) warm.error = String((e && e.message) || e);
        throw e;
      })
      .finally(() => {
        ctl.done();
        if (warm.inflight === run) warm.inflight = null;
      });
    warm.inflight = run;
    return run;
  }

  // New content on the page: the next capture reads the API again.
  function markStale() {
    warm.stale = true;
  }

  // The API result within `waitMs`: a fresh warm one, or the running or a
  // new read. Rejects with the reason ("api_timeout", "http_500", ...).
  async function apiResult(convId, lang, waitMs, maxAgeMs) {
    if (warm.convId === convId && warm.parsed && warm.lang === lang && !warm.stale && Date.now() - warm.at < maxAgeMs) {
      return warm.parsed;
    }
    const run = warm.convId === convId && warm.inflight ? warm.inflight : refreshApi(convId, lang);
    let timer = 0;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('api_timeout')), Math.max(1, waitMs));
    });
    try {
      return await Promise.race([run, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  // One snapshot: {snapshot, images}. opts: deadlineMs, lang,
  // withStreamingTail (append rendered messages that the API does not have
  // yet), apiMaxAgeMs (reuse a warm API result that young; default 30 s).
  // Without the API answer in time the snapshot is the rendered page and
  // says that it may be partial.
  async function capture(opts) {
    const started = Date.now();
    const deadline = started + (opts.deadlineMs || 2000);
    const lang = opts.lang || 'ja';
    const page = Page.describeDocument(root.document, root.location);
    const convId = page.conversationId;
    let parsed = null;
    let apiError = '';
    if (convId) {
      const maxAge = opts.apiMaxAgeMs === undefined ? WARM_MAX_AGE_MS : opts.apiMaxAgeMs;
      try {
        parsed = await apiResult(convId, lang, Math.max(300, (deadline - Date.now()) * 0.85), maxAge);
      } catch (e) {
        apiError = String((e && e.message) || e);
        parsed = null;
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
      // Figures are turned into PNG in place: only messages with images are
      // copied, the warm result stays as the API gave it.
      messages = parsed.messages.map((m) => (m.image_blocks ? JSON.parse(JSON.stringify(m)) : m));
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
    const snapshot = {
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
    };
    // A conversation read from the page alone may lack what the page did
    // not render (long chats load in parts).
    if (source === 'dom' && convId) {
      snapshot.partial = true;
      snapshot.partial_reason = apiError === 'api_timeout' ? 'api_timeout' : 'api_error:' + apiError;
    }
    if (Dom.isStreaming(root.document)) snapshot.streaming = true;
    const result = { snapshot, images, source: { url: root.location.href, title, project } };
    if (opts.encodeMessages && source === 'api') result.messagesGzip = await encodedMessages(parsed, messages);
    return result;
  }

  // A long conversation's messages as the tail of a "snapshot" post (JSON,
  // then the closing braces of payload and post), gzip-compressed and
  // base64: once per API answer, since compressing many MB takes a while.
  // Null for a conversation below 1 MiB.
  const encodedTails = new WeakMap();
  function encodedMessages(parsed, messages) {
    let run = encodedTails.get(parsed);
    if (!run) {
      run = Proto.gzipPayloadPart(JSON.stringify(messages) + '}').catch(() => null);
      encodedTails.set(parsed, run);
    }
    return run;
  }

  // After a warm read: the conversation is made ready to send (figures
  // drawn, long ones compressed), so that the next pull only posts it.
  async function prepare(lang) {
    try {
      await capture({ deadlineMs: 60000, lang, encodeMessages: true });
    } catch (e) {
      /* the next capture does the work itself */
    }
  }

  // At most one capture at a time: a request while one runs gets its
  // result, unless that result is a partial copy and the request may still
  // wait longer for the API itself.
  let running = null;
  function startCapture(opts) {
    const run = capture(opts).finally(() => {
      if (running === run) running = null;
    });
    running = run;
    return run;
  }

  async function captureOnce(opts) {
    const until = Date.now() + (opts.deadlineMs || 2000);
    while (running) {
      const shared = await running.catch(() => null);
      if (shared && (!shared.snapshot.partial || Date.now() >= until - 300)) return shared;
    }
    return startCapture(Object.assign({}, opts, { deadlineMs: Math.max(300, until - Date.now()) }));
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

  root.LudraSnapshot = {
    capture: captureOnce,
    prepare,
    refreshApi,
    markStale,
    warmState: () => ({ convId: warm.convId, at: warm.at, reads: warm.reads, inflight: !!warm.inflight, stale: warm.stale }),
    imageDataUri,
    domBatch: (lang) => Dom.domBatch(root.document, lang),
  };
})(typeof globalThis !== 'undefined' ? globalThis : this);
