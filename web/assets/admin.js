// The administration panel: shares, access groups, live monitor, statistics
// and settings, one tab each; the open tab lives in the URL fragment.
import { renderState } from './kit/collection.js';
import { copyWithNotice, el, icon, toast } from './kit/dom.js';
import { formatDate, formatNumber, formatSize, plural } from './kit/format.js';
import { request, serverFailure } from './kit/net.js';
import { openQrDialog, setupQrDialog } from './dialogs.js';

const $ = (id) => document.getElementById(id);
const TABS = ['shares', 'groups', 'monitor', 'stats', 'settings'];
const LEVELS = [[1, 'Гость — только по ссылке'], [2, 'Авторизованный — список ресурсов'], [3, 'Администратор — всё']];
let current = '';
let timer = 0;

class EGone extends Error {}

// Every call of the panel; a lost session leads back to the login page.
async function api(path, options) {
  const r = await request('/admin/api/' + path, options);
  if (r.status === 401) {
    location.href = '/admin/login';
    throw new EGone();
  }
  return r;
}

function failure(r) {
  return serverFailure(r, 'Операция не выполнена');
}

function loading(box) {
  box.replaceChildren(el('div.state', null, el('div.spinner', { role: 'status', 'aria-label': 'Загрузка' })));
}

function statTile(value, label) {
  return el('div.card.stat', null, el('div.v', { text: value }), el('div.k', { text: label }));
}

function table(headers, rows, cls = '') {
  return el('table.tbl' + (cls ? '.' + cls : ''), null,
    el('thead', null, el('tr', null, headers.map((h) => el('th', { class: h.num ? 'num' : null, text: h.label || h })))),
    el('tbody', null, rows));
}

function td(label, content, cls) {
  return el('td', { 'data-k': label, class: cls || null }, content);
}

// ---------- shares ----------

let groupCache = [];

async function loadShares() {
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
  box.replaceChildren(table(
    ['Ресурс', 'Ссылки', 'Путь', 'Группа', { label: 'Загрузки', num: true }, { label: 'Трафик', num: true }, 'Действия'],
    shares.map(shareRow), 'stack-sm'));
}

function shareRow(s) {
  const groupSel = el('select.input', { 'aria-label': 'Группа ресурса', onchange: async (e) => {
    const r = await api('share/' + encodeURIComponent(s.token) + '/group', { body: { group: e.target.value } });
    toast(r.data && r.data.ok ? 'Группа изменена' : failure(r), !(r.data && r.data.ok));
    loadShares();
  } }, groupCache.map((g) => el('option', { value: g.id, text: g.name, selected: g.id === s.group })));
  const act = (label, name, fn, cls = '', title = label) => el('button.btn.sm' + cls, { type: 'button', title, 'aria-label': title, html: icon(name) + '<span class="lbl">' + label + '</span>', onclick: fn });
  const copyBtn = (label, title, url) => {
    const b = act(label, 'copy', () => copyWithNotice(url), '', url ? title : title + ' — адрес не определён');
    b.disabled = !url;
    return b;
  };
  const limits = limitsText(s);
  return el('tr', { class: s.enabled ? null : 'off' },
    td('Ресурс', el('div', null,
      el('div.share-title', { html: icon(s.kind === 'folder' ? 'folder' : 'file') }, el('span', { text: s.title })),
      s.description ? el('div.muted', { style: 'font-size:13px', text: s.description }) : null,
      s.enabled ? null : el('span.badge.gray', { text: 'отключён' }),
      limits ? el('div.limits', { text: limits }) : null)),
    td('Ссылки', shareLinks(s), 'links'),
    td('Путь', el('div', null, el('span.link', { text: s.path }), s.missing ? el('div', null, el('span.badge.bad', { text: 'нет на диске' })) : null)),
    td('Группа', groupSel),
    td('Загрузки', formatNumber(s.downloads), 'num'),
    td('Трафик', formatSize(s.bytes), 'num'),
    td('Действия', el('div.actions', null,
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
      act('Удалить', 'trash', async () => {
        if (!confirm('Удалить ссылку? Файл на диске останется.')) return;
        const r = await api('share/' + encodeURIComponent(s.token), { method: 'DELETE' });
        toast(r.data && r.data.ok ? 'Ссылка удалена' : failure(r), !(r.data && r.data.ok));
        loadShares();
      }, '.danger'))));
}

// Each distinct link once, with what kind it is.
function shareLinks(s) {
  const rows = [];
  const seen = new Set();
  const add = (label, url, main) => {
    if (!url || seen.has(url)) return;
    seen.add(url);
    rows.push(el('div.linkrow', null, el('span.lk', { text: label }),
      main ? el('a.link', { href: url, target: '_blank', rel: 'noopener', text: url }) : el('span.link', { text: url })));
  };
  add(s.url && s.url === s.urlExternal ? 'Внешняя ссылка' : 'Локальная ссылка', s.url, true);
  if (s.urlExternal) add('Внешняя ссылка', s.urlExternal);
  else rows.push(el('div.linkrow', null, el('span.lk', { text: 'Внешняя ссылка' }), el('span.muted', { text: 'внешний адрес не определён' })));
  add('Прямая ссылка', s.urlDirect);
  add('Локальная ссылка', s.urlLan);
  return el('div', { style: 'display:grid;gap:4px' }, rows);
}

// "до 31.12.2026 · 3 из 10 загрузок", or "" without limits.
function limitsText(s) {
  const parts = [];
  if (s.expires) {
    const d = new Date(s.expires);
    const when = Number.isNaN(d.getTime()) ? s.expires
      : d.toLocaleString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' })
        + (d.getHours() || d.getMinutes() ? ' ' + d.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit' }) : '');
    parts.push((d.getTime() < Date.now() ? 'истекла ' : 'до ') + when);
  }
  if (s.maxDownloads > 0) parts.push(formatNumber(s.downloads) + ' из ' + formatNumber(s.maxDownloads) + ' ' + plural(s.maxDownloads, 'загрузки', 'загрузок', 'загрузок'));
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

function setupShareDialogs() {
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
    const r = await api('share/' + encodeURIComponent(limitsToken) + '/limits', { body: { expires, maxDownloads: max } });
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

function setupShares() {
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
    const r = await api('share/' + encodeURIComponent(infoToken) + '/info', { body: { title: f.title.value, description: f.description.value } });
    if (!r.data || !r.data.ok) {
      $('infoErr').textContent = failure(r);
      return;
    }
    $('infoDlg').close();
    toast('Сохранено');
    loadShares();
  });
}

// ---------- groups ----------

async function loadGroups() {
  const box = $('groupsBox');
  if (!box.firstChild) loading(box);
  const r = await api('groups');
  if (!r.data || !r.data.ok) {
    renderState(box, 'error', 'Не удалось загрузить группы', failure(r));
    return;
  }
  box.replaceChildren(...(r.data.groups || []).map(groupCard));
}

function groupCard(g) {
  const rights = g.rights || '';
  const f = el('form.card.group-card', { 'aria-label': g.name });
  const field = (label, input) => el('label.field', null, el('span', { text: label }), input);
  const name = el('input.input', { name: 'name', value: g.name, autocomplete: 'off' });
  const password = el('input.input', { name: 'password', type: 'password', placeholder: g.hasPassword ? 'не менять' : 'без пароля', autocomplete: 'new-password' });
  const login = el('input.input', { name: 'login', value: g.login || '', autocomplete: 'off' });
  const level = el('select.input', { name: 'level' }, LEVELS.map(([v, t]) => el('option', { value: v, text: t, selected: v === g.level })));
  const ips = el('input.input', { name: 'ips', value: (g.ips || []).join(', '), placeholder: 'любые адреса', autocomplete: 'off' });
  const browse = el('input', { type: 'checkbox', name: 'b', checked: rights.includes('b') });
  const download = el('input', { type: 'checkbox', name: 'd', checked: rights.includes('d') });
  const upload = el('input', { type: 'checkbox', name: 'u', checked: rights.includes('u') });
  const clear = el('input', { type: 'checkbox', name: 'clearPassword' });
  const msg = el('p.err', { role: 'alert' });
  const save = el('button.btn.primary.sm', { type: 'submit', text: 'Сохранить' });
  const del = g.id === 'public' ? null : el('button.btn.sm.danger', { type: 'button', text: 'Удалить', onclick: async () => {
    if (!confirm('Удалить группу? Её ресурсы станут публичными.')) return;
    const r = await api('group/' + encodeURIComponent(g.id), { method: 'DELETE' });
    toast(r.data && r.data.ok ? 'Группа удалена' : failure(r), !(r.data && r.data.ok));
    loadGroups();
  } });
  f.append(
    el('div', { style: 'display:flex;gap:8px;align-items:center;flex-wrap:wrap' },
      el('strong', { text: g.name }),
      g.public ? el('span.badge.ok', { text: 'публичная' }) : null,
      g.hasPassword ? el('span.badge', { html: icon('lock') + ' по паролю' }) : null,
      el('span.badge.gray', { text: 'id: ' + g.id })),
    el('div.form-row', null, field('Название', name), field('Новый пароль', password), field('Логин', login), field('Уровень', level)),
    el('div.form-row', null, field('Разрешённые адреса (через запятую)', ips)),
    el('div', { style: 'display:flex;gap:18px;flex-wrap:wrap' },
      el('label.check', null, browse, el('span', { text: 'просмотр' })),
      el('label.check', null, download, el('span', { text: 'скачивание' })),
      el('label.check', null, upload, el('span', { text: 'Загрузка' })),
      g.hasPassword ? el('label.check', null, clear, el('span', { text: 'убрать пароль' })) : null),
    msg,
    el('div', { style: 'display:flex;gap:8px' }, save, del));
  f.addEventListener('submit', async (e) => {
    e.preventDefault();
    msg.textContent = '';
    const letters = (browse.checked ? 'b' : '') + (download.checked ? 'd' : '') + (upload.checked ? 'u' : '');
    const body = {
      name: name.value, password: password.value, login: login.value.trim(), level: Number(level.value),
      clearPassword: clear.checked, rights: letters,
      ips: ips.value.split(',').map((s) => s.trim()).filter(Boolean),
    };
    const r = await api('group/' + encodeURIComponent(g.id), { body });
    if (!r.data || !r.data.ok) {
      msg.textContent = failure(r);
      return;
    }
    toast('Группа сохранена');
    loadGroups();
  });
  return f;
}

function setupGroups() {
  $('groupForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const f = e.currentTarget;
    $('groupErr').textContent = '';
    const r = await api('group', { body: { name: f.name.value.trim(), password: f.password.value, rights: 'bd' } });
    if (!r.data || !r.data.ok) {
      $('groupErr').textContent = failure(r);
      return;
    }
    f.reset();
    toast('Группа создана');
    loadGroups();
  });
}

// ---------- monitor and statistics ----------

function speedText(bps) { return formatSize(Math.round(Number(bps) || 0)) + '/с'; }

async function loadMonitor(panel) {
  const r = await api('monitor');
  if (!r.data || !r.data.ok) {
    if (panel) renderState($('monBox'), 'error', 'Нет данных мониторинга', failure(r));
    return;
  }
  const d = r.data;
  $('statusLine').textContent = 'аптайм ' + d.uptime + ' · ' + d.active + ' соед.';
  if (!panel) return;
  $('monTiles').replaceChildren(
    statTile(formatNumber(d.active), plural(d.active, 'активное соединение', 'активных соединения', 'активных соединений')),
    statTile(speedText(d.speed), 'текущая скорость'),
    statTile(formatNumber(d.totalRequests), plural(d.totalRequests, 'запрос всего', 'запроса всего', 'запросов всего')),
    statTile(formatNumber(d.rejected), 'отклонено'));
  const conns = d.conns || [];
  if (!conns.length) {
    renderState($('monBox'), 'empty', 'Сейчас нет активных загрузок');
    return;
  }
  $('monBox').replaceChildren(table(['Адрес', 'Ресурс', 'Прогресс', { label: 'Скорость', num: true }, 'Начало'],
    conns.map((c) => {
      const pct = c.total > 0 ? Math.min(100, (c.sent / c.total) * 100) : 0;
      return el('tr', null,
        td('Адрес', c.ip), td('Ресурс', c.upload ? '↑ ' + c.res : c.res),
        td('Прогресс', el('div', { style: 'display:grid;gap:4px' },
          el('div.progress', { role: 'progressbar', 'aria-valuenow': Math.round(pct), 'aria-valuemin': 0, 'aria-valuemax': 100 }, el('i', { style: 'width:' + pct.toFixed(1) + '%' })),
          el('span.muted', { style: 'font-size:12px', text: formatSize(c.sent) + ' из ' + formatSize(c.total) }))),
        td('Скорость', speedText(c.speed), 'num'), td('Начало', formatDate(c.started)));
    }), 'stack-sm'));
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
    statTile(formatNumber(d.totalUploads || 0), plural(d.totalUploads || 0, 'загрузка', 'загрузки', 'загрузок') +
      ' · ' + formatSize(d.uploadBytes || 0)),
    statTile(formatNumber(d.shares), plural(d.shares, 'ресурс', 'ресурса', 'ресурсов')),
    statTile(formatNumber(d.groups), plural(d.groups, 'группа доступа', 'группы доступа', 'групп доступа')));
  const files = d.files || [];
  if (!files.length) {
    renderState($('statBox'), 'empty', 'Скачиваний пока не было');
    return;
  }
  $('statBox').replaceChildren(table(['Ресурс', { label: 'Скачиваний', num: true }, { label: 'Передано', num: true }, 'Последнее обращение'],
    files.map((f) => el('tr', null, td('Ресурс', f.title), td('Скачиваний', formatNumber(f.downloads), 'num'),
      td('Передано', formatSize(f.bytes), 'num'), td('Последнее обращение', formatDate(f.last) || '—'))), 'stack-sm'));
}

// ---------- settings ----------

const SETTINGS = [
  ['Сервер', [
    ['port', 'Порт', 'number'], ['bind', 'Адрес привязки', 'text'], ['tls', 'HTTPS (TLS)', 'bool'],
    ['certFile', 'Файл сертификата', 'text'], ['keyFile', 'Файл ключа', 'text'],
  ]],
  ['Публичный адрес', [
    ['publicHost', 'Внешний адрес или имя', 'text'], ['publicPort', 'Внешний порт (0 — как у сервера)', 'number'],
    ['publicHttps', 'Внешние ссылки по HTTPS', 'bool'], ['autoDetectPublic', 'Определять внешний адрес автоматически', 'bool'],
    ['upnp', 'Пробрасывать порт через UPnP', 'bool'],
  ]],
  ['Ограничения', [
    ['speedLimitKBps', 'Общая скорость, КБ/с (0 — без ограничения)', 'number'],
    ['speedLimitPerConnKBps', 'Скорость одной загрузки, КБ/с', 'number'],
    ['maxConnections', 'Максимум соединений', 'number',
      'Сколько запросов сервер обрабатывает одновременно (0 — без ограничения). Открытые соединения, которые ждут ' +
      'запроса, сюда не входят и никого не блокируют. Сверх предела запросы ждут в очереди, а при полной очереди ' +
      'получают ответ 503 с предложением повторить позже.'],
    ['maxConnPerIP', 'Соединений с одного адреса', 'number', 'Сколько загрузок файлов одновременно разрешено одному адресу.'],
    ['pageSize', 'Объектов на странице', 'number'], ['sessionTTL', 'Время сессии, минут', 'number'],
  ]],
  ['Загрузка файлов', [
    ['enableUpload', 'Разрешить загрузку файлов', 'bool'],
    ['uploadMaxMB', 'Наибольший размер загружаемого файла, МБ (0 — без ограничения)', 'number',
      'Загружать могут группы с правом «Загрузка» и администратор, только в ресурсы-папки.'],
  ]],
  ['Портал', [
    ['portalUrl', 'Адрес портала', 'text'], ['portalToken', 'Ключ портала', 'text'],
    ['serverTitle', 'Название сервера', 'text'], ['portalCert', 'Получать сертификат с портала', 'bool'],
  ]],
  ['Безопасность', [
    ['adminLocalOnly', 'Панель только с этого компьютера', 'bool'], ['adminPassword', 'Новый пароль администратора', 'password'],
    ['followSymlinks', 'Открывать ссылки (symlink), ведущие за пределы папки', 'bool'],
  ]],
];
const SAVE_ORDER = ['port', 'bind', 'publicHost', 'publicPort', 'publicHttps', 'speedLimitKBps', 'speedLimitPerConnKBps',
  'maxConnections', 'maxConnPerIP', 'pageSize', 'sessionTTL', 'tls', 'certFile', 'keyFile', 'upnp', 'autoDetectPublic',
  'portalUrl', 'portalToken', 'serverTitle', 'portalCert', 'adminLocalOnly', 'adminPassword', 'followSymlinks',
  'enableUpload', 'uploadMaxMB'];

async function loadSettings() {
  const form = $('settingsForm');
  if (!form.firstChild) loading(form);
  loadAddresses(false);
  const r = await api('settings');
  if (!r.data || r.data.ok === false || typeof r.data !== 'object') {
    renderState(form, 'error', 'Не удалось загрузить настройки', failure(r));
    return;
  }
  const s = r.data;
  const groups = SETTINGS.map(([title, fields]) => el('div', { style: 'display:grid;gap:12px' },
    el('h2.section-title', { text: title }),
    el('div.settings-grid', null, fields.map(([key, label, type, help]) => {
      if (type === 'bool') return el('label.check', null, el('input', { type: 'checkbox', name: key, checked: !!s[key] }), el('span', { text: label }));
      return el('label.field', null, el('span', { text: label }), el('input.input', {
        name: key, type, value: type === 'password' ? '' : (s[key] ?? ''), autocomplete: type === 'password' ? 'new-password' : 'off',
        placeholder: type === 'password' ? 'не менять' : null, title: help || null,
      }), help ? el('small.hint', { text: help }) : null);
    }))));
  const cert = el('p.muted', { text: s.certSerial ? 'Установлен сертификат: ' + s.certSerial : 'Сертификат с портала ещё не получен' });
  const msg = el('p', { role: 'status' });
  form.replaceChildren(...groups, cert, msg,
    el('div', { style: 'display:flex;gap:10px;flex-wrap:wrap' },
      el('button.btn.primary', { type: 'submit', text: 'Сохранить настройки' }),
      el('button.btn.danger', { type: 'button', text: 'Перезапустить сервер', onclick: restart })));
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
    const r2 = await api('settings', { body });
    if (r2.data && r2.data.ok) {
      msg.className = 'ok-text';
      msg.textContent = 'Настройки сохранены. Часть параметров применяется после перезапуска сервера.';
      form.elements.adminPassword.value = '';
    } else {
      msg.className = 'err';
      msg.textContent = failure(r2);
    }
  };
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The server goes down about 400 ms after its answer; the panel shows the
// steps and waits until it answers again.
async function restart() {
  if (!confirm('Перезапустить сервер? Активные загрузки будут прерваны.')) return;
  const r = await api('restart', { method: 'POST' });
  if (!(r.data && r.data.ok)) {
    toast(failure(r), true);
    return;
  }
  const box = $('restartBox');
  const text = $('restartText');
  box.hidden = false;
  text.textContent = 'Сервер перезапускается…';
  clearTimeout(timer);
  await sleep(1200);
  const started = Date.now();
  for (let i = 1; ; i++) {
    const m = await request('/admin/api/monitor');
    if (m.data && m.data.ok) break;
    if (m.status === 401) { location.href = '/admin/login'; return; }
    if (Date.now() - started > 60000) {
      text.textContent = 'Сервер не отвечает. Проверьте журнал сервера.';
      schedule();
      return;
    }
    text.textContent = 'Ожидание сервера… (попытка ' + i + ')';
    await sleep(1000);
  }
  text.textContent = 'Сервер снова работает';
  toast('Сервер перезапущен');
  setTimeout(() => { box.hidden = true; }, 1500);
  run(LOADERS[current]);
  schedule();
}

async function loadAddresses(refresh) {
  const box = $('addrBox');
  const button = el('button.btn.sm', { type: 'button', html: icon('refresh') + '<span>Определить заново</span>', onclick: () => loadAddresses(true) });
  if (refresh || !box.firstChild) box.replaceChildren(el('h2.section-title', { text: 'Адреса сервера' }), el('div.spinner', { style: 'margin:12px 0' }));
  const r = await api(refresh ? 'addresses/x/refresh' : 'addresses');
  const d = r.data && r.data.ok ? r.data : null;
  const list = el('dl.kv', null,
    el('dt', { text: 'Внешний адрес' }), el('dd', { text: (d && d.external) || '—' }),
    el('dt', { text: 'Локальный адрес' }), el('dd', { text: (d && d.lan) || '—' }),
    d && d.base ? el('dt', { text: 'Ссылки' }) : null, d && d.base ? el('dd', { text: d.base }) : null);
  const err = !d ? failure(r) : (!d.external && d.error ? d.error : '');
  box.replaceChildren(
    el('div', { style: 'display:flex;align-items:center;gap:10px;flex-wrap:wrap;margin-bottom:10px' }, el('h2.section-title', { text: 'Адреса сервера' }), button),
    ...[list, err ? el('p.err', { text: err, style: 'margin-top:8px' }) : null].filter(Boolean));
}

// ---------- tabs and polling ----------

const LOADERS = { shares: loadShares, groups: loadGroups, monitor: () => loadMonitor(true), stats: loadStats, settings: loadSettings };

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
  Promise.resolve().then(fn).catch((e) => { if (!(e instanceof EGone)) toast(String(e.message || e), true); });
}

function schedule() {
  clearTimeout(timer);
  const monitor = current === 'monitor';
  timer = setTimeout(() => {
    run(() => loadMonitor(monitor));
    schedule();
  }, monitor ? 2000 : 10000);
}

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
