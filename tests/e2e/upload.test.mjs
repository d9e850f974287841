// Uploads from the share page as a guest of a group with the upload right:
// two files picked with the button, one dropped on the list, progress shown,
// the list refreshed, and a file over the size limit refused with its reason.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { TOKENS } from './fixture.mjs';
import { BASE, DATA, VIEWPORTS, missing, openSession, shot } from './helpers.mjs';

const DROP = '/s/' + TOKENS.drop;
const skip = await missing('/api/list?t=' + TOKENS.drop);

// Every text the upload rows show, as they change.
async function recordRowTexts(page) {
  await page.evaluate(() => {
    window.__qvUpTexts = [];
    new MutationObserver(() => {
      for (const m of document.querySelectorAll('.up-meta')) window.__qvUpTexts.push(m.textContent);
    }).observe(document.getElementById('uploads'), { subtree: true, childList: true, characterData: true });
  });
}

for (const vp of VIEWPORTS) {
  describe(`uploads (${vp.name})`, { skip }, () => {
    let s;
    before(async () => {
      s = await openSession(vp, { allow: [/\/f\//, /\/tus\//] });
    });
    after(async () => {
      await s.close();
    });

    test('two picked files and a dropped one are uploaded, with progress, and listed', async () => {
      const { page } = s;
      await page.goto(BASE + DROP);
      await page.locator('#items .name', { hasText: 'Прочти.txt' }).waitFor();
      assert.equal(await page.locator('#uploadBtn').isVisible(), true);
      await recordRowTexts(page);

      const small = `Заметка ${vp.name}.txt`;
      const big = `архив-${vp.name}.zip`;
      const bigBytes = crypto.randomBytes(700 * 1024);
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#uploadBtn')]);
      assert.equal(chooser.isMultiple(), true);
      await chooser.setFiles([
        { name: small, mimeType: 'text/plain', buffer: Buffer.from('привет') },
        { name: big, mimeType: 'application/octet-stream', buffer: bigBytes },
      ]);
      await page.locator('.up-row[data-state="done"]').nth(1).waitFor();
      await shot(page, 'upload-rows', vp);
      await page.locator('#items .name', { hasText: big }).waitFor();
      await page.locator('#items .name', { hasText: small }).waitFor();
      const texts = await page.evaluate(() => window.__qvUpTexts);
      assert.ok(
        texts.some((t) => / из /.test(t)),
        'no progress text: ' + JSON.stringify(texts),
      );
      assert.equal(await page.locator('.up-row .progress > i').nth(1).getAttribute('style'), 'width: 100%;');

      // A dropped file goes where the list is.
      const dropped = `dropped-${vp.name}.txt`;
      await page.evaluate((name) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['упал сюда'], name, { type: 'text/plain' }));
        const zone = document.getElementById('items');
        for (const type of ['dragenter', 'dragover', 'drop'])
          zone.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, dropped);
      await page.locator('#items .name', { hasText: dropped }).waitFor();
      if (DATA) {
        const folder = path.join(DATA, 'files', 'drop');
        assert.equal(fs.readFileSync(path.join(folder, dropped), 'utf8'), 'упал сюда');
        assert.ok(fs.readFileSync(path.join(folder, big)).equals(bigBytes));
        assert.equal(fs.readdirSync(folder).filter((n) => n.startsWith('.quenvale-upload-')).length, 0);
      }
      const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(width[0] <= width[1], 'the page is wider than the screen: ' + width);
      await shot(page, 'upload-done', vp);
      s.assertClean();
    });

    test('a file over the size limit is refused with the reason', async () => {
      const { page } = s;
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#uploadBtn')]);
      await chooser.setFiles([
        { name: `huge-${vp.name}.bin`, mimeType: 'application/octet-stream', buffer: Buffer.alloc(1536 * 1024, 7) },
      ]);
      const row = page.locator('.up-row[data-state="error"]', { hasText: `huge-${vp.name}.bin` });
      await row.locator('.up-meta', { hasText: 'Файл больше допустимого размера (1 МБ)' }).waitFor();
      // The server says the same to a client that does not look first.
      const r = await page.evaluate(
        async (url) => {
          const res = await fetch(url, { method: 'PUT', body: new Uint8Array(1536 * 1024) });
          return { status: res.status, body: await res.json() };
        },
        '/f/' + TOKENS.drop + '/huge.bin',
      );
      assert.equal(r.status, 413);
      assert.equal(r.body.error, 'Файл больше допустимого размера (1 МБ)');
      await shot(page, 'upload-refused', vp);
      assert.equal(await page.locator('#items .name', { hasText: `huge-${vp.name}.bin` }).count(), 0);
    });
  });
}
