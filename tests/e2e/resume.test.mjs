// Uploads that survive a cut: the network goes away in the middle of a file
// and the upload continues from the server's offset when it comes back; a
// reload in the middle, then the same file picked again, continues too. Both
// end with the file on disk byte for byte.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { TOKENS } from './fixture.mjs';
import { BASE, DATA, VIEWPORTS, missing, openSession } from './helpers.mjs';

const skip = await missing('/api/list?t=' + TOKENS.drop);
const PIECE = 128 * 1024;

// Small pieces, so a file under the fixture's 1 MB limit takes several.
async function openDrop(page) {
  await page.goto(BASE + '/s/' + TOKENS.drop);
  await page.locator('#items .name', { hasText: 'Прочти.txt' }).waitFor();
  await page.evaluate(async (size) => {
    (await import('/_ui/assets/kit/tus.js')).settings.chunkSize = size;
  }, PIECE);
}

// A file on disk: picked twice, it has the same date both times, as a real one does.
async function pick(page, name, buffer) {
  const file = path.join(os.tmpdir(), 'qv-resume-' + process.pid, name);
  if (!fs.existsSync(file)) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, buffer);
  }
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#uploadBtn')]);
  await chooser.setFiles(file);
}

function saved(name) {
  return fs.readFileSync(path.join(DATA, 'files', 'drop', name));
}

describe('uploads that survive a cut', { skip }, () => {
  let s;
  before(async () => {
    s = await openSession(VIEWPORTS[0], { allow: [/\/tus\//] });
  });
  after(async () => {
    await s.close();
    fs.rmSync(path.join(os.tmpdir(), 'qv-resume-' + process.pid), { recursive: true, force: true });
  });

  test('the network goes away mid-file and the upload goes on when it is back', async () => {
    const { page, ctx } = s;
    await openDrop(page);
    const data = crypto.randomBytes(900 * 1024);
    const seen = [];
    let cut = false;
    await page.route('**/tus/**', async (route) => {
      const req = route.request();
      seen.push(req.method() + ' ' + (req.headers()['upload-offset'] || ''));
      if (req.method() === 'PATCH' && !cut && Number(req.headers()['upload-offset']) >= 2 * PIECE) {
        cut = true;
        await ctx.setOffline(true);
        await route.abort('internetdisconnected');
        setTimeout(() => ctx.setOffline(false), 500);
        return;
      }
      await route.continue();
    });
    await pick(page, 'cut-off.bin', data);
    await page.locator('.up-row[data-state="done"]', { hasText: 'cut-off.bin' }).waitFor({ timeout: 30000 });
    await page.unroute('**/tus/**');
    assert.ok(cut, 'the network was never cut: ' + seen.join(', '));
    // After the cut the client asked where the server stood and went on from there, not from 0.
    const afterCut = seen.slice(seen.findIndex((x) => x === 'PATCH ' + 2 * PIECE) + 1);
    assert.ok(afterCut.includes('HEAD '), 'no HEAD after the cut: ' + seen.join(', '));
    assert.ok(!afterCut.includes('PATCH 0'), 'started again from 0: ' + seen.join(', '));
    if (DATA) assert.ok(saved('cut-off.bin').equals(data), 'the file differs from what was sent');
    s.assertClean();
  });

  test('after a reload the same file picked again continues where the server stopped', async () => {
    const { page } = s;
    await openDrop(page);
    const data = crypto.randomBytes(700 * 1024);
    // Every piece after the second fails: the page is left with half a file.
    await page.route('**/tus/**', (route) => {
      const req = route.request();
      if (req.method() === 'PATCH' && Number(req.headers()['upload-offset']) >= 2 * PIECE)
        return route.abort('connectionreset');
      return route.continue();
    });
    await pick(page, 'reloaded.bin', data);
    await page.waitForRequest((r) => r.method() === 'PATCH' && r.headers()['upload-offset'] === String(2 * PIECE));
    // The reload ends the page's tries; only then do pieces get through again.
    await openDrop(page);
    await page.unroute('**/tus/**');
    const offsets = [];
    page.on('request', (r) => {
      if (r.method() === 'PATCH') offsets.push(Number(r.headers()['upload-offset']));
    });
    await pick(page, 'reloaded.bin', data);
    await page.locator('.up-row[data-state="done"]', { hasText: 'reloaded.bin' }).waitFor({ timeout: 30000 });
    assert.equal(offsets[0], 2 * PIECE, 'the second try did not continue: ' + offsets.join(', '));
    if (DATA) assert.ok(saved('reloaded.bin').equals(data), 'the file differs from what was sent');
  });
});
