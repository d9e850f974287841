// The share browser: listing with breadcrumbs, search and pager, the viewer,
// the docked players and the administrator's actions on items.
import {
  copyWithNotice, countText, debounce, el, formatDate, formatNumber, formatSize, getSort, icon, iconButton, isTyping,
  mountSortMenu, mountViewSwitch, query, rawFailure, renderCollection, renderSkeleton, renderState, request, toast,
  withParam,
} from './browse.js';
import { mountUploads, setUploadAllowed } from './upload.js';

const $ = (id) => document.getElementById(id);
const PER = 50;
const TEXT_LIMIT = 500000;
const token = (location.pathname.match(/^\/s\/([A-Za-z0-9]+)/i) || [])[1] || '';
const state = {
  path: '',
  page: 1,
  q: '',
  data: null,
  who: { admin: false, level: 1 },
  seq: 0,
  whoReady: Promise.resolve(),
};

// ---------- links ----------

function encodeRel(rel) {
  return rel.split('/').filter((s) => s !== '').map(encodeURIComponent).join('/');
}
function fileUrl(rel) {
  const enc = encodeRel(rel || '');
  return '/f/' + token + (enc ? '/' + enc : '');
}
function inlineUrl(rel) { return fileUrl(rel) + '?inline=1'; }
function zipUrl(rel) { return fileUrl(rel) + '?zip=1'; }
// The address of a view: folder, page and search, each only when not the default.
function pageUrl(path, page = 1, q = '') {
  const qs = query({ p: path, page: page > 1 ? page : '', q });
  return '/s/' + token + (qs ? '?' + qs : '');
}
function readLocation() {
  const params = new URLSearchParams(location.search);
  state.path = params.get('p') || '';
  state.page = Math.max(1, parseInt(params.get('page'), 10) || 1);
  state.q = params.get('q') || '';
  $('search').value = state.q;
}
function parentOf(path) {
  const parts = path.split('/').filter(Boolean);
  parts.pop();
  return parts.join('/');
}

function adminFailure(r) {
  if (!r.data && r.status === 502) return 'Quenvale не отвечает (проверьте, что сервер запущен)';
  if (!r.data) return rawFailure(r);
  return r.data.error || 'Ошибка';
}

const CLASS_ICON = { image: 'image', audio: 'audio', video: 'video', text: 'text', pdf: 'pdf', archive: 'archive' };

// ---------- loading ----------

// Every folder, page and search is an entry of the browser's history, with
// its scroll position kept in the entry's state.
history.scrollRestoration = 'manual';

function saveScroll() {
  history.replaceState({ ...(history.state || {}), scroll: window.scrollY }, '', location.href);
}

function focusFirstItem() {
  const items = $('items');
  const first = items.querySelector('[data-key]:not([data-key=".."]) a.open') || items.querySelector('a.open');
  if (first) first.focus({ preventScroll: true });
}

// push: a new history entry for this view; scroll: where to put the page after.
async function go(push, scroll = 0) {
  if (push) saveScroll();
  const ok = await load(push ? 'push' : 'replace');
  if (!ok) return;
  window.scrollTo(0, scroll);
  focusFirstItem();
}

async function load(mode = 'replace') {
  state.busy = true;
  try {
    return await loadList(mode);
  } finally {
    state.busy = false;
  }
}

async function loadList(mode) {
  const seq = ++state.seq;
  if (!state.data || state.data.kind !== 'file') renderSkeleton($('items'), 12);
  const [sort, order] = getSort().split(':');
  const r = await request('/api/list?' + query({ t: token, p: state.path, page: state.page, per: PER, q: state.q, sort, order }));
  if (seq !== state.seq) return false;
  if (r.status === 401) {
    location.href = '/s/' + token + '?login=1';
    return false;
  }
  if (!r.data || !r.data.ok) {
    showFailure(r.data ? (r.data.error || 'Нет доступа') : rawFailure(r));
    return false;
  }
  await state.whoReady;
  if (seq !== state.seq) return false;
  const d = r.data;
  state.data = d;
  state.page = d.page || 1;
  const url = pageUrl(state.path, state.page, state.q);
  if (mode === 'push' && url !== location.pathname + location.search) history.pushState({ scroll: 0 }, '', url);
  else history.replaceState({ ...(history.state || {}), scroll: (history.state || {}).scroll || 0 }, '', url);
  render();
  return true;
}

function showFailure(message) {
  $('counter').textContent = '';
  $('pager').replaceChildren();
  renderState($('items'), 'error', 'Не удалось открыть папку', message);
}

function navigate(path) {
  state.path = path;
  state.page = 1;
  state.q = '';
  $('search').value = '';
  go(true);
}

function goUp() {
  if (!state.data || state.data.kind === 'file') return;
  if (!state.path) location.href = '/';
  else navigate(parentOf(state.path));
}

// ---------- rendering ----------

function render() {
  const d = state.data;
  document.title = (d.title || 'Ресурс') + ' — Quenvale';
  $('shareTitle').textContent = d.title || '';
  const isFile = d.kind === 'file';
  $('toolbar').hidden = isFile;
  setUploadAllowed(!isFile && d.canUpload, d.uploadMaxMB);
  $('desc').hidden = !(d.description && (isFile || !state.path));
  $('desc').textContent = d.description || '';
  renderCrumbs(d);
  if (isFile) {
    $('counter').textContent = '';
    $('pager').replaceChildren();
    renderFileCard(d);
    return;
  }
  $('counter').textContent = countText(d.total, 'объект', 'объекта', 'объектов');
  $('zipLink').href = zipUrl(state.path);
  const items = (d.items || []).map(entryToItem);
  const up = {
    key: '..', title: '..', icon: 'up',
    subtitle: state.path ? 'на уровень выше' : 'ко всем ресурсам',
    href: state.path ? pageUrl(parentOf(state.path)) : '/',
    onOpen: goUp,
  };
  if (!items.length) {
    renderCollection($('items'), [up]);
    const note = el('div');
    renderState(note, state.q ? 'search' : 'empty', state.q ? 'Ничего не найдено' : 'Папка пуста');
    $('items').append(el('div', { style: 'margin-top:16px' }, note.firstChild));
  } else {
    renderCollection($('items'), [up, ...items]);
  }
  renderPager(d.page, d.pages);
}

function renderCrumbs(d) {
  const nav = $('crumbs');
  nav.replaceChildren();
  const parts = (state.path || '').split('/').filter(Boolean);
  const rootLabel = d.title || 'Ресурс';
  const add = (label, path, current) => {
    if (nav.childElementCount) nav.append(el('span.sep', { 'aria-hidden': 'true', text: '/' }));
    if (current) nav.append(el('span', { 'aria-current': 'page', text: label }));
    else nav.append(el('a', { href: pageUrl(path), text: label, onclick: (e) => { e.preventDefault(); navigate(path); } }));
  };
  add(rootLabel, '', parts.length === 0);
  parts.forEach((name, i) => add(name, parts.slice(0, i + 1).join('/'), i === parts.length - 1));
}

function entryToItem(it) {
  const admin = state.who.admin;
  const sub = it.isDir ? 'папка' : [formatSize(it.size), formatDate(it.mtime)].filter(Boolean).join(' · ');
  const actions = [];
  if (it.isDir) actions.push({ icon: 'archive', label: 'Скачать ZIP', href: zipUrl(it.rel) });
  else actions.push({ icon: 'download', label: 'Скачать', href: fileUrl(it.rel), download: true });
  if (admin) {
    actions.push({ icon: it.hidden ? 'eyeoff' : 'eye', on: !!it.hidden, label: it.hidden ? 'Показать всем' : 'Скрыть от других групп', onClick: () => toggleHidden(it) });
    actions.push({ icon: 'link', label: 'Отдельная ссылка', onClick: () => openLinkDialog(it) });
  }
  return {
    key: it.rel,
    title: it.name,
    subtitle: sub,
    icon: it.isDir ? 'folder' : (CLASS_ICON[it.cls] || 'file'),
    thumbs: it.isDir ? (it.thumbs || []) : (it.thumb ? [it.thumb] : []),
    stack: it.isDir && (it.thumbs || []).length > 1,
    flag: admin && it.hidden ? 'скрыто' : null,
    dimmed: admin && it.hidden,
    href: it.isDir ? pageUrl(it.rel) : (it.preview ? inlineUrl(it.rel) : fileUrl(it.rel)),
    onOpen: () => openEntry(it),
    actions,
  };
}

function openEntry(it) {
  if (it.isDir) navigate(it.rel);
  else if (it.preview) viewer.open(it);
  else location.href = fileUrl(it.rel);
}

function renderPager(page, pages) {
  const nav = $('pager');
  nav.replaceChildren();
  if (!pages || pages <= 1) return;
  const goPage = (p) => { state.page = p; go(true); };
  const btn = (label, p, opts = {}) => el('button.btn.sm', {
    type: 'button', disabled: opts.disabled, 'aria-current': opts.current ? 'page' : null,
    'aria-label': opts.aria || null, html: opts.html || null, text: opts.html ? null : label,
    onclick: () => goPage(p),
  });
  nav.append(btn('', page - 1, { disabled: page <= 1, html: icon('left'), aria: 'Предыдущая страница' }));
  let start = Math.max(1, page - 2);
  const end = Math.min(pages, start + 4);
  start = Math.max(1, end - 4);
  if (start > 1) {
    nav.append(btn('1', 1));
    if (start > 2) nav.append(el('span.gap', { text: '…' }));
  }
  for (let p = start; p <= end; p++) nav.append(btn(String(p), p, { current: p === page }));
  if (end < pages) {
    if (end < pages - 1) nav.append(el('span.gap', { text: '…' }));
    nav.append(btn(String(pages), pages));
  }
  nav.append(btn('', page + 1, { disabled: page >= pages, html: icon('right'), aria: 'Следующая страница' }));
}

function renderFileCard(d) {
  const it = (d.items || [])[0];
  if (!it) {
    renderState($('items'), 'error', 'Файл не найден', 'Файл этого ресурса больше не существует.');
    return;
  }
  const box = el('div.thumbbox.cls-' + (CLASS_ICON[it.cls] || 'file'), null, el('div.ph', { html: icon(CLASS_ICON[it.cls] || 'file') }));
  if (it.thumb) {
    box.append(el('img.single', { src: withParam(it.thumb, 's', 640), alt: '', decoding: 'async', onerror: (e) => e.currentTarget.classList.add('gone') }));
  }
  const actions = el('div.bar-actions');
  if (it.preview) actions.append(el('button.btn.primary.keep', { type: 'button', html: icon('eye') + '<span class="lbl">Просмотр</span>', onclick: () => viewer.open(it) }));
  actions.append(el('a.btn.keep', { href: fileUrl(it.rel), download: '', html: icon('download') + '<span class="lbl">Скачать</span>' }));
  $('items').replaceChildren(el('div.card.filecard', null, box,
    el('div', null,
      el('h2', { text: it.name }),
      el('div.facts', null,
        el('div', { text: 'Размер: ' + formatSize(it.size) }),
        it.mtime ? el('div', { text: 'Изменён: ' + formatDate(it.mtime) }) : null),
      actions)));
}

// ---------- administrator actions ----------

async function toggleHidden(it) {
  const r = await request('/admin/api/hide', { body: { token, rel: it.rel, hidden: !it.hidden } });
  if (!r.data || !r.data.ok) {
    toast(adminFailure(r), true);
    return;
  }
  it.hidden = !!r.data.hidden;
  toast(it.hidden ? 'Скрыто от других групп' : 'Снова видно всем');
  render();
}

let linkTarget = null;

async function openLinkDialog(it) {
  linkTarget = it;
  const form = $('linkForm');
  form.title.value = it.name;
  $('linkErr').textContent = '';
  $('linkOut').hidden = true;
  $('linkSubmit').hidden = false;
  $('linkSubmit').disabled = true;
  $('linkGroups').replaceChildren(el('span.muted', { text: 'Загрузка групп…' }));
  $('linkDlg').showModal();
  const r = await request('/admin/api/groups');
  if (!r.data || !r.data.ok) {
    $('linkGroups').replaceChildren();
    $('linkErr').textContent = adminFailure(r);
    return;
  }
  $('linkGroups').replaceChildren(...(r.data.groups || []).map((g) => el('label.check', null,
    el('input', { type: 'checkbox', name: 'group', value: g.id, checked: g.id === 'public' }),
    el('span', { text: g.name }),
    g.hasPassword ? el('small', { text: 'по паролю' }) : null)));
  $('linkSubmit').disabled = false;
}

function setupLinkDialog() {
  const form = $('linkForm');
  $('linkClose').addEventListener('click', () => $('linkDlg').close());
  $('linkCopy').addEventListener('click', () => copyWithNotice($('linkUrl').value));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!linkTarget) return;
    const groups = [...form.querySelectorAll('input[name=group]:checked')].map((c) => c.value);
    $('linkSubmit').disabled = true;
    const r = await request('/admin/api/newlink', { body: { token, rel: linkTarget.rel, title: form.title.value, groups } });
    $('linkSubmit').disabled = false;
    if (!r.data || !r.data.ok) {
      $('linkErr').textContent = adminFailure(r);
      return;
    }
    $('linkErr').textContent = '';
    $('linkUrl').value = r.data.urlExternal || r.data.url || '';
    $('linkOut').hidden = false;
    $('linkSubmit').hidden = true;
    $('linkUrl').select();
  });
}

// ---------- QR code of the share's link ----------

async function openQrDialog() {
  $('qrErr').textContent = '';
  $('qrImage').replaceChildren(el('div.spinner', { role: 'status', 'aria-label': 'Загрузка' }));
  $('qrLink').textContent = '';
  $('qrDlg').showModal();
  let res;
  let text = '';
  try {
    res = await fetch('/api/qr?' + query({ t: token }), { credentials: 'same-origin' });
    text = await res.text();
  } catch (e) {
    $('qrImage').replaceChildren();
    $('qrErr').textContent = 'Сервер недоступен';
    return;
  }
  if (!res.ok || !text.startsWith('<svg')) {
    $('qrImage').replaceChildren();
    let msg = 'HTTP ' + res.status;
    try { msg = JSON.parse(text).error || msg; } catch (e) { /* not JSON */ }
    $('qrErr').textContent = msg;
    return;
  }
  // The server draws the code itself; nothing but its SVG goes in here.
  $('qrImage').innerHTML = text;
  const link = res.headers.get('X-Link') || location.origin + '/s/' + token;
  $('qrLink').textContent = link;
  $('qrLink').href = link;
}

function setupQrDialog() {
  $('qrBtn').addEventListener('click', openQrDialog);
  $('qrClose').addEventListener('click', () => $('qrDlg').close());
  $('qrPrint').addEventListener('click', () => window.print());
}

// ---------- players that outlive the viewer ----------

const dock = {
  node: null,
  media: null,
  stop() {
    if (this.media) { this.media.pause(); this.media.removeAttribute('src'); this.media.load(); }
    if (this.node) this.node.remove();
    this.node = null;
    this.media = null;
    document.body.classList.remove('has-dock');
  },
  // Moves a playing element out of the viewer so that playback goes on.
  adopt(media, it, isVideo) {
    this.stop();
    const close = iconButton('close', 'Закрыть проигрыватель', () => this.stop());
    const back = iconButton('expand', 'Открыть в просмотре', () => { this.stop(); viewer.open(it); });
    if (isVideo) {
      this.node = el('div.floatvid', { role: 'region', 'aria-label': 'Видео' },
        el('div.fhead', null, el('span', { text: it.name }), back, close), media);
    } else {
      this.node = el('div.dock', { role: 'region', 'aria-label': 'Проигрыватель' },
        el('div', { html: icon('audio') }),
        el('div.dinfo', null, el('div.dname', { text: it.name }), media), back, close);
    }
    document.body.append(this.node);
    document.body.classList.toggle('has-dock', !isVideo);
    this.media = media;
    media.play().catch(() => {});
  },
};

// ---------- viewer ----------

const viewer = {
  node: null,
  body: null,
  current: null,
  media: null,

  build() {
    if (this.node) return;
    this.title = el('div.vname');
    this.pos = el('span.vpos');
    this.dl = el('a.btn.sm', { html: icon('download') + '<span class="lbl">Скачать</span>', download: '' });
    this.ext = el('a.btn.sm.icon', { target: '_blank', rel: 'noopener', title: 'Открыть отдельно', 'aria-label': 'Открыть отдельно', html: icon('external') });
    this.stage = el('div.stage');
    this.body = el('div.viewer-body', null,
      el('button.btn.viewer-nav.prev', { type: 'button', 'aria-label': 'Предыдущий', html: icon('left'), onclick: () => this.step(-1) }),
      this.stage,
      el('button.btn.viewer-nav.next', { type: 'button', 'aria-label': 'Следующий', html: icon('right'), onclick: () => this.step(1) }));
    this.node = el('div.viewer', { role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Просмотр', tabindex: '-1' },
      el('div.viewer-head', null, this.title, this.pos, this.dl, this.ext,
        el('button.btn.sm.icon', { type: 'button', 'aria-label': 'Закрыть', title: 'Закрыть (Esc)', html: icon('close'), onclick: () => this.close() })),
      this.body);
    this.node.hidden = true;
    document.body.append(this.node);
  },

  isOpen() { return !!this.node && !this.node.hidden; },

  open(it) {
    this.build();
    if (!this.isOpen()) {
      this.returnFocus = document.activeElement;
      this.node.hidden = false;
      document.body.style.overflow = 'hidden';
    }
    this.show(it);
    this.node.focus();
  },

  close() {
    if (!this.isOpen()) return;
    const m = this.media;
    if (m && !m.paused && !m.ended) dock.adopt(m, this.current, m.tagName === 'VIDEO');
    else this.releaseMedia();
    this.media = null;
    this.stage.replaceChildren();
    this.node.hidden = true;
    document.body.style.overflow = '';
    if (this.returnFocus && this.returnFocus.focus) this.returnFocus.focus();
  },

  releaseMedia() {
    if (this.media) { this.media.pause(); this.media.removeAttribute('src'); this.media.load(); }
    this.media = null;
  },

  list() { return ((state.data && state.data.items) || []).filter((i) => !i.isDir && i.preview); },

  show(it) {
    this.releaseMedia();
    this.current = it;
    this.title.textContent = it.name;
    this.dl.href = fileUrl(it.rel);
    this.ext.href = it.view || inlineUrl(it.rel);
    const list = this.list();
    const idx = list.findIndex((x) => x.rel === it.rel);
    const pages = (state.data && state.data.pages) || 1;
    this.pos.textContent = idx >= 0 ? (idx + 1) + ' из ' + list.length + (pages > 1 ? ' · стр. ' + state.page : '') : '';
    const many = list.length > 1 || pages > 1;
    this.body.querySelectorAll('.viewer-nav').forEach((b) => { b.hidden = !many; });
    const kind = it.cls;
    if ((kind === 'audio' || kind === 'video') && dock.media) dock.stop();
    if (kind === 'image') this.showImage(it);
    else if ((kind === 'audio' || kind === 'video') && !it.playable) this.showUnplayable(it);
    else if (kind === 'audio') this.showAudio(it);
    else if (kind === 'video') this.showVideo(it);
    else if (kind === 'pdf') this.stage.replaceChildren(el('iframe', { src: inlineUrl(it.rel), title: it.name }));
    else this.showText(it);
  },

  async step(dir) {
    const list = this.list();
    const idx = list.findIndex((x) => this.current && x.rel === this.current.rel);
    const target = idx + dir;
    if (idx >= 0 && target >= 0 && target < list.length) return this.show(list[target]);
    const pages = (state.data && state.data.pages) || 1;
    if (pages <= 1) {
      if (list.length) this.show(list[dir > 0 ? 0 : list.length - 1]);
      return;
    }
    // Walk on through the other pages, wrapping round, until one has something to show.
    let page = state.page;
    for (let i = 0; i < pages; i++) {
      page = page + dir;
      if (page > pages) page = 1;
      if (page < 1) page = pages;
      state.page = page;
      if (!(await load())) return;
      const next = this.list();
      if (next.length) return this.show(next[dir > 0 ? 0 : next.length - 1]);
    }
  },

  showImage(it) {
    // Pictures browsers cannot show (HEIC, TIFF) come as the server's JPEG
    // rendition; the download link still gives the original.
    const img = el('img.pic', { src: it.view || inlineUrl(it.rel), alt: it.name, draggable: 'false' });
    const stage = this.stage;
    let zoom = false;
    const place = (e) => {
      const r = stage.getBoundingClientRect();
      const fx = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
      const fy = Math.min(1, Math.max(0, (e.clientY - r.top) / r.height));
      stage.scrollLeft = fx * Math.max(0, img.naturalWidth - r.width);
      stage.scrollTop = fy * Math.max(0, img.naturalHeight - r.height);
    };
    // A mouse zooms at once; a finger zooms after a short hold, so that a quick
    // sideways swipe can step to the neighbour instead.
    let hold = 0;
    let start = null;
    const zoomIn = (e) => {
      zoom = true;
      stage.classList.add('zoomed');
      place(e);
    };
    img.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !img.naturalWidth) return;
      e.preventDefault();
      img.setPointerCapture(e.pointerId);
      start = { x: e.clientX, y: e.clientY };
      if (e.pointerType === 'touch') hold = setTimeout(() => zoomIn(e), 250);
      else zoomIn(e);
    });
    img.addEventListener('pointermove', (e) => {
      if (zoom) place(e);
      else if (start && Math.abs(e.clientX - start.x) > 10) clearTimeout(hold);
    });
    const end = (e) => {
      clearTimeout(hold);
      const dx = start && e && e.clientX !== undefined ? e.clientX - start.x : 0;
      start = null;
      if (!zoom) {
        if (Math.abs(dx) > 60) this.step(dx < 0 ? 1 : -1);
        return;
      }
      zoom = false;
      stage.classList.remove('zoomed');
      stage.scrollLeft = 0;
      stage.scrollTop = 0;
    };
    img.addEventListener('pointerup', end);
    img.addEventListener('pointercancel', () => end(null));
    img.addEventListener('lostpointercapture', () => { if (zoom) end(null); });
    img.addEventListener('error', () => {
      // A format this browser turns out not to know (AVIF in an older one): the rendition once.
      const rendition = it.thumb ? withParam(it.thumb, 's', 2048) : '';
      if (!it.view && rendition && img.getAttribute('src') !== rendition) img.src = rendition;
      else this.stage.replaceChildren(this.failure('Не удалось загрузить изображение'));
    });
    stage.replaceChildren(img);
  },

  showAudio(it) {
    const cover = el('div.cover', { html: icon('audio') });
    if (it.thumb) {
      cover.append(el('img', { src: withParam(it.thumb, 's', 512), alt: '', onerror: (e) => e.currentTarget.remove() }));
    }
    const audio = el('audio', { controls: true, autoplay: true, preload: 'metadata', src: fileUrl(it.rel) });
    const tags = el('div', null, el('span.muted', { text: 'Загрузка тегов…' }));
    this.media = audio;
    this.stage.replaceChildren(el('div.audioview', null, cover,
      el('div', null, el('div', { style: 'font-weight:600;font-size:17px', text: it.name }), audio, el('div', { style: 'margin-top:14px' }, tags))));
    const rel = it.rel;
    request('/api/tags?' + query({ t: token, p: rel })).then((r) => {
      if (!this.current || this.current.rel !== rel) return;
      const rows = r.data && r.data.ok ? (r.data.tags || []) : [];
      if (!rows.length) {
        tags.replaceChildren(el('span.muted', { text: 'теги не найдены' }));
        return;
      }
      tags.replaceChildren(el('table.tags', null, el('tbody', null,
        rows.map((t) => el('tr', null, el('th', { text: t.name }), el('td', { text: t.value }))))));
    });
  },

  showVideo(it) {
    const video = el('video', { controls: true, autoplay: true, playsinline: true, preload: 'metadata', src: fileUrl(it.rel) });
    if (it.thumb) video.poster = withParam(it.thumb, 's', 1024);
    this.media = video;
    this.stage.replaceChildren(video);
  },

  showUnplayable(it) {
    this.stage.replaceChildren(el('div.notice', null,
      el('div', { html: icon(it.cls === 'video' ? 'video' : 'audio') }),
      el('div', { text: 'Встроенный проигрыватель не поддерживает этот формат' }),
      el('div.row-btns', null,
        el('a.btn.primary', { href: fileUrl(it.rel), download: '', html: icon('download') + '<span>Скачать</span>' }),
        el('a.btn', { href: inlineUrl(it.rel), target: '_blank', rel: 'noopener', html: icon('external') + '<span>Открыть</span>' }))));
  },

  async showText(it) {
    this.stage.replaceChildren(el('div.spinner', { role: 'status', 'aria-label': 'Загрузка' }));
    const rel = it.rel;
    let res;
    let text;
    try {
      res = await fetch(inlineUrl(rel), { credentials: 'same-origin' });
      text = await res.text();
    } catch (e) {
      if (this.current && this.current.rel === rel) this.stage.replaceChildren(this.failure('Сервер недоступен'));
      return;
    }
    if (!this.current || this.current.rel !== rel) return;
    if (!res.ok) {
      let msg = 'HTTP ' + res.status;
      try { msg = JSON.parse(text).error || msg; } catch (e) { /* not JSON */ }
      this.stage.replaceChildren(this.failure(msg));
      return;
    }
    const enc = res.headers.get('X-Detected-Encoding') || '';
    const cut = text.length > TEXT_LIMIT;
    this.stage.replaceChildren(el('div.textview', null,
      el('div.enc', { text: 'кодировка: ' + enc + (cut ? ' · показаны первые ' + formatNumber(TEXT_LIMIT) + ' символов' : '') }),
      el('pre', { tabindex: '0', text: cut ? text.slice(0, TEXT_LIMIT) : text })));
  },

  failure(message) {
    return el('div.notice', null, el('div', { html: icon('alert') }), el('div', { text: message }));
  },
};

// ---------- identity ----------

async function loadWho() {
  const r = await request('/api/whoami');
  const w = r.data && r.data.ok ? r.data : { admin: false, level: 1, auth: false };
  state.who = w;
  const level = w.level || 1;
  if (level >= 2) {
    $('brand').replaceChildren(el('a.brand', { href: '/', html: '<span class="brand-mark">QV</span><span>Quenvale</span>' }));
  }
  $('allLink').hidden = level < 2;
  $('logoutLink').hidden = !w.auth;
  const who = [w.login, w.levelName].filter(Boolean).join(' · ');
  $('who').textContent = who;
  $('who').hidden = !who;
}

// ---------- keyboard ----------

function trapFocus(e, box) {
  const items = [...box.querySelectorAll('a[href], button:not([disabled]):not([hidden]), audio, video, iframe, pre, [tabindex="0"]')]
    .filter((n) => n.offsetParent !== null);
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

document.addEventListener('keydown', (e) => {
  if (viewer.isOpen()) {
    if (e.key === 'Tab') trapFocus(e, viewer.node);
    else if (e.key === 'Escape') { e.preventDefault(); viewer.close(); }
    else if (e.key === 'ArrowRight' && !isTyping(e.target)) { e.preventDefault(); viewer.step(1); }
    else if (e.key === 'ArrowLeft' && !isTyping(e.target)) { e.preventDefault(); viewer.step(-1); }
    return;
  }
  if (document.querySelector('dialog[open]')) return;
  if (e.key === 'Backspace' && !isTyping(e.target) && !e.altKey && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    goUp();
  }
});

// ---------- start ----------

mountViewSwitch($('viewSwitch'), () => { if (state.data) render(); });
$('search').addEventListener('input', debounce(() => {
  const q = $('search').value.trim();
  if (q === state.q) return;
  state.q = q;
  state.page = 1;
  load('push');
}, 300));
$('refreshBtn').addEventListener('click', () => load());
mountSortMenu($('sortMenu'), () => { state.page = 1; load(); });
setupQrDialog();
// While a listing loads the page shrinks and grows: those positions are not the reader's.
window.addEventListener('scroll', debounce(() => { if (state.data && !state.busy) saveScroll(); }, 150), { passive: true });
window.addEventListener('popstate', (e) => {
  if (viewer.isOpen()) viewer.close();
  readLocation();
  const scroll = (e.state && e.state.scroll) || 0;
  load('replace').then((ok) => {
    if (!ok) return;
    window.scrollTo(0, scroll);
    focusFirstItem();
  });
});
setupLinkDialog();
mountUploads({ token, getPath: () => state.path, onDone: () => load() });
if (!token) {
  renderState($('items'), 'error', 'Ссылка не найдена');
} else {
  // The listing waits for the identity: it decides the administrator actions on the items.
  state.whoReady = loadWho();
  readLocation();
  const scroll = (history.state && history.state.scroll) || 0;
  load().then((ok) => { if (ok && scroll) window.scrollTo(0, scroll); });
}
