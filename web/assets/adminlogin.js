// The administrator's login page.
import { wireLoginForm } from './kit/net.js';

wireLoginForm(
  '/admin/api/login',
  () => ({ user: document.getElementById('user').value, password: document.getElementById('password').value }),
  '/admin',
  'Неверные учётные данные',
);
