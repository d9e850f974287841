// Resumable uploads driven by an independent client (tus-js-client in Node)
// against the real server: an upload whose connection is killed at about 60 %
// resumes from the offset the server reports and ends byte-exact; a
// terminated upload leaves no part behind; the limits and rights are those of
// PUT, case by case.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as tus from 'tus-js-client';
import { ACCOUNTS, TOKENS } from './fixture.mjs';
import { BASE, DATA, missing } from './helpers.mjs';

const skip = await missing('/api/list?t=' + TOKENS.drop);
const VISITOR = 'QVVIS=' + crypto.randomBytes(12).toString('hex');

// An administrator's session for the settings the cases need.
async function adminCookie() {
  const r = await fetch(BASE + '/admin/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: ACCOUNTS.admin.login, password: ACCOUNTS.admin.password }),
  });
  assert.equal(r.status, 200);
  return r.headers
    .getSetCookie()
    .map((c) => c.split(';')[0])
    .join('; ');
}

async function setSettings(cookie, values) {
  const r = await fetch(BASE + '/admin/api/settings', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: cookie },
    body: JSON.stringify(values),
  });
  assert.equal(r.status, 200, await r.text());
}

// Resolves { url } when the upload succeeds, { status, error } when it fails.
function upload(
  data,
  { token = TOKENS.drop, folder = '', name, cookie = VISITOR, uploadUrl, onProgress, keep, ...more },
) {
  return new Promise((resolve) => {
    const u = new tus.Upload(data, {
      endpoint: BASE + '/tus/' + token + (folder ? '/' + encodeURIComponent(folder) : ''),
      uploadUrl,
      metadata: { filename: name, filetype: 'application/octet-stream' },
      headers: { Cookie: cookie },
      retryDelays: null,
      ...more,
      onProgress: (sent, total) => onProgress && onProgress(u, sent, total),
      onSuccess: () => resolve({ url: u.url }),
      onError: (e) => {
        const res = e.originalResponse;
        resolve({ status: res ? res.getStatus() : 0, error: res ? res.getBody() : String(e), url: u.url });
      },
    });
    if (keep) keep(u);
    u.start();
  });
}

async function head(url, cookie = VISITOR) {
  const r = await fetch(url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0', Cookie: cookie } });
  return { status: r.status, offset: Number(r.headers.get('upload-offset')) };
}

function partFiles() {
  const dir = path.join(DATA, '.upload-parts');
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.part')) : [];
}

describe('resumable uploads with an independent client', { skip }, () => {
  let admin;
  before(async () => {
    admin = await adminCookie();
    await setSettings(admin, { uploadMaxMB: 64 });
  });
  after(async () => {
    await setSettings(admin, { uploadMaxMB: 1, enableUpload: true });
  });

  test('a connection killed at 60 % resumes from the reported offset, byte-exact', async () => {
    const data = crypto.randomBytes(24 * 1024 * 1024);
    // The client goes through a relay that kills the connection once 60 % of
    // the file has passed: however fast the loopback, the server cannot have
    // had more.
    const cut = Math.floor(data.length * 0.6);
    const server = new URL(BASE);
    const relay = net.createServer((client) => {
      const upstream = net.connect(Number(server.port), server.hostname);
      let passed = 0;
      client.on('data', (chunk) => {
        passed += chunk.length;
        if (passed > cut) {
          client.destroy();
          upstream.destroy();
          return;
        }
        upstream.write(chunk);
      });
      upstream.on('data', (chunk) => client.write(chunk));
      client.on('error', () => upstream.destroy());
      upstream.on('error', () => client.destroy());
      client.on('close', () => upstream.destroy());
    });
    await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
    const via = 'http://127.0.0.1:' + relay.address().port;
    const first = await upload(data, { name: 'resumed.bin', endpoint: via + '/tus/' + TOKENS.drop });
    relay.close();
    assert.ok(first.url && first.url.includes('/tus/'), 'no upload address');
    const url = first.url.replace(via, BASE);
    let where = await head(url);
    for (let i = 0; i < 50 && where.status === 423; i++) where = await head(url);
    assert.equal(where.status, 200);
    assert.ok(where.offset > 0 && where.offset <= cut, `offset ${where.offset}, cut at ${cut}`);

    let resumedFrom = -1;
    const second = await upload(data, {
      name: 'resumed.bin',
      uploadUrl: url,
      onProgress: (u, sent) => {
        if (resumedFrom < 0) resumedFrom = sent;
      },
    });
    assert.equal(second.error, undefined, second.error);
    assert.ok(resumedFrom >= where.offset, `resumed from ${resumedFrom}, server had ${where.offset}`);
    if (DATA) {
      const saved = fs.readFileSync(path.join(DATA, 'files', 'drop', 'resumed.bin'));
      assert.ok(saved.equals(data), 'the file differs from what was sent');
      assert.deepEqual(partFiles(), []);
    }
  });

  test('termination removes the part', async () => {
    let url = '';
    await new Promise((resolve) => {
      upload(crypto.randomBytes(4 * 1024 * 1024), {
        name: 'ended.bin',
        onProgress: (u, sent) => {
          if (!url && sent > 0) {
            url = 'pending';
            u.abort(false).then(() => {
              url = u.url;
              resolve();
            });
          }
        },
      });
    });
    assert.ok(url.includes('/tus/'));
    assert.equal((await head(url)).status, 200);
    await tus.Upload.terminate(url, { headers: { Cookie: VISITOR }, retryDelays: [100, 300, 1000] });
    assert.equal((await head(url)).status, 404);
    if (DATA) {
      assert.deepEqual(partFiles(), []);
      assert.equal(fs.existsSync(path.join(DATA, 'files', 'drop', 'ended.bin')), false);
    }
  });

  test('limits and rights are those of PUT', async () => {
    const cases = [
      { name: 'allowed', settings: {}, token: TOKENS.drop, size: 1000, status: 201 },
      {
        name: 'over the size limit',
        settings: { uploadMaxMB: 1 },
        token: TOKENS.drop,
        size: 1024 * 1024 + 1,
        status: 413,
      },
      { name: 'uploads off', settings: { enableUpload: false }, token: TOKENS.drop, size: 10, status: 403 },
      { name: 'no upload right', settings: {}, token: TOKENS.media, size: 10, status: 403 },
      { name: 'a file share', settings: {}, token: TOKENS.report, size: 10, status: 403 },
      { name: 'a disabled share', settings: {}, token: TOKENS.old, size: 10, status: 403 },
      { name: 'a group login needed', settings: {}, token: TOKENS.secret, size: 10, status: 401 },
      { name: 'no such share', settings: {}, token: 'NoSuchShareToken000000', size: 10, status: 404 },
      { name: 'a dot file', settings: {}, token: TOKENS.drop, file: '.hidden', size: 10, status: 400 },
    ];
    for (const c of cases) {
      await setSettings(admin, { uploadMaxMB: 64, enableUpload: true, ...c.settings });
      const file = c.file || `table-${c.status}.bin`;
      const data = crypto.randomBytes(c.size);
      const r = await upload(data, { token: c.token, name: file });
      const put = await fetch(BASE + '/f/' + c.token + '/' + encodeURIComponent(c.file || 'put-' + file), {
        method: 'PUT',
        body: data,
      });
      const putStatus = put.status;
      await put.arrayBuffer();
      if (c.status === 201) {
        assert.equal(r.error, undefined, `${c.name}: ${r.error}`);
        assert.equal(putStatus, 201, c.name + ' (PUT)');
      } else {
        assert.equal(r.status, c.status, `${c.name}: ${r.error}`);
        assert.equal(putStatus, c.status, c.name + ' (PUT)');
        // The refusal names its reason.
        assert.ok(JSON.parse(r.error).error, c.name);
      }
    }
    if (DATA) assert.deepEqual(partFiles(), []);
  });
});
