// The dialogs both the share page and the administration panel use: the QR
// code of a share's link, the separate link to an item, and the focus trap of
// a modal box that is not a <dialog>.
import { copyWithNotice, el } from './kit/dom.js';
import { t } from './kit/i18n.js';
import { query, request, serverFailure } from './kit/net.js';

const $ = (id) => document.getElementById(id);

// Keeps Tab and Shift+Tab inside box.
export function trapFocus(e, box) {
  const items = [
    ...box.querySelectorAll('a[href], button:not([disabled]):not([hidden]), audio, video, iframe, pre, [tabindex="0"]'),
  ].filter((n) => n.offsetParent !== null);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && (document.activeElement === first || !box.contains(document.activeElement))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (document.activeElement === last || !box.contains(document.activeElement))) {
    e.preventDefault();
    first.focus();
  }
}

// ---------- QR code of a share's link ----------

// The share shown: { token, fallback, links } with fallback the link to show
// when the answer names none. The panel's page has a choice of link kind
// (#qrKind) and knows the share's links of each kind.
let qrShare = null;

// A kind whose address the server does not know: why, and what to do.
const NO_ADDRESS = {
  external: ['shares.no_external_title', 'shares.no_external_hint'],
  ipv6: ['shares.no_ipv6_title', 'shares.no_ipv6_hint'],
  direct: ['shares.no_external_title', 'shares.no_external_hint'],
  lan: ['shares.no_lan_title', ''],
};

function showNoAddress(kind) {
  const [title, hint] = NO_ADDRESS[kind] || NO_ADDRESS.external;
  $('qrImage').replaceChildren();
  $('qrErr').textContent = t(title);
  if ($('qrHint')) $('qrHint').textContent = hint ? t(hint) : '';
}

async function showQr() {
  const kind = $('qrKind');
  $('qrErr').textContent = '';
  if ($('qrHint')) $('qrHint').textContent = '';
  $('qrLink').textContent = '';
  const links = qrShare.links;
  if (kind && links && kind.value !== 'auto' && !links[kind.value]) {
    showNoAddress(kind.value);
    return;
  }
  $('qrImage').replaceChildren(el('div.spinner', { role: 'status', 'aria-label': t('common.loading') }));
  let res;
  let text = '';
  try {
    res = await fetch('/api/qr?' + query({ t: qrShare.token, kind: kind ? kind.value : '' }), {
      credentials: 'same-origin',
    });
    text = await res.text();
  } catch (e) {
    $('qrImage').replaceChildren();
    $('qrErr').textContent = t('net.unreachable');
    return;
  }
  if (res.status === 404 && kind && kind.value !== 'auto' && NO_ADDRESS[kind.value]) {
    showNoAddress(kind.value);
    return;
  }
  if (!res.ok || !text.startsWith('<svg')) {
    $('qrImage').replaceChildren();
    let msg = 'HTTP ' + res.status;
    try {
      msg = JSON.parse(text).error || msg;
    } catch (e) {
      /* not JSON */
    }
    $('qrErr').textContent = msg;
    return;
  }
  // The server draws the code itself; nothing but its SVG goes in here.
  $('qrImage').innerHTML = text;
  const link = res.headers.get('X-Link') || qrShare.fallback;
  $('qrLink').textContent = link;
  if ($('qrLink').tagName === 'A') $('qrLink').href = link;
}

// AKind preselects the panel's link kind; links: the share's link of each kind.
export function openQrDialog(token, { kind = 'auto', fallback = '', links = null } = {}) {
  qrShare = { token, fallback, links };
  if ($('qrKind')) $('qrKind').value = kind;
  $('qrDlg').showModal();
  showQr();
}

export function setupQrDialog() {
  if ($('qrKind')) $('qrKind').addEventListener('change', showQr);
  $('qrClose').addEventListener('click', () => $('qrDlg').close());
  $('qrPrint').addEventListener('click', () => window.print());
}

// ---------- separate link to one item of a share ----------

let linkToken = '';
let linkTarget = null;

export async function openLinkDialog(it) {
  linkTarget = it;
  const form = $('linkForm');
  form.title.value = it.name;
  $('linkErr').textContent = '';
  $('linkOut').hidden = true;
  $('linkSubmit').hidden = false;
  $('linkSubmit').disabled = true;
  $('linkGroups').replaceChildren(el('span.muted', { text: t('link.loading_groups') }));
  $('linkDlg').showModal();
  const r = await request('/admin/api/groups');
  if (!r.data || !r.data.ok) {
    $('linkGroups').replaceChildren();
    $('linkErr').textContent = serverFailure(r, t('common.error'));
    return;
  }
  $('linkGroups').replaceChildren(
    ...(r.data.groups || []).map((g) =>
      el(
        'label.check',
        null,
        el('input', { type: 'checkbox', name: 'group', value: g.id, checked: g.id === 'public' }),
        el('span', { text: g.name }),
        g.hasPassword ? el('small', { text: t('common.by_password') }) : null,
      ),
    ),
  );
  $('linkSubmit').disabled = false;
}

// AToken: the share whose items get links.
export function setupLinkDialog(token) {
  linkToken = token;
  const form = $('linkForm');
  $('linkClose').addEventListener('click', () => $('linkDlg').close());
  $('linkCopy').addEventListener('click', () => copyWithNotice($('linkUrl').value));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!linkTarget) return;
    const groups = [...form.querySelectorAll('input[name=group]:checked')].map((c) => c.value);
    $('linkSubmit').disabled = true;
    const r = await request('/admin/api/newlink', {
      body: { token: linkToken, rel: linkTarget.rel, title: form.title.value, groups },
    });
    $('linkSubmit').disabled = false;
    if (!r.data || !r.data.ok) {
      $('linkErr').textContent = serverFailure(r, t('common.error'));
      return;
    }
    $('linkErr').textContent = '';
    $('linkUrl').value = r.data.urlExternal || r.data.url || '';
    $('linkOut').hidden = false;
    $('linkSubmit').hidden = true;
    $('linkUrl').select();
  });
}
