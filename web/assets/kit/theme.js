// Light or dark: the system's choice unless the visitor picked one here,
// remembered in this browser. The colours themselves are style.css's.
import { icon } from './dom.js';
import { t } from './i18n.js';

const KEY = 'qvTheme';
const dark = window.matchMedia('(prefers-color-scheme: dark)');

function stored() {
  try {
    const v = localStorage.getItem(KEY);
    return v === 'dark' || v === 'light' ? v : '';
  } catch (e) {
    return '';
  }
}

// The theme in effect now.
export function currentTheme() {
  return stored() || (dark.matches ? 'dark' : 'light');
}

function apply() {
  const chosen = stored();
  if (chosen) document.documentElement.dataset.theme = chosen;
  else delete document.documentElement.dataset.theme;
}

function setTheme(theme) {
  try {
    // Back to following the system when the pick equals it.
    if (theme === (dark.matches ? 'dark' : 'light')) localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, theme);
  } catch (e) {
    /* private mode: this page only */
    document.documentElement.dataset.theme = theme;
    return;
  }
  apply();
}

// The switch button; placed after the language switch when no place is given.
export function mountThemeSwitch(container) {
  if (document.getElementById('themeBtn')) return;
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'themeBtn';
  button.className = 'btn sm icon themebtn';
  const sync = () => {
    const next = currentTheme() === 'dark' ? 'light' : 'dark';
    const label = t(next === 'dark' ? 'theme.to_dark' : 'theme.to_light');
    button.innerHTML = icon(next === 'dark' ? 'moon' : 'sun');
    button.title = label;
    button.setAttribute('aria-label', label);
    button.setAttribute('aria-pressed', String(currentTheme() === 'dark'));
  };
  button.addEventListener('click', () => {
    setTheme(currentTheme() === 'dark' ? 'light' : 'dark');
    sync();
  });
  dark.addEventListener('change', sync);
  sync();
  const place = container || document.getElementById('langSwitch');
  if (!place) return;
  if (container) container.replaceChildren(button);
  else place.after(button);
}

apply();
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => mountThemeSwitch());
else mountThemeSwitch();
