// Shared pieces of the root gallery and the share browser: icons, the tile and
// row renderer, the view switch, requests, clipboard and small notices.

const VIEW_KEY = 'qvBrowseView';

const ICONS = {
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="m21 16-5-5-9 9"/>',
  audio: '<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>',
  video: '<rect x="3" y="5" width="14" height="14" rx="2"/><path d="m17 10 4-3v10l-4-3"/>',
  text: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5M9 13h6M9 17h6"/>',
  pdf: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5M8.5 15.5h7"/>',
  archive: '<rect x="3" y="4" width="18" height="5" rx="1"/><path d="M5 9v10a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V9M10 13h4"/>',
  up: '<path d="M12 19V5M5 12l7-7 7 7"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1 1"/><path d="M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1-1"/>',
  download: '<path d="M12 4v11M7 10l5 5 5-5M5 20h14"/>',
  eye: '<path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  eyeoff: '<path d="M3 3l18 18M10.6 6.1A10 10 0 0 1 12 6c6.5 0 10 6 10 6a17 17 0 0 1-3.2 3.9M6.6 6.6A17 17 0 0 0 2 12s3.5 6 10 6a9.7 9.7 0 0 0 4.4-1"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/>',
  grid: '<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/>',
  list: '<path d="M8 6h13M8 12h13M8 18h13M3.5 6h.01M3.5 12h.01M3.5 18h.01"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="m20 20-3.5-3.5"/>',
  refresh: '<path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7"/>',
  close: '<path d="M6 6l12 12M18 6 6 18"/>',
  left: '<path d="m15 18-6-6 6-6"/>',
  right: '<path d="m9 18 6-6-6-6"/>',
  external: '<path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  logout: '<path d="M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3M10 17l-5-5 5-5M5 12h11"/>',
  login: '<path d="M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3M10 17l5-5-5-5M15 12H3"/>',
  home: '<path d="M3 11 12 4l9 7M5 10v10h14V10"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
  users: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0M16 4.5a3.5 3.5 0 0 1 0 7M21.5 20a6.5 6.5 0 0 0-4-6"/>',
  activity: '<path d="M3 12h4l3 8 4-16 3 8h4"/>',
  chart: '<path d="M4 20V10M10 20V4M16 20v-7M22 20H2"/>',
  share: '<circle cx="18" cy="5" r="3"/><circle cx="6" cy="12" r="3"/><circle cx="18" cy="19" r="3"/><path d="m8.6 13.5 6.8 4M15.4 6.5l-6.8 4"/>',
  copy: '<rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
  edit: '<path d="M4 20h4L19 9l-4-4L4 16z"/>',
  power: '<path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0"/>',
  play: '<path d="M7 4v16l13-8z"/>',
  lock: '<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  alert: '<circle cx="12" cy="12" r="9"/><path d="M12 8v5M12 16h.01"/>',
  inbox: '<path d="M3 13h5l2 3h4l2-3h5"/><path d="M5 5h14l2 8v6a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1v-6z"/>',
  expand: '<path d="M4 14v6h6M20 10V4h-6M4 20l7-7M20 4l-7 7"/>',
  qr: '<rect x="3" y="3" width="7" height="7"/><rect x="14" y="3" width="7" height="7"/><rect x="3" y="14" width="7" height="7"/><path d="M14 14h3v3h-3zM20 14v1M14 20h1M17 17h4v4h-4"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
};

export function icon(name, extra = '') {
  return `<svg class="ic ${extra}" viewBox="0 0 24 24" aria-hidden="true">${ICONS[name] || ICONS.file}</svg>`;
}

// Builds an element: el('a.btn.primary', {href: '/'}, 'text', child, ...).
export function el(selector, attrs, ...children) {
  const [tag, ...classes] = selector.split('.');
  const node = document.createElement(tag || 'div');
  if (classes.length) node.className = classes.join(' ');
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'html') node.innerHTML = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function iconButton(name, label, onClick, cls = '') {
  return el('button.btn.sm.icon' + (cls ? '.' + cls : ''), {
    type: 'button', title: label, 'aria-label': label, html: icon(name),
    onclick: (e) => { e.preventDefault(); e.stopPropagation(); onClick(e); },
  });
}

// ---------- requests ----------

// Every call resolves to {status, ok, data, text}: data is the parsed JSON or
// null for an answer that is not JSON; a network failure gives status 0.
export async function request(url, options = {}) {
  const init = { method: options.method || 'GET', credentials: 'same-origin', headers: {} };
  if (options.body !== undefined) {
    init.method = options.method || 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    return { status: 0, ok: false, data: null, text: '', network: true };
  }
  const text = await res.text().catch(() => '');
  let data = null;
  const type = res.headers.get('Content-Type') || '';
  if (type.includes('json') || /^\s*[{[]/.test(text)) {
    try { data = JSON.parse(text); } catch (e) { data = null; }
  }
  return { status: res.status, ok: res.ok, data, text, headers: res.headers };
}

// The text shown for an answer that is not JSON.
export function rawFailure(r) {
  if (r.network) return 'Сервер недоступен';
  return 'HTTP ' + r.status + ': ' + (r.text || '').slice(0, 200);
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  return q.toString();
}

export function withParam(url, key, value) {
  return url + (url.includes('?') ? '&' : '?') + key + '=' + encodeURIComponent(value);
}

// ---------- formatting ----------

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '—';
  const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  const digits = i === 0 || v >= 100 ? 0 : 1;
  return v.toLocaleString('ru-RU', { maximumFractionDigits: digits }) + ' ' + units[i];
}

export function formatDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function formatNumber(n) {
  return Number(n || 0).toLocaleString('ru-RU');
}

// Russian plural forms: plural(1, 'файл', 'файла', 'файлов') is 'файл'.
export function plural(n, one, few, many) {
  const a = Math.abs(Number(n) || 0) % 100;
  const b = a % 10;
  if (b === 1 && a !== 11) return one;
  if (b >= 2 && b <= 4 && (a < 12 || a > 14)) return few;
  return many;
}

export function countText(n, one, few, many) {
  return formatNumber(n) + ' ' + plural(n, one, few, many);
}

// The refusal of a blocked login with the minutes it still lasts (Retry-After).
export function blockedText(status, headers, fallback) {
  if (status !== 429) return fallback;
  const secs = parseInt((headers && headers.get('Retry-After')) || '', 10);
  if (!(secs > 0)) return fallback;
  const min = Math.ceil(secs / 60);
  return 'Слишком много попыток. Повторите через ' + min + ' ' + plural(min, 'минуту', 'минуты', 'минут') + '.';
}

export function debounce(fn, ms) {
  let timer = 0;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

// ---------- notices and clipboard ----------

export function toast(text, bad = false) {
  let box = document.querySelector('.toasts');
  if (!box) {
    box = el('div.toasts', { role: 'status', 'aria-live': 'polite' });
    document.body.append(box);
  }
  const t = el('div.toast' + (bad ? '.bad' : ''), { text });
  box.append(t);
  setTimeout(() => t.remove(), 2600);
}

export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) { /* fall back below */ }
  const area = el('textarea', { style: 'position:fixed;left:-9999px;top:0', readonly: true });
  area.value = text;
  document.body.append(area);
  area.select();
  let done = false;
  try { done = document.execCommand('copy'); } catch (e) { done = false; }
  area.remove();
  return done;
}

export async function copyWithNotice(text) {
  if (await copyText(text)) toast('Ссылка скопирована');
  else window.prompt('Скопируйте ссылку:', text);
}

// ---------- view switch ----------

export function getView() {
  try { return localStorage.getItem(VIEW_KEY) === 'list' ? 'list' : 'tiles'; } catch (e) { return 'tiles'; }
}

export function setView(view) {
  try { localStorage.setItem(VIEW_KEY, view); } catch (e) { /* private mode */ }
}

const SORT_KEY = 'qvBrowseSort';
export const SORTS = [
  ['', 'Обычный порядок'],
  ['name:asc', 'Имя: А → Я'],
  ['name:desc', 'Имя: Я → А'],
  ['mtime:desc', 'Сначала новые'],
  ['mtime:asc', 'Сначала старые'],
  ['size:desc', 'Сначала большие'],
  ['size:asc', 'Сначала маленькие'],
];

export function getSort() {
  try {
    const v = localStorage.getItem(SORT_KEY) || '';
    return SORTS.some(([k]) => k === v) ? v : '';
  } catch (e) { return ''; }
}

export function setSort(value) {
  try { localStorage.setItem(SORT_KEY, value); } catch (e) { /* private mode */ }
}

// Fills a container with the sort menu; onChange(value) after a change.
export function mountSortMenu(container, onChange) {
  const select = el('select.input.sortsel', { 'aria-label': 'Порядок', title: 'Порядок' },
    SORTS.map(([value, label]) => el('option', { value, text: label })));
  select.value = getSort();
  select.addEventListener('change', () => { setSort(select.value); onChange(select.value); });
  container.replaceChildren(select);
  return select;
}

// Fills a container with the "Плитки"/"Список" switch; onChange(view) after a change.
export function mountViewSwitch(container, onChange) {
  const seg = el('div.seg', { role: 'group', 'aria-label': 'Вид' });
  const make = (view, name, label) => el('button', {
    type: 'button', 'data-view': view, html: icon(name) + '<span class="lbl">' + label + '</span>',
    onclick: () => { setView(view); sync(); onChange(view); },
  });
  const buttons = [make('tiles', 'grid', 'Плитки'), make('list', 'list', 'Список')];
  const sync = () => buttons.forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.view === getView())));
  seg.append(...buttons);
  sync();
  container.replaceChildren(seg);
}

// ---------- tiles and rows ----------

function thumbImages(urls, size, cls) {
  return urls.map((u) => el('img' + (cls ? '.' + cls : ''), {
    src: withParam(u, 's', size), alt: '', loading: 'lazy', decoding: 'async',
    onerror: (e) => e.currentTarget.classList.add('gone'),
  }));
}

function renderTile(item) {
  const box = el('div.thumbbox.cls-' + (item.icon || 'file'), null, el('div.ph', { html: icon(item.icon || 'file') }));
  const thumbs = (item.thumbs || []).slice(0, 4);
  if (thumbs.length > 1 || (thumbs.length === 1 && item.stack)) {
    box.append(el('div.stack', null, thumbImages(thumbs.slice().reverse(), 320)));
  } else if (thumbs.length === 1) {
    box.append(...thumbImages(thumbs, 320, 'single'));
  }
  if (item.badges && item.badges.length) box.append(el('div.badges', null, item.badges.map((b) => el('span.badge', { text: b }))));
  if (item.flag) box.append(el('span.badge.warn.flag', { text: item.flag }));
  const open = el('a.open', { href: item.href || '#', title: item.title, onclick: item.onOpen ? (e) => { if (e.ctrlKey || e.metaKey || e.shiftKey) return; e.preventDefault(); item.onOpen(e); } : null },
    box,
    el('div.meta', null,
      el('div.name', { text: item.title }),
      item.text ? el('div.text', { text: item.text }) : null,
      item.subtitle ? el('div.sub', { text: item.subtitle }) : null));
  const tile = el('article.tile' + (item.dimmed ? '.dim' : ''), { dataset: { key: item.key || '' } }, open);
  if (item.actions && item.actions.length) tile.append(el('div.acts', null, item.actions.map(actionButton)));
  return tile;
}

function renderRow(item) {
  const thumb = el('div.rowthumb.cls-' + (item.icon || 'file'), { html: icon(item.icon || 'file') });
  const first = (item.thumbs || [])[0];
  if (first) thumb.append(...thumbImages([first], 96));
  const open = el('a.open', { href: item.href || '#', title: item.title, onclick: item.onOpen ? (e) => { if (e.ctrlKey || e.metaKey || e.shiftKey) return; e.preventDefault(); item.onOpen(e); } : null },
    thumb,
    el('div.meta', null,
      el('div.name', { text: item.title }),
      (item.subtitle || item.text) ? el('div.sub', { text: [item.text, item.subtitle].filter(Boolean).join(' — ') }) : null));
  const row = el('div.row' + (item.dimmed ? '.dim' : ''), { dataset: { key: item.key || '' } }, open);
  const badges = (item.badges || []).slice();
  if (item.flag) badges.unshift(item.flag);
  if (badges.length) row.append(el('div.badges', null, badges.map((b) => el('span.badge', { text: b }))));
  if (item.actions && item.actions.length) row.append(el('div.acts', null, item.actions.map(actionButton)));
  return row;
}

function actionButton(a) {
  const b = iconButton(a.icon, a.label, a.onClick, a.on ? 'on' : '');
  if (a.href) {
    const link = el('a.btn.sm.icon', { href: a.href, title: a.label, 'aria-label': a.label, html: icon(a.icon), download: a.download ? '' : null });
    link.addEventListener('click', (e) => e.stopPropagation());
    return link;
  }
  return b;
}

// Draws the items as tiles or rows. Item: {key, title, text, subtitle, icon,
// thumbs, stack, badges, flag, dimmed, href, onOpen, actions: [{icon, label, onClick | href}]}.
export function renderCollection(container, items, view = getView()) {
  const holder = view === 'list' ? el('div.list') : el('div.grid');
  holder.append(...items.map(view === 'list' ? renderRow : renderTile));
  container.replaceChildren(holder);
  return holder;
}

export function renderSkeleton(container, count = 8, view = getView()) {
  const holder = view === 'list' ? el('div.list', { 'aria-busy': 'true' }) : el('div.grid', { 'aria-busy': 'true' });
  for (let i = 0; i < count; i++) {
    if (view === 'list') {
      holder.append(el('div.row.skeleton', null, el('div.rowthumb.skel'),
        el('div.meta', null, el('div.line.skel', { style: 'width:' + (40 + (i * 13) % 40) + '%' }), el('div.line.skel', { style: 'width:25%' }))));
    } else {
      holder.append(el('article.tile.skeleton', null, el('div.thumbbox', null, el('div.skel')),
        el('div.meta', null, el('div.line.skel', { style: 'width:' + (55 + (i * 17) % 35) + '%' }), el('div.line.skel', { style: 'width:40%' }))));
    }
  }
  container.replaceChildren(holder);
}

export function renderState(container, kind, title, text = '') {
  const name = kind === 'error' ? 'alert' : kind === 'search' ? 'search' : 'inbox';
  container.replaceChildren(el('div.state' + (kind === 'error' ? '.error' : ''), { role: kind === 'error' ? 'alert' : null },
    el('div', { html: icon(name) }), el('strong', { text: title }), text ? el('div', { text }) : null));
}

export function isTyping(target) {
  const t = target && target.tagName;
  return t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT' || (target && target.isContentEditable);
}
