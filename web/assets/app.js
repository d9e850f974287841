// The share browser: listing with breadcrumbs, search and pager, and the
// administrator's actions on items; the viewer, players and dialogs live apart.
import {
  SORTS,
  classIcon,
  getSort,
  mountSortMenu,
  mountViewSwitch,
  renderCollection,
  renderCrumbs,
  renderPager,
  renderSkeleton,
  renderState,
} from './kit/collection.js';
import { copyWithNotice, debounce, el, isTyping, toast } from './kit/dom.js';
import { countText, formatDate, formatSize } from './kit/format.js';
import { t } from './kit/i18n.js';
import { query, rawFailure, request, serverFailure } from './kit/net.js';
import { openLinkDialog, openQrDialog, setupLinkDialog, setupQrDialog } from './dialogs.js';
import { renderFileCard } from './filecard.js';
import { fileUrl, pageUrl, parentOf, refusalOf, token, zipUrl } from './links.js';
import { mountUploads, setUploadAllowed } from './upload.js';
import { bindViewer, showKeyHelp, viewer } from './viewer.js';

const $ = (id) => document.getElementById(id);
const state = {
  path: '',
  page: 1,
  q: '',
  // The chosen order ('' the default) and the file open in the viewer, both kept in the address.
  sort: '',
  view: '',
  // The viewer's history entry was made here, so closing it goes back.
  viewPushed: false,
  data: null,
  who: { admin: false, level: 1 },
  seq: 0,
  whoReady: Promise.resolve(),
};

// ---------- location ----------

function readLocation() {
  const params = new URLSearchParams(location.search);
  state.path = params.get('p') || '';
  state.page = Math.max(1, parseInt(params.get('page'), 10) || 1);
  state.q = params.get('q') || '';
  const sort = params.get('sort');
  state.sort = sort !== null && SORTS.some(([k]) => k === sort) ? sort : getSort();
  state.view = params.get('view') || '';
  $('search').value = state.q;
  if (sortSelect) sortSelect.value = state.sort;
}

// The address of the view as it stands: folder, page, search, order and open file.
function viewUrl(path = state.path, page = state.page, q = state.q, view = state.view) {
  return pageUrl(path, page, q, state.sort, view);
}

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
  const [sort, order] = state.sort.split(':');
  // No page size: the server's setting decides it.
  const r = await request('/api/list?' + query({ t: token, p: state.path, page: state.page, q: state.q, sort, order }));
  if (seq !== state.seq) return false;
  if (r.status === 401) {
    location.href = '/s/' + token + '?login=1';
    return false;
  }
  if (!r.data || !r.data.ok) {
    showFailure(r.data ? r.data.error || t('share.no_access') : rawFailure(r));
    return false;
  }
  await state.whoReady;
  if (seq !== state.seq) return false;
  const d = r.data;
  state.data = d;
  state.page = d.page || 1;
  const url = viewUrl();
  if (mode === 'push' && url !== location.pathname + location.search) history.pushState({ scroll: 0 }, '', url);
  else history.replaceState({ ...(history.state || {}), scroll: (history.state || {}).scroll || 0 }, '', url);
  render();
  syncViewer();
  return true;
}

// The viewer shows what the address names: a link to one file opens it, Back closes it.
function syncViewer() {
  if (state.turning || !state.data || state.data.kind === 'file') return;
  if (!state.view) {
    if (viewer.isOpen()) viewer.close(true);
    return;
  }
  const it = (state.data.items || []).find((i) => !i.isDir && i.name === state.view && i.preview);
  if (!it) {
    state.view = '';
    history.replaceState(history.state, '', viewUrl());
    if (viewer.isOpen()) viewer.close(true);
    return;
  }
  if (!viewer.isOpen() || !viewer.current || viewer.current.rel !== it.rel) viewer.open(it);
}

function showFailure(message) {
  $('counter').textContent = '';
  $('pager').replaceChildren();
  renderState($('items'), 'error', t('share.open_failed'), message);
}

function navigate(path) {
  state.path = path;
  state.page = 1;
  state.q = '';
  state.view = '';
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
  document.title = t('common.title_suffix', { name: d.title || t('share.default_title') });
  $('shareTitle').textContent = d.title || '';
  const isFile = d.kind === 'file';
  $('toolbar').hidden = isFile;
  setUploadAllowed(!isFile && d.canUpload, d.uploadMaxMB);
  $('desc').hidden = !(d.description && (isFile || !state.path));
  $('desc').textContent = d.description || '';
  renderCrumbs(
    $('crumbs'),
    d.title || t('share.default_title'),
    state.path,
    (p) => pageUrl(p, 1, '', state.sort),
    navigate,
  );
  if (isFile) {
    $('counter').textContent = '';
    $('pager').replaceChildren();
    renderFileCard($('items'), d);
    return;
  }
  $('counter').textContent = countText(d.total, 'count.items');
  $('zipLink').href = zipUrl(state.path);
  showZipInfo();
  const items = (d.items || []).map(entryToItem);
  const up = {
    key: '..',
    title: '..',
    icon: 'up',
    subtitle: state.path ? t('share.up') : t('share.to_all'),
    href: state.path ? pageUrl(parentOf(state.path), 1, '', state.sort) : '/',
    onOpen: goUp,
  };
  if (!items.length) {
    renderCollection($('items'), [up]);
    const note = el('div');
    renderState(note, state.q ? 'search' : 'empty', state.q ? t('common.nothing_found') : t('share.empty'));
    $('items').append(el('div', { style: 'margin-top:16px' }, note.firstChild));
  } else {
    renderCollection($('items'), [up, ...items]);
  }
  renderPager($('pager'), d.page, d.pages, (p) => {
    state.page = p;
    go(true);
  });
}

function entryToItem(it) {
  const admin = state.who.admin;
  const sub = it.isDir
    ? [t('share.folder'), it.count !== undefined ? countText(it.count, 'count.items') : ''].filter(Boolean).join(' · ')
    : [formatSize(it.size), formatDate(it.mtime)].filter(Boolean).join(' · ');
  const actions = [];
  if (it.isDir) actions.push({ icon: 'archive', label: t('share.download_zip'), href: zipUrl(it.rel) });
  else actions.push({ icon: 'download', label: t('common.download'), href: fileUrl(it.rel), download: true });
  if (admin) {
    actions.push({
      icon: it.hidden ? 'eyeoff' : 'eye',
      on: !!it.hidden,
      label: it.hidden ? t('share.show_all') : t('share.hide'),
      onClick: () => toggleHidden(it),
    });
    actions.push({ icon: 'link', label: t('share.separate_link'), onClick: () => openLinkDialog(it) });
  }
  return {
    key: it.rel,
    title: it.name,
    subtitle: sub,
    icon: it.isDir ? 'folder' : classIcon(it.cls),
    thumbs: it.isDir ? it.thumbs || [] : it.thumb ? [it.thumb] : [],
    stack: it.isDir && (it.thumbs || []).length > 1,
    flag: admin && it.hidden ? t('share.hidden_flag') : null,
    dimmed: admin && it.hidden,
    href: it.isDir
      ? pageUrl(it.rel, 1, '', state.sort)
      : it.preview
        ? viewUrl(state.path, state.page, state.q, it.name)
        : fileUrl(it.rel),
    onOpen: () => openEntry(it),
    actions,
  };
}

function openEntry(it) {
  if (it.isDir) navigate(it.rel);
  else if (it.preview) viewer.open(it);
  else location.href = fileUrl(it.rel);
}

// What the ZIP button brings: files and bytes, or the archive's exact length
// when known. Asked once per folder: the answer walks the folder.
const zipInfo = { path: null, text: '' };
async function showZipInfo() {
  const path = state.path;
  const show = (text) => {
    $('zipInfo').textContent = text;
    $('zipLink').title = t('share.zip_title') + (text ? ' (' + text + ')' : '');
  };
  if (zipInfo.path === path) return show(zipInfo.text);
  show('');
  const r = await request('/api/zipinfo?' + query({ t: token, p: path }));
  if (path !== state.path || !r.data || !r.data.ok) return;
  const d = r.data;
  zipInfo.path = path;
  zipInfo.text = d.files
    ? countText(d.files, 'count.files') + ' · ' + formatSize(d.length !== undefined ? d.length : d.bytes)
    : '';
  show(zipInfo.text);
}

// ---------- sharing the page ----------

// The share's link at the open folder, for the copy and share buttons.
function shareLink() {
  return location.origin + pageUrl(state.path);
}

function setupShareButtons() {
  $('copyBtn').addEventListener('click', () => copyWithNotice(shareLink()));
  if (navigator.share) {
    $('shareBtn').hidden = false;
    $('shareBtn').addEventListener('click', () => {
      const title = (state.data && state.data.title) || document.title;
      navigator.share({ title, url: shareLink() }).catch(() => {
        /* the reader closed the sheet */
      });
    });
  }
}

// ---------- administrator actions ----------

async function toggleHidden(it) {
  const r = await request('/admin/api/hide', { body: { token, rel: it.rel, hidden: !it.hidden } });
  if (!r.data || !r.data.ok) {
    toast(serverFailure(r, t('common.error')), true);
    return;
  }
  it.hidden = !!r.data.hidden;
  toast(it.hidden ? t('share.hidden_toast') : t('share.shown_toast'));
  render();
}

// ---------- identity ----------

async function loadWho() {
  const r = await request('/api/whoami');
  const w = r.data && r.data.ok ? r.data : { admin: false, level: 1, auth: false };
  state.who = w;
  const level = w.level || 1;
  if (level >= 2) {
    $('brand').replaceChildren(
      el('a.brand', { href: '/', html: '<span class="brand-mark">QV</span><span>Quenvale</span>' }),
    );
  }
  $('allLink').hidden = level < 2;
  $('logoutLink').hidden = !w.auth;
  // The administrator is one login on every page: logging out here ends it everywhere.
  if (w.admin) {
    $('logoutLink').addEventListener('click', async (e) => {
      e.preventDefault();
      await request('/api/portal/logout', { body: {} });
      location.href = '/';
    });
  }
  const who = [w.login, w.levelName ? t('level.' + (level === 2 || level === 3 ? level : 1)) : '']
    .filter(Boolean)
    .join(' · ');
  $('who').textContent = who;
  $('who').hidden = !who;
}

// ---------- keyboard ----------

document.addEventListener('keydown', (e) => {
  // An open dialog (the keys help over the viewer too) keeps its own keys.
  if (document.querySelector('dialog[open]')) return;
  if (e.key === '?' && !isTyping(e.target)) {
    e.preventDefault();
    showKeyHelp();
    return;
  }
  if (viewer.isOpen()) {
    viewer.onKey(e);
    return;
  }
  if (e.key === 'Backspace' && !isTyping(e.target) && !e.altKey && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    goUp();
  }
});

// ---------- start ----------

mountViewSwitch($('viewSwitch'), () => {
  if (state.data) render();
});
$('search').addEventListener(
  'input',
  debounce(() => {
    const q = $('search').value.trim();
    if (q === state.q) return;
    state.q = q;
    state.page = 1;
    load('push');
  }, 300),
);
$('refreshBtn').addEventListener('click', () => load());
// A download the link no longer gives (its limit used up, expired) says why
// instead of failing silently in the browser's download list.
document.addEventListener('click', async (e) => {
  const a = e.target.closest ? e.target.closest('a[download], #zipLink') : null;
  const url = a ? a.getAttribute('href') || '' : '';
  if (!url.startsWith('/f/') || a.dataset.checked) return;
  e.preventDefault();
  const why = await refusalOf(url);
  if (why) {
    toast(why, true);
    return;
  }
  a.dataset.checked = '1';
  a.click();
  delete a.dataset.checked;
});
const sortSelect = mountSortMenu($('sortMenu'), (value) => {
  state.sort = value;
  state.page = 1;
  load();
});
setupShareButtons();
setupQrDialog();
$('qrBtn').addEventListener('click', () => openQrDialog(token, { fallback: location.origin + '/s/' + token }));
// While a listing loads the page shrinks and grows: those positions are not the reader's.
window.addEventListener(
  'scroll',
  debounce(() => {
    if (state.data && !state.busy) saveScroll();
  }, 150),
  { passive: true },
);
window.addEventListener('popstate', (e) => {
  const before = [state.path, state.page, state.q, state.sort].join('\n');
  readLocation();
  // Only the open file changed: the viewer opens or closes, the folder stays.
  if (state.data && before === [state.path, state.page, state.q, state.sort].join('\n')) {
    state.viewPushed = false;
    syncViewer();
    return;
  }
  if (viewer.isOpen()) viewer.close(true);
  const scroll = (e.state && e.state.scroll) || 0;
  load('replace').then((ok) => {
    if (!ok) return;
    window.scrollTo(0, scroll);
    focusFirstItem();
  });
});
setupLinkDialog(token);
bindViewer({
  items: () => (state.data && state.data.items) || [],
  page: () => state.page,
  pages: () => (state.data && state.data.pages) || 1,
  turnTo: async (page) => {
    state.page = page;
    state.turning = true;
    try {
      return await load();
    } finally {
      state.turning = false;
    }
  },
  // The open file goes into the address: one entry when the viewer opens, replaced while it steps.
  shown: (it) => {
    if (state.view === it.name && location.search.includes('view=')) return;
    const push = !state.view;
    state.view = it.name;
    if (push) {
      saveScroll();
      history.pushState({ scroll: window.scrollY }, '', viewUrl());
      state.viewPushed = true;
    } else {
      history.replaceState(history.state, '', viewUrl());
    }
  },
  closed: (fromHistory) => {
    if (fromHistory || !state.view) return;
    state.view = '';
    if (state.viewPushed) {
      state.viewPushed = false;
      history.back();
    } else {
      history.replaceState(history.state, '', viewUrl());
    }
  },
});
mountUploads({ token, getPath: () => state.path, onDone: () => load() });
if (!token) {
  renderState($('items'), 'error', t('share.link_not_found'));
} else {
  // The listing waits for the identity: it decides the administrator actions on the items.
  state.whoReady = loadWho();
  readLocation();
  const scroll = (history.state && history.state.scroll) || 0;
  load().then((ok) => {
    if (ok && scroll) window.scrollTo(0, scroll);
  });
}
