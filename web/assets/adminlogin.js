// The administrator's login page.
import { t } from './kit/i18n.js';
import { wireLoginForm } from './kit/net.js';

wireLoginForm(
  '/admin/api/login',
  () => ({ user: document.getElementById('user').value, password: document.getElementById('password').value }),
  '/admin',
  t('adminlogin.wrong'),
);
