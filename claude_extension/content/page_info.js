// SPDX-License-Identifier: MIT
// What the Claude page is showing: the conversation id, the page state word
// the program understands, the title and project, and where its parts are.
(function (root) {
  'use strict';

  // The site's markup changes now and then; each part has a few selectors,
  // the first that matches wins.
  const SELECTORS = {
    userMessage: ['[data-testid="user-message"]'],
    assistantMessage: ['.font-claude-response', '.font-claude-message', '[data-testid="assistant-message"]'],
    chatInput: ['[data-testid="chat-input"]', 'fieldset:has([contenteditable="true"])', 'div.ProseMirror[contenteditable="true"]', 'textarea'],
    challenge: ['#challenge-form', '#challenge-running', '#cf-challenge-running', 'iframe[src*="challenges.cloudflare.com"]'],
    loginForm: ['form[action*="login"]', 'input[type="email"][autocomplete*="email"]', '[data-testid="login-form"]'],
    projectLink: ['a[href^="/project/"]'],
    // A reply that is still being written.
    streaming: ['[data-is-streaming="true"]', 'button[aria-label="Stop response"]', 'button[aria-label="応答を停止"]'],
  };

  function pathOf(url) {
    try {
      return new URL(String(url || ''), 'https://claude.ai/').pathname;
    } catch (e) {
      return '';
    }
  }

  function conversationIdFromUrl(url) {
    const m = /\/chat\/([A-Za-z0-9-]+)/.exec(pathOf(url));
    return m ? m[1] : '';
  }

  function isTemporaryUrl(url) {
    try {
      const u = new URL(String(url || ''), 'https://claude.ai/');
      return u.searchParams.has('incognito') || u.searchParams.has('temporary');
    } catch (e) {
      return false;
    }
  }

  // "Title - Claude" is how the site names its tab; "Claude" alone means no title.
  function cleanTitle(title) {
    const t = String(title || '').trim();
    if (/^claude$/i.test(t)) return '';
    return t.replace(/\s+[-–|]\s+Claude$/i, '').trim();
  }

  const CHALLENGE_TITLE = /just a moment|checking your browser|attention required|verify you are human/i;

  // The page state word. A description: url, title, challenge, loginForm,
  // messageCount.
  function classifyPage(d) {
    const path = pathOf(d.url);
    if (d.challenge || CHALLENGE_TITLE.test(String(d.title || ''))) return 'human_check';
    if (/^\/(login|logout|magic-link|sso)(\/|$)/.test(path)) return 'login_required';
    if (d.messageCount > 0) return 'ready';
    if (conversationIdFromUrl(d.url)) return d.loginForm ? 'login_required' : 'fetching';
    if (d.loginForm) return 'login_required';
    return 'unsupported_page';
  }

  function first(doc, list) {
    for (const sel of list) {
      try {
        const el = doc.querySelector(sel);
        if (el) return el;
      } catch (e) {
        /* selector not supported by this browser */
      }
    }
    return null;
  }

  function countAll(doc, list) {
    let n = 0;
    for (const sel of list) {
      try {
        n += doc.querySelectorAll(sel).length;
      } catch (e) {
        /* ignore */
      }
    }
    return n;
  }

  function projectFromDom(doc) {
    const link = first(doc, SELECTORS.projectLink);
    return link ? String(link.textContent || '').trim() : '';
  }

  function describeDocument(doc, loc) {
    const messageCount = countAll(doc, SELECTORS.userMessage) + countAll(doc, SELECTORS.assistantMessage);
    const d = {
      url: loc.href,
      title: doc.title,
      challenge: !!first(doc, SELECTORS.challenge),
      loginForm: !!first(doc, SELECTORS.loginForm),
      messageCount,
    };
    return {
      pageState: classifyPage(d),
      url: loc.href,
      title: cleanTitle(doc.title),
      project: projectFromDom(doc),
      conversationId: conversationIdFromUrl(loc.href),
      details: {
        observerVersion: 1,
        messageNodeCount: messageCount,
        loginFormPresent: d.loginForm,
        challengePresent: d.challenge,
        mainCount: doc.querySelectorAll('main').length,
        articleCount: doc.querySelectorAll('article').length,
        documentTitle: doc.title,
      },
    };
  }

  function chatInput(doc) {
    return first(doc, SELECTORS.chatInput);
  }

  const api = { SELECTORS, conversationIdFromUrl, isTemporaryUrl, cleanTitle, classifyPage, describeDocument, chatInput, projectFromDom, first };
  root.LudraPage = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
