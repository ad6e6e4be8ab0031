// SPDX-License-Identifier: MIT
// Pure pieces of the loopback protocol with the Ludra program: where to look
// for the receiver, which answers to trust, what an event post holds. Loaded
// by the service worker (importScripts) and by the unit tests.
(function (root) {
  'use strict';

  const TOOL_SLUG = 'claude_ludra';
  // The program takes 32113, else the next free port up to 32122.
  const DEFAULT_PORTS = [32113, 32114, 32115, 32116, 32117, 32118, 32119, 32120, 32121, 32122];
  const SITE_HOST = 'claude.ai';
  // Bodies above this go gzip-compressed, with the token also in a header
  // that the receiver checks before it inflates anything.
  const GZIP_ABOVE_BYTES = 1024 * 1024;
  const TOKEN_HEADER = 'X-Ludra-Token';

  function validPort(p) {
    const n = typeof p === 'string' && /^\d+$/.test(p.trim()) ? Number(p) : p;
    return Number.isInteger(n) && n > 0 && n < 65536 ? n : 0;
  }

  // Ports to try, in order: the one that answered last, the program's
  // range, then the ports configured in the extension's storage. No
  // duplicates.
  function candidatePorts(configured, last) {
    const out = [];
    const add = (p) => {
      const n = validPort(p);
      if (n && !out.includes(n)) out.push(n);
    };
    add(last);
    DEFAULT_PORTS.forEach(add);
    if (Array.isArray(configured)) configured.forEach(add);
    else add(configured);
    return out;
  }

  // The port list typed on the options page ("40000, 40001"): the valid
  // ports, or null when something in it is not a port.
  function parsePortList(text) {
    const words = String(text || '').split(/[\s,;]+/).filter(Boolean);
    const out = [];
    for (const w of words) {
      const n = /^\d+$/.test(w) ? validPort(w) : 0;
      if (!n) return null;
      if (!out.includes(n)) out.push(n);
    }
    return out;
  }

  // The JSON text of an event post whose payload is already JSON text (a
  // page hands large payloads over as text: one string crosses the
  // extension's message channel far faster than a deep object).
  function eventBodyJson(token, event, source, payloadJson) {
    const payload = typeof payloadJson === 'string' && /^\s*\{/.test(payloadJson) ? payloadJson : '{}';
    return eventBodyPrefix(token, event, source) + payload + '}';
  }

  // ------------------------------------------------------------ gzip
  // A page hands a large payload over already gzip-compressed (a few
  // hundred kB instead of many MB through the extension's message channel);
  // the service worker puts the token and event in front as a stored deflate
  // block, so the token never reaches the page and nothing is compressed
  // twice.

  const CRC_TABLE = (() => {
    const t = new Uint32Array(256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();

  function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  function gf2Times(mat, vec) {
    let sum = 0;
    for (let i = 0; vec !== 0; i += 1, vec >>>= 1) if (vec & 1) sum ^= mat[i];
    return sum >>> 0;
  }

  function gf2Square(square, mat) {
    for (let n = 0; n < 32; n += 1) square[n] = gf2Times(mat, mat[n]);
  }

  // The CRC-32 of A followed by B from crc(A), crc(B) and B's length.
  function crc32Combine(crc1, crc2, len2) {
    if (len2 <= 0) return crc1 >>> 0;
    const even = new Uint32Array(32);
    const odd = new Uint32Array(32);
    odd[0] = 0xedb88320;
    for (let n = 1, row = 1; n < 32; n += 1, row = (row << 1) >>> 0) odd[n] = row;
    gf2Square(even, odd);
    gf2Square(odd, even);
    let c = crc1 >>> 0;
    let len = len2;
    for (;;) {
      gf2Square(even, odd);
      if (len % 2) c = gf2Times(even, c);
      len = Math.floor(len / 2);
      if (!len) break;
      gf2Square(odd, even);
      if (len % 2) c = gf2Times(odd, c);
      len = Math.floor(len / 2);
      if (!len) break;
    }
    return (c ^ crc2) >>> 0;
  }

  async function gzipBytes(bytes) {
    const stream = new root.Blob([bytes]).stream().pipeThrough(new root.CompressionStream('gzip'));
    return new Uint8Array(await new root.Response(stream).arrayBuffer());
  }

  function toBase64(bytes) {
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return root.btoa(bin);
  }

  function fromBase64(text) {
    const bin = root.atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The page side: the payload's JSON text with the closing brace of the
  // post, gzip-compressed, as base64, when it is larger than 1 MiB; else null.
  async function gzipPayloadPart(payloadJson) {
    if (payloadJson.length * 3 < GZIP_ABOVE_BYTES / 2) return null; // surely small
    const bytes = new TextEncoder().encode(payloadJson + '}');
    if (bytes.length <= GZIP_ABOVE_BYTES || typeof root.CompressionStream !== 'function') return null;
    return toBase64(await gzipBytes(bytes));
  }

  // The deflate data, CRC and size inside one gzip member, or null.
  function readGzip(gz) {
    if (gz.length < 18 || gz[0] !== 0x1f || gz[1] !== 0x8b || gz[2] !== 8) return null;
    const flags = gz[3];
    let p = 10;
    if (flags & 4) p += 2 + (gz[p] | (gz[p + 1] << 8));
    if (flags & 8) while (p < gz.length && gz[p++] !== 0);
    if (flags & 16) while (p < gz.length && gz[p++] !== 0);
    if (flags & 2) p += 2;
    const end = gz.length - 8;
    if (p > end) return null;
    const le32 = (i) => (gz[i] | (gz[i + 1] << 8) | (gz[i + 2] << 16) | (gz[i + 3] << 24)) >>> 0;
    return { deflate: gz.subarray(p, end), crc: le32(end), size: le32(end + 4) };
  }

  // The service-worker side: one gzip member holding `prefixText` (a stored
  // block) followed by the page's compressed part; null when the part is
  // not gzip.
  function spliceGzip(prefixText, partGzip) {
    const part = readGzip(partGzip);
    const prefix = new TextEncoder().encode(prefixText);
    if (!part || prefix.length > 0xffff) return null;
    const out = new Uint8Array(10 + 5 + prefix.length + part.deflate.length + 8);
    out.set([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff], 0);
    let p = 10;
    // Stored block, not the last: BFINAL 0, BTYPE 00, then LEN and NLEN.
    out.set([0, prefix.length & 0xff, prefix.length >>> 8, ~prefix.length & 0xff, (~prefix.length >>> 8) & 0xff], p);
    p += 5;
    out.set(prefix, p);
    p += prefix.length;
    out.set(part.deflate, p);
    p += part.deflate.length;
    const crc = crc32Combine(crc32(prefix), part.crc, part.size);
    const size = (prefix.length + part.size) >>> 0;
    out.set([crc & 0xff, (crc >>> 8) & 0xff, (crc >>> 16) & 0xff, crc >>> 24, size & 0xff, (size >>> 8) & 0xff, (size >>> 16) & 0xff, size >>> 24], p);
    return out;
  }

  // The start of an event post whose payload follows: eventBodyJson without
  // the payload and the closing brace.
  function eventBodyPrefix(token, event, source) {
    let out = '{"token":' + JSON.stringify(String(token)) + ',"event":' + JSON.stringify(String(event));
    if (source && typeof source === 'object') out += ',"source":' + JSON.stringify(source);
    return out + ',"payload":';
  }

  // A post of a page-compressed payload: bytes and headers, or null.
  // `payloadPrefix`: the payload's JSON text before the compressed part
  // (which then holds the rest of the payload and the closing braces).
  function encodeGzipPost(token, event, source, payloadGzipBase64, payloadPrefix) {
    const prefix = eventBodyPrefix(token, event, source) + (typeof payloadPrefix === 'string' ? payloadPrefix : '');
    const body = spliceGzip(prefix, fromBase64(payloadGzipBase64));
    if (!body) return null;
    return {
      body,
      headers: { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip', [TOKEN_HEADER]: token },
      bytes: body.length,
      compressed: true,
    };
  }

  // The bytes and headers of one event post (an object or its JSON text).
  // Above 1 MiB the JSON goes gzip-compressed (CompressionStream) with the
  // token in X-Ludra-Token.
  async function encodePost(body, token) {
    const json = typeof body === 'string' ? body : JSON.stringify(body);
    const bytes = new TextEncoder().encode(json);
    const headers = { 'Content-Type': 'application/json' };
    if (bytes.length <= GZIP_ABOVE_BYTES || typeof root.CompressionStream !== 'function') {
      return { body: json, headers, bytes: bytes.length, compressed: false };
    }
    const gz = await gzipBytes(bytes);
    headers['Content-Encoding'] = 'gzip';
    headers[TOKEN_HEADER] = token;
    return { body: gz, headers, bytes: gz.length, compressed: true };
  }

  // A /bridge-info answer that belongs to this edition's program, or null.
  // Another edition's receiver on a neighbouring port must never get Claude
  // conversations.
  function readBridgeInfo(body, port) {
    if (!body || typeof body !== 'object' || body.ok !== true) return null;
    if (String(body.tool || '').trim().toLowerCase() !== TOOL_SLUG) return null;
    const token = typeof body.token === 'string' ? body.token.trim() : '';
    if (!token) return null;
    const n = validPort(port);
    if (!n) return null;
    return { port: n, token, pid: Number.isInteger(body.pid) ? body.pid : 0 };
  }

  function isClaudePageUrl(url) {
    try {
      const u = new URL(String(url || ''));
      return u.protocol === 'https:' && u.hostname === SITE_HOST;
    } catch (e) {
      return false;
    }
  }

  function receiverBase(port) {
    return 'http://127.0.0.1:' + validPort(port);
  }

  function commandUrl(port, token) {
    return receiverBase(port) + '/command/next?token=' + encodeURIComponent(token);
  }

  function eventBody(token, event, source, payload) {
    const body = { token, event };
    if (source && typeof source === 'object') body.source = source;
    body.payload = payload && typeof payload === 'object' ? payload : {};
    return body;
  }

  // A short id that changes when the program behind the port changes, so the
  // page knows to send images again.
  function receiverId(info) {
    return info ? info.port + '/' + info.pid + '/' + info.token.slice(0, 6) : '';
  }

  const api = { TOOL_SLUG, DEFAULT_PORTS, SITE_HOST, GZIP_ABOVE_BYTES, TOKEN_HEADER, candidatePorts, parsePortList, eventBodyJson, encodePost, gzipPayloadPart, encodeGzipPost, spliceGzip, crc32, crc32Combine, readBridgeInfo, isClaudePageUrl, receiverBase, commandUrl, eventBody, receiverId };
  root.LudraBridgeProtocol = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
