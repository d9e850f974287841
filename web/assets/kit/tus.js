// Resumable uploads (tus 1.0). A file goes in pieces of at most 64 MiB, so a
// proxy that caps request bodies lets it through; each piece is a PATCH at the
// offset the server holds. The upload's address is kept in localStorage under
// the file's name, size and date: the same file dropped again after a reload
// continues where the server stopped. A cut connection is tried again, at once
// when the browser comes back online.

export const settings = { chunkSize: 64 * 1024 * 1024 };

const KEY = 'qv.tus.';
const RETRY_MS = [500, 1000, 2000, 4000, 8000, 15000, 30000];
const VERSION = { 'Tus-Resumable': '1.0.0' };

export class TusError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function base64(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

function storeGet(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storeSet(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch (e) {
    // Private windows may refuse storage: the upload still works, only not across reloads.
  }
}

async function errorOf(res) {
  let message = '';
  try {
    const data = await res.json();
    message = data && data.error;
  } catch (e) {
    message = '';
  }
  return new TusError(res.status, message || '');
}

function wait(ms, signal) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      window.removeEventListener('online', done);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    window.addEventListener('online', done);
    signal.addEventListener('abort', done);
  });
}

// One PATCH of the bytes [offset, end) with upload progress; resolves with the
// response's status, headers and text (status 0: the connection failed).
function patch(url, file, offset, end, onProgress, signal) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PATCH', url);
    xhr.setRequestHeader('Tus-Resumable', '1.0.0');
    xhr.setRequestHeader('Upload-Offset', String(offset));
    xhr.setRequestHeader('Content-Type', 'application/offset+octet-stream');
    xhr.upload.onprogress = (e) => onProgress(offset + e.loaded);
    const abort = () => xhr.abort();
    signal.addEventListener('abort', abort);
    const finish = () => {
      signal.removeEventListener('abort', abort);
      resolve({
        status: xhr.status,
        offset: Number(xhr.getResponseHeader('Upload-Offset')),
        file: xhr.getResponseHeader('X-Upload-File'),
        text: xhr.responseText,
      });
    };
    xhr.onload = finish;
    xhr.onerror = finish;
    xhr.onabort = finish;
    xhr.send(file.slice(offset, end));
  });
}

// Uploads AFile into the folder the creation address AEndpoint names
// ("/tus/TOKEN/folder"). onProgress(sentBytes) while it goes; resolves with
// { rel } (the file's path in the share, as the server named it). Rejects
// with a TusError (status 0 for a cancel) the caller shows.
export async function tusUpload({ endpoint, file, name, onProgress = () => {}, signal }) {
  const key = KEY + endpoint + '|' + name + '|' + file.size + '|' + file.lastModified;
  let url = storeGet(key);
  let offset = 0;
  let failures = 0;
  const cancelled = () => new TusError(0, '');

  for (;;) {
    if (signal.aborted) throw cancelled();
    try {
      if (url) {
        const head = await fetch(url, { method: 'HEAD', headers: VERSION, cache: 'no-store', signal });
        if (head.ok && Number(head.headers.get('Upload-Length')) === file.size) {
          offset = Number(head.headers.get('Upload-Offset'));
        } else if (head.status === 423 || head.status >= 500) {
          throw new TypeError('busy');
        } else {
          storeSet(key, null);
          url = null;
        }
      }
      if (!url) {
        const res = await fetch(endpoint, {
          method: 'POST',
          headers: {
            ...VERSION,
            'Upload-Length': String(file.size),
            'Upload-Metadata': 'filename ' + base64(name),
          },
          signal,
        });
        if (res.status !== 201) {
          if (res.status >= 500 && res.status !== 507) throw new TypeError('server');
          throw await errorOf(res);
        }
        url = new URL(res.headers.get('Location'), location.href).pathname;
        offset = Number(res.headers.get('Upload-Offset')) || 0;
        const done = res.headers.get('X-Upload-File');
        if (offset === file.size && done) return { rel: decodeURIComponent(done) };
        storeSet(key, url);
      }
      onProgress(offset);
      while (offset < file.size) {
        const end = Math.min(file.size, offset + settings.chunkSize);
        const res = await patch(url, file, offset, end, onProgress, signal);
        if (signal.aborted) throw cancelled();
        if (res.status === 204) {
          offset = res.offset;
          failures = 0;
          onProgress(offset);
          if (offset === file.size) {
            storeSet(key, null);
            return { rel: res.file ? decodeURIComponent(res.file) : name };
          }
          continue;
        }
        // Out of step, busy, cut off or a server in trouble: ask where it stands.
        if (res.status === 0 || res.status === 409 || res.status === 423 || res.status >= 500) {
          if (res.status === 507) throw new TusError(507, JSON.parse(res.text || '{}').error || '');
          throw new TypeError('retry');
        }
        let message = '';
        try {
          message = JSON.parse(res.text).error;
        } catch (e) {
          message = '';
        }
        if (res.status === 404) storeSet(key, null);
        throw new TusError(res.status, message || '');
      }
      storeSet(key, null);
      return { rel: name };
    } catch (e) {
      if (e instanceof TusError) throw e;
      if (signal.aborted) throw cancelled();
      // The network went away: try again, at once when it comes back.
      await wait(RETRY_MS[Math.min(failures++, RETRY_MS.length - 1)], signal);
    }
  }
}

// Ends an upload on the server and forgets it (a cancel).
export async function tusForget(endpoint, file, name) {
  const key = KEY + endpoint + '|' + name + '|' + file.size + '|' + file.lastModified;
  const url = storeGet(key);
  storeSet(key, null);
  if (url) {
    try {
      await fetch(url, { method: 'DELETE', headers: VERSION });
    } catch (e) {
      // Unfinished uploads expire on the server anyway.
    }
  }
}
