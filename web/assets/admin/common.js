// What every tab of the administration panel uses: its API calls, failure
// texts and the table and tile builders.
import { el } from '../kit/dom.js';
import { t } from '../kit/i18n.js';
import { request, serverFailure } from '../kit/net.js';

export const $ = (id) => document.getElementById(id);

export class EGone extends Error {}

// Every call of the panel; a lost session leads back to the login page.
export async function api(path, options) {
  const r = await request('/admin/api/' + path, options);
  if (r.status === 401) {
    location.href = '/admin/login';
    throw new EGone();
  }
  return r;
}

export function failure(r) {
  return serverFailure(r, t('admin.failed'));
}

export function loading(box) {
  box.replaceChildren(el('div.state', null, el('div.spinner', { role: 'status', 'aria-label': t('common.loading') })));
}

export function statTile(value, label) {
  return el('div.card.stat', null, el('div.v', { text: value }), el('div.k', { text: label }));
}

export function table(headers, rows, cls = '') {
  return el(
    'table.tbl' + (cls ? '.' + cls : ''),
    null,
    el(
      'thead',
      null,
      el(
        'tr',
        null,
        headers.map((h) => el('th', { class: h.num ? 'num' : null, text: h.label || h })),
      ),
    ),
    el('tbody', null, rows),
  );
}

export function td(label, content, cls) {
  return el('td', { 'data-k': label, class: cls || null }, content);
}
