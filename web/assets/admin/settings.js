// The settings tab: the server's addresses, the settings form and the restart.
import { renderState } from '../kit/collection.js';
import { el, icon, toast } from '../kit/dom.js';
import { languages, t } from '../kit/i18n.js';
import { request } from '../kit/net.js';
import { $, api, failure, loading } from './common.js';

// The panel's polling: pause(), and resume(reload) with reload to fetch the open tab anew.
let polling = null;

export function bindPolling(APolling) {
  polling = APolling;
}

// Sections of fields: [setting, input type, label key, hint key].
const SETTINGS = [
  [
    'settings.section_server',
    [
      ['port', 'number', 'settings.port'],
      ['bind', 'text', 'settings.bind'],
      ['tls', 'bool', 'settings.tls'],
      ['certFile', 'text', 'settings.cert_file'],
      ['keyFile', 'text', 'settings.key_file'],
      ['uiLanguage', 'language', 'settings.ui_language'],
    ],
  ],
  [
    'settings.section_public',
    [
      ['publicHost', 'text', 'settings.public_host'],
      ['publicPort', 'number', 'settings.public_port'],
      ['publicHttps', 'bool', 'settings.public_https'],
      ['autoDetectPublic', 'bool', 'settings.auto_detect_public'],
      ['upnp', 'bool', 'settings.upnp'],
      ['trustedProxies', 'list', 'settings.trusted_proxies', 'settings.trusted_proxies_help'],
    ],
  ],
  [
    'settings.section_limits',
    [
      ['speedLimitKBps', 'number', 'settings.speed_limit_kbps'],
      ['speedLimitPerConnKBps', 'number', 'settings.speed_limit_per_conn_kbps'],
      ['maxConnections', 'number', 'settings.max_connections', 'settings.max_connections_help'],
      ['maxConnPerIP', 'number', 'settings.max_conn_per_ip', 'settings.max_conn_per_ip_help'],
      ['pageSize', 'number', 'settings.page_size'],
      ['hideUnknownTypes', 'bool', 'settings.hide_unknown_types'],
      ['sessionTTL', 'number', 'settings.session_ttl'],
    ],
  ],
  [
    'settings.section_upload',
    [
      ['enableUpload', 'bool', 'settings.enable_upload'],
      ['uploadMaxMB', 'number', 'settings.upload_max_mb', 'settings.upload_max_mb_help'],
      ['uploadExpiryHours', 'number', 'settings.upload_expiry_hours', 'settings.upload_expiry_hours_help'],
      ['guestFixMinutes', 'number', 'settings.guest_fix_minutes', 'settings.guest_fix_minutes_help'],
    ],
  ],
  [
    'settings.section_portal',
    [
      ['portalUrl', 'text', 'settings.portal_url'],
      ['portalToken', 'text', 'settings.portal_token'],
      ['serverTitle', 'text', 'settings.server_title'],
      ['portalCert', 'bool', 'settings.portal_cert'],
    ],
  ],
  [
    'settings.section_security',
    [
      ['adminLocalOnly', 'bool', 'settings.admin_local_only'],
      ['adminPassword', 'password', 'settings.admin_password'],
      ['followSymlinks', 'bool', 'settings.follow_symlinks'],
    ],
  ],
];
const SAVE_ORDER = [
  'port',
  'bind',
  'publicHost',
  'publicPort',
  'publicHttps',
  'speedLimitKBps',
  'speedLimitPerConnKBps',
  'maxConnections',
  'maxConnPerIP',
  'pageSize',
  'hideUnknownTypes',
  'sessionTTL',
  'tls',
  'certFile',
  'keyFile',
  'upnp',
  'autoDetectPublic',
  'portalUrl',
  'portalToken',
  'serverTitle',
  'portalCert',
  'adminLocalOnly',
  'adminPassword',
  'followSymlinks',
  'enableUpload',
  'uploadMaxMB',
  'uploadExpiryHours',
  'guestFixMinutes',
  'uiLanguage',
  'trustedProxies',
];

export async function loadSettings() {
  const form = $('settingsForm');
  if (!form.firstChild) loading(form);
  loadAddresses(false);
  const r = await api('settings');
  if (!r.data || r.data.ok === false || typeof r.data !== 'object') {
    renderState(form, 'error', t('settings.load_failed'), failure(r));
    return;
  }
  const s = r.data;
  const groups = SETTINGS.map(([title, fields]) =>
    el(
      'div',
      { style: 'display:grid;gap:12px' },
      el('h2.section-title', { text: t(title) }),
      el(
        'div.settings-grid',
        null,
        fields.map(([key, type, labelKey, helpKey]) => {
          const label = t(labelKey);
          const help = helpKey ? t(helpKey) : '';
          if (type === 'language') return languageField(key, label, s[key]);
          if (type === 'bool')
            return el(
              'label.check',
              null,
              el('input', { type: 'checkbox', name: key, checked: !!s[key] }),
              el('span', { text: label }),
            );
          // A list is edited as one line, entries apart by commas.
          const value = type === 'list' ? (s[key] || []).join(', ') : type === 'password' ? '' : (s[key] ?? '');
          return el(
            'label.field' + (type === 'list' ? '.wide' : ''),
            null,
            el('span', { text: label }),
            el('input.input', {
              name: key,
              type: type === 'list' ? 'text' : type,
              value,
              autocomplete: type === 'password' ? 'new-password' : 'off',
              placeholder: type === 'password' ? t('groups.keep_password') : null,
              title: help || null,
            }),
            help ? el('small.hint', { text: help }) : null,
          );
        }),
      ),
    ),
  );
  const cert = el('p.muted', {
    text: s.certSerial ? t('settings.cert', { serial: s.certSerial }) : t('settings.no_cert'),
  });
  const msg = el('p', { role: 'status' });
  form.replaceChildren(
    ...groups,
    cert,
    msg,
    el(
      'div',
      { style: 'display:flex;gap:10px;flex-wrap:wrap' },
      el('button.btn.primary', { type: 'submit', text: t('settings.save') }),
      el('button.btn.danger', { type: 'button', text: t('settings.restart'), onclick: restart }),
    ),
  );
  form.onsubmit = async (e) => {
    e.preventDefault();
    const body = {};
    for (const key of SAVE_ORDER) {
      const input = form.elements[key];
      if (!input) continue;
      if (input.type === 'checkbox') body[key] = input.checked;
      else if (input.type === 'number') body[key] = Number(input.value) || 0;
      else body[key] = input.value;
    }
    for (const input of form.querySelectorAll('[aria-invalid]')) input.removeAttribute('aria-invalid');
    const r2 = await api('settings', { body });
    if (r2.data && r2.data.ok) {
      msg.className = 'ok-text';
      // A new password: the file with the first one is gone (or must go).
      const file = r2.data.passwordFile;
      msg.textContent =
        file === 'removed'
          ? t('settings.saved') + ' ' + t('settings.password_file_removed')
          : file === 'kept'
            ? t('settings.saved') + ' ' + t('settings.password_file_kept')
            : file
              ? t('settings.saved') + ' ' + t('settings.password_changed')
              : t('settings.saved');
      form.elements.adminPassword.value = '';
    } else {
      msg.className = 'err';
      msg.textContent = failure(r2);
      // The refused field: marked and focused, so the owner sees what to change.
      const refused = r2.data && r2.data.field ? form.elements[r2.data.field] : null;
      if (refused) {
        refused.setAttribute('aria-invalid', 'true');
        refused.focus();
      }
    }
  };
}

// The owner's language: the system's, or one of those the client has.
function languageField(key, label, value) {
  const select = el(
    'select.input',
    { name: key },
    el('option', { value: 'auto', text: t('settings.ui_language_auto') }),
    languages.map(({ code, name }) => el('option', { value: code, lang: code, text: name })),
  );
  select.value = value || 'auto';
  if (select.value !== (value || 'auto')) select.append(el('option', { value, text: value, selected: true }));
  return el('label.field', null, el('span', { text: label }), select);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The server goes down about 400 ms after its answer; the panel shows the
// steps and waits until it answers again.
async function restart() {
  if (!confirm(t('settings.confirm_restart'))) return;
  const r = await api('restart', { method: 'POST' });
  if (!(r.data && r.data.ok)) {
    toast(failure(r), true);
    return;
  }
  const box = $('restartBox');
  const text = $('restartText');
  box.hidden = false;
  text.textContent = t('settings.restarting');
  polling.pause();
  await sleep(1200);
  const started = Date.now();
  let notice = '';
  for (let i = 1; ; i++) {
    const m = await request('/admin/api/monitor');
    if (m.data && m.data.ok) {
      notice = m.data.notice || '';
      break;
    }
    if (m.status === 401) {
      location.href = '/admin/login';
      return;
    }
    if (Date.now() - started > 60000) {
      text.textContent = t('settings.restart_silent');
      polling.resume(false);
      return;
    }
    text.textContent = t('settings.restart_waiting', { i });
    await sleep(1000);
  }
  polling.resume(true);
  if (notice) {
    // The new settings did not start: the server is back on the previous ones.
    box.hidden = true;
    toast(notice, true);
    showNotice(notice);
    return;
  }
  text.textContent = t('settings.restart_back');
  toast(t('settings.restarted'));
  setTimeout(() => {
    box.hidden = true;
  }, 1500);
}

// The restart's notice above the settings form, until the next restart.
export function showNotice(notice) {
  const form = $('settingsForm');
  let box = $('restartNotice');
  if (!notice) {
    if (box) box.remove();
    return;
  }
  if (!box) {
    box = el('p.err', { id: 'restartNotice', role: 'alert' });
    form.parentNode.insertBefore(box, form);
  }
  box.textContent = notice;
}

async function loadAddresses(refresh) {
  const box = $('addrBox');
  const button = el('button.btn.sm', {
    type: 'button',
    html: icon('refresh') + '<span>' + t('settings.detect') + '</span>',
    onclick: () => loadAddresses(true),
  });
  if (refresh || !box.firstChild)
    box.replaceChildren(
      el('h2.section-title', { text: t('settings.addresses') }),
      el('div.spinner', { style: 'margin:12px 0' }),
    );
  const r = await api(refresh ? 'addresses/x/refresh' : 'addresses');
  const d = r.data && r.data.ok ? r.data : null;
  const list = el(
    'dl.kv',
    null,
    el('dt', { text: t('settings.external') }),
    el('dd', { text: (d && d.external) || '—' }),
    el('dt', { text: t('settings.lan') }),
    el('dd', { text: (d && d.lan) || '—' }),
    el('dt', { text: t('settings.ipv6') }),
    el('dd', { text: (d && d.ipv6) || t('settings.no_ipv6') }),
    d && d.base ? el('dt', { text: t('shares.col_links') }) : null,
    d && d.base ? el('dd', { text: d.base }) : null,
    d && d.baseIPv6 ? el('dt', { text: t('shares.ipv6_link') }) : null,
    d && d.baseIPv6 ? el('dd', { text: d.baseIPv6 }) : null,
  );
  const reach = d ? reachNotice(d.reach) : null;
  const err = !d ? failure(r) : !d.external && d.error && !reach ? d.error : '';
  box.replaceChildren(
    el(
      'div',
      { style: 'display:flex;align-items:center;gap:10px;flex-wrap:wrap;margin-bottom:10px' },
      el('h2.section-title', { text: t('settings.addresses') }),
      button,
    ),
    ...[list, reach, err ? el('p.err', { text: err, style: 'margin-top:8px' }) : null].filter(Boolean),
  );
}

// Whether visitors from outside can reach the server, and what to do if not.
const REACH_LOOK = {
  reachable: 'ok',
  'cgnat-ipv6': 'warn',
  'no-upnp-ipv6': 'warn',
  cgnat: 'bad',
  'no-upnp': 'bad',
  unknown: 'info',
};
function reachNotice(reach) {
  if (!reach || !reach.text) return null;
  return el(
    'div.reach.reach-' + (REACH_LOOK[reach.state] || 'info'),
    { id: 'reachBox', role: 'status', dataset: { state: reach.state || '' } },
    el('strong', { text: reach.text }),
    reach.hint ? el('p', { text: reach.hint }) : null,
  );
}
