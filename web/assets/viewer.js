// The viewer of the share browser: pictures with zoom and swipe, audio with
// its tags, video, PDF and text, stepping on through the folder's pages.
import { el, icon, isTyping } from './kit/dom.js';
import { isMarkdownName, renderMarkdown } from './kit/markdown.js';
import { formatNumber } from './kit/format.js';
import { t } from './kit/i18n.js';
import { query, request, withParam } from './kit/net.js';
import { trapFocus } from './dialogs.js';
import { fileUrl, inlineUrl, refusalOf, refusalText, token } from './links.js';
import { dock } from './player.js';

const TEXT_LIMIT = 500000;
const SLIDE_KEY = 'qvSlideSeconds';
const SLIDE_CHOICES = [3, 5, 10, 20];
const MD_KEY = 'qvMarkdownSource';

function slideSeconds() {
  try {
    const v = Number(localStorage.getItem(SLIDE_KEY));
    return SLIDE_CHOICES.includes(v) ? v : 5;
  } catch (e) {
    return 5;
  }
}

function recalled(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function remember(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch (e) {
    /* private mode */
  }
}

// The keys of the share page and its viewer, shown on "?".
const KEYS = [
  ['← →', 'keys.step'],
  ['Esc', 'keys.close'],
  ['keys.space', 'keys.slideshow'],
  ['F', 'keys.fullscreen'],
  ['Backspace', 'keys.up'],
  ['?', 'keys.help'],
];

export function showKeyHelp() {
  let dlg = document.getElementById('keyHelp');
  if (!dlg) {
    dlg = el(
      'dialog.dlg.keyhelp',
      { id: 'keyHelp', 'aria-labelledby': 'keyHelpTitle' },
      el('h2', { id: 'keyHelpTitle', text: t('keys.title') }),
      el(
        'table.keys',
        null,
        el(
          'tbody',
          null,
          KEYS.map(([key, text]) =>
            el(
              'tr',
              null,
              el('th', null, el('kbd', { text: key.startsWith('keys.') ? t(key) : key })),
              el('td', { text: t(text) }),
            ),
          ),
        ),
      ),
      el(
        'div.actions',
        null,
        el('button.btn.primary', { type: 'button', text: t('common.close'), onclick: () => dlg.close() }),
      ),
    );
    dlg.addEventListener('click', (e) => {
      if (e.target === dlg) dlg.close();
    });
    document.body.append(dlg);
  }
  if (!dlg.open) dlg.showModal();
}

// The open folder as the viewer sees it, given by bindViewer.
let folder = null;

// AFolder: { items(), page(), pages(), turnTo(page) resolving to false when
// that page did not load }.
export function bindViewer(AFolder) {
  folder = AFolder;
}

export const viewer = {
  node: null,
  body: null,
  current: null,
  media: null,

  build() {
    if (this.node) return;
    this.title = el('div.vname');
    this.pos = el('span.vpos');
    this.dl = el('a.btn.sm', {
      html: icon('download') + '<span class="lbl">' + t('common.download') + '</span>',
      download: '',
    });
    this.ext = el('a.btn.sm.icon', {
      target: '_blank',
      rel: 'noopener',
      title: t('viewer.open_apart'),
      'aria-label': t('viewer.open_apart'),
      html: icon('external'),
    });
    this.playBtn = el('button.btn.sm.icon.slidebtn', {
      type: 'button',
      onclick: () => this.toggleSlideshow(),
    });
    this.interval = el(
      'select.input.sm.slidesel',
      {
        'aria-label': t('viewer.interval'),
        title: t('viewer.interval'),
        onchange: () => {
          remember(SLIDE_KEY, this.interval.value);
          if (this.playing) this.armSlide();
        },
      },
      SLIDE_CHOICES.map((n) => el('option', { value: String(n), text: t('viewer.seconds', { n }) })),
    );
    this.interval.value = String(slideSeconds());
    this.fullBtn = el('button.btn.sm.icon', {
      type: 'button',
      title: t('viewer.fullscreen'),
      'aria-label': t('viewer.fullscreen'),
      html: icon('expand'),
      onclick: () => this.toggleFullscreen(),
    });
    this.helpBtn = el('button.btn.sm.icon.keysbtn', {
      type: 'button',
      title: t('keys.title'),
      'aria-label': t('keys.title'),
      html: icon('keyboard'),
      onclick: () => showKeyHelp(),
    });
    this.syncPlay();
    this.stage = el('div.stage');
    this.body = el(
      'div.viewer-body',
      null,
      el('button.btn.viewer-nav.prev', {
        type: 'button',
        'aria-label': t('viewer.previous'),
        html: icon('left'),
        onclick: () => this.step(-1),
      }),
      this.stage,
      el('button.btn.viewer-nav.next', {
        type: 'button',
        'aria-label': t('viewer.next'),
        html: icon('right'),
        onclick: () => this.step(1),
      }),
    );
    this.node = el(
      'div.viewer',
      { role: 'dialog', 'aria-modal': 'true', 'aria-label': t('file.view'), tabindex: '-1' },
      el(
        'div.viewer-head',
        null,
        this.title,
        this.pos,
        this.playBtn,
        this.interval,
        this.fullBtn,
        this.helpBtn,
        this.dl,
        this.ext,
        el('button.btn.sm.icon', {
          type: 'button',
          'aria-label': t('common.close'),
          title: t('viewer.close_esc'),
          html: icon('close'),
          onclick: () => this.close(),
        }),
      ),
      this.body,
    );
    this.node.hidden = true;
    // A swipe steps whatever is shown; pictures handle their own (they also zoom).
    let swipe = null;
    this.body.addEventListener('touchstart', (e) => {
      swipe = e.target.closest('img.pic, input, select, pre, .md, video, audio') ? null : e.touches[0];
      if (swipe) swipe = { x: swipe.clientX, y: swipe.clientY };
    });
    this.body.addEventListener('touchend', (e) => {
      const end = e.changedTouches[0];
      if (!swipe || !end) return;
      const dx = end.clientX - swipe.x;
      if (Math.abs(dx) > 60 && Math.abs(dx) > 2 * Math.abs(end.clientY - swipe.y)) this.step(dx < 0 ? 1 : -1);
      swipe = null;
    });
    document.body.append(this.node);
  },

  // ---------- slideshow ----------

  syncPlay() {
    const label = this.playing ? t('viewer.pause') : t('viewer.play');
    this.playBtn.innerHTML = icon(this.playing ? 'pause' : 'play');
    this.playBtn.title = label + ' (' + t('keys.space') + ')';
    this.playBtn.setAttribute('aria-label', label);
    this.playBtn.setAttribute('aria-pressed', String(!!this.playing));
    this.node && this.node.classList.toggle('playing', !!this.playing);
  },

  toggleSlideshow(on = !this.playing) {
    this.playing = on;
    clearTimeout(this.slideTimer);
    if (on) this.armSlide();
    this.syncPlay();
  },

  // The next step after the interval; playing sound or video is let finish first.
  armSlide() {
    clearTimeout(this.slideTimer);
    if (!this.playing) return;
    const m = this.media;
    if (m && !m.paused && !m.ended) {
      m.addEventListener('ended', () => this.armSlide(), { once: true });
      return;
    }
    this.slideTimer = setTimeout(
      async () => {
        if (!this.playing || !this.isOpen()) return;
        await this.step(1);
        this.armSlide();
      },
      Number(this.interval.value) * 1000,
    );
  },

  toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else if (this.node.requestFullscreen) this.node.requestFullscreen().catch(() => {});
  },

  isOpen() {
    return !!this.node && !this.node.hidden;
  },

  open(it) {
    this.build();
    if (!this.isOpen()) {
      this.returnFocus = document.activeElement;
      this.node.hidden = false;
      document.body.style.overflow = 'hidden';
    }
    this.show(it);
    this.node.focus();
  },

  // fromHistory: the address already says the viewer is closed.
  close(fromHistory = false) {
    if (!this.isOpen()) return;
    this.toggleSlideshow(false);
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    const m = this.media;
    if (m && !m.paused && !m.ended) dock.adopt(m, this.current, m.tagName === 'VIDEO', (it) => this.open(it));
    else this.releaseMedia();
    this.media = null;
    this.stage.replaceChildren();
    this.node.hidden = true;
    document.body.style.overflow = '';
    if (this.returnFocus && this.returnFocus.focus) this.returnFocus.focus();
    if (folder.closed) folder.closed(fromHistory);
  },

  releaseMedia() {
    if (this.media) {
      this.media.pause();
      this.media.removeAttribute('src');
      this.media.load();
    }
    this.media = null;
  },

  list() {
    return folder.items().filter((i) => !i.isDir && i.preview);
  },

  show(it) {
    this.releaseMedia();
    this.current = it;
    this.title.textContent = it.name;
    this.dl.href = fileUrl(it.rel);
    this.ext.href = it.view || inlineUrl(it.rel);
    const list = this.list();
    const idx = list.findIndex((x) => x.rel === it.rel);
    const pages = folder.pages();
    this.pos.textContent =
      idx >= 0
        ? t('viewer.position', { i: idx + 1, total: list.length }) +
          (pages > 1 ? ' · ' + t('viewer.page', { page: folder.page() }) : '')
        : '';
    const many = list.length > 1 || pages > 1;
    this.body.querySelectorAll('.viewer-nav').forEach((b) => {
      b.hidden = !many;
    });
    const kind = it.cls;
    if ((kind === 'audio' || kind === 'video') && dock.media) dock.stop();
    if (kind === 'image') this.showImage(it);
    else if ((kind === 'audio' || kind === 'video') && !it.playable) this.showUnplayable(it);
    else if (kind === 'audio') this.showAudio(it);
    else if (kind === 'video') this.showVideo(it);
    else if (kind === 'pdf') this.stage.replaceChildren(el('iframe', { src: inlineUrl(it.rel), title: it.name }));
    else this.showText(it);
    if (folder.shown) folder.shown(it);
  },

  async step(dir) {
    const list = this.list();
    const idx = list.findIndex((x) => this.current && x.rel === this.current.rel);
    const target = idx + dir;
    if (idx >= 0 && target >= 0 && target < list.length) return this.show(list[target]);
    const pages = folder.pages();
    if (pages <= 1) {
      if (list.length) this.show(list[dir > 0 ? 0 : list.length - 1]);
      return;
    }
    // Walk on through the other pages, wrapping round, until one has something to show.
    let page = folder.page();
    for (let i = 0; i < pages; i++) {
      page = page + dir;
      if (page > pages) page = 1;
      if (page < 1) page = pages;
      if (!(await folder.turnTo(page))) return;
      const next = this.list();
      if (next.length) return this.show(next[dir > 0 ? 0 : next.length - 1]);
    }
  },

  showImage(it) {
    // Pictures browsers cannot show (HEIC, TIFF) come as the server's JPEG
    // rendition; the download link still gives the original.
    const img = el('img.pic', { src: it.view || inlineUrl(it.rel), alt: it.name, draggable: 'false' });
    const stage = this.stage;
    let zoom = false;
    const place = (e) => {
      const r = stage.getBoundingClientRect();
      const fx = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
      const fy = Math.min(1, Math.max(0, (e.clientY - r.top) / r.height));
      stage.scrollLeft = fx * Math.max(0, img.naturalWidth - r.width);
      stage.scrollTop = fy * Math.max(0, img.naturalHeight - r.height);
    };
    // A mouse zooms at once; a finger zooms after a short hold, so that a quick
    // sideways swipe can step to the neighbour instead.
    let hold = 0;
    let start = null;
    const zoomIn = (e) => {
      zoom = true;
      stage.classList.add('zoomed');
      place(e);
    };
    img.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !img.naturalWidth) return;
      e.preventDefault();
      img.setPointerCapture(e.pointerId);
      start = { x: e.clientX, y: e.clientY };
      if (e.pointerType === 'touch') hold = setTimeout(() => zoomIn(e), 250);
      else zoomIn(e);
    });
    img.addEventListener('pointermove', (e) => {
      if (zoom) place(e);
      else if (start && Math.abs(e.clientX - start.x) > 10) clearTimeout(hold);
    });
    const end = (e) => {
      clearTimeout(hold);
      const dx = start && e && e.clientX !== undefined ? e.clientX - start.x : 0;
      start = null;
      if (!zoom) {
        if (Math.abs(dx) > 60) this.step(dx < 0 ? 1 : -1);
        return;
      }
      zoom = false;
      stage.classList.remove('zoomed');
      stage.scrollLeft = 0;
      stage.scrollTop = 0;
    };
    img.addEventListener('pointerup', end);
    img.addEventListener('pointercancel', () => end(null));
    img.addEventListener('lostpointercapture', () => {
      if (zoom) end(null);
    });
    img.addEventListener('error', async () => {
      if (await this.showRefusal(it)) return;
      // A format this browser turns out not to know (AVIF in an older one): the rendition once.
      const rendition = it.thumb ? withParam(it.thumb, 's', 2048) : '';
      if (!it.view && rendition && img.getAttribute('src') !== rendition) img.src = rendition;
      else this.stage.replaceChildren(this.failure(t('viewer.image_failed')));
    });
    stage.replaceChildren(img);
  },

  showAudio(it) {
    const cover = el('div.cover', { html: icon('audio') });
    if (it.thumb) {
      cover.append(
        el('img', { src: withParam(it.thumb, 's', 512), alt: '', onerror: (e) => e.currentTarget.remove() }),
      );
    }
    const audio = el('audio', { controls: true, autoplay: true, preload: 'metadata', src: fileUrl(it.rel) });
    audio.addEventListener('error', () => this.showRefusal(it));
    const tags = el('div', null, el('span.muted', { text: t('viewer.loading_tags') }));
    this.media = audio;
    this.stage.replaceChildren(
      el(
        'div.audioview',
        null,
        cover,
        el(
          'div',
          null,
          el('div', { style: 'font-weight:600;font-size:17px', text: it.name }),
          audio,
          el('div', { style: 'margin-top:14px' }, tags),
        ),
      ),
    );
    const rel = it.rel;
    request('/api/tags?' + query({ t: token, p: rel })).then((r) => {
      if (!this.current || this.current.rel !== rel) return;
      const rows = r.data && r.data.ok ? r.data.tags || [] : [];
      if (!rows.length) {
        tags.replaceChildren(el('span.muted', { text: t('viewer.no_tags') }));
        return;
      }
      tags.replaceChildren(
        el(
          'table.tags',
          null,
          el(
            'tbody',
            null,
            rows.map((t) => el('tr', null, el('th', { text: t.name }), el('td', { text: t.value }))),
          ),
        ),
      );
    });
  },

  showVideo(it) {
    const video = el('video', {
      controls: true,
      autoplay: true,
      playsinline: true,
      preload: 'metadata',
      src: fileUrl(it.rel),
    });
    if (it.thumb) video.poster = withParam(it.thumb, 's', 1024);
    video.addEventListener('error', () => this.showRefusal(it));
    this.media = video;
    this.stage.replaceChildren(video);
  },

  showUnplayable(it) {
    this.stage.replaceChildren(
      el(
        'div.notice',
        null,
        el('div', { html: icon(it.cls === 'video' ? 'video' : 'audio') }),
        el('div', { text: t('viewer.unsupported') }),
        el(
          'div.row-btns',
          null,
          el('a.btn.primary', {
            href: fileUrl(it.rel),
            download: '',
            html: icon('download') + '<span>' + t('common.download') + '</span>',
          }),
          el('a.btn', {
            href: inlineUrl(it.rel),
            target: '_blank',
            rel: 'noopener',
            html: icon('external') + '<span>' + t('viewer.open') + '</span>',
          }),
        ),
      ),
    );
  },

  async showText(it) {
    this.stage.replaceChildren(el('div.spinner', { role: 'status', 'aria-label': t('common.loading') }));
    const rel = it.rel;
    let res;
    let text;
    try {
      res = await fetch(inlineUrl(rel), { credentials: 'same-origin' });
      text = await res.text();
    } catch (e) {
      if (this.current && this.current.rel === rel) this.stage.replaceChildren(this.failure(t('net.unreachable')));
      return;
    }
    if (!this.current || this.current.rel !== rel) return;
    if (!res.ok) {
      let msg = 'HTTP ' + res.status;
      try {
        msg = JSON.parse(text).error || msg;
      } catch (e) {
        if (res.status === 403) msg = refusalText(text) || msg;
      }
      this.stage.replaceChildren(this.failure(msg));
      return;
    }
    const enc = res.headers.get('X-Detected-Encoding') || '';
    const cut = text.length > TEXT_LIMIT;
    const shown = cut ? text.slice(0, TEXT_LIMIT) : text;
    const source = el('pre', { tabindex: '0', text: shown });
    const head = el('div.enc', {
      text: t('viewer.encoding', { enc }) + (cut ? ' · ' + t('viewer.text_cut', { n: formatNumber(TEXT_LIMIT) }) : ''),
    });
    const view = el('div.textview', null, head, source);
    // Markdown reads rendered; the switch shows its source and is remembered.
    if (isMarkdownName(it.name)) {
      const rendered = renderMarkdown(shown);
      rendered.tabIndex = 0;
      const toggle = el('button.btn.sm.mdswitch', { type: 'button' });
      const sync = () => {
        const raw = recalled(MD_KEY) === '1';
        source.hidden = !raw;
        rendered.hidden = raw;
        toggle.setAttribute('aria-pressed', String(raw));
        toggle.innerHTML =
          icon(raw ? 'text' : 'code') + '<span>' + t(raw ? 'viewer.rendered' : 'viewer.source') + '</span>';
      };
      toggle.addEventListener('click', () => {
        remember(MD_KEY, recalled(MD_KEY) === '1' ? '0' : '1');
        sync();
      });
      head.append(toggle);
      view.append(rendered);
      sync();
    }
    this.stage.replaceChildren(view);
  },

  // Tab stays inside, Escape closes, the arrows step.
  onKey(e) {
    if (e.key === 'Tab') trapFocus(e, this.node);
    else if (e.key === 'Escape') {
      e.preventDefault();
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      else this.close();
    } else if (e.key === ' ' && !isTyping(e.target) && !e.target.closest('video, audio, button, a')) {
      e.preventDefault();
      this.toggleSlideshow();
    } else if ((e.key === 'f' || e.key === 'F') && !isTyping(e.target) && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      this.toggleFullscreen();
    } else if (e.key === 'ArrowRight' && !isTyping(e.target)) {
      e.preventDefault();
      this.step(1);
    } else if (e.key === 'ArrowLeft' && !isTyping(e.target)) {
      e.preventDefault();
      this.step(-1);
    }
  },

  // A file the link no longer gives (its limit used up, expired): the reason
  // takes the stage. True when it did.
  async showRefusal(it) {
    const why = await refusalOf(fileUrl(it.rel));
    if (!why || !this.current || this.current.rel !== it.rel) return false;
    this.stage.replaceChildren(this.failure(why));
    return true;
  },

  failure(message) {
    return el('div.notice', null, el('div', { html: icon('alert') }), el('div', { text: message }));
  },
};
