// The administrator's login page.
import { blockedText } from './kit/format.js';

const form = document.getElementById('form');
const err = document.getElementById('err');
const submit = document.getElementById('submit');
form.addEventListener('submit', async (e) => {
  e.preventDefault();
  err.textContent = '';
  submit.disabled = true;
  try {
    const res = await fetch('/admin/api/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        user: document.getElementById('user').value,
        password: document.getElementById('password').value,
      }),
    });
    let data = null;
    try {
      data = await res.json();
    } catch (x) {
      data = null;
    }
    if (data && data.ok) {
      location.href = '/admin';
      return;
    }
    err.textContent = blockedText(res.status, res.headers, (data && data.error) || 'Неверные учётные данные');
  } catch (x) {
    err.textContent = 'Сервер недоступен';
  } finally {
    submit.disabled = false;
  }
});
