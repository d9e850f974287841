// The access groups tab: one form per group, and the form for a new one.
import { renderState } from '../kit/collection.js';
import { el, icon, toast } from '../kit/dom.js';
import { t } from '../kit/i18n.js';
import { $, api, failure, loading } from './common.js';

const LEVELS = [
  [1, 'groups.level_1'],
  [2, 'groups.level_2'],
  [3, 'groups.level_3'],
];

export async function loadGroups() {
  const box = $('groupsBox');
  if (!box.firstChild) loading(box);
  const r = await api('groups');
  if (!r.data || !r.data.ok) {
    renderState(box, 'error', t('groups.load_failed'), failure(r));
    return;
  }
  box.replaceChildren(...(r.data.groups || []).map(groupCard));
}

function groupCard(g) {
  const rights = g.rights || '';
  const f = el('form.card.group-card', { 'aria-label': g.name });
  const field = (label, input) => el('label.field', null, el('span', { text: label }), input);
  const name = el('input.input', { name: 'name', value: g.name, autocomplete: 'off' });
  const password = el('input.input', {
    name: 'password',
    type: 'password',
    placeholder: g.hasPassword ? t('groups.keep_password') : t('groups.no_password'),
    autocomplete: 'new-password',
  });
  const login = el('input.input', { name: 'login', value: g.login || '', autocomplete: 'off' });
  const level = el(
    'select.input',
    { name: 'level' },
    LEVELS.map(([v, key]) => el('option', { value: v, text: t(key), selected: v === g.level })),
  );
  const ips = el('input.input', {
    name: 'ips',
    value: (g.ips || []).join(', '),
    placeholder: t('groups.any_address'),
    autocomplete: 'off',
  });
  const browse = el('input', { type: 'checkbox', name: 'b', checked: rights.includes('b') });
  const download = el('input', { type: 'checkbox', name: 'd', checked: rights.includes('d') });
  const upload = el('input', { type: 'checkbox', name: 'u', checked: rights.includes('u') });
  const clear = el('input', { type: 'checkbox', name: 'clearPassword' });
  const msg = el('p.err', { role: 'alert' });
  const save = el('button.btn.primary.sm', { type: 'submit', text: t('common.save') });
  const del =
    g.id === 'public'
      ? null
      : el('button.btn.sm.danger', {
          type: 'button',
          text: t('common.delete'),
          onclick: async () => {
            if (!confirm(t('groups.confirm_delete'))) return;
            const r = await api('group/' + encodeURIComponent(g.id), { method: 'DELETE' });
            toast(r.data && r.data.ok ? t('groups.deleted') : failure(r), !(r.data && r.data.ok));
            loadGroups();
          },
        });
  f.append(
    el(
      'div',
      { style: 'display:flex;gap:8px;align-items:center;flex-wrap:wrap' },
      el('strong', { text: g.name }),
      g.public ? el('span.badge.ok', { text: t('groups.public') }) : null,
      g.hasPassword ? el('span.badge', { html: icon('lock') + ' ' + t('common.by_password') }) : null,
      el('span.badge.gray', { text: 'id: ' + g.id }),
    ),
    el(
      'div.form-row',
      null,
      field(t('common.name'), name),
      field(t('groups.new_password'), password),
      field(t('groups.login'), login),
      field(t('groups.level'), level),
    ),
    el('div.form-row', null, field(t('groups.addresses'), ips)),
    el(
      'div',
      { style: 'display:flex;gap:18px;flex-wrap:wrap' },
      el('label.check', null, browse, el('span', { text: t('groups.right_browse') })),
      el('label.check', null, download, el('span', { text: t('groups.right_download') })),
      el('label.check', null, upload, el('span', { text: t('groups.right_upload') })),
      g.hasPassword ? el('label.check', null, clear, el('span', { text: t('groups.clear_password') })) : null,
    ),
    msg,
    el('div', { style: 'display:flex;gap:8px' }, save, del),
  );
  f.addEventListener('submit', async (e) => {
    e.preventDefault();
    msg.textContent = '';
    const letters = (browse.checked ? 'b' : '') + (download.checked ? 'd' : '') + (upload.checked ? 'u' : '');
    const body = {
      name: name.value,
      password: password.value,
      login: login.value.trim(),
      level: Number(level.value),
      clearPassword: clear.checked,
      rights: letters,
      ips: ips.value
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean),
    };
    const r = await api('group/' + encodeURIComponent(g.id), { body });
    if (!r.data || !r.data.ok) {
      msg.textContent = failure(r);
      return;
    }
    toast(t('groups.saved'));
    loadGroups();
  });
  return f;
}

export function setupGroups() {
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
    toast(t('groups.created'));
    loadGroups();
  });
}
