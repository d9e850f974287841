// Uploads into the open folder of a share: the upload button and files or
// folders dropped on the list. Files go one after another, each with its own
// row: progress, speed, time left, a cancel button and, on refusal, the
// server's reason. Dropped folders keep their structure below the open folder
// (the server makes the folders a path names).
import { el, icon } from './kit/dom.js';
import { formatSize } from './kit/format.js';
import { t } from './kit/i18n.js';
import { encodeRel } from './links.js';

const $ = (id) => document.getElementById(id);

let cfg = null;
let allowed = false;
let maxMB = 0;
let running = false;
let finished = 0;
const queue = [];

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

function cancel(job) {
  if (job.state === 'sending' && job.xhr) {
    job.xhr.abort();
  } else if (job.state === 'queued') {
    setState(job, 'cancelled', t('upload.cancelled'));
  } else {
    job.node.remove();
    if (!$('uploads').children.length) $('uploads').hidden = true;
  }
}

function tooBig(file) {
  return maxMB > 0 && file.size > maxMB * 1024 * 1024;
}

function send(job) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    job.xhr = xhr;
    const started = performance.now();
    const folder = cfg.getPath();
    xhr.open('PUT', '/f/' + cfg.token + '/' + encodeRel((folder ? folder + '/' : '') + job.rel));
    xhr.withCredentials = true;
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    setState(job, 'sending', t('upload.starting'));
    xhr.upload.onprogress = (e) => {
      const total = e.lengthComputable ? e.total : job.file.size;
      const pct = total > 0 ? Math.min(100, (e.loaded / total) * 100) : 0;
      job.bar.style.width = pct.toFixed(1) + '%';
      job.progress.setAttribute('aria-valuenow', String(Math.round(pct)));
      const seconds = (performance.now() - started) / 1000;
      const speed = seconds > 0.2 ? e.loaded / seconds : 0;
      const left = speed > 0 ? (total - e.loaded) / speed : NaN;
      job.meta.textContent =
        t('upload.sent', { sent: formatSize(e.loaded), total: formatSize(total) }) +
        (speed > 0 ? ' · ' + t('upload.speed', { speed: formatSize(speed) }) : '') +
        (left >= 0 ? ' · ' + t('upload.left', { time: durationText(left) }) : '');
    };
    xhr.onload = () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch (e) {
        data = null;
      }
      if (xhr.status === 201 && data && data.ok) {
        job.bar.style.width = '100%';
        const renamed =
          data.name && data.name !== job.file.name ? ' · ' + t('upload.renamed', { name: data.name }) : '';
        setState(job, 'done', t('upload.done', { size: formatSize(data.size) }) + renamed);
        finished++;
      } else {
        setState(
          job,
          'error',
          (data && data.error) ||
            (STATUS_TEXT[xhr.status] ? t(STATUS_TEXT[xhr.status]) : t('upload.failed', { status: xhr.status })),
        );
      }
      resolve();
    };
    xhr.onerror = () => {
      setState(job, 'error', STATUS_TEXT[0]);
      resolve();
    };
    xhr.onabort = () => {
      setState(job, 'cancelled', t('upload.cancelled'));
      resolve();
    };
    xhr.send(job.file);
  });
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
  if (finished) cfg.onDone();
}

// AItems: [{ file, rel }] with rel the path below the open folder.
function enqueue(items) {
  if (!items.length) return;
  const box = $('uploads');
  box.hidden = false;
  for (const { file, rel } of items) {
    const job = { file, rel, state: 'queued' };
    box.append(row(job));
    if (tooBig(file)) {
      setState(job, 'error', t('upload.too_big', { mb: maxMB }));
      continue;
    }
    queue.push(job);
  }
  run();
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

function hasFiles(e) {
  return allowed && e.dataTransfer && [...e.dataTransfer.types].includes('Files');
}

export function setUploadAllowed(value, limitMB) {
  allowed = !!value;
  maxMB = Number(limitMB) || 0;
  $('uploadBtn').hidden = !allowed;
}

// AConfig: { token, getPath: () => open folder, onDone: () => refresh the list }.
export function mountUploads(config) {
  cfg = config;
  const input = $('uploadInput');
  $('uploadBtn').addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    enqueue([...input.files].map((file) => ({ file, rel: file.name })));
    input.value = '';
  });
  const zone = $('dropZone');
  let depth = 0;
  zone.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth++;
    zone.classList.add('drop-active');
  });
  zone.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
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
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    zone.classList.remove('drop-active');
    enqueue(await droppedItems(e.dataTransfer));
  });
}
