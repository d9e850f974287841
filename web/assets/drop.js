// The page of a file request (drop box): the owner's message, the limits,
// the drop zone and buttons for files and a folder, and a receipt of what this
// visitor has sent, each file removable for a while. The folder's contents
// are never asked for: the server would refuse them to this visitor anyway.
import { el, icon } from './kit/dom.js';
import { formatDate, formatSize } from './kit/format.js';
import { t } from './kit/i18n.js';
import { request } from './kit/net.js';
import { createUploadList, wireDrops } from './upload.js';
import { encodeRel } from './links.js';

const $ = (id) => document.getElementById(id);
const token = (location.pathname.match(/^\/s\/([^/?#]+)/) || [])[1] || '';
let info = null;

function limitsList() {
  const items = [];
  if (info.uploadMaxMB > 0) items.push(t('drop.limit_file', { mb: info.uploadMaxMB }));
  if (info.maxFiles > 0) items.push(t('drop.limit_files', { n: info.maxFiles }));
  if (info.maxTotalMB > 0) items.push(t('drop.limit_total', { mb: info.maxTotalMB }));
  if (info.extensions.length) items.push(t('drop.limit_types', { list: info.extensions.join(', ') }));
  $('dropLimits').replaceChildren(...items.map((text) => el('li', { text })));
}

function showReceipt() {
  const list = $('receiptList');
  list.replaceChildren(
    ...info.received.map((r) => {
      const remove = r.canFix
        ? el('button.btn.sm.drop-remove', {
            type: 'button',
            title: t('drop.remove'),
            'aria-label': t('drop.remove_one', { name: r.rel }),
            html: icon('trash'),
            onclick: () => takeBack(r),
          })
        : null;
      return el(
        'li.drop-item',
        {},
        el('span.drop-name', { text: r.rel, title: r.rel }),
        el('span.drop-meta', { text: formatSize(r.size) + ' · ' + formatDate(new Date(r.time).toISOString()) }),
        remove,
      );
    }),
  );
  $('receipt').hidden = !info.received.length;
}

async function load() {
  const r = await request('/tus/' + token);
  if (!r.ok || !r.data) {
    $('dropErr').textContent = (r.data && r.data.error) || t('upload.status_0');
    return false;
  }
  info = r.data;
  if (info.title) $('dropTitle').textContent = info.title;
  $('dropDesc').textContent = info.desc || '';
  $('dropDesc').hidden = !info.desc;
  if (info.title) document.title = info.title;
  limitsList();
  showReceipt();
  return true;
}

async function takeBack(receipt) {
  const r = await request('/tus/' + token + '/' + encodeRel(receipt.rel), { method: 'DELETE' });
  $('dropErr').textContent = r.ok ? '' : (r.data && r.data.error) || t('upload.failed', { status: r.status });
  await load();
}

function typeRefusal(file) {
  if (!info || !info.extensions.length) return '';
  const dot = file.name.lastIndexOf('.');
  const ext = dot > 0 ? file.name.slice(dot + 1).toLowerCase() : '';
  return info.extensions.includes(ext) ? '' : t('drop.wrong_type', { list: info.extensions.join(', ') });
}

async function main() {
  if (!(await load())) return;
  const uploads = createUploadList($('uploads'), {
    endpoint: (sub) => '/tus/' + token + (sub ? '/' + encodeRel(sub) : ''),
    maxMB: () => info.uploadMaxMB,
    check: typeRefusal,
    onFile: () => load(),
  });
  $('pickFiles').addEventListener('click', () => $('fileInput').click());
  $('pickFolder').addEventListener('click', () => $('folderInput').click());
  wireDrops($('dropZone'), $('fileInput'), uploads.enqueue);
  wireDrops(el('div'), $('folderInput'), uploads.enqueue);
}

main();
