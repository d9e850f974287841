// The page of a share that is one file.
import { classIcon, renderState } from './kit/collection.js';
import { el, icon } from './kit/dom.js';
import { formatDate, formatSize } from './kit/format.js';
import { t } from './kit/i18n.js';
import { withParam } from './kit/net.js';
import { fileUrl } from './links.js';
import { viewer } from './viewer.js';

// A share of one file: its picture, facts, and buttons to view and download it.
export function renderFileCard(container, d) {
  const it = (d.items || [])[0];
  if (!it) {
    renderState(container, 'error', t('file.not_found'), t('file.gone'));
    return;
  }
  const box = el('div.thumbbox.cls-' + classIcon(it.cls), null, el('div.ph', { html: icon(classIcon(it.cls)) }));
  if (it.thumb) {
    box.append(
      el('img.single', {
        src: withParam(it.thumb, 's', 640),
        alt: '',
        decoding: 'async',
        onerror: (e) => e.currentTarget.classList.add('gone'),
      }),
    );
  }
  const actions = el('div.bar-actions');
  if (it.preview)
    actions.append(
      el('button.btn.primary.keep', {
        type: 'button',
        html: icon('eye') + '<span class="lbl">' + t('file.view') + '</span>',
        onclick: () => viewer.open(it),
      }),
    );
  actions.append(
    el('a.btn.keep', {
      href: fileUrl(it.rel),
      download: '',
      html: icon('download') + '<span class="lbl">' + t('common.download') + '</span>',
    }),
  );
  container.replaceChildren(
    el(
      'div.card.filecard',
      null,
      box,
      el(
        'div',
        null,
        el('h2', { text: it.name }),
        el(
          'div.facts',
          null,
          el('div', { text: t('file.size', { size: formatSize(it.size) }) }),
          it.mtime ? el('div', { text: t('file.modified', { date: formatDate(it.mtime) }) }) : null,
        ),
        actions,
      ),
    ),
  );
}
