// Sizes, dates, numbers and Russian plurals as the pages show them.

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '—';
  const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : 1;
  return v.toLocaleString('ru-RU', { maximumFractionDigits: digits }) + ' ' + units[i];
}

export function formatDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString('ru-RU', {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function formatNumber(n) {
  return Number(n || 0).toLocaleString('ru-RU');
}

// Russian plural forms: plural(1, 'файл', 'файла', 'файлов') is 'файл'.
export function plural(n, one, few, many) {
  const a = Math.abs(Number(n) || 0) % 100;
  const b = a % 10;
  if (b === 1 && a !== 11) return one;
  if (b >= 2 && b <= 4 && (a < 12 || a > 14)) return few;
  return many;
}

export function countText(n, one, few, many) {
  return formatNumber(n) + ' ' + plural(n, one, few, many);
}

// The refusal of a blocked login with the minutes it still lasts (Retry-After).
export function blockedText(status, headers, fallback) {
  if (status !== 429) return fallback;
  const secs = parseInt((headers && headers.get('Retry-After')) || '', 10);
  if (!(secs > 0)) return fallback;
  const min = Math.ceil(secs / 60);
  return 'Слишком много попыток. Повторите через ' + min + ' ' + plural(min, 'минуту', 'минуты', 'минут') + '.';
}
