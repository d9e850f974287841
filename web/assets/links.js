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
// The address of a view: folder, page and search, each only when not the default.
export function pageUrl(path, page = 1, q = '') {
  const qs = query({ p: path, page: page > 1 ? page : '', q });
  return '/s/' + token + (qs ? '?' + qs : '');
}

export function parentOf(path) {
  const parts = path.split('/').filter(Boolean);
  parts.pop();
  return parts.join('/');
}
