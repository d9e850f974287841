// The root gallery: every share open to the caller, with the login dialog.
import { mountViewSwitch, renderCollection, renderSkeleton, renderState } from './kit/collection.js';
import { copyWithNotice, debounce } from './kit/dom.js';
import { blockedText, countText, formatNumber, formatSize } from './kit/format.js';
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
  if (s.group) sub.push('группа: ' + s.group);
  sub.push(s.kind === 'folder' ? countText(s.files, 'файл', 'файла', 'файлов') : formatSize(s.size));
  sub.push('↓ ' + formatNumber(s.downloads));
  if (!s.available) sub.push('отключён');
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
    actions: [{ icon: 'link', label: 'Ссылка', onClick: () => copyWithNotice(location.origin + s.url) }],
  };
}

function matches(s, q) {
  const hay = [s.title, s.description, s.group].join('\n').toLocaleLowerCase('ru-RU');
  return hay.includes(q);
}

function render() {
  const box = $('items');
  if (!loaded) return;
  const q = $('search').value.trim().toLocaleLowerCase('ru-RU');
  const shown = q ? items.filter((s) => matches(s, q)) : items;
  $('counter').textContent = countText(shown.length, 'ресурс', 'ресурса', 'ресурсов');
  if (!shown.length) {
    if (q) renderState(box, 'search', 'Ничего не найдено');
    else renderState(box, 'empty', 'Вам пока не открыт ни один ресурс');
    return;
  }
  renderCollection(box, shown.map(shareToItem));
}

// A session made by a share's password has a login text too (the group's
// name); whoami tells whether there is one at all.
function showIdentity(d, who) {
  const level = d && d.level ? d.level : 1;
  const logged = !!((d && d.login) || (who && who.auth));
  $('levelBadge').textContent = (d && d.levelName) || 'Гость';
  $('levelBadge').className = 'badge' + (level === 3 ? ' ok' : level === 2 ? '' : ' gray');
  $('who').hidden = !logged;
  const name = (d && d.login) || (who && who.login) || '';
  $('who').textContent = logged ? [name, (d && d.levelName) || 'Гость'].filter(Boolean).join(' · ') : '';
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
        ? 'показаны общедоступные ресурсы — войдите, чтобы увидеть остальные'
        : d.level === 3
          ? 'видны все ресурсы сервера'
          : 'видны ресурсы ваших групп доступа';
    render();
    return;
  }
  items = [];
  showIdentity(null, who);
  $('counter').textContent = countText(0, 'ресурс', 'ресурса', 'ресурсов');
  const msg = r.data ? r.data.error || 'войдите, чтобы увидеть доступные ресурсы' : rawFailure(r);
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
      ? blockedText(r.status, r.headers, r.data.error || 'Неверный логин или пароль')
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
