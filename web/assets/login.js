// The password page of a share: the group's password opens the share.
import { t } from './kit/i18n.js';
import { wireLoginForm } from './kit/net.js';

const token = (location.pathname.match(/^\/s\/([A-Za-z0-9]+)/i) || [])[1] || '';
wireLoginForm(
  '/api/login',
  () => ({ token, password: document.getElementById('password').value }),
  '/s/' + token,
  t('login.wrong_password'),
);
