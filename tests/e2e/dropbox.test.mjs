// A file request (drop box) at phone width: the visitor sees the owner's
// message and the limits, never the folder's contents; three files go in and
// the receipt lists them; a fourth over the link's total is refused with the
// reason; a second visitor sees none of the first one's files and may not
// remove them; the first removes one of their own.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { TOKENS } from './fixture.mjs';
import { BASE, DATA, VIEWPORTS, missing, openSession, shot } from './helpers.mjs';

const PAGE = '/s/' + TOKENS.inbox;
const skip = await missing(PAGE);
const phone = VIEWPORTS.find((v) => v.isMobile);
const folder = () => path.join(DATA, 'files', 'inbox');

async function pick(page, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#pickFiles')]);
  await chooser.setFiles(files.map(([name, buffer]) => ({ name, mimeType: 'image/jpeg', buffer })));
}

describe('file request link (phone)', { skip }, () => {
  let first;
  let second;
  const photos = [1, 2, 3].map((i) => [`свадьба-${i}.jpg`, crypto.randomBytes(200 * 1024)]);
  before(async () => {
    first = await openSession(phone, { allow: [/\/tus\//, /\/api\/list/] });
    second = await openSession(phone, { allow: [/\/tus\//, /\/api\/list/] });
  });
  after(async () => {
    await first.close();
    await second.close();
  });

  test('three files go in, the receipt lists them, a fourth over the total is refused', async () => {
    const { page } = first;
    await page.goto(BASE + PAGE);
    await page.locator('#dropTitle', { hasText: 'Фото со свадьбы' }).waitFor();
    assert.equal(await page.locator('#dropDesc').textContent(), 'Пришлите, пожалуйста, ваши фотографии.');
    assert.match(await page.locator('#dropLimits').textContent(), /1 МБ/);
    // Nothing of the folder is on the page, and the listing is refused outright.
    assert.equal(await page.getByText('Чужое фото.jpg').count(), 0);
    assert.equal(await page.locator('#items').count(), 0);
    const listing = await page.evaluate(async (t) => (await fetch('/api/list?t=' + t)).status, TOKENS.inbox);
    assert.equal(listing, 403);

    await pick(page, photos);
    for (const [name] of photos) await page.locator('#receiptList .drop-name', { hasText: name }).waitFor();
    await shot(page, 'dropbox-receipt', phone);
    if (DATA) for (const [name, bytes] of photos) assert.ok(fs.readFileSync(path.join(folder(), name)).equals(bytes));

    await pick(page, [['большое.jpg', crypto.randomBytes(500 * 1024)]]);
    const refused = page.locator('.up-row[data-state="error"]', { hasText: 'большое.jpg' });
    await refused.locator('.up-meta', { hasText: 'не больше 1 МБ всего' }).waitFor();
    assert.equal(await page.locator('#receiptList .drop-name', { hasText: 'большое.jpg' }).count(), 0);
    const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(width[0] <= width[1], 'the page is wider than the screen: ' + width);
    first.assertClean();
  });

  test("another visitor sees none of the first one's files and may not remove them", async () => {
    const { page } = second;
    await page.goto(BASE + PAGE);
    await page.locator('#dropTitle', { hasText: 'Фото со свадьбы' }).waitFor();
    assert.equal(await page.locator('#receipt').isHidden(), true);
    assert.equal(await page.getByText('свадьба-1.jpg').count(), 0);
    const r = await page.evaluate(
      async (url) => {
        const res = await fetch(url, { method: 'DELETE' });
        return { status: res.status, body: await res.json() };
      },
      '/tus/' + TOKENS.inbox + '/' + encodeURIComponent(photos[0][0]),
    );
    assert.equal(r.status, 403);
    assert.equal(r.body.error, 'Удалить можно только файл, отправленный вами');
    if (DATA) assert.ok(fs.existsSync(path.join(folder(), photos[0][0])));
  });

  test('the first visitor removes a file they sent', async () => {
    const { page } = first;
    const item = page.locator('#receiptList .drop-item', { hasText: photos[1][0] });
    await item.locator('.drop-remove').click();
    await item.waitFor({ state: 'detached' });
    if (DATA) {
      assert.equal(fs.existsSync(path.join(folder(), photos[1][0])), false);
      assert.ok(fs.existsSync(path.join(folder(), photos[0][0])));
    }
    assert.equal(await page.locator('#receiptList .drop-item').count(), 2);
    first.assertClean();
  });
});
