// The password page of a share: the group's password opens the share.
import { blockedText } from './kit/format.js';

const token = (location.pathname.match(/^\/s\/([A-Za-z0-9]+)/i) || [])[1] || '';
const form = document.getElementById('form');
const err = document.getElementById('err');
const submit = document.getElementById('submit');
form.addEventListener('submit', async (e) => {
  e.preventDefault();
  err.textContent = '';
  submit.disabled = true;
  try {
    const res = await fetch('/api/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token, password: document.getElementById('password').value }),
    });
    let data = null;
    try {
      data = await res.json();
    } catch (x) {
      data = null;
    }
    if (data && data.ok) {
      location.href = '/s/' + token;
      return;
    }
    err.textContent = blockedText(res.status, res.headers, (data && data.error) || 'Неверный пароль');
  } catch (x) {
    err.textContent = 'Сервер недоступен';
  } finally {
    submit.disabled = false;
  }
});
