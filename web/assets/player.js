// Players that outlive the viewer: a closed viewer hands over whatever still
// plays, audio to a bar at the bottom, video to a small floating window.
import { el, icon, iconButton } from './kit/dom.js';
import { t } from './kit/i18n.js';

export const dock = {
  node: null,
  media: null,
  stop() {
    if (this.media) {
      this.media.pause();
      this.media.removeAttribute('src');
      this.media.load();
    }
    if (this.node) this.node.remove();
    this.node = null;
    this.media = null;
    document.body.classList.remove('has-dock');
  },
  // Moves a playing element out of the viewer so that playback goes on.
  // reopen(it) brings the item back into the viewer.
  adopt(media, it, isVideo, reopen) {
    this.stop();
    const close = iconButton('close', t('player.close'), () => this.stop());
    const back = iconButton('expand', t('player.reopen'), () => {
      this.stop();
      reopen(it);
    });
    if (isVideo) {
      this.node = el(
        'div.floatvid',
        { role: 'region', 'aria-label': t('player.video') },
        el('div.fhead', null, el('span', { text: it.name }), back, close),
        media,
      );
    } else {
      this.node = el(
        'div.dock',
        { role: 'region', 'aria-label': t('player.audio') },
        el('div', { html: icon('audio') }),
        el('div.dinfo', null, el('div.dname', { text: it.name }), media),
        back,
        close,
      );
    }
    document.body.append(this.node);
    document.body.classList.toggle('has-dock', !isVideo);
    this.media = media;
    media.play().catch(() => {});
  },
};
