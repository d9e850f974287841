// The shares tab: publishing, the table of shares with their links, and the
// limits and description dialogs.
import { renderState } from '../kit/collection.js';
import { copyWithNotice, el, icon, toast } from '../kit/dom.js';
import { formatNumber, formatSize } from '../kit/format.js';
import { lang, t } from '../kit/i18n.js';
import { openQrDialog, setupQrDialog } from '../dialogs.js';
import { setupBrowse } from './browse.js';
import { $, api, failure, loading, table, td } from './common.js';

let groupCache = [];

export async function loadShares() {
  const box = $('sharesBox');
  if (!box.firstChild) loading(box);
  const r = await api('shares');
  if (!r.data || !r.data.ok) {
    renderState(box, 'error', t('shares.load_failed'), failure(r));
    return;
  }
  groupCache = r.data.groups || [];
  const sel = $('publishGroup');
  const keep = sel.value;
  sel.replaceChildren(...groupCache.map((g) => el('option', { value: g.id, text: g.name })));
  sel.value = keep || 'public';
  if (!sel.value && groupCache.length) sel.value = groupCache[0].id;
  const shares = r.data.shares || [];
  if (!shares.length) {
    renderState(box, 'empty', t('shares.none'), t('shares.none_hint'));
    return;
  }
  box.replaceChildren(
    table(
      [
        t('monitor.col_share'),
        t('shares.col_links'),
        t('shares.col_path'),
        t('shares.col_group'),
        { label: t('shares.col_downloads'), num: true },
        { label: t('shares.col_traffic'), num: true },
        t('shares.col_actions'),
      ],
      shares.map(shareRow),
      'stack-sm',
    ),
  );
}

function shareRow(s) {
  const groupSel = el(
    'select.input',
    {
      'aria-label': t('shares.group_of'),
      onchange: async (e) => {
        const r = await api('share/' + encodeURIComponent(s.token) + '/group', { body: { group: e.target.value } });
        toast(r.data && r.data.ok ? t('shares.group_changed') : failure(r), !(r.data && r.data.ok));
        loadShares();
      },
    },
    groupCache.map((g) => el('option', { value: g.id, text: g.name, selected: g.id === s.group })),
  );
  const act = (label, name, fn, cls = '', title = label) =>
    el('button.btn.sm' + cls, {
      type: 'button',
      title,
      'aria-label': title,
      html: icon(name) + '<span class="lbl">' + label + '</span>',
      onclick: fn,
    });
  const copyBtn = (label, title, url) => {
    const b = act(label, 'copy', () => copyWithNotice(url), '', url ? title : t('shares.no_address', { what: title }));
    b.disabled = !url;
    return b;
  };
  const limits = limitsText(s);
  return el(
    'tr',
    { class: s.enabled ? null : 'off' },
    td(
      t('monitor.col_share'),
      el(
        'div',
        null,
        el('div.share-title', { html: icon(s.kind === 'folder' ? 'folder' : 'file') }, el('span', { text: s.title })),
        s.description ? el('div.muted', { style: 'font-size:13px', text: s.description }) : null,
        s.enabled ? null : el('span.badge.gray', { text: t('portal.disabled') }),
        limits ? el('div.limits', { text: limits }) : null,
      ),
    ),
    td(t('shares.col_links'), shareLinks(s), 'links'),
    td(
      t('shares.col_path'),
      el(
        'div',
        null,
        el('span.link', { text: s.path }),
        s.missing ? el('div', null, el('span.badge.bad', { text: t('shares.missing') })) : null,
      ),
    ),
    td(t('shares.col_group'), groupSel),
    td(t('shares.col_downloads'), formatNumber(s.downloads), 'num'),
    td(t('shares.col_traffic'), formatSize(s.bytes), 'num'),
    td(
      t('shares.col_actions'),
      el(
        'div.actions',
        null,
        copyBtn(t('shares.external'), t('shares.copy_external'), s.urlExternal),
        copyBtn(t('shares.direct'), t('shares.copy_direct'), s.urlDirect),
        copyBtn(t('shares.lan'), t('shares.copy_lan'), s.urlLan),
        copyBtn(t('shares.ipv6'), t('shares.copy_ipv6'), s.urlIPv6),
        act(t('common.qr'), 'qr', () =>
          openQrDialog(s.token, {
            kind: s.urlExternal ? 'external' : 'auto',
            links: { auto: s.url, external: s.urlExternal, direct: s.urlDirect, lan: s.urlLan, ipv6: s.urlIPv6 },
          }),
        ),
        act(t('shares.limits'), 'clock', () => editLimits(s)),
        act(t('shares.description'), 'edit', () => editInfo(s)),
        act(s.enabled ? t('shares.disable') : t('shares.enable'), 'power', async () => {
          const r = await api('share/' + encodeURIComponent(s.token) + '/toggle', { method: 'POST' });
          if (!(r.data && r.data.ok)) toast(failure(r), true);
          loadShares();
        }),
        act(
          t('common.delete'),
          'trash',
          async () => {
            if (!confirm(t('shares.confirm_delete'))) return;
            const r = await api('share/' + encodeURIComponent(s.token), { method: 'DELETE' });
            toast(r.data && r.data.ok ? t('shares.deleted') : failure(r), !(r.data && r.data.ok));
            loadShares();
          },
          '.danger',
        ),
      ),
    ),
  );
}

// Each distinct link once, with what kind it is.
function shareLinks(s) {
  const rows = [];
  const seen = new Set();
  const add = (label, url, main) => {
    if (!url || seen.has(url)) return;
    seen.add(url);
    rows.push(
      el(
        'div.linkrow',
        null,
        el('span.lk', { text: label }),
        main
          ? el('a.link', { href: url, target: '_blank', rel: 'noopener', text: url })
          : el('span.link', { text: url }),
      ),
    );
  };
  add(s.url && s.url === s.urlExternal ? t('shares.external_link') : t('shares.lan_link'), s.url, true);
  // A kind without an address says so, with what the owner can do about it.
  const none = (label, text, hint) =>
    rows.push(el('div.linkrow', null, el('span.lk', { text: label }), el('span.muted.nolink', { text, title: hint })));
  if (s.urlExternal) add(t('shares.external_link'), s.urlExternal);
  else none(t('shares.external_link'), t('shares.no_external'), t('shares.no_external_hint'));
  add(t('shares.direct_link'), s.urlDirect);
  add(t('shares.lan_link'), s.urlLan);
  if (s.urlIPv6) add(t('shares.ipv6_link'), s.urlIPv6);
  else none(t('shares.ipv6_link'), t('shares.no_ipv6'), t('shares.no_ipv6_hint'));
  return el('div', { style: 'display:grid;gap:4px' }, rows);
}

// Until when and how many downloads of the limit are used, "" without limits.
function limitsText(s) {
  const parts = [];
  if (s.expires) {
    // The moment in UTC, shown in this device's time zone.
    const d = new Date(s.expiresUtc || s.expires);
    const when = Number.isNaN(d.getTime())
      ? s.expires
      : d.toLocaleString(lang, { day: '2-digit', month: '2-digit', year: 'numeric' }) +
        (d.getHours() || d.getMinutes()
          ? ' ' + d.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' })
          : '');
    parts.push(t(d.getTime() < Date.now() ? 'shares.expired' : 'shares.until', { when }));
  }
  if (s.maxDownloads > 0) parts.push(t('shares.downloads_of', { used: formatNumber(s.downloads), n: s.maxDownloads }));
  return parts.join(' · ');
}

// The value of a datetime-local field: this device's wall clock.
function localInputValue(d) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// "UTC+10:00", the offset the field's time is in.
function zoneName() {
  const m = -new Date().getTimezoneOffset();
  const pad = (n) => String(Math.floor(Math.abs(n))).padStart(2, '0');
  return 'UTC' + (m < 0 ? '−' : '+') + pad(m / 60) + ':' + pad(Math.abs(m) % 60);
}

let limitsToken = '';
function editLimits(s) {
  limitsToken = s.token;
  const f = $('limitsForm');
  f.expires.value = s.expiresUtc ? localInputValue(new Date(s.expiresUtc)) : s.expires ? s.expires.slice(0, 16) : '';
  $('limitsZone').textContent = t('admin.limits_zone', { zone: zoneName() });
  f.maxDownloads.value = s.maxDownloads > 0 ? s.maxDownloads : '';
  $('limitsErr').textContent = '';
  $('limitsNow').textContent = t('shares.downloads_now', { n: formatNumber(s.downloads) });
  $('limitsDlg').showModal();
}

export function setupShareDialogs() {
  setupQrDialog();
  $('limitsCancel').addEventListener('click', () => $('limitsDlg').close());
  $('limitsClear').addEventListener('click', () => {
    $('limitsForm').expires.value = '';
    $('limitsForm').maxDownloads.value = '';
  });
  $('limitsForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const f = e.currentTarget;
    // The field is in this device's time; the server gets the moment in UTC,
    // whatever its own time zone.
    const when = f.expires.value ? new Date(f.expires.value) : null;
    if (when && Number.isNaN(when.getTime())) {
      $('limitsErr').textContent = t('admin.limits_bad_date');
      return;
    }
    const expires = when ? when.toISOString() : '';
    const max = Math.max(0, parseInt(f.maxDownloads.value, 10) || 0);
    const r = await api('share/' + encodeURIComponent(limitsToken) + '/limits', {
      body: { expires, maxDownloads: max },
    });
    if (!r.data || !r.data.ok) {
      $('limitsErr').textContent = failure(r);
      return;
    }
    $('limitsDlg').close();
    toast(t('shares.limits_saved'));
    loadShares();
  });
}

let infoToken = '';
function editInfo(s) {
  infoToken = s.token;
  const f = $('infoForm');
  f.title.value = s.title;
  f.description.value = s.description || '';
  $('infoErr').textContent = '';
  $('infoDlg').showModal();
}

export function setupShares() {
  setupBrowse(loadShares);
  $('publishForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const f = e.currentTarget;
    $('publishErr').textContent = '';
    const r = await api('share', { body: { path: f.path.value.trim(), group: f.group.value } });
    if (!r.data || !r.data.ok) {
      $('publishErr').textContent = failure(r);
      return;
    }
    f.path.value = '';
    await copyWithNotice(r.data.urlExternal || r.data.url);
    loadShares();
  });
  $('infoCancel').addEventListener('click', () => $('infoDlg').close());
  $('infoForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const f = e.currentTarget;
    const r = await api('share/' + encodeURIComponent(infoToken) + '/info', {
      body: { title: f.title.value, description: f.description.value },
    });
    if (!r.data || !r.data.ok) {
      $('infoErr').textContent = failure(r);
      return;
    }
    $('infoDlg').close();
    toast(t('common.saved'));
    loadShares();
  });
}
