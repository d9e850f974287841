// Requests to the server and the addresses they go to.
import { blockedText } from './format.js';
import { t } from './i18n.js';

// Every call resolves to {status, ok, data, text}: data is the parsed JSON or
// null for an answer that is not JSON; a network failure gives status 0.
export async function request(url, options = {}) {
  const init = { method: options.method || 'GET', credentials: 'same-origin', headers: {} };
  if (options.body !== undefined) {
    init.method = options.method || 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    return { status: 0, ok: false, data: null, text: '', network: true };
  }
  const text = await res.text().catch(() => '');
  let data = null;
  const type = res.headers.get('Content-Type') || '';
  if (type.includes('json') || /^\s*[{[]/.test(text)) {
    try {
      data = JSON.parse(text);
    } catch (e) {
      data = null;
    }
  }
  return { status: res.status, ok: res.ok, data, text, headers: res.headers };
}

// The text shown for an answer that is not JSON.
export function rawFailure(r) {
  if (r.network) return t('net.unreachable');
  return 'HTTP ' + r.status + ': ' + (r.text || '').slice(0, 200);
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  return q.toString();
}

export function withParam(url, key, value) {
  return url + (url.includes('?') ? '&' : '?') + key + '=' + encodeURIComponent(value);
}

// The text shown for a refused call of the administrator's API.
export function serverFailure(r, fallback) {
  if (!r.data && r.status === 502) return t('net.not_responding');
  return r.data ? r.data.error || fallback : rawFailure(r);
}

// A login page's form (#form, #err, #submit): posts fields() to url and goes
// to next when the server says ok; otherwise says why, the wait of a blocked
// address included.
export function wireLoginForm(url, fields, next, wrongText) {
  const form = document.getElementById('form');
  const err = document.getElementById('err');
  const submit = document.getElementById('submit');
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    err.textContent = '';
    submit.disabled = true;
    const r = await request(url, { body: fields() });
    submit.disabled = false;
    if (r.data && r.data.ok) {
      location.href = next;
      return;
    }
    err.textContent = r.network
      ? t('net.unreachable')
      : blockedText(r.status, r.headers, (r.data && r.data.error) || wrongText);
  });
}
