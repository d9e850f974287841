// The access groups tab: one form per group, and the form for a new one.
import { renderState } from '../kit/collection.js';
import { el, icon, toast } from '../kit/dom.js';
import { $, api, failure, loading } from './common.js';

const LEVELS = [
  [1, 'Гость — только по ссылке'],
  [2, 'Авторизованный — список ресурсов'],
  [3, 'Администратор — всё'],
];

export async function loadGroups() {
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
  const password = el('input.input', {
    name: 'password',
    type: 'password',
    placeholder: g.hasPassword ? 'не менять' : 'без пароля',
    autocomplete: 'new-password',
  });
  const login = el('input.input', { name: 'login', value: g.login || '', autocomplete: 'off' });
  const level = el(
    'select.input',
    { name: 'level' },
    LEVELS.map(([v, t]) => el('option', { value: v, text: t, selected: v === g.level })),
  );
  const ips = el('input.input', {
    name: 'ips',
    value: (g.ips || []).join(', '),
    placeholder: 'любые адреса',
    autocomplete: 'off',
  });
  const browse = el('input', { type: 'checkbox', name: 'b', checked: rights.includes('b') });
  const download = el('input', { type: 'checkbox', name: 'd', checked: rights.includes('d') });
  const upload = el('input', { type: 'checkbox', name: 'u', checked: rights.includes('u') });
  const clear = el('input', { type: 'checkbox', name: 'clearPassword' });
  const msg = el('p.err', { role: 'alert' });
  const save = el('button.btn.primary.sm', { type: 'submit', text: 'Сохранить' });
  const del =
    g.id === 'public'
      ? null
      : el('button.btn.sm.danger', {
          type: 'button',
          text: 'Удалить',
          onclick: async () => {
            if (!confirm('Удалить группу? Её ресурсы станут публичными.')) return;
            const r = await api('group/' + encodeURIComponent(g.id), { method: 'DELETE' });
            toast(r.data && r.data.ok ? 'Группа удалена' : failure(r), !(r.data && r.data.ok));
            loadGroups();
          },
        });
  f.append(
    el(
      'div',
      { style: 'display:flex;gap:8px;align-items:center;flex-wrap:wrap' },
      el('strong', { text: g.name }),
      g.public ? el('span.badge.ok', { text: 'публичная' }) : null,
      g.hasPassword ? el('span.badge', { html: icon('lock') + ' по паролю' }) : null,
      el('span.badge.gray', { text: 'id: ' + g.id }),
    ),
    el(
      'div.form-row',
      null,
      field('Название', name),
      field('Новый пароль', password),
      field('Логин', login),
      field('Уровень', level),
    ),
    el('div.form-row', null, field('Разрешённые адреса (через запятую)', ips)),
    el(
      'div',
      { style: 'display:flex;gap:18px;flex-wrap:wrap' },
      el('label.check', null, browse, el('span', { text: 'просмотр' })),
      el('label.check', null, download, el('span', { text: 'скачивание' })),
      el('label.check', null, upload, el('span', { text: 'Загрузка' })),
      g.hasPassword ? el('label.check', null, clear, el('span', { text: 'убрать пароль' })) : null,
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
    toast('Группа сохранена');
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
    toast('Группа создана');
    loadGroups();
  });
}
