// The settings tab: the server's addresses, the settings form and the restart.
import { renderState } from '../kit/collection.js';
import { el, icon, toast } from '../kit/dom.js';
import { request } from '../kit/net.js';
import { $, api, failure, loading } from './common.js';

// The panel's polling: pause(), and resume(reload) with reload to fetch the open tab anew.
let polling = null;

export function bindPolling(APolling) {
  polling = APolling;
}

const SETTINGS = [
  [
    'Сервер',
    [
      ['port', 'Порт', 'number'],
      ['bind', 'Адрес привязки', 'text'],
      ['tls', 'HTTPS (TLS)', 'bool'],
      ['certFile', 'Файл сертификата', 'text'],
      ['keyFile', 'Файл ключа', 'text'],
    ],
  ],
  [
    'Публичный адрес',
    [
      ['publicHost', 'Внешний адрес или имя', 'text'],
      ['publicPort', 'Внешний порт (0 — как у сервера)', 'number'],
      ['publicHttps', 'Внешние ссылки по HTTPS', 'bool'],
      ['autoDetectPublic', 'Определять внешний адрес автоматически', 'bool'],
      ['upnp', 'Пробрасывать порт через UPnP', 'bool'],
    ],
  ],
  [
    'Ограничения',
    [
      ['speedLimitKBps', 'Общая скорость, КБ/с (0 — без ограничения)', 'number'],
      ['speedLimitPerConnKBps', 'Скорость одной загрузки, КБ/с', 'number'],
      [
        'maxConnections',
        'Максимум соединений',
        'number',
        'Сколько запросов сервер обрабатывает одновременно (0 — без ограничения). Открытые соединения, которые ждут ' +
          'запроса, сюда не входят и никого не блокируют. Сверх предела запросы ждут в очереди, а при полной очереди ' +
          'получают ответ 503 с предложением повторить позже.',
      ],
      [
        'maxConnPerIP',
        'Соединений с одного адреса',
        'number',
        'Сколько загрузок файлов одновременно разрешено одному адресу.',
      ],
      ['pageSize', 'Объектов на странице', 'number'],
      ['hideUnknownTypes', 'Не показывать в списках файлы неизвестных типов', 'bool'],
      ['sessionTTL', 'Время сессии, минут', 'number'],
    ],
  ],
  [
    'Загрузка файлов',
    [
      ['enableUpload', 'Разрешить загрузку файлов', 'bool'],
      [
        'uploadMaxMB',
        'Наибольший размер загружаемого файла, МБ (0 — без ограничения)',
        'number',
        'Загружать могут группы с правом «Загрузка» и администратор, только в ресурсы-папки.',
      ],
    ],
  ],
  [
    'Портал',
    [
      ['portalUrl', 'Адрес портала', 'text'],
      ['portalToken', 'Ключ портала', 'text'],
      ['serverTitle', 'Название сервера', 'text'],
      ['portalCert', 'Получать сертификат с портала', 'bool'],
    ],
  ],
  [
    'Безопасность',
    [
      ['adminLocalOnly', 'Панель только с этого компьютера', 'bool'],
      ['adminPassword', 'Новый пароль администратора', 'password'],
      ['followSymlinks', 'Открывать ссылки (symlink), ведущие за пределы папки', 'bool'],
    ],
  ],
];
const SAVE_ORDER = [
  'port',
  'bind',
  'publicHost',
  'publicPort',
  'publicHttps',
  'speedLimitKBps',
  'speedLimitPerConnKBps',
  'maxConnections',
  'maxConnPerIP',
  'pageSize',
  'hideUnknownTypes',
  'sessionTTL',
  'tls',
  'certFile',
  'keyFile',
  'upnp',
  'autoDetectPublic',
  'portalUrl',
  'portalToken',
  'serverTitle',
  'portalCert',
  'adminLocalOnly',
  'adminPassword',
  'followSymlinks',
  'enableUpload',
  'uploadMaxMB',
];

export async function loadSettings() {
  const form = $('settingsForm');
  if (!form.firstChild) loading(form);
  loadAddresses(false);
  const r = await api('settings');
  if (!r.data || r.data.ok === false || typeof r.data !== 'object') {
    renderState(form, 'error', 'Не удалось загрузить настройки', failure(r));
    return;
  }
  const s = r.data;
  const groups = SETTINGS.map(([title, fields]) =>
    el(
      'div',
      { style: 'display:grid;gap:12px' },
      el('h2.section-title', { text: title }),
      el(
        'div.settings-grid',
        null,
        fields.map(([key, label, type, help]) => {
          if (type === 'bool')
            return el(
              'label.check',
              null,
              el('input', { type: 'checkbox', name: key, checked: !!s[key] }),
              el('span', { text: label }),
            );
          return el(
            'label.field',
            null,
            el('span', { text: label }),
            el('input.input', {
              name: key,
              type,
              value: type === 'password' ? '' : (s[key] ?? ''),
              autocomplete: type === 'password' ? 'new-password' : 'off',
              placeholder: type === 'password' ? 'не менять' : null,
              title: help || null,
            }),
            help ? el('small.hint', { text: help }) : null,
          );
        }),
      ),
    ),
  );
  const cert = el('p.muted', {
    text: s.certSerial ? 'Установлен сертификат: ' + s.certSerial : 'Сертификат с портала ещё не получен',
  });
  const msg = el('p', { role: 'status' });
  form.replaceChildren(
    ...groups,
    cert,
    msg,
    el(
      'div',
      { style: 'display:flex;gap:10px;flex-wrap:wrap' },
      el('button.btn.primary', { type: 'submit', text: 'Сохранить настройки' }),
      el('button.btn.danger', { type: 'button', text: 'Перезапустить сервер', onclick: restart }),
    ),
  );
  form.onsubmit = async (e) => {
    e.preventDefault();
    const body = {};
    for (const key of SAVE_ORDER) {
      const input = form.elements[key];
      if (!input) continue;
      if (input.type === 'checkbox') body[key] = input.checked;
      else if (input.type === 'number') body[key] = Number(input.value) || 0;
      else body[key] = input.value;
    }
    for (const input of form.querySelectorAll('[aria-invalid]')) input.removeAttribute('aria-invalid');
    const r2 = await api('settings', { body });
    if (r2.data && r2.data.ok) {
      msg.className = 'ok-text';
      msg.textContent = 'Настройки сохранены. Часть параметров применяется после перезапуска сервера.';
      form.elements.adminPassword.value = '';
    } else {
      msg.className = 'err';
      msg.textContent = failure(r2);
      // The refused field: marked and focused, so the owner sees what to change.
      const refused = r2.data && r2.data.field ? form.elements[r2.data.field] : null;
      if (refused) {
        refused.setAttribute('aria-invalid', 'true');
        refused.focus();
      }
    }
  };
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The server goes down about 400 ms after its answer; the panel shows the
// steps and waits until it answers again.
async function restart() {
  if (!confirm('Перезапустить сервер? Активные загрузки будут прерваны.')) return;
  const r = await api('restart', { method: 'POST' });
  if (!(r.data && r.data.ok)) {
    toast(failure(r), true);
    return;
  }
  const box = $('restartBox');
  const text = $('restartText');
  box.hidden = false;
  text.textContent = 'Сервер перезапускается…';
  polling.pause();
  await sleep(1200);
  const started = Date.now();
  let notice = '';
  for (let i = 1; ; i++) {
    const m = await request('/admin/api/monitor');
    if (m.data && m.data.ok) {
      notice = m.data.notice || '';
      break;
    }
    if (m.status === 401) {
      location.href = '/admin/login';
      return;
    }
    if (Date.now() - started > 60000) {
      text.textContent = 'Сервер не отвечает. Проверьте журнал сервера.';
      polling.resume(false);
      return;
    }
    text.textContent = 'Ожидание сервера… (попытка ' + i + ')';
    await sleep(1000);
  }
  polling.resume(true);
  if (notice) {
    // The new settings did not start: the server is back on the previous ones.
    box.hidden = true;
    toast(notice, true);
    showNotice(notice);
    return;
  }
  text.textContent = 'Сервер снова работает';
  toast('Сервер перезапущен');
  setTimeout(() => {
    box.hidden = true;
  }, 1500);
}

// The restart's notice above the settings form, until the next restart.
export function showNotice(notice) {
  const form = $('settingsForm');
  let box = $('restartNotice');
  if (!notice) {
    if (box) box.remove();
    return;
  }
  if (!box) {
    box = el('p.err', { id: 'restartNotice', role: 'alert' });
    form.parentNode.insertBefore(box, form);
  }
  box.textContent = notice;
}

async function loadAddresses(refresh) {
  const box = $('addrBox');
  const button = el('button.btn.sm', {
    type: 'button',
    html: icon('refresh') + '<span>Определить заново</span>',
    onclick: () => loadAddresses(true),
  });
  if (refresh || !box.firstChild)
    box.replaceChildren(
      el('h2.section-title', { text: 'Адреса сервера' }),
      el('div.spinner', { style: 'margin:12px 0' }),
    );
  const r = await api(refresh ? 'addresses/x/refresh' : 'addresses');
  const d = r.data && r.data.ok ? r.data : null;
  const list = el(
    'dl.kv',
    null,
    el('dt', { text: 'Внешний адрес' }),
    el('dd', { text: (d && d.external) || '—' }),
    el('dt', { text: 'Локальный адрес' }),
    el('dd', { text: (d && d.lan) || '—' }),
    d && d.base ? el('dt', { text: 'Ссылки' }) : null,
    d && d.base ? el('dd', { text: d.base }) : null,
  );
  const err = !d ? failure(r) : !d.external && d.error ? d.error : '';
  box.replaceChildren(
    el(
      'div',
      { style: 'display:flex;align-items:center;gap:10px;flex-wrap:wrap;margin-bottom:10px' },
      el('h2.section-title', { text: 'Адреса сервера' }),
      button,
    ),
    ...[list, err ? el('p.err', { text: err, style: 'margin-top:8px' }) : null].filter(Boolean),
  );
}
