// SPDX-License-Identifier: MIT
// The import page's script. The program fills in the six values below; the
// page only lists, selects, converts and reports, every file operation is
// the program's.
(function () {
  'use strict';
  const TOKEN = @@TOKEN@@;
  const VENDOR = @@VENDOR@@;
  let TEXTS = @@TEXTS@@;
  const PARSER_GLOBAL = @@PARSER_GLOBAL@@;
  const PARSER_ENTRY = @@PARSER_ENTRY@@;
  const URL_PREFIX = @@URL_PREFIX@@;
  const IMPORTS_IN_FLIGHT = 3;
  const RUN_REDRAW_MS = 100;
  const SHOWN_PROBLEMS = 5;

  const $ = (id) => document.getElementById(id);
  const el = {
    edition: $('edition'), drop: $('drop'), zipname: $('zipname'), count: $('count'), keep: $('keepfiles'),
    unplaced: $('unplaced'), rows: $('rows'), start: $('btnStart'), cancel: $('btnCancel'),
    progress: $('progress'), status: $('status'), result: $('result'), problems: $('problems'),
  };
  const state = {
    rows: [], running: false, cancelled: false, runId: '', zipPath: '', zipName: '',
    lang: document.documentElement.lang, result: null, sizes: null, formats: null, edition: '',
    // What could not be read of the archive ({count, incomplete, problems}).
    problems: null,
    // Counts the archives asked for: an answer about an earlier one is dropped.
    readSeq: 0,
    // The table's text while it has no rows.
    emptyKey: 'rows.initial',
  };

  // ------------------------------------------------------------ texts

  function escapeHtml(s) {
    return String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  }
  function has(values, name) {
    return values && Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined && values[name] !== null;
  }
  // Fills {name} placeholders that have a value; the others stay.
  function tx(key, values) {
    const text = Object.prototype.hasOwnProperty.call(TEXTS, key) ? String(TEXTS[key]) : key;
    return text.replace(/\{(\w+)\}/g, (m, name) => (has(values, name) ? String(values[name]) : m));
  }
  // Shows a text in an element; without values it is remembered by key, so
  // that a language change can replace it.
  function show(node, key, values, warn) {
    node.textContent = tx(key, values);
    if (values) delete node.dataset.t;
    else node.dataset.t = key;
    node.classList.toggle('warn', !!warn);
  }
  function setStatus(key, values, warn) { show(el.status, key, values, warn); }
  function warn(key, values) { setStatus(key, values, true); }
  function setZone(key, values) { show(el.drop, key, values); }

  // The program's error words, told in plain words; a word not known here
  // is never shown as it is.
  const ERROR_TEXTS = {
    zip_invalid: 'error.zip_invalid', zip_unreadable: 'error.zip_unreadable', zip_not_found: 'error.zip_not_found',
    zip_required: 'error.zip_not_found',
  };
  function readFailed(word) {
    if (ERROR_TEXTS[word]) warn(ERROR_TEXTS[word]);
    else warn('error.read_failed', { error: tx(word === 'no_answer' ? 'reason.no_answer' : 'reason.unknown') });
  }
  function reasonText(word) {
    if (!word) return tx('reason.unknown');
    if (word === 'no_response') return tx('reason.no_answer');
    if (/^[a-z_]+$/.test(word)) return tx('reason.unknown');  // a word of the program, not a text
    return word;
  }

  const VENDOR_LABELS = { chatgpt: 'ChatGPT', claude: 'Claude', gemini: 'Gemini' };
  function vendorLabel(kind) {
    const k = String(kind || '');
    if (!k) return tx('vendor.unknown');
    return VENDOR_LABELS[k] || k;
  }

  // --------------------------------------------------------- requests

  function address(path, params) {
    let url = path + '?token=' + encodeURIComponent(TOKEN);
    for (const [k, v] of Object.entries(params || {})) url += '&' + encodeURIComponent(k) + '=' + encodeURIComponent(v);
    return url;
  }
  async function api(method, path, params, body, raw) {
    const options = { method, cache: 'no-store' };
    if (body !== undefined) {
      options.body = raw ? body : JSON.stringify(body);
      options.headers = { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' };
    }
    const response = await fetch(address(path, params), options);
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      answer = null;
    }
    if (!answer || typeof answer !== 'object') throw new Error('HTTP ' + response.status);
    return answer;
  }

  // ------------------------------------------------------------ sizes

  function sizeText(bytes) {
    if (!bytes) return '0MB';
    const mb = bytes / 1024 / 1024;
    if (mb >= 1024) return (mb / 1024).toFixed(1) + 'GB';
    if (mb >= 10) return Math.round(mb) + 'MB';
    return mb.toFixed(1) + 'MB';
  }
  function textCost(format, text) {
    if (format === 'pdf') return 155 * 1024 + 4.9 * text;
    if (format === 'md' || format === 'txt') return 512 + 1.01 * text;
    return 15 * 1024 + 1.11 * text;  // html, and any format not known here
  }
  function estimate() {
    const formats = state.formats && state.formats.length ? state.formats : ['html'];
    const n = Math.max(state.formats ? state.formats.length : 0, 1);
    const counts = (state.sizes && state.sizes.conversations) || {};
    let total = 0, embed = 0, copy = 0;
    for (const row of state.rows) {
      const c = row.checked ? counts[row.id] : null;
      if (!c) continue;
      for (const f of formats) total += textCost(f, Number(c.text) || 0);
      embed += Number(c.embed) || 0;
      copy += Number(c.copy) || 0;
    }
    total += embed * n * 1.33 + copy + (el.keep.checked ? unplacedBytes() : 0);
    return total;
  }
  function unplacedBytes() { return (state.sizes && Number(state.sizes.unplaced)) || 0; }
  function formatLabel(f) {
    return { html: 'HTML', pdf: 'PDF', md: 'Markdown', txt: tx('format.txt') }[f] || f;
  }

  // -------------------------------------------------------- the table

  function pad(n) { return String(n).padStart(2, '0'); }
  function timeText(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds) || seconds <= 0) return '-';
    const d = new Date(seconds * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }
  function messageRow(key) {
    el.rows.innerHTML = '';
    const tr = document.createElement('tr');
    const td = document.createElement('td');
    td.colSpan = 6;
    td.className = 'message';
    show(td, key || 'rows.empty');
    tr.appendChild(td);
    el.rows.appendChild(tr);
  }
  function drawTable(emptyKey) {
    if (emptyKey) state.emptyKey = emptyKey;
    if (!state.rows.length) {
      messageRow(emptyKey || state.emptyKey);
      return;
    }
    const body = document.createDocumentFragment();
    state.rows.forEach((row, index) => {
      const empty = !(row.messages > 0);
      const tr = document.createElement('tr');
      if (empty) tr.className = 'disabled';
      const status = empty ? ['empty', 'badge.empty'] : row.imported ? ['imported', 'badge.imported'] : ['new', 'badge.new'];
      tr.innerHTML =
        '<td><input type="checkbox"></td>' +
        '<td class="title" title="' + escapeHtml(row.title) + '">' + escapeHtml(row.title) + '</td>' +
        '<td class="num">' + escapeHtml(row.messages) + '</td>' +
        '<td class="num">' + (row.images ? escapeHtml(row.images) : '') + '</td>' +
        '<td class="time">' + escapeHtml(timeText(row.updated)) + '</td>' +
        '<td><span class="badge ' + status[0] + '" data-t="' + status[1] + '">' + escapeHtml(tx(status[1])) + '</span></td>';
      const box = tr.querySelector('input');
      box.checked = !empty && !!row.checked;
      box.disabled = empty;
      box.dataset.index = String(index);
      box.addEventListener('change', () => {
        row.checked = box.checked;
        updateCount();
      });
      body.appendChild(tr);
    });
    el.rows.innerHTML = '';
    el.rows.appendChild(body);
  }

  function updateCount() {
    const selected = state.rows.filter((r) => r.checked && r.messages > 0).length;
    let line = '';
    // Only an archive that was read has a count: one that failed has none.
    if (state.rows.length || state.edition) {
      line = tx('count.selected', { n: selected, total: state.rows.length });
      if (state.rows.length) {
        line += tx('count.estimate', { size: sizeText(estimate()) });
        if (state.formats && state.formats.length) {
          line += tx('count.formats', { formats: state.formats.map(formatLabel).join(' + ') });
        }
      }
    }
    el.count.textContent = line;
    const unplaced = unplacedBytes();
    el.unplaced.textContent = unplaced > 0 ? tx('count.unplaced', { size: sizeText(unplaced) }) : '';
    el.start.disabled = state.running || selected === 0;
  }
  function showZipName() {
    if (state.zipName) {
      el.zipname.textContent = state.zipName;
      delete el.zipname.dataset.t;
    } else {
      show(el.zipname, 'zip.none');
    }
  }
  function problemText(p) {
    const values = { name: String(p.member || ''), n: Number(p.position) || 0 };
    switch (p.reason) {
      case 'malformed': return tx('problem.malformed', values);
      case 'malformed_rest': return tx('problem.malformed_rest', values);
      case 'damaged': return tx(values.n > 1 ? 'problem.damaged_at' : 'problem.damaged', values);
      case 'checksum': return tx('problem.checksum', values);
      default: return tx('reason.unknown');
    }
  }
  // How many conversations could not be read, and why. Checksum errors lose
  // nothing (the member was read to its end) and are told on their own.
  function showProblems() {
    const u = state.problems;
    el.problems.textContent = '';
    if (!u) return;
    const list = Array.isArray(u.problems) ? u.problems : [];
    const losses = list.filter((p) => p.reason !== 'checksum');
    const count = Number(u.count) || 0;
    const parts = [];
    if (losses.length || count > 0 || u.incomplete) {
      const total = count + losses.filter((p) => p.reason !== 'malformed').length;
      const shown = losses.slice(0, SHOWN_PROBLEMS).map(problemText);
      if (total > shown.length) shown.push(tx('problems.more', { n: total - shown.length }));
      const reasons = shown.join(tx('problems.separator'));
      parts.push(u.incomplete ? tx('problems.some', { reason: reasons }) : tx('problems.count', { n: count, reason: reasons }));
    }
    for (const p of list) if (p.reason === 'checksum') parts.push(problemText(p));
    el.problems.textContent = parts.join(' / ');
  }
  function hasProblems(u) {
    return !!u && ((Number(u.count) || 0) > 0 || !!u.incomplete || (Array.isArray(u.problems) && u.problems.length > 0));
  }

  function showEdition() {
    el.edition.textContent = state.edition ? tx('edition', { vendor: vendorLabel(state.edition) }) : '';
  }

  // -------------------------------------------------------- archives

  // Forgets the archive shown: its rows, estimate, problems and last result.
  function forgetArchive() {
    state.readSeq += 1;
    stopHandoffWait();
    state.rows = [];
    state.sizes = null;
    state.problems = null;
    state.result = null;
    state.edition = '';
    el.progress.max = 1;
    el.progress.value = 0;
    showEdition();
    showResult();
    showProblems();
  }

  async function readArchive() {
    // A new archive replaces the list whether it reads or not: rows of the
    // one before must not stay ticked for a run on this one.
    forgetArchive();
    const seq = state.readSeq;
    showZipName();
    drawTable('status.loading');
    updateCount();
    setStatus('status.loading');
    let answer;
    try {
      answer = await api('GET', '/import/api/list', { zip: state.zipPath });
    } catch (e) {
      answer = { ok: false, error: 'no_answer' };
    }
    if (seq !== state.readSeq) return;
    if (!answer.ok) {
      drawTable('rows.initial');
      if (answer.error === 'wrong_vendor' && answer.detected && answer.detected !== 'unknown') {
        handOff(answer.detected, seq);
      } else if (answer.error === 'wrong_vendor') {
        warn('error.not_export');
      } else {
        readFailed(answer.error);
      }
      return;
    }
    state.rows = (answer.conversations || []).map((r) => Object.assign({}, r, { checked: !r.imported && r.messages > 0 }));
    state.problems = hasProblems(answer.unreadable) ? answer.unreadable : null;
    state.edition = VENDOR;
    showEdition();
    showProblems();
    drawTable(state.problems ? 'rows.unreadable' : 'rows.empty');
    setStatus('status.idle');
    updateCount();
    try {
      const sizes = await api('GET', '/import/api/sizes', { zip: state.zipPath });
      if (sizes.ok && seq === state.readSeq) state.sizes = sizes;
    } catch (e) {
      /* the estimate stays empty */
    }
    await loadFormats();
    updateCount();
  }

  async function loadFormats() {
    try {
      const answer = await api('GET', '/import/api/formats');
      if (answer.ok && Array.isArray(answer.formats)) state.formats = answer.formats;
    } catch (e) {
      /* the count line goes without the format list */
    }
    updateCount();
  }

  // Starting another edition can take up to 40 s: meanwhile the status line
  // counts the seconds, so that the page is seen to wait, not to hang.
  let handoffTimer = 0;
  function stopHandoffWait() {
    clearInterval(handoffTimer);
    handoffTimer = 0;
  }

  async function handOff(kind, seq) {
    const label = vendorLabel(kind);
    const began = Date.now();
    warn('handoff.progress', { vendor: label });
    stopHandoffWait();
    handoffTimer = setInterval(() => {
      const seconds = Math.floor((Date.now() - began) / 1000);
      if (seconds >= 1) warn('handoff.waiting', { vendor: label, n: seconds });
    }, 1000);
    let answer;
    try {
      answer = await api('POST', '/import/api/handoff', { kind: String(kind || ''), zip: state.zipPath });
    } catch (e) {
      answer = null;
    }
    if (seq !== state.readSeq) return;  // another archive was chosen meanwhile
    stopHandoffWait();
    if (!answer) {
      warn('handoff.failed');
      return;
    }
    if (answer.ok && answer.url) {
      location.replace(answer.url);
      return;
    }
    const second = answer.reason === 'not_installed'
      ? tx('handoff.not_installed', { vendor: label })
      : tx('handoff.failed_reason', { vendor: label, reason: reasonText(answer.reason) });
    el.status.textContent = tx('handoff.this_zip', { vendor: label }) + ' ' + second;
    delete el.status.dataset.t;
    el.status.classList.add('warn');
  }

  let busyTimer = 0;
  function refuseWhileRunning() {
    if (!state.running) return false;
    setZone('drop.busy');
    clearTimeout(busyTimer);
    busyTimer = setTimeout(() => {
      if (state.running) setZone('drop');
    }, 4000);
    return true;
  }

  async function pick() {
    if (refuseWhileRunning()) return;
    setStatus('status.picking');
    let answer;
    try {
      answer = await api('POST', '/import/api/pick');
    } catch (e) {
      warn('error.pick_failed', { error: tx('reason.no_answer') });
      return;
    }
    if (answer.path) {
      state.zipPath = answer.path;
      state.zipName = lastSegment(answer.path);
      readArchive();
    } else if (answer.reason === 'cancelled') {
      setStatus('status.pick_cancelled');
    } else {
      warn('error.pick_window', { error: reasonText(answer.error || answer.reason) });
    }
  }
  function lastSegment(path) {
    const parts = String(path).split(/[\\/]/);
    return parts[parts.length - 1] || String(path);
  }

  async function upload(file) {
    // The archive shown before is replaced now, whether this one arrives or not.
    forgetArchive();
    state.zipPath = '';
    state.zipName = file.name;
    showZipName();
    drawTable('rows.initial');
    updateCount();
    setZone('upload.progress', { name: file.name, percent: 0 });
    let begun;
    try {
      begun = await api('POST', '/import/api/upload/begin', null, { name: file.name, size: file.size });
      if (!begun.ok || !begun.upload_id) throw new Error(begun.error || 'begin');
    } catch (e) {
      setZone('upload.begin_failed');
      return;
    }
    const chunk = Number(begun.chunk_size) > 0 ? Number(begun.chunk_size) : 8388608;
    for (let offset = 0; offset < file.size; offset += chunk) {
      let answer;
      try {
        answer = await api('POST', '/import/api/upload/chunk', { id: begun.upload_id }, file.slice(offset, offset + chunk), true);
        if (!answer.ok) throw new Error(answer.error || 'chunk');
      } catch (e) {
        setZone('upload.chunk_failed');
        return;
      }
      setZone('upload.progress', { name: file.name, percent: Math.floor((Number(answer.received) * 100) / file.size) });
    }
    let ended;
    try {
      ended = await api('POST', '/import/api/upload/end', { id: begun.upload_id });
      if (!ended.ok || !ended.path) throw new Error(ended.error || 'end');
    } catch (e) {
      setZone('upload.end_failed');
      return;
    }
    setZone('drop');
    state.zipPath = ended.path;
    state.zipName = file.name;
    readArchive();
  }

  function dropped(files) {
    if (!files || !files.length) return;
    if (refuseWhileRunning()) return;
    const file = files[0];
    if (!/\.zip$/i.test(file.name)) {
      setZone('drop.not_zip');
      return;
    }
    upload(file);
  }

  // ------------------------------------------------------- the import

  function replaceWidgetMarkers(messages) {
    const generic = '[' + tx('widget.generic') + ']';
    for (const m of messages) {
      if (!m || typeof m !== 'object') continue;
      let text = typeof m.text === 'string' ? m.text : '';
      const pending = Array.isArray(m._pl115pending) ? m._pl115pending : [];
      pending.forEach((entry, i) => {
        const title = entry && typeof entry === 'object' && entry.title ? String(entry.title) : '';
        const label = '[' + (title ? tx('widget.labeled', { title }) : tx('widget.generic')) + ']';
        text = text.split('[[LUDRA_WIDGET_' + i + ']]').join(label);
      });
      delete m._pl115pending;
      text = text.replace(/\[\[LUDRA_WIDGET_\d+\]\]/g, generic);
      if (typeof m.text === 'string' || pending.length) m.text = text;
    }
  }

  function newRunId() {
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The conversation comes as the archive's own JSON text ("bare"): the
  // parser reads text, so the page neither parses nor re-serialises it.
  async function conversationText(row) {
    const response = await fetch(address('/import/api/conversation', { zip: state.zipPath, id: row.id, bare: 1 }), { cache: 'no-store' });
    if (response.ok) return response.text();
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      answer = null;
    }
    throw new Error((answer && answer.error) || 'HTTP ' + response.status);
  }

  async function importOne(row, force) {
    const text = await conversationText(row);
    const parser = window[PARSER_GLOBAL];
    const messages = parser[PARSER_ENTRY](text, { lang: state.lang });
    if (!Array.isArray(messages) || !messages.length) throw new Error('no messages');
    if (typeof parser.rasterizeSvgBlocks === 'function') await parser.rasterizeSvgBlocks(messages);
    replaceWidgetMarkers(messages);
    const body = {
      zip: state.zipPath, id: row.id, title: row.title, updated: row.updated, messages,
      url: URL_PREFIX + row.id, force, run: state.runId,
    };
    // Very long conversations are taken a few at a time: "busy" means later.
    for (let attempt = 0; ; attempt += 1) {
      const answer = await api('POST', '/import/api/save', null, body);
      if (answer.ok || answer.error !== 'busy' || attempt >= 100) return answer;
      if (state.cancelled) return { ok: true, cancelled: true };  // stopped while waiting: not saved
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }

  async function startImport() {
    if (state.running) return;
    const targets = state.rows.filter((r) => r.checked && r.messages > 0);
    if (!targets.length) return;
    const again = targets.filter((r) => r.imported).length;
    let force = false;
    if (again) {
      if (!window.confirm(tx('confirm.reimport', { total: targets.length, again }))) return;
      force = true;
    }
    state.running = true;
    state.cancelled = false;
    state.runId = newRunId();
    state.result = null;
    showResult();
    el.start.disabled = true;
    el.cancel.disabled = false;
    el.progress.max = targets.length;
    el.progress.value = 0;
    const result = { saved: 0, skipped: 0, failed: 0, cancelled: false, unplaced: 0, pdf: false };
    // A few conversations are in flight at once: the next one is read and
    // converted here while the program writes the files of the one before.
    // The status line and the bar are redrawn at most every RUN_REDRAW_MS:
    // at twenty or more conversations a second a redraw for each would
    // spend more of the page's time drawing than converting.
    let next = 0;
    let done = 0;
    let shown = { i: 0, title: '' };
    let redraw = null;
    const draw = () => {
      redraw = null;
      if (!state.running) return;
      el.progress.value = done;
      if (!state.cancelled) setStatus('status.item', { i: shown.i, total: targets.length, title: shown.title });
    };
    const later = () => {
      if (!redraw) redraw = setTimeout(draw, RUN_REDRAW_MS);
    };
    const worker = async () => {
      while (!state.cancelled && next < targets.length) {
        const i = next;
        next += 1;
        const row = targets[i];
        shown = { i: i + 1, title: row.title };
        if (i === 0) draw();
        else later();
        try {
          const answer = await importOne(row, force);
          if (!answer.ok) throw new Error(answer.error || 'save');
          if (answer.cancelled) {
            // The program refused it because of the stop: nothing was saved.
            state.cancelled = true;
          } else {
            if (answer.saved) result.saved += 1;
            if (answer.skipped) result.skipped += 1;
            row.imported = true;
            row.checked = false;
          }
        } catch (e) {
          result.failed += 1;
        }
        done += 1;
        later();
      }
    };
    await Promise.all(Array.from({ length: Math.min(IMPORTS_IN_FLIGHT, targets.length) }, worker));
    if (redraw) clearTimeout(redraw);
    redraw = null;
    el.progress.value = done;
    result.cancelled = state.cancelled;
    state.running = false;
    el.cancel.disabled = true;
    drawTable();
    state.result = result;
    setStatus('status.idle');
    showResult();
    updateCount();
    if (result.saved > 0 && !result.cancelled && el.keep.checked) {
      try {
        const answer = await api('POST', '/import/api/unplaced', { zip: state.zipPath });
        if (answer.ok && Number(answer.files) > 0) {
          result.unplaced = Number(answer.files);
          showResult();
        }
      } catch (e) {
        /* nothing was placed */
      }
    }
    try {
      const answer = await api('GET', '/import/api/progress');
      if (answer.ok && answer.progress && answer.progress.pdf_unavailable) {
        result.pdf = true;
        showResult();
      }
    } catch (e) {
      /* the line stands as it is */
    }
  }

  function showResult() {
    const r = state.result;
    el.result.textContent = '';
    if (!r) return;
    const parts = [tx('result.saved', { n: r.saved })];
    if (r.skipped) parts.push(tx('result.skipped', { n: r.skipped }));
    if (r.failed) parts.push(tx('result.failed', { n: r.failed }));
    if (r.cancelled) parts.push(tx('result.cancelled'));
    if (r.unplaced) parts.push(tx('result.unplaced', { n: r.unplaced }));
    el.result.appendChild(document.createTextNode(parts.join(' / ')));
    if (r.pdf) {
      const w = document.createElement('span');
      w.className = 'warn';
      w.textContent = ' ' + tx('error.pdf_unavailable');
      el.result.appendChild(w);
    }
  }

  function stopImport() {
    if (!state.running) return;
    state.cancelled = true;
    api('POST', '/import/api/cancel', { run: state.runId }).catch(() => {});
    setStatus('status.cancelling');
    el.cancel.disabled = true;
  }

  function clearAll() {
    if (state.running) return;
    forgetArchive();
    state.zipPath = '';
    state.zipName = '';
    showZipName();
    drawTable('rows.initial');
    setStatus('status.idle');
    updateCount();
  }

  function selectRows(rule) {
    for (const row of state.rows) row.checked = row.messages > 0 && rule(row);
    drawTable();
    updateCount();
  }

  // ---------------------------------------------- language and focus

  async function refreshTexts() {
    let answer;
    try {
      answer = await api('GET', '/import/api/texts');
    } catch (e) {
      return;
    }
    if (!answer.ok || !answer.texts || !answer.lang || answer.lang === state.lang) return;
    TEXTS = answer.texts;
    document.documentElement.lang = answer.lang;
    document.title = tx('title');
    for (const node of document.querySelectorAll('[data-t]')) {
      if (node.tagName === 'TITLE') continue;
      // Body texts carry emphasis of their own; they come from the program.
      node.innerHTML = tx(node.dataset.t);
    }
    showZipName();
    showEdition();
    showProblems();
    drawTable();
    if (!state.running) showResult();
    updateCount();
    state.lang = answer.lang;
  }

  // ----------------------------------------------------------- wiring

  el.drop.addEventListener('click', pick);
  el.drop.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      pick();
    }
  });
  let dragDepth = 0;
  el.drop.addEventListener('dragenter', (e) => {
    e.preventDefault();
    dragDepth += 1;
    el.drop.classList.add('over');
  });
  el.drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    el.drop.classList.add('over');
  });
  el.drop.addEventListener('dragleave', () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (!dragDepth) el.drop.classList.remove('over');
  });
  el.drop.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    dragDepth = 0;
    el.drop.classList.remove('over');
    dropped(e.dataTransfer && e.dataTransfer.files);
  });
  // A file dropped anywhere else must not make the browser open it.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());

  $('btnClear').addEventListener('click', clearAll);
  $('btnSettings').addEventListener('click', () => api('POST', '/import/api/settings').catch(() => {}));
  $('btnAll').addEventListener('click', () => selectRows(() => true));
  $('btnNone').addEventListener('click', () => selectRows(() => false));
  $('btnUnimported').addEventListener('click', () => selectRows((r) => !r.imported));
  el.keep.addEventListener('change', updateCount);
  el.start.addEventListener('click', startImport);
  el.cancel.addEventListener('click', stopImport);

  window.addEventListener('focus', () => {
    loadFormats();
    refreshTexts();
  });
  // A sign of life at once: after a reload it follows the old page's close
  // beacon, so a program started for the import does not end.
  // This page's own id: with two pages open, one closing does not end the
  // program while the other is still there.
  const PAGE_ID = (crypto.randomUUID ? crypto.randomUUID() : String(Date.now()) + '-' + String(Math.random()).slice(2));
  const ping = () => api('POST', '/import/api/ping', { page: PAGE_ID }).catch(() => {});
  ping();
  setInterval(ping, 15000);
  window.addEventListener('pagehide', (e) => {
    if (e.persisted) return;  // kept in the back-forward cache: may come back
    try {
      navigator.sendBeacon(address('/import/api/closed', { page: PAGE_ID }));
    } catch (err) {
      /* the idle time-out ends the program instead */
    }
  });

  loadFormats();
  const handed = new URLSearchParams(location.search).get('zip');
  if (handed) {
    state.zipPath = handed;
    state.zipName = lastSegment(handed);
    readArchive();
  }
  window.LUDRA_IMPORT_PAGE = { state };
})();
