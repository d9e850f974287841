// Sizes, dates, numbers and counts as the pages show them, in the page's language.
import { formatCount, lang, t } from './i18n.js';

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '—';
  const units = ['size.b', 'size.kb', 'size.mb', 'size.gb', 'size.tb'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : 1;
  return t(units[i], { v: v.toLocaleString(lang, { maximumFractionDigits: digits }) });
}

export function formatDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString(lang, {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function formatNumber(n) {
  return formatCount(n);
}

// A count with its word ("3 files"): key names a plural text of the catalogue.
export function countText(n, key) {
  return t(key, { n });
}

// The refusal of a blocked login with the minutes it still lasts (Retry-After).
export function blockedText(status, headers, fallback) {
  if (status !== 429) return fallback;
  const secs = parseInt((headers && headers.get('Retry-After')) || '', 10);
  if (!(secs > 0)) return fallback;
  return t('login.blocked', { n: Math.ceil(secs / 60) });
}
