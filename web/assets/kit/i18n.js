// The page's language and its texts. The server renders every page in the
// visitor's language and leaves that language's catalogue inside it
// (script#qv-lang), so the scripts need no request of their own.

const COOKIE = 'QVLANG';
const YEAR = 365 * 24 * 3600;

function readCatalogue() {
  const node = document.getElementById('qv-lang');
  try {
    return node ? JSON.parse(node.textContent) : {};
  } catch (e) {
    return {};
  }
}

const data = readCatalogue();
const texts = data.texts || {};

export const lang = data.lang || document.documentElement.lang || 'ru';
// [{ code, name }]: every language with a catalogue, each named in itself.
export const languages = data.languages || [];

function pluralRules() {
  try {
    return new Intl.PluralRules(lang);
  } catch (e) {
    return new Intl.PluralRules('ru');
  }
}
const rules = pluralRules();
const numbers = new Intl.NumberFormat(lang);

export function formatCount(n) {
  return numbers.format(Number(n || 0));
}

function fill(text, args) {
  if (!args) return text;
  return text.replace(/\{(\w+)\}/g, (all, name) => (name in args ? String(args[name]) : all));
}

// The text of key with its {name} placeholders filled from args. A plural
// text picks its form by args.n and shows n formatted for the language.
export function t(key, args) {
  const text = texts[key];
  if (text === undefined || text === null) return key;
  if (typeof text === 'string') return fill(text, args);
  const n = Number((args && args.n) || 0);
  const form = text[rules.select(n)] ?? text.other ?? '';
  return fill(form, { ...args, n: formatCount(n) });
}

// Keeps the visitor's choice for a year and shows the page in it.
export function chooseLanguage(code) {
  document.cookie = COOKIE + '=' + encodeURIComponent(code) + '; Path=/; Max-Age=' + YEAR + '; SameSite=Lax';
  location.reload();
}

// The switch of the top bar and the login pages (#langSwitch): every
// language the server has a catalogue for, each named in itself.
function mountSwitch() {
  const box = document.getElementById('langSwitch');
  if (!box) return;
  if (languages.length < 2) {
    box.hidden = true;
    return;
  }
  const select = document.createElement('select');
  select.className = 'input langsel';
  select.setAttribute('aria-label', t('lang.choose'));
  select.title = t('lang.choose');
  for (const { code, name } of languages) {
    const option = document.createElement('option');
    option.value = code;
    option.lang = code;
    option.textContent = name;
    select.append(option);
  }
  select.value = lang;
  select.addEventListener('change', () => chooseLanguage(select.value));
  // A phone's top bar has no room for the names: the codes stand in.
  const narrow = window.matchMedia('(max-width: 720px)');
  const fit = () => {
    for (const option of select.options) {
      if (narrow.matches) option.label = option.value.toUpperCase();
      else option.removeAttribute('label');
    }
  };
  narrow.addEventListener('change', fit);
  fit();
  box.replaceChildren(select);
}

mountSwitch();
// Every page that speaks also follows the chosen theme, and offers its switch.
import('./theme.js');
