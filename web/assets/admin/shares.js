// The shares tab: publishing, the table of shares with their links, and the
// limits and description dialogs.
import { renderState } from '../kit/collection.js';
import { copyWithNotice, el, icon, toast } from '../kit/dom.js';
import { formatNumber, formatSize, plural } from '../kit/format.js';
import { openQrDialog, setupQrDialog } from '../dialogs.js';
import { $, api, failure, loading, table, td } from './common.js';

let groupCache = [];

export async function loadShares() {
  const box = $('sharesBox');
  if (!box.firstChild) loading(box);
  const r = await api('shares');
  if (!r.data || !r.data.ok) {
    renderState(box, 'error', 'Не удалось загрузить ресурсы', failure(r));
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
    renderState(box, 'empty', 'Ресурсов пока нет', 'Укажите путь к файлу или папке выше, чтобы опубликовать его.');
    return;
  }
  box.replaceChildren(
    table(
      [
        'Ресурс',
        'Ссылки',
        'Путь',
        'Группа',
        { label: 'Загрузки', num: true },
        { label: 'Трафик', num: true },
        'Действия',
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
      'aria-label': 'Группа ресурса',
      onchange: async (e) => {
        const r = await api('share/' + encodeURIComponent(s.token) + '/group', { body: { group: e.target.value } });
        toast(r.data && r.data.ok ? 'Группа изменена' : failure(r), !(r.data && r.data.ok));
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
    const b = act(label, 'copy', () => copyWithNotice(url), '', url ? title : title + ' — адрес не определён');
    b.disabled = !url;
    return b;
  };
  const limits = limitsText(s);
  return el(
    'tr',
    { class: s.enabled ? null : 'off' },
    td(
      'Ресурс',
      el(
        'div',
        null,
        el('div.share-title', { html: icon(s.kind === 'folder' ? 'folder' : 'file') }, el('span', { text: s.title })),
        s.description ? el('div.muted', { style: 'font-size:13px', text: s.description }) : null,
        s.enabled ? null : el('span.badge.gray', { text: 'отключён' }),
        limits ? el('div.limits', { text: limits }) : null,
      ),
    ),
    td('Ссылки', shareLinks(s), 'links'),
    td(
      'Путь',
      el(
        'div',
        null,
        el('span.link', { text: s.path }),
        s.missing ? el('div', null, el('span.badge.bad', { text: 'нет на диске' })) : null,
      ),
    ),
    td('Группа', groupSel),
    td('Загрузки', formatNumber(s.downloads), 'num'),
    td('Трафик', formatSize(s.bytes), 'num'),
    td(
      'Действия',
      el(
        'div.actions',
        null,
        copyBtn('Внешняя', 'Скопировать внешнюю ссылку (из интернета)', s.urlExternal),
        copyBtn('Прямая', 'Скопировать прямую ссылку (внешний адрес, порт сервера)', s.urlDirect),
        copyBtn('Локальная', 'Скопировать локальную ссылку (домашняя сеть)', s.urlLan),
        act('QR-код', 'qr', () => openQrDialog(s.token, { kind: s.urlExternal ? 'external' : 'auto' })),
        act('Срок и лимит', 'clock', () => editLimits(s)),
        act('Описание', 'edit', () => editInfo(s)),
        act(s.enabled ? 'Отключить' : 'Включить', 'power', async () => {
          const r = await api('share/' + encodeURIComponent(s.token) + '/toggle', { method: 'POST' });
          if (!(r.data && r.data.ok)) toast(failure(r), true);
          loadShares();
        }),
        act(
          'Удалить',
          'trash',
          async () => {
            if (!confirm('Удалить ссылку? Файл на диске останется.')) return;
            const r = await api('share/' + encodeURIComponent(s.token), { method: 'DELETE' });
            toast(r.data && r.data.ok ? 'Ссылка удалена' : failure(r), !(r.data && r.data.ok));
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
  add(s.url && s.url === s.urlExternal ? 'Внешняя ссылка' : 'Локальная ссылка', s.url, true);
  if (s.urlExternal) add('Внешняя ссылка', s.urlExternal);
  else
    rows.push(
      el(
        'div.linkrow',
        null,
        el('span.lk', { text: 'Внешняя ссылка' }),
        el('span.muted', { text: 'внешний адрес не определён' }),
      ),
    );
  add('Прямая ссылка', s.urlDirect);
  add('Локальная ссылка', s.urlLan);
  return el('div', { style: 'display:grid;gap:4px' }, rows);
}

// "до 31.12.2026 · 3 из 10 загрузок", or "" without limits.
function limitsText(s) {
  const parts = [];
  if (s.expires) {
    const d = new Date(s.expires);
    const when = Number.isNaN(d.getTime())
      ? s.expires
      : d.toLocaleString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' }) +
        (d.getHours() || d.getMinutes()
          ? ' ' + d.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit' })
          : '');
    parts.push((d.getTime() < Date.now() ? 'истекла ' : 'до ') + when);
  }
  if (s.maxDownloads > 0)
    parts.push(
      formatNumber(s.downloads) +
        ' из ' +
        formatNumber(s.maxDownloads) +
        ' ' +
        plural(s.maxDownloads, 'загрузки', 'загрузок', 'загрузок'),
    );
  return parts.join(' · ');
}

let limitsToken = '';
function editLimits(s) {
  limitsToken = s.token;
  const f = $('limitsForm');
  f.expires.value = s.expires ? s.expires.slice(0, 16) : '';
  f.maxDownloads.value = s.maxDownloads > 0 ? s.maxDownloads : '';
  $('limitsErr').textContent = '';
  $('limitsNow').textContent = 'Скачиваний сейчас: ' + formatNumber(s.downloads);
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
    const expires = f.expires.value ? (f.expires.value.length === 16 ? f.expires.value + ':00' : f.expires.value) : '';
    const max = Math.max(0, parseInt(f.maxDownloads.value, 10) || 0);
    const r = await api('share/' + encodeURIComponent(limitsToken) + '/limits', {
      body: { expires, maxDownloads: max },
    });
    if (!r.data || !r.data.ok) {
      $('limitsErr').textContent = failure(r);
      return;
    }
    $('limitsDlg').close();
    toast('Ограничения сохранены');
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
    toast('Сохранено');
    loadShares();
  });
}
