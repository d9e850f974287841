// The folder browser of the shares tab: the folders of the server's computer
// from the owner's home and the mounted disks, filtered as one types, and
// "publish" on the open folder or on any entry of it.
import { copyWithNotice, el, icon, toast } from '../kit/dom.js';
import { formatSize } from '../kit/format.js';
import { t } from '../kit/i18n.js';
import { query } from '../kit/net.js';
import { $, api, failure, loading } from './common.js';

let current = null; // the last answer of /browse
let onPublished = () => {};
let asked = 0; // the newest request: a slower earlier answer must not replace its folder

function placeLabel(p) {
  if (p.kind === 'home') return t('browse.home');
  if (p.kind === 'root') return t('browse.root');
  return p.name;
}

async function open(path) {
  $('browseErr').textContent = '';
  if (!current) loading($('browseList'));
  const mine = ++asked;
  const field = $('browseGo').path;
  const before = field.value;
  const r = await api('browse?' + query({ path }));
  if (mine !== asked) return;
  if (!r.data || !r.data.ok) {
    const why = failure(r);
    // The last folder stays open under the message; with none yet, the home.
    if (!current && path) await open('');
    else if (!current) $('browseList').replaceChildren();
    $('browseErr').textContent = why;
    return;
  }
  current = r.data;
  // What the owner typed while the answer was on its way stays.
  if (field.value === before) field.value = current.path;
  $('browseFilter').value = '';
  renderPlaces();
  renderCrumbs();
  renderList();
  const here = $('browsePublishHere');
  here.textContent = current.token ? t('browse.published') : t('browse.publish_folder');
  here.disabled = !!current.token;
}

function renderPlaces() {
  $('browsePlaces').replaceChildren(
    ...(current.places || []).map((p) =>
      el('button.btn.sm' + (p.path === current.path ? '.on' : ''), {
        type: 'button',
        title: p.path,
        html: icon(p.kind === 'home' ? 'home' : p.kind === 'disk' ? 'archive' : 'folder') + '<span></span>',
        onclick: () => open(p.path),
      }),
    ),
  );
  // Names of disks come from their owners: text, never markup.
  [...$('browsePlaces').children].forEach((b, i) => {
    b.querySelector('span').textContent = placeLabel(current.places[i]);
  });
}

function renderCrumbs() {
  const nav = $('browseCrumbs');
  const items = [el('a', { href: '#', text: '/', onclick: go('/') })];
  const crumbs = current.crumbs || [];
  crumbs.forEach((c, i) => {
    items.push(el('span.sep', { text: '›', 'aria-hidden': 'true' }));
    items.push(
      i === crumbs.length - 1
        ? el('span', { text: c.name, 'aria-current': 'location' })
        : el('a', { href: '#', text: c.name, onclick: go(c.path) }),
    );
  });
  if (!crumbs.length) items[0] = el('span', { text: '/', 'aria-current': 'location' });
  nav.replaceChildren(...items);
}

function go(path) {
  return (e) => {
    e.preventDefault();
    open(path);
  };
}

function renderList() {
  const box = $('browseList');
  const needle = $('browseFilter').value.trim().toLocaleLowerCase();
  const entries = (current.entries || []).filter((e) => !needle || e.name.toLocaleLowerCase().includes(needle));
  const rows = [];
  if (current.parent && !needle)
    rows.push(
      el(
        'div.browse-row',
        null,
        el('button.browse-name', { type: 'button', html: icon('up'), onclick: () => open(current.parent) }, '..'),
      ),
    );
  for (const e of entries) {
    const name = el(
      e.folder ? 'button.browse-name' : 'span.browse-name',
      e.folder ? { type: 'button', html: icon('folder'), onclick: () => open(e.path) } : { html: icon('file') },
      e.name,
    );
    rows.push(
      el(
        'div.browse-row' + (current.selected === e.name ? '.picked' : ''),
        { dataset: { name: e.name } },
        name,
        e.folder ? null : el('span.muted.browse-size', { text: formatSize(e.size) }),
        e.token
          ? el('span.badge.ok', { text: t('browse.published') })
          : el('button.btn.sm', {
              type: 'button',
              text: t('browse.publish'),
              'aria-label': t('browse.publish_named', { name: e.name }),
              onclick: () => publish(e.path),
            }),
      ),
    );
  }
  if (!entries.length)
    rows.push(el('p.muted.browse-empty', { text: needle ? t('browse.no_match') : t('browse.empty') }));
  if (current.truncated) rows.push(el('p.muted.browse-empty', { text: t('browse.truncated') }));
  box.replaceChildren(...rows);
}

async function publish(path) {
  const group = $('publishGroup').value;
  const r = await api('share', { body: { path, group } });
  if (!r.data || !r.data.ok) {
    $('browseErr').textContent = failure(r);
    return;
  }
  toast(t('browse.done'));
  await copyWithNotice(r.data.urlExternal || r.data.url);
  onPublished();
  // The answer now marks it as published.
  const keep = $('browseFilter').value;
  await open(current.path);
  $('browseFilter').value = keep;
  renderList();
}

// AOnPublished: reloads the table of shares.
export function setupBrowse(AOnPublished) {
  onPublished = AOnPublished;
  $('browseBtn').addEventListener('click', () => {
    $('browseDlg').showModal();
    // A path typed in the publish form is where the browser starts.
    open(current ? $('publishForm').path.value.trim() || current.path : $('publishForm').path.value.trim());
  });
  $('browseClose').addEventListener('click', () => $('browseDlg').close());
  $('browseGo').addEventListener('submit', (e) => {
    e.preventDefault();
    open(e.currentTarget.path.value);
  });
  $('browseFilter').addEventListener('input', () => current && renderList());
  $('browsePublishHere').addEventListener('click', () => current && publish(current.path));
}
