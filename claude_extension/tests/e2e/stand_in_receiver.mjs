// SPDX-License-Identifier: MIT
// A stand-in for the program's loopback receiver: the same routes, answers
// and safety rules (Host header, token, /bridge-info closed to web pages),
// recording every accepted post so the test can see what the extension sent.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { gunzipSync } from 'node:zlib';

const WIRE_LIMIT = 16 * 1024 * 1024;
const INFLATED_LIMIT = 256 * 1024 * 1024;

export class StandInReceiver {
  constructor({ port = 0, token, widgetState } = {}) {
    this.wantedPort = port;
    this.token = token || randomBytes(24).toString('base64url');
    this.widgetState = widgetState || {};
    this.events = [];
    this.commands = [];
    this.violations = [];
    this.refused = [];
    this.requests = [];
    this.waiters = [];
    this.server = null;
    this.port = 0;
    // Test knobs: a smaller wire limit (413 above it) and a number of posts
    // to answer 503 "busy".
    this.wireLimit = WIRE_LIMIT;
    this.busyAnswers = 0;
    this.bodies = []; // {bytes, gzip, inflated} of each accepted post
  }

  start() {
    return new Promise((resolve, reject) => {
      this.server = http.createServer((req, res) => this.handle(req, res));
      this.server.keepAliveTimeout = 1;
      this.server.once('error', reject);
      this.server.listen(this.wantedPort, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this);
      });
    });
  }

  stop() {
    return new Promise((resolve) => {
      if (!this.server) return resolve();
      this.server.close(() => resolve());
      this.server.closeAllConnections();
      this.server = null;
    });
  }

  answer(res, status, body) {
    const data = Buffer.from(JSON.stringify(body), 'utf8');
    res.writeHead(status, {
      'Content-Type': 'application/json; charset=utf-8',
      'Content-Length': data.length,
      Server: 'ClaudeLudraReceiver/1.0',
      Connection: 'close',
    });
    res.end(data);
  }

  handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = url.pathname.replace(/\/+$/, '');
    this.requests.push({ method: req.method, path: req.url, host: req.headers.host, origin: req.headers.origin || '' });
    if (req.headers.host !== '127.0.0.1:' + this.port) {
      this.violations.push('host header ' + req.headers.host + ' on ' + req.url);
      return this.answer(res, 403, { ok: false, error: 'forbidden' });
    }
    const origin = req.headers.origin || '';
    if (origin && !origin.startsWith('chrome-extension://')) {
      this.violations.push('web origin ' + origin + ' on ' + req.url);
      return this.answer(res, 403, { ok: false, error: 'forbidden' });
    }
    if (req.method === 'GET') {
      if (route === '/health') return this.answer(res, 200, { ok: true, tool: 'claude_ludra', version: 1 });
      if (route === '/bridge-info') {
        return this.answer(res, 200, {
          ok: true, tool: 'claude_ludra', version: 1, host: '127.0.0.1', port: this.port,
          token: this.token, pending_commands: this.commands.length, pid: process.pid,
        });
      }
      if (route === '/command/next') {
        if ((url.searchParams.get('token') || '') !== this.token) return this.answer(res, 403, { ok: false, error: 'forbidden' });
        return this.answer(res, 200, { ok: true, command: this.commands.shift() || null });
      }
      return this.answer(res, 404, { ok: false, error: 'not_found' });
    }
    if (req.method !== 'POST') return this.answer(res, 501, { ok: false, error: 'not_implemented' });
    if (route !== '' && route !== '/event') return this.answer(res, 404, { ok: false, error: 'not_found' });
    const length = Number(req.headers['content-length']);
    if (!Number.isInteger(length) || length < 0) return this.answer(res, 411, { ok: false, error: 'length_required' });
    if (length > this.wireLimit) {
      this.refused.push({ status: 413, bytes: length });
      return this.refuse(req, res, 413, 'payload_too_large');
    }
    const gzip = String(req.headers['content-encoding'] || '').toLowerCase() === 'gzip';
    // The token of a compressed body is checked before anything is inflated.
    if (gzip && String(req.headers['x-ludra-token'] || '') !== this.token) {
      this.violations.push('gzip body without the token header');
      return this.refuse(req, res, 403, 'forbidden');
    }
    if (this.busyAnswers > 0) {
      this.busyAnswers -= 1;
      this.refused.push({ status: 503, bytes: length });
      return this.refuse(req, res, 503, 'busy');
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const arrivedAt = Date.now();
      let body;
      let raw = Buffer.concat(chunks);
      const wire = raw.length;
      if (gzip) {
        try {
          raw = gunzipSync(raw, { maxOutputLength: INFLATED_LIMIT });
        } catch (e) {
          return this.answer(res, 413, { ok: false, error: 'payload_too_large' });
        }
      } else if (wire > 1024 * 1024) {
        this.violations.push('uncompressed body of ' + wire + ' bytes');
      }
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch (e) {
        return this.answer(res, 400, { ok: false, error: 'invalid_json' });
      }
      if (!body || typeof body !== 'object' || Array.isArray(body)) return this.answer(res, 400, { ok: false, error: 'invalid_payload' });
      if (String(body.token ?? '') !== this.token) return this.answer(res, 403, { ok: false, error: 'forbidden' });
      const event = String(body.event || '');
      if (!event) return this.answer(res, 400, { ok: false, error: 'event_required' });
      // at: accepted (after inflating and parsing); arrivedAt: the whole body was in.
      const record = { event, body, at: Date.now(), arrivedAt, path: req.url, wire, gzip, inflated: raw.length };
      this.events.push(record);
      this.wake();
      const answer = { ok: true, accepted: event };
      if (Object.keys(this.widgetState).length) answer.widget_state = this.widgetState;
      this.answer(res, 202, answer);
    });
  }

  // Answers once the body is drained, so the client reads the answer
  // instead of a reset connection.
  refuse(req, res, status, error) {
    req.on('end', () => this.answer(res, status, { ok: false, error }));
    req.on('error', () => {});
    req.resume();
  }

  enqueueCommand(command, payload = {}) {
    const item = { command, payload, queued_at: new Date().toISOString().replace(/\.\d+Z$/, '+00:00') };
    this.commands.push(item);
    return item;
  }

  setWidgetState(updates) {
    this.widgetState = { ...this.widgetState, ...updates };
  }

  wake() {
    for (const w of this.waiters.slice()) w();
  }

  // The first recorded event from index `from` on that satisfies `match`
  // (an event name or a predicate).
  waitForEvent(match, { from = 0, timeoutMs = 10000 } = {}) {
    const test = typeof match === 'function' ? match : (e) => e.event === match;
    return new Promise((resolve, reject) => {
      const check = () => {
        const i = this.events.findIndex((e, idx) => idx >= from && test(e));
        if (i < 0) return false;
        cleanup();
        resolve(this.events[i]);
        return true;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error('no event ' + (typeof match === 'string' ? match : 'matching') + ' within ' + timeoutMs + ' ms; got: ' +
          this.events.slice(from).map((e) => e.event).join(', ')));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }
}
