// The administration panel: shares, access groups, live monitor, statistics
// and settings, one tab each; the open tab lives in the URL fragment.
import { renderState } from './kit/collection.js';
import { el, toast } from './kit/dom.js';
import { formatDate, formatNumber, formatSize } from './kit/format.js';
import { t } from './kit/i18n.js';
import { request } from './kit/net.js';
import { $, api, EGone, failure, statTile, table, td } from './admin/common.js';
import { loadGroups, setupGroups } from './admin/groups.js';
import { bindPolling, loadSettings, showNotice } from './admin/settings.js';
import { loadShares, setupShareDialogs, setupShares } from './admin/shares.js';

const TABS = ['shares', 'groups', 'monitor', 'stats', 'settings'];
let current = '';
let timer = 0;

// ---------- monitor and statistics ----------

// The server's uptime, hours and minutes, in the page's language.
function uptimeText(text) {
  const m = /^(\d+)\D+(\d+)\D*$/.exec(String(text || ''));
  return m ? t('time.h_m', { h: Number(m[1]), m: Number(m[2]) }) : String(text || '');
}

function speedText(bps) {
  return t('upload.speed', { speed: formatSize(Math.round(Number(bps) || 0)) });
}

async function loadMonitor(panel) {
  const r = await api('monitor');
  if (!r.data || !r.data.ok) {
    if (panel) renderState($('monBox'), 'error', t('monitor.no_data'), failure(r));
    return;
  }
  const d = r.data;
  $('statusLine').textContent = t('monitor.status', { uptime: uptimeText(d.uptime), active: d.active });
  showNotice(d.notice || '');
  if (!panel) return;
  $('monTiles').replaceChildren(
    statTile(formatNumber(d.active), t('monitor.active', { n: d.active })),
    statTile(speedText(d.speed), t('monitor.speed')),
    statTile(formatNumber(d.totalRequests), t('monitor.requests', { n: d.totalRequests })),
    statTile(formatNumber(d.rejected), t('monitor.rejected')),
  );
  const conns = d.conns || [];
  if (!conns.length) {
    renderState($('monBox'), 'empty', t('monitor.none'));
    return;
  }
  $('monBox').replaceChildren(
    table(
      [
        t('monitor.col_address'),
        t('monitor.col_share'),
        t('monitor.col_file'),
        t('monitor.col_progress'),
        { label: t('monitor.col_speed'), num: true },
        t('monitor.col_started'),
      ],
      conns.map((c) => {
        const pct = c.total > 0 ? Math.min(100, (c.sent / c.total) * 100) : 0;
        return el(
          'tr',
          { class: c.stalled ? 'stalled' : null },
          td(t('monitor.col_address'), c.ip),
          td(
            t('monitor.col_share'),
            el(
              'div.mon-share',
              null,
              el('span.share-title', { text: c.share || '—' }),
              c.group ? el('span.muted', { text: t('monitor.group', { group: c.group }) }) : null,
            ),
          ),
          td(
            t('monitor.col_file'),
            el(
              'div.mon-share',
              null,
              el('span', { text: c.res }),
              el('span.badge' + (c.upload ? '.warn' : '.gray'), {
                text: c.upload ? t('monitor.upload') : t('monitor.download'),
              }),
              c.stalled ? el('span.badge.bad', { text: t('monitor.stalled', { n: c.idle }) }) : null,
            ),
          ),
          td(
            t('monitor.col_progress'),
            el(
              'div',
              { style: 'display:grid;gap:4px' },
              el(
                'div.progress',
                { role: 'progressbar', 'aria-valuenow': Math.round(pct), 'aria-valuemin': 0, 'aria-valuemax': 100 },
                el('i', { style: 'width:' + pct.toFixed(1) + '%' }),
              ),
              el('span.muted', {
                style: 'font-size:12px',
                text: t('upload.sent', { sent: formatSize(c.sent), total: formatSize(c.total) }),
              }),
            ),
          ),
          td(t('monitor.col_speed'), c.stalled ? '—' : speedText(c.speed), 'num'),
          td(t('monitor.col_started'), formatDate(c.startedUtc || c.started)),
        );
      }),
      'stack-sm',
    ),
  );
}

async function loadStats() {
  const r = await api('stats');
  if (!r.data || !r.data.ok) {
    renderState($('statBox'), 'error', t('stats.no_data'), failure(r));
    return;
  }
  const d = r.data;
  $('statTiles').replaceChildren(
    statTile(formatNumber(d.totalDownloads), t('stats.downloads', { n: d.totalDownloads })),
    statTile(formatSize(d.totalBytes), t('stats.sent')),
    statTile(
      formatNumber(d.totalUploads || 0),
      t('stats.uploads', { n: d.totalUploads || 0 }) + ' · ' + formatSize(d.uploadBytes || 0),
    ),
    statTile(formatNumber(d.shares), t('stats.shares', { n: d.shares })),
    statTile(formatNumber(d.groups), t('stats.groups', { n: d.groups })),
  );
  const files = d.files || [];
  if (!files.length) {
    renderState($('statBox'), 'empty', t('stats.none'));
    return;
  }
  $('statBox').replaceChildren(
    table(
      [
        t('monitor.col_share'),
        { label: t('stats.col_downloads'), num: true },
        { label: t('stats.col_sent'), num: true },
        t('stats.col_last'),
      ],
      files.map((f) =>
        el(
          'tr',
          null,
          td(t('monitor.col_share'), f.title),
          td(t('stats.col_downloads'), formatNumber(f.downloads), 'num'),
          td(t('stats.col_sent'), formatSize(f.bytes), 'num'),
          td(t('stats.col_last'), formatDate(f.lastUtc || f.last) || '—'),
        ),
      ),
      'stack-sm',
    ),
  );
}

// ---------- tabs and polling ----------

const LOADERS = {
  shares: loadShares,
  groups: loadGroups,
  monitor: () => loadMonitor(true),
  stats: loadStats,
  settings: loadSettings,
};

function openTab(name) {
  if (!TABS.includes(name)) name = 'shares';
  if (location.hash.slice(1) !== name) history.replaceState(null, '', '#' + name);
  current = name;
  for (const t of TABS) {
    $('panel-' + t).hidden = t !== name;
    $('tab-' + t).setAttribute('aria-selected', String(t === name));
  }
  // On a phone the tab bar scrolls sideways: keep the open tab in sight.
  $('tab-' + name).scrollIntoView({ block: 'nearest', inline: 'center' });
  run(LOADERS[name]);
  schedule();
}

function run(fn) {
  Promise.resolve()
    .then(fn)
    .catch((e) => {
      if (!(e instanceof EGone)) toast(String(e.message || e), true);
    });
}

function schedule() {
  clearTimeout(timer);
  const monitor = current === 'monitor';
  timer = setTimeout(
    () => {
      run(() => loadMonitor(monitor));
      schedule();
    },
    monitor ? 2000 : 10000,
  );
}

bindPolling({
  pause: () => clearTimeout(timer),
  resume: (reload) => {
    if (reload) run(LOADERS[current]);
    schedule();
  },
});
$('logoutBtn').addEventListener('click', async () => {
  await request('/admin/api/logout', { method: 'POST' });
  location.href = '/admin/login';
});
window.addEventListener('hashchange', () => openTab(location.hash.slice(1)));
setupShares();
setupShareDialogs();
setupGroups();
openTab(location.hash.slice(1));
if (current !== 'monitor') run(() => loadMonitor(false));
