// SPDX-License-Identifier: MIT
// A local stand-in of the Claude site over HTTPS: the chat page, the
// organisation and conversation API answers and an uploaded image, all from
// fixtures. The browser reaches it under the real host name through a host
// resolver rule, so the extension's shipped manifest is what is tested.
import https from 'node:https';
import { execFileSync } from 'node:child_process';
import { createHash, createPublicKey } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const ORG = 'org-e2e';
export const CONVERSATION_ID = 'c0ffee00-1111-4222-8333-444455556666';

// A throw-away certificate for claude.ai and the base64 SHA-256 of its public
// key, which the browser is told to accept.
export function makeCertificate(dir) {
  const key = path.join(dir, 'site.key');
  const cert = path.join(dir, 'site.crt');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=claude.ai', '-addext', 'subjectAltName=DNS:claude.ai',
  ], { stdio: 'ignore' });
  const pem = readFileSync(cert, 'utf8');
  const spki = createPublicKey(pem).export({ type: 'spki', format: 'der' });
  return { key: readFileSync(key), cert: pem, spkiHash: createHash('sha256').update(spki).digest('base64') };
}

export class StandInSite {
  constructor({ certificate, fixturesDir, siteDir, imagePath }) {
    this.certificate = certificate;
    this.conversations = new Map([[CONVERSATION_ID, readFileSync(path.join(fixturesDir, 'api_conversation.json'), 'utf8')]]);
    this.chatPage = readFileSync(path.join(siteDir, 'chat.html'), 'utf8');
    this.newPage = readFileSync(path.join(siteDir, 'new.html'), 'utf8');
    this.image = readFileSync(imagePath);
    this.requests = [];
    // Pages of their own for some conversations (id -> HTML); the rest get chat.html.
    this.pages = new Map();
    this.port = 0;
    // Test knobs for the conversation API: answer late, hold every answer
    // until released, or fail.
    this.apiDelayMs = 0;
    this.apiFails = false;
    this.apiGate = null;
  }

  // Holds the conversation API's answers until the returned function is
  // called: a test that needs the read still running when it asks does not
  // depend on how fast the machine is.
  holdApi() {
    let release;
    this.apiGate = new Promise((resolve) => { release = resolve; });
    return () => {
      this.apiGate = null;
      release();
    };
  }

  start() {
    return new Promise((resolve) => {
      this.server = https.createServer({ key: this.certificate.key, cert: this.certificate.cert }, (req, res) => this.handle(req, res));
      this.server.listen(0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this);
      });
    });
  }

  stop() {
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
  }

  addConversation(id, jsonText) {
    this.conversations.set(id, jsonText);
  }

  setPage(id, html) {
    this.pages.set(id, html);
  }

  // How many times the API was asked for one conversation.
  apiReads(id) {
    return this.requests.filter((r) => r.path.startsWith(`/api/organizations/${ORG}/chat_conversations/${id}?`)).length;
  }

  send(res, status, type, body) {
    res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
  }

  handle(req, res) {
    const url = new URL(req.url, 'https://claude.ai');
    this.requests.push({ method: req.method, path: url.pathname + url.search, host: req.headers.host });
    const p = url.pathname;
    if (p.startsWith('/chat/')) return this.send(res, 200, 'text/html; charset=utf-8', this.pages.get(p.slice(6)) || this.chatPage);
    if (p === '/new') return this.send(res, 200, 'text/html; charset=utf-8', this.newPage);
    if (p === '/api/organizations') return this.send(res, 200, 'application/json', JSON.stringify([{ uuid: ORG, name: 'E2E', capabilities: ['chat'] }]));
    const conv = /^\/api\/organizations\/org-e2e\/chat_conversations\/([\w-]+)$/.exec(p);
    if (conv && this.conversations.has(conv[1])) {
      if (this.apiFails) return this.send(res, 500, 'application/json', '{"error":"internal"}');
      const answer = () => setTimeout(() => this.send(res, 200, 'application/json', this.conversations.get(conv[1])), this.apiDelayMs);
      if (this.apiGate) this.apiGate.then(answer);
      else answer();
      return undefined;
    }
    if (/^\/api\/org-e2e\/files\/[\w-]+\/(preview|thumbnail)$/.test(p)) return this.send(res, 200, 'image/png', this.image);
    if (p === '/favicon.ico') return this.send(res, 404, 'text/plain', '');
    return this.send(res, 404, 'application/json', '{"error":"not_found"}');
  }
}

export function writeFile(file, text) {
  writeFileSync(file, text);
}
