// Markdown for reading, built as DOM nodes: headings, emphasis, code, lists,
// quotes, rules and links. Nothing of the source becomes markup: raw HTML is
// shown as the text it is, and a link only keeps an http(s), mailto or
// relative address, opening in a new tab.
import { el } from './dom.js';

const SAFE_URL = /^(https?:|mailto:|[^:]*$)/i;

// Inline spans: `code`, **strong**, *em* / _em_, ~~del~~, [text](url), <url>.
function inline(text) {
  const out = [];
  const re =
    /`([^`]+)`|\*\*(.+?)\*\*|__(.+?)__|~~(.+?)~~|\*([^*\s][^*]*?)\*|\b_([^_\s][^_]*?)_\b|!?\[([^\]]*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)|<(https?:\/\/[^>\s]+)>/g;
  let last = 0;
  let m;
  while ((m = re.exec(text))) {
    if (m.index > last) out.push(text.slice(last, m.index));
    if (m[1] !== undefined) out.push(el('code', { text: m[1] }));
    else if (m[2] !== undefined || m[3] !== undefined) out.push(el('strong', null, inline(m[2] ?? m[3])));
    else if (m[4] !== undefined) out.push(el('del', null, inline(m[4])));
    else if (m[5] !== undefined || m[6] !== undefined) out.push(el('em', null, inline(m[5] ?? m[6])));
    else if (m[7] !== undefined) out.push(link(m[8], m[7] || m[8]));
    else out.push(link(m[9], m[9]));
    last = re.lastIndex;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function link(url, label) {
  if (!SAFE_URL.test(url)) return label;
  return el('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, inline(label));
}

const LIST_ITEM = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;

// The rendered document as one element.
export function renderMarkdown(source) {
  const root = el('div.md');
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  let i = 0;
  let para = [];
  const flush = () => {
    if (para.length) root.append(el('p', null, inline(para.join(' '))));
    para = [];
  };
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if (/^\s*$/.test(line)) {
      flush();
      i++;
    } else if ((m = line.match(/^\s*(```|~~~)/))) {
      flush();
      const fence = m[1];
      const body = [];
      for (i++; i < lines.length && !lines[i].trim().startsWith(fence); i++) body.push(lines[i]);
      i++;
      root.append(el('pre', null, el('code', { text: body.join('\n') })));
    } else if ((m = line.match(/^(#{1,6})\s+(.*?)\s*#*\s*$/))) {
      flush();
      root.append(el('h' + m[1].length, null, inline(m[2])));
      i++;
    } else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      flush();
      root.append(el('hr'));
      i++;
    } else if (/^\s*>/.test(line)) {
      flush();
      const body = [];
      for (; i < lines.length && /^\s*>/.test(lines[i]); i++) body.push(lines[i].replace(/^\s*>\s?/, ''));
      const quote = renderMarkdown(body.join('\n'));
      root.append(el('blockquote', null, ...quote.childNodes));
    } else if (LIST_ITEM.test(line)) {
      flush();
      const ordered = /^\s*\d/.test(line);
      const list = el(ordered ? 'ol' : 'ul');
      for (; i < lines.length && (m = lines[i].match(LIST_ITEM)); i++) {
        const item = el('li');
        const task = m[3].match(/^\[([ xX])\]\s+(.*)$/);
        if (task) item.append(el('input', { type: 'checkbox', disabled: true, checked: task[1] !== ' ' }), ' ');
        item.append(...inline(task ? task[2] : m[3]));
        if (m[1].length >= 2 && list.lastElementChild) list.lastElementChild.append(el('br'), ...inline(m[3]));
        else list.append(item);
      }
      root.append(list);
    } else if (/^ {4}|^\t/.test(line)) {
      flush();
      const body = [];
      for (; i < lines.length && (/^ {4}|^\t/.test(lines[i]) || !lines[i].trim()); i++)
        body.push(lines[i].replace(/^ {4}|^\t/, ''));
      root.append(el('pre', null, el('code', { text: body.join('\n').replace(/\n+$/, '') })));
    } else {
      para.push(line.trim());
      i++;
    }
  }
  flush();
  return root;
}

export function isMarkdownName(name) {
  return /\.(md|markdown|mdown|mkd)$/i.test(name || '');
}
