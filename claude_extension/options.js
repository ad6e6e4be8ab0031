// SPDX-License-Identifier: MIT
// The options page: the extra receiver ports (chrome.storage.local
// "receiverPorts") and the state of the connection to the program.
(function () {
  'use strict';

  const Proto = self.LudraBridgeProtocol;

  const TEXTS = {
    ja: {
      title: 'Ludra Bridge for Claude の設定',
      connection: 'Ludra との接続',
      connected: 'Ludra に接続しています (ポート {port})',
      not_connected: 'Ludra が見つかりません。Ludra を起動してください。',
      no_page: 'Claude のページが開かれていないため、接続していません。',
      tried: '試したポート: {ports}',
      skipped: '別のユーザーの Ludra のため使わないポート: {ports}',
      retry: 'もう一度探す',
      ports: '追加のポート',
      ports_help: 'Ludra が 32113〜32122 以外のポートで待ち受けているとき (LUDRA_LOCAL_RECEIVER_PORT)、そのポートを入力します。複数はカンマで区切ります。',
      save: '保存',
      saved: '保存しました',
      invalid: '1〜65535 のポート番号をカンマで区切って入力してください',
    },
    en: {
      title: 'Ludra Bridge for Claude settings',
      connection: 'Connection to Ludra',
      connected: 'Connected to Ludra (port {port})',
      not_connected: 'Ludra is not running. Start Ludra first.',
      no_page: 'No Claude page is open, so there is no connection.',
      tried: 'Ports tried: {ports}',
      skipped: 'Ports of another user\'s Ludra, not used: {ports}',
      retry: 'Look again',
      ports: 'Extra ports',
      ports_help: 'When Ludra listens on a port outside 32113 to 32122 (LUDRA_LOCAL_RECEIVER_PORT), enter it here. Separate several with commas.',
      save: 'Save',
      saved: 'Saved',
      invalid: 'Enter port numbers from 1 to 65535, separated by commas',
    },
  };
  const lang = String(navigator.language || '').toLowerCase().startsWith('ja') ? 'ja' : 'en';
  const t = (key, values) => TEXTS[lang][key].replace(/\{(\w+)\}/g, (m, k) => (values && k in values ? String(values[k]) : m));

  const $ = (id) => document.getElementById(id);
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = t(el.dataset.text);
  document.title = t('title');

  function showMessage(kind, text) {
    $('message').dataset.kind = kind;
    $('message').textContent = text;
  }

  async function showState(rediscover) {
    let s = null;
    try {
      s = await chrome.runtime.sendMessage({ type: 'connection_state', rediscover });
    } catch (e) {
      s = null;
    }
    const connected = !!(s && s.connected);
    $('state').dataset.connected = String(connected);
    $('state-text').textContent = connected ? t('connected', { port: s.port }) : s && !s.pages && !rediscover ? t('no_page') : t('not_connected');
    const lines = [];
    if (s && s.tried && s.tried.length) lines.push(t('tried', { ports: s.tried.join(', ') }));
    if (s && s.skipped && s.skipped.length) lines.push(t('skipped', { ports: s.skipped.join(', ') }));
    $('state-detail').textContent = lines.join(' · ');
  }

  async function load() {
    const stored = await chrome.storage.local.get('receiverPorts');
    const list = Array.isArray(stored.receiverPorts) ? stored.receiverPorts : stored.receiverPorts ? [stored.receiverPorts] : [];
    $('ports').value = list.join(', ');
  }

  async function save() {
    const ports = Proto.parsePortList($('ports').value);
    if (!ports) {
      $('ports').setAttribute('aria-invalid', 'true');
      showMessage('error', t('invalid'));
      return;
    }
    $('ports').removeAttribute('aria-invalid');
    await chrome.storage.local.set({ receiverPorts: ports });
    $('ports').value = ports.join(', ');
    showMessage('ok', t('saved'));
    await showState(true);
  }

  $('save').addEventListener('click', save);
  $('ports').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') save();
  });
  $('retry').addEventListener('click', () => showState(true));
  load();
  showState(false);
  setInterval(() => showState(false), 3000);
})();
