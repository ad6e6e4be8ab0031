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

  // The bytes and headers of one event post. Above 1 MiB the JSON goes
  // gzip-compressed (CompressionStream) with the token in X-Ludra-Token.
  async function encodePost(bodyObject, token) {
    const json = JSON.stringify(bodyObject);
    const bytes = new TextEncoder().encode(json);
    const headers = { 'Content-Type': 'application/json' };
    if (bytes.length <= GZIP_ABOVE_BYTES || typeof root.CompressionStream !== 'function') {
      return { body: json, headers, bytes: bytes.length, compressed: false };
    }
    const stream = new root.Blob([bytes]).stream().pipeThrough(new root.CompressionStream('gzip'));
    const gz = new Uint8Array(await new root.Response(stream).arrayBuffer());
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

  const api = { TOOL_SLUG, DEFAULT_PORTS, SITE_HOST, GZIP_ABOVE_BYTES, TOKEN_HEADER, candidatePorts, parsePortList, encodePost, readBridgeInfo, isClaudePageUrl, receiverBase, commandUrl, eventBody, receiverId };
  root.LudraBridgeProtocol = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
