// The administration panel: shares, access groups, live monitor, statistics
// and settings, one tab each; the open tab lives in the URL fragment.
import { renderState } from './kit/collection.js';
import { el, toast } from './kit/dom.js';
import { formatDate, formatNumber, formatSize, plural } from './kit/format.js';
import { request } from './kit/net.js';
import { $, api, EGone, failure, statTile, table, td } from './admin/common.js';
import { loadGroups, setupGroups } from './admin/groups.js';
import { bindPolling, loadSettings, showNotice } from './admin/settings.js';
import { loadShares, setupShareDialogs, setupShares } from './admin/shares.js';

const TABS = ['shares', 'groups', 'monitor', 'stats', 'settings'];
let current = '';
let timer = 0;

// ---------- monitor and statistics ----------

function speedText(bps) {
  return formatSize(Math.round(Number(bps) || 0)) + '/с';
}

async function loadMonitor(panel) {
  const r = await api('monitor');
  if (!r.data || !r.data.ok) {
    if (panel) renderState($('monBox'), 'error', 'Нет данных мониторинга', failure(r));
    return;
  }
  const d = r.data;
  $('statusLine').textContent = 'аптайм ' + d.uptime + ' · ' + d.active + ' соед.';
  showNotice(d.notice || '');
  if (!panel) return;
  $('monTiles').replaceChildren(
    statTile(
      formatNumber(d.active),
      plural(d.active, 'активное соединение', 'активных соединения', 'активных соединений'),
    ),
    statTile(speedText(d.speed), 'текущая скорость'),
    statTile(formatNumber(d.totalRequests), plural(d.totalRequests, 'запрос всего', 'запроса всего', 'запросов всего')),
    statTile(formatNumber(d.rejected), 'отклонено'),
  );
  const conns = d.conns || [];
  if (!conns.length) {
    renderState($('monBox'), 'empty', 'Сейчас нет активных загрузок');
    return;
  }
  $('monBox').replaceChildren(
    table(
      ['Адрес', 'Ресурс', 'Прогресс', { label: 'Скорость', num: true }, 'Начало'],
      conns.map((c) => {
        const pct = c.total > 0 ? Math.min(100, (c.sent / c.total) * 100) : 0;
        return el(
          'tr',
          null,
          td('Адрес', c.ip),
          td('Ресурс', c.upload ? '↑ ' + c.res : c.res),
          td(
            'Прогресс',
            el(
              'div',
              { style: 'display:grid;gap:4px' },
              el(
                'div.progress',
                { role: 'progressbar', 'aria-valuenow': Math.round(pct), 'aria-valuemin': 0, 'aria-valuemax': 100 },
                el('i', { style: 'width:' + pct.toFixed(1) + '%' }),
              ),
              el('span.muted', { style: 'font-size:12px', text: formatSize(c.sent) + ' из ' + formatSize(c.total) }),
            ),
          ),
          td('Скорость', speedText(c.speed), 'num'),
          td('Начало', formatDate(c.started)),
        );
      }),
      'stack-sm',
    ),
  );
}

async function loadStats() {
  const r = await api('stats');
  if (!r.data || !r.data.ok) {
    renderState($('statBox'), 'error', 'Нет статистики', failure(r));
    return;
  }
  const d = r.data;
  $('statTiles').replaceChildren(
    statTile(formatNumber(d.totalDownloads), plural(d.totalDownloads, 'скачивание', 'скачивания', 'скачиваний')),
    statTile(formatSize(d.totalBytes), 'передано'),
    statTile(
      formatNumber(d.totalUploads || 0),
      plural(d.totalUploads || 0, 'загрузка', 'загрузки', 'загрузок') + ' · ' + formatSize(d.uploadBytes || 0),
    ),
    statTile(formatNumber(d.shares), plural(d.shares, 'ресурс', 'ресурса', 'ресурсов')),
    statTile(formatNumber(d.groups), plural(d.groups, 'группа доступа', 'группы доступа', 'групп доступа')),
  );
  const files = d.files || [];
  if (!files.length) {
    renderState($('statBox'), 'empty', 'Скачиваний пока не было');
    return;
  }
  $('statBox').replaceChildren(
    table(
      ['Ресурс', { label: 'Скачиваний', num: true }, { label: 'Передано', num: true }, 'Последнее обращение'],
      files.map((f) =>
        el(
          'tr',
          null,
          td('Ресурс', f.title),
          td('Скачиваний', formatNumber(f.downloads), 'num'),
          td('Передано', formatSize(f.bytes), 'num'),
          td('Последнее обращение', formatDate(f.last) || '—'),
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
