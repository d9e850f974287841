// The root gallery: every share open to the caller, with the login dialog.
import { mountViewSwitch, renderCollection, renderSkeleton, renderState } from './kit/collection.js';
import { copyWithNotice, debounce } from './kit/dom.js';
import { blockedText, countText, formatNumber, formatSize } from './kit/format.js';
import { lang, t } from './kit/i18n.js';
import { rawFailure, request } from './kit/net.js';

const $ = (id) => document.getElementById(id);
let items = [];
let loaded = false;

function shareToItem(s) {
  const badges = [];
  if (s.images > 0) badges.push('🖼 ' + formatNumber(s.images));
  if (s.videos > 0) badges.push('🎬 ' + formatNumber(s.videos));
  if (s.audios > 0) badges.push('🎵 ' + formatNumber(s.audios));
  const sub = [];
  if (s.group) sub.push(t('portal.group', { group: s.group }));
  sub.push(s.kind === 'folder' ? countText(s.files, 'count.files') : formatSize(s.size));
  sub.push('↓ ' + formatNumber(s.downloads));
  if (!s.available) sub.push(t('portal.disabled'));
  return {
    key: s.token,
    title: s.title,
    text: s.description,
    subtitle: sub.join(' · '),
    icon: s.kind === 'folder' ? 'folder' : 'file',
    thumbs: (s.thumbs || []).slice(0, 4),
    stack: s.kind === 'folder',
    badges,
    dimmed: !s.available,
    href: s.url,
    actions: [{ icon: 'link', label: t('portal.link'), onClick: () => copyWithNotice(location.origin + s.url) }],
  };
}

function matches(s, q) {
  const hay = [s.title, s.description, s.group].join('\n').toLocaleLowerCase(lang);
  return hay.includes(q);
}

function render() {
  const box = $('items');
  if (!loaded) return;
  const q = $('search').value.trim().toLocaleLowerCase(lang);
  const shown = q ? items.filter((s) => matches(s, q)) : items;
  $('counter').textContent = countText(shown.length, 'count.shares');
  if (!shown.length) {
    if (q) renderState(box, 'search', t('common.nothing_found'));
    else renderState(box, 'empty', t('portal.none_open'));
    return;
  }
  renderCollection(box, shown.map(shareToItem));
}

// The level's name in the page's language (levels are 1 to 3).
function levelName(level) {
  return t('level.' + (level === 2 || level === 3 ? level : 1));
}

// A session made by a share's password has a login text too (the group's
// name); whoami tells whether there is one at all.
function showIdentity(d, who) {
  const level = d && d.level ? d.level : 1;
  const logged = !!((d && d.login) || (who && who.auth));
  $('levelBadge').textContent = levelName(level);
  $('levelBadge').className = 'badge' + (level === 3 ? ' ok' : level === 2 ? '' : ' gray');
  $('who').hidden = !logged;
  const name = (d && d.login) || (who && who.login) || '';
  $('who').textContent = logged ? [name, levelName(level)].filter(Boolean).join(' · ') : '';
  const adminLink = $('adminLink');
  if (d && d.webAdmin === false) adminLink.remove();
  else if (adminLink) adminLink.hidden = level !== 3;
  $('loginBtn').hidden = logged;
  $('logoutBtn').hidden = !logged;
}

async function load() {
  renderSkeleton($('items'), 8);
  const [r, w] = await Promise.all([request('/api/portal/list'), request('/api/whoami')]);
  const who = w.data && w.data.ok ? w.data : null;
  loaded = true;
  if (r.data && r.data.ok) {
    const d = r.data;
    items = d.items || [];
    showIdentity(d, who);
    $('hint').textContent =
      !d.login && !(who && who.auth)
        ? t('portal.hint_guest')
        : d.level === 3
          ? t('portal.hint_admin')
          : t('portal.hint_member');
    render();
    return;
  }
  items = [];
  showIdentity(null, who);
  $('counter').textContent = countText(0, 'count.shares');
  const msg = r.data ? r.data.error || t('portal.hint_login') : rawFailure(r);
  $('hint').textContent = msg;
  renderState($('items'), 'error', msg);
}

function setupLogin() {
  const dlg = $('loginDlg');
  const form = $('loginForm');
  $('loginBtn').addEventListener('click', () => {
    $('loginErr').textContent = '';
    form.reset();
    dlg.showModal();
    form.login.focus();
  });
  $('loginCancel').addEventListener('click', () => dlg.close());
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    $('loginSubmit').disabled = true;
    const r = await request('/api/portal/login', {
      body: { login: form.login.value.trim(), password: form.password.value },
    });
    $('loginSubmit').disabled = false;
    if (r.data && r.data.ok) {
      dlg.close();
      load();
      return;
    }
    $('loginErr').textContent = r.data
      ? blockedText(r.status, r.headers, r.data.error || t('portal.wrong_login'))
      : rawFailure(r);
  });
  $('logoutBtn').addEventListener('click', async () => {
    $('logoutBtn').disabled = true;
    await request('/api/portal/logout', { method: 'POST' });
    $('logoutBtn').disabled = false;
    load();
  });
}

mountViewSwitch($('viewSwitch'), () => render());
$('search').addEventListener('input', debounce(render, 200));
setupLogin();
load();
