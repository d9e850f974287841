// Uploads into the open folder of a share: the upload button and files or
// folders dropped on the list. Files go one after another through resumable
// uploads (kit/tus.js), each with its own row: progress, speed, time left, a
// cancel button and, on refusal, the server's reason; above the rows the
// total and "clear finished". Dropped folders keep their structure below the
// open folder (the server makes the folders a path names). The drop-box page
// uses the same list (createUploadList).
import { el, icon } from './kit/dom.js';
import { formatSize } from './kit/format.js';
import { t } from './kit/i18n.js';
import { tusForget, tusUpload } from './kit/tus.js';
import { encodeRel } from './links.js';

const $ = (id) => document.getElementById(id);

let cfg = null;
let allowed = false;
let maxMB = 0;

// Messages for answers that carry none of their own (a proxy in between, a cut connection).
const STATUS_TEXT = {
  0: 'upload.status_0',
  401: 'upload.status_401',
  403: 'upload.status_403',
  404: 'upload.status_404',
  413: 'upload.status_413',
  507: 'upload.status_507',
};

function durationText(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.ceil(seconds);
  if (s < 60) return t('time.s', { s });
  const m = Math.floor(s / 60);
  if (m < 60) return t('time.m_s', { m, s: s % 60 });
  return t('time.h_m', { h: Math.floor(m / 60), m: m % 60 });
}

function progressText(sent, total, speed) {
  const left = speed > 0 ? (total - sent) / speed : NaN;
  return (
    t('upload.sent', { sent: formatSize(sent), total: formatSize(total) }) +
    (speed > 0 ? ' · ' + t('upload.speed', { speed: formatSize(speed) }) : '') +
    (left >= 0 ? ' · ' + t('upload.left', { time: durationText(left) }) : '')
  );
}

// Bytes per second over the last few seconds (a resume does not count its skipped bytes).
function speedMeter() {
  const samples = [];
  return (bytes) => {
    const now = performance.now();
    samples.push([now, bytes]);
    while (samples.length > 2 && now - samples[0][0] > 5000) samples.shift();
    const [t0, b0] = samples[0];
    return now - t0 > 300 ? ((bytes - b0) * 1000) / (now - t0) : 0;
  };
}

// The list of uploads in ABox. AOptions: { endpoint(rel) → the creation
// address of the folder a file goes to, maxMB, check(file) → a refusal text
// or '', onFile({ rel, size, job }) after each file, onDone() after a batch }.
export function createUploadList(box, options) {
  const self = { current: null };
  const queue = [];
  let running = false;
  let finished = 0;
  const totals = { bytes: 0, sent: 0 };
  const meter = speedMeter();
  const totalBar = el('i', { style: 'width:0%' });
  const totalText = el('span.up-meta');
  const clear = el('button.btn.sm.up-clear', {
    type: 'button',
    text: t('upload.clear_finished'),
    onclick: () => {
      for (const node of [...box.querySelectorAll('.up-row')])
        if (!['queued', 'sending'].includes(node.dataset.state)) node.remove();
      if (!box.querySelector('.up-row')) box.hidden = true;
    },
  });
  const head = el(
    'div.up-total',
    el('div.up-name', { text: t('upload.total') }),
    clear,
    el('div.progress', { role: 'progressbar', 'aria-label': t('upload.total') }, totalBar),
    totalText,
  );
  box.append(head);

  function showTotal() {
    const sent = totals.sent + (self.current?.sentNow || 0);
    const pct = totals.bytes > 0 ? Math.min(100, (sent / totals.bytes) * 100) : 0;
    totalBar.style.width = pct.toFixed(1) + '%';
    totalText.textContent = progressText(sent, totals.bytes, running ? meter(sent) : 0);
  }

  function row(job) {
    const bar = el('i', { style: 'width:0%' });
    job.bar = bar;
    job.progress = el(
      'div.progress',
      {
        role: 'progressbar',
        'aria-valuemin': 0,
        'aria-valuemax': 100,
        'aria-valuenow': 0,
        'aria-label': t('upload.progress', { name: job.rel }),
      },
      bar,
    );
    job.meta = el('span.up-meta', { text: t('upload.queued', { size: formatSize(job.file.size) }) });
    job.cancel = el('button.btn.sm.up-cancel', {
      type: 'button',
      title: t('upload.cancel'),
      'aria-label': t('upload.cancel_one', { name: job.rel }),
      html: icon('close'),
      onclick: () => cancel(job),
    });
    job.node = el(
      'div.up-row',
      { 'data-state': 'queued' },
      el('div.up-name', { text: job.rel, title: job.rel }),
      job.cancel,
      job.progress,
      job.meta,
    );
    return job.node;
  }

  function setState(job, state, text) {
    job.state = state;
    job.node.dataset.state = state;
    job.meta.textContent = text;
    if (state !== 'queued' && state !== 'sending') {
      job.cancel.title = t('upload.remove');
      job.cancel.setAttribute('aria-label', t('upload.remove_one', { name: job.rel }));
    }
    if (state === 'error') job.meta.setAttribute('role', 'alert');
  }

  function forget(job) {
    totals.bytes -= job.file.size;
    showTotal();
  }

  function cancel(job) {
    if (job.state === 'sending' && job.controller) {
      job.controller.abort();
    } else if (job.state === 'queued') {
      setState(job, 'cancelled', t('upload.cancelled'));
      forget(job);
    } else {
      job.node.remove();
      if (!box.querySelector('.up-row')) box.hidden = true;
    }
  }

  async function send(job) {
    job.controller = new AbortController();
    const slash = job.rel.lastIndexOf('/');
    const name = job.rel.slice(slash + 1);
    const endpoint = options.endpoint(slash < 0 ? '' : job.rel.slice(0, slash));
    const meter = speedMeter();
    setState(job, 'sending', t('upload.starting'));
    self.current = job;
    try {
      const { rel } = await tusUpload({
        endpoint,
        file: job.file,
        name,
        signal: job.controller.signal,
        onProgress: (sent) => {
          job.sentNow = sent;
          const pct = job.file.size > 0 ? Math.min(100, (sent / job.file.size) * 100) : 100;
          job.bar.style.width = pct.toFixed(1) + '%';
          job.progress.setAttribute('aria-valuenow', String(Math.round(pct)));
          job.meta.textContent = progressText(sent, job.file.size, meter(sent));
          showTotal();
        },
      });
      job.bar.style.width = '100%';
      const used = rel.slice(rel.lastIndexOf('/') + 1);
      const renamed = used && used !== name ? ' · ' + t('upload.renamed', { name: used }) : '';
      setState(job, 'done', t('upload.done', { size: formatSize(job.file.size) }) + renamed);
      finished++;
      if (options.onFile) options.onFile({ rel, size: job.file.size, job });
    } catch (e) {
      if (job.controller.signal.aborted) {
        setState(job, 'cancelled', t('upload.cancelled'));
        forget(job);
        tusForget(endpoint, job.file, name);
      } else {
        setState(
          job,
          'error',
          e.message || (STATUS_TEXT[e.status] ? t(STATUS_TEXT[e.status]) : t('upload.failed', { status: e.status })),
        );
      }
    }
    self.current = null;
    totals.sent += job.state === 'done' ? job.file.size : 0;
    job.sentNow = 0;
    showTotal();
  }

  async function run() {
    if (running) return;
    running = true;
    finished = 0;
    while (queue.length) {
      const job = queue.shift();
      if (job.state === 'cancelled') continue;
      await send(job);
    }
    running = false;
    showTotal();
    if (finished && options.onDone) options.onDone();
  }

  // AItems: [{ file, rel }] with rel the path below the target folder.
  function enqueue(items) {
    if (!items.length) return;
    box.hidden = false;
    for (const { file, rel } of items) {
      const job = { file, rel, state: 'queued' };
      box.append(row(job));
      const limit = options.maxMB();
      const refusal =
        limit > 0 && file.size > limit * 1024 * 1024
          ? t('upload.too_big', { mb: limit })
          : options.check
            ? options.check(file, rel)
            : '';
      if (refusal) {
        setState(job, 'error', refusal);
        continue;
      }
      totals.bytes += file.size;
      queue.push(job);
    }
    showTotal();
    run();
  }

  self.enqueue = enqueue;
  return self;
}

// Everything inside a dropped folder entry, with paths below the drop.
function readEntry(entry, prefix, out) {
  if (entry.isFile) {
    return new Promise((resolve) =>
      entry.file(
        (file) => {
          out.push({ file, rel: prefix + file.name });
          resolve();
        },
        () => resolve(),
      ),
    );
  }
  if (!entry.isDirectory) return Promise.resolve();
  const reader = entry.createReader();
  return new Promise((resolve) => {
    const entries = [];
    // readEntries hands out a folder in batches until it answers an empty one.
    const next = () =>
      reader.readEntries(
        async (batch) => {
          if (!batch.length) {
            for (const child of entries) await readEntry(child, prefix + entry.name + '/', out);
            resolve();
            return;
          }
          entries.push(...batch);
          next();
        },
        () => resolve(),
      );
    next();
  });
}

async function droppedItems(dt) {
  const out = [];
  const entries = [...(dt.items || [])].map((i) =>
    i.kind === 'file' && i.webkitGetAsEntry ? i.webkitGetAsEntry() : null,
  );
  if (entries.length && entries.every(Boolean)) {
    for (const entry of entries) await readEntry(entry, '', out);
    return out;
  }
  return [...(dt.files || [])].map((file) => ({ file, rel: file.name }));
}

export function setUploadAllowed(value, limitMB) {
  allowed = !!value;
  maxMB = Number(limitMB) || 0;
  $('uploadBtn').hidden = !allowed;
}

// Drops onto AZone (files and folders) and the picker AInput go to AEnqueue.
// AMay() tells whether a drop is taken now.
export function wireDrops(zone, input, enqueue, may = () => true) {
  input.addEventListener('change', () => {
    enqueue([...input.files].map((file) => ({ file, rel: file.webkitRelativePath || file.name })));
    input.value = '';
  });
  const takes = (e) => may() && e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  let depth = 0;
  zone.addEventListener('dragenter', (e) => {
    if (!takes(e)) return;
    e.preventDefault();
    depth++;
    zone.classList.add('drop-active');
  });
  zone.addEventListener('dragover', (e) => {
    if (!takes(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  zone.addEventListener('dragleave', () => {
    if (--depth <= 0) {
      depth = 0;
      zone.classList.remove('drop-active');
    }
  });
  zone.addEventListener('drop', async (e) => {
    if (!takes(e)) return;
    e.preventDefault();
    depth = 0;
    zone.classList.remove('drop-active');
    enqueue(await droppedItems(e.dataTransfer));
  });
}

// AConfig: { token, getPath: () => open folder, onDone: () => refresh the list }.
export function mountUploads(config) {
  cfg = config;
  const input = $('uploadInput');
  $('uploadBtn').addEventListener('click', () => input.click());
  const uploads = createUploadList($('uploads'), {
    endpoint: (sub) => {
      const folder = [cfg.getPath(), sub].filter(Boolean).join('/');
      const enc = encodeRel(folder);
      return '/tus/' + cfg.token + (enc ? '/' + enc : '');
    },
    maxMB: () => maxMB,
    onDone: () => cfg.onDone(),
  });
  wireDrops($('dropZone'), input, uploads.enqueue, () => allowed);
}
