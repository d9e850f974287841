// The share page's addresses: its token, its files, archives and views.
import { query } from './kit/net.js';

export const token = (location.pathname.match(/^\/s\/([A-Za-z0-9]+)/i) || [])[1] || '';

export function encodeRel(rel) {
  return rel
    .split('/')
    .filter((s) => s !== '')
    .map(encodeURIComponent)
    .join('/');
}
export function fileUrl(rel) {
  const enc = encodeRel(rel || '');
  return '/f/' + token + (enc ? '/' + enc : '');
}
export function inlineUrl(rel) {
  return fileUrl(rel) + '?inline=1';
}
export function zipUrl(rel) {
  return fileUrl(rel) + '?zip=1';
}
// What the page of a refused link says (the limit used up, the link expired).
export function refusalText(html) {
  const p = new DOMParser().parseFromString(html || '', 'text/html').querySelector('p');
  return p ? p.textContent.trim() : '';
}

// Why the server refuses this file now, or '' when it does not. A HEAD counts
// no download; only a refusal's page is then read.
export async function refusalOf(url) {
  try {
    const head = await fetch(url, { method: 'HEAD', credentials: 'same-origin' });
    if (head.status !== 403) return '';
    const res = await fetch(url, { credentials: 'same-origin', headers: { Range: 'bytes=0-0' } });
    return res.status === 403 ? refusalText(await res.text()) : '';
  } catch (e) {
    return '';
  }
}

// The address of a view: folder, page, search, order and the file open in
// the viewer, each only when not the default.
export function pageUrl(path, page = 1, q = '', sort = '', view = '') {
  const qs = query({ p: path, page: page > 1 ? page : '', q, sort, view });
  return '/s/' + token + (qs ? '?' + qs : '');
}

export function parentOf(path) {
  const parts = path.split('/').filter(Boolean);
  parts.pop();
  return parts.join('/');
}
