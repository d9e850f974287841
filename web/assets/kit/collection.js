// The tile and row renderer of the root gallery and the share browser, with
// the view switch, the sort menu and the empty, loading and failure states.
import { el, icon, iconButton } from './dom.js';
import { t } from './i18n.js';
import { withParam } from './net.js';

const VIEW_KEY = 'qvBrowseView';

export function getView() {
  try {
    return localStorage.getItem(VIEW_KEY) === 'list' ? 'list' : 'tiles';
  } catch (e) {
    return 'tiles';
  }
}

export function setView(view) {
  try {
    localStorage.setItem(VIEW_KEY, view);
  } catch (e) {
    /* private mode */
  }
}

const SORT_KEY = 'qvBrowseSort';
export const SORTS = [
  ['', 'sort.default'],
  ['name:asc', 'sort.name_asc'],
  ['name:desc', 'sort.name_desc'],
  ['mtime:desc', 'sort.newest'],
  ['mtime:asc', 'sort.oldest'],
  ['size:desc', 'sort.largest'],
  ['size:asc', 'sort.smallest'],
];

export function getSort() {
  try {
    const v = localStorage.getItem(SORT_KEY) || '';
    return SORTS.some(([k]) => k === v) ? v : '';
  } catch (e) {
    return '';
  }
}

export function setSort(value) {
  try {
    localStorage.setItem(SORT_KEY, value);
  } catch (e) {
    /* private mode */
  }
}

// Fills a container with the sort menu; onChange(value) after a change.
export function mountSortMenu(container, onChange) {
  const select = el(
    'select.input.sortsel',
    { 'aria-label': t('sort.label'), title: t('sort.label') },
    SORTS.map(([value, label]) => el('option', { value, text: t(label) })),
  );
  select.value = getSort();
  select.addEventListener('change', () => {
    setSort(select.value);
    onChange(select.value);
  });
  container.replaceChildren(select);
  return select;
}

// Fills a container with the tiles/list switch; onChange(view) after a change.
export function mountViewSwitch(container, onChange) {
  const seg = el('div.seg', { role: 'group', 'aria-label': t('view.label') });
  const make = (view, name, label) =>
    el('button', {
      type: 'button',
      'data-view': view,
      html: icon(name) + '<span class="lbl">' + label + '</span>',
      onclick: () => {
        setView(view);
        sync();
        onChange(view);
      },
    });
  const buttons = [make('tiles', 'grid', t('view.tiles')), make('list', 'list', t('view.list'))];
  const sync = () => buttons.forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.view === getView())));
  seg.append(...buttons);
  sync();
  container.replaceChildren(seg);
}

// ---------- tiles and rows ----------

// A PDF's page is shown whole (class "page"), never cut to the box.
function thumbImages(urls, size, cls) {
  return urls.map((u) =>
    el('img' + (cls ? '.' + cls : '') + (/\.pdf(\?|$)/i.test(u) ? '.page' : ''), {
      src: withParam(u, 's', size),
      alt: '',
      loading: 'lazy',
      decoding: 'async',
      onerror: (e) => e.currentTarget.classList.add('gone'),
    }),
  );
}

function renderTile(item) {
  const box = el('div.thumbbox.cls-' + (item.icon || 'file'), null, el('div.ph', { html: icon(item.icon || 'file') }));
  const thumbs = (item.thumbs || []).slice(0, 4);
  if (thumbs.length > 1 || (thumbs.length === 1 && item.stack)) {
    box.append(el('div.stack', null, thumbImages(thumbs.slice().reverse(), 320)));
  } else if (thumbs.length === 1) {
    box.append(...thumbImages(thumbs, 320, 'single'));
  }
  if (item.badges && item.badges.length)
    box.append(
      el(
        'div.badges',
        null,
        item.badges.map((b) => el('span.badge', { text: b })),
      ),
    );
  if (item.flag) box.append(el('span.badge.warn.flag', { text: item.flag }));
  const open = el(
    'a.open',
    {
      href: item.href || '#',
      title: item.title,
      onclick: item.onOpen
        ? (e) => {
            if (e.ctrlKey || e.metaKey || e.shiftKey) return;
            e.preventDefault();
            item.onOpen(e);
          }
        : null,
    },
    box,
    el(
      'div.meta',
      null,
      el('div.name', { text: item.title }),
      item.text ? el('div.text', { text: item.text }) : null,
      item.subtitle ? el('div.sub', { text: item.subtitle }) : null,
    ),
  );
  const tile = el('article.tile' + (item.dimmed ? '.dim' : ''), { dataset: { key: item.key || '' } }, open);
  if (item.actions && item.actions.length) tile.append(el('div.acts', null, item.actions.map(actionButton)));
  return tile;
}

function renderRow(item) {
  const thumb = el('div.rowthumb.cls-' + (item.icon || 'file'), { html: icon(item.icon || 'file') });
  const first = (item.thumbs || [])[0];
  if (first) thumb.append(...thumbImages([first], 96));
  const open = el(
    'a.open',
    {
      href: item.href || '#',
      title: item.title,
      onclick: item.onOpen
        ? (e) => {
            if (e.ctrlKey || e.metaKey || e.shiftKey) return;
            e.preventDefault();
            item.onOpen(e);
          }
        : null,
    },
    thumb,
    el(
      'div.meta',
      null,
      el('div.name', { text: item.title }),
      item.subtitle || item.text
        ? el('div.sub', { text: [item.text, item.subtitle].filter(Boolean).join(' — ') })
        : null,
    ),
  );
  const row = el('div.row' + (item.dimmed ? '.dim' : ''), { dataset: { key: item.key || '' } }, open);
  const badges = (item.badges || []).slice();
  if (item.flag) badges.unshift(item.flag);
  if (badges.length)
    row.append(
      el(
        'div.badges',
        null,
        badges.map((b) => el('span.badge', { text: b })),
      ),
    );
  if (item.actions && item.actions.length) row.append(el('div.acts', null, item.actions.map(actionButton)));
  return row;
}

function actionButton(a) {
  const b = iconButton(a.icon, a.label, a.onClick, a.on ? 'on' : '');
  if (a.href) {
    const link = el('a.btn.sm.icon', {
      href: a.href,
      title: a.label,
      'aria-label': a.label,
      html: icon(a.icon),
      download: a.download ? '' : null,
    });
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
      holder.append(
        el(
          'div.row.skeleton',
          null,
          el('div.rowthumb.skel'),
          el(
            'div.meta',
            null,
            el('div.line.skel', { style: 'width:' + (40 + ((i * 13) % 40)) + '%' }),
            el('div.line.skel', { style: 'width:25%' }),
          ),
        ),
      );
    } else {
      holder.append(
        el(
          'article.tile.skeleton',
          null,
          el('div.thumbbox', null, el('div.skel')),
          el(
            'div.meta',
            null,
            el('div.line.skel', { style: 'width:' + (55 + ((i * 17) % 35)) + '%' }),
            el('div.line.skel', { style: 'width:40%' }),
          ),
        ),
      );
    }
  }
  container.replaceChildren(holder);
}

export function renderState(container, kind, title, text = '') {
  const name = kind === 'error' ? 'alert' : kind === 'search' ? 'search' : 'inbox';
  container.replaceChildren(
    el(
      'div.state' + (kind === 'error' ? '.error' : ''),
      { role: kind === 'error' ? 'alert' : null },
      el('div', { html: icon(name) }),
      el('strong', { text: title }),
      text ? el('div', { text }) : null,
    ),
  );
}

// The path of the open folder, each folder above it a link: hrefOf(path) its
// address, onGo(path) opens it.
export function renderCrumbs(nav, rootLabel, path, hrefOf, onGo) {
  nav.replaceChildren();
  const parts = (path || '').split('/').filter(Boolean);
  const add = (label, path, current) => {
    if (nav.childElementCount) nav.append(el('span.sep', { 'aria-hidden': 'true', text: '/' }));
    if (current) nav.append(el('span', { 'aria-current': 'page', text: label }));
    else
      nav.append(
        el('a', {
          href: hrefOf(path),
          text: label,
          onclick: (e) => {
            e.preventDefault();
            onGo(path);
          },
        }),
      );
  };
  add(rootLabel, '', parts.length === 0);
  parts.forEach((name, i) => add(name, parts.slice(0, i + 1).join('/'), i === parts.length - 1));
}

// Page buttons round the current one, the first and last always in reach;
// goPage(p) turns to page p.
export function renderPager(nav, page, pages, goPage) {
  nav.replaceChildren();
  if (!pages || pages <= 1) return;
  const btn = (label, p, opts = {}) =>
    el('button.btn.sm', {
      type: 'button',
      disabled: opts.disabled,
      'aria-current': opts.current ? 'page' : null,
      'aria-label': opts.aria || null,
      html: opts.html || null,
      text: opts.html ? null : label,
      onclick: () => goPage(p),
    });
  nav.append(btn('', page - 1, { disabled: page <= 1, html: icon('left'), aria: t('pager.previous') }));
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
  nav.append(btn('', page + 1, { disabled: page >= pages, html: icon('right'), aria: t('pager.next') }));
}

const CLASS_ICON = { image: 'image', audio: 'audio', video: 'video', text: 'text', pdf: 'pdf', archive: 'archive' };

// The icon of a file class as the server names it.
export function classIcon(cls) {
  return CLASS_ICON[cls] || 'file';
}
