// The share browser as people use it: history and deep links, pictures of any
// shape in the viewer, upright thumbnails, the sort menu, the front page after
// a group login, QR codes, link limits from the panel and link previews.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { ACCOUNTS, TOKENS } from './fixture.mjs';
import { BASE, VIEWPORTS, adminLogin, apiPost, familyLogin, missing, openSession, shot } from './helpers.mjs';

const MEDIA = '/s/' + TOKENS.media;
const VIEWER = '/s/' + TOKENS.viewer;
const skip = await missing('/api/list?t=' + TOKENS.media, '/api/qr?t=' + TOKENS.media);

function haveZbar() {
  try {
    execFileSync('zbarimg', ['--version'], { stdio: 'ignore' });
    return true;
  } catch (e) {
    return false;
  }
}

// The text of the QR code shown in a dialog, read back from a screenshot.
async function decodeQr(page, selector) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-qr-')), 'qr.png');
  await page.locator(selector + ' svg').screenshot({ path: file });
  const text = execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8' }).trim();
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
  return text;
}

const current = (page) => page.locator('.pager [aria-current="page"]').textContent();
const crumb = (page) => page.locator('#crumbs [aria-current]').textContent();
const names = (page) => page.locator('#items .tile .name, #items .row .name').allTextContents();

for (const vp of VIEWPORTS) {
  describe(`share browser history and viewer (${vp.name})`, { skip }, () => {
    let s;
    before(async () => {
      s = await openSession(vp);
    });
    after(async () => {
      await s.close();
    });
    beforeEach(() => {
      if (s) s.errors.length = 0;
    });

    test('folders, pages and searches are history entries; reload and deep links keep them', async () => {
      const { page } = s;
      await page.goto(BASE + MEDIA);
      await page.locator('#items .tile .open, #items .row .open', { hasText: 'Много' }).first().click();
      await page.locator('#crumbs [aria-current]', { hasText: 'Много' }).waitFor();
      // Focus goes to the list after a navigation.
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('#items')), true);
      await page.locator('.pager').waitFor();
      await page.evaluate(() => window.scrollTo(0, 600));
      await page.waitForTimeout(300);
      // Clicked from the script, so that the page stays where the reader left it.
      await page.evaluate(() =>
        [...document.querySelectorAll('.pager button')].find((b) => b.textContent === '2').click(),
      );
      await page.locator('.pager [aria-current="page"]', { hasText: '2' }).waitFor();
      assert.equal(new URL(page.url()).searchParams.get('page'), '2');
      await page.fill('#search', 'ФАЙЛ-11');
      await page.waitForURL((u) => u.searchParams.get('q') === 'ФАЙЛ-11');
      await page.locator('#counter', { hasText: '10 объектов' }).waitFor();
      await shot(page, 'share-search-address', vp);

      await page.goBack();
      await page.locator('.pager [aria-current="page"]', { hasText: '2' }).waitFor();
      assert.equal(await page.inputValue('#search'), '');
      await page.goBack();
      await page.locator('.pager [aria-current="page"]', { hasText: '1' }).waitFor();
      await page.waitForFunction(() => Math.abs(window.scrollY - 600) < 40);
      await page.goBack();
      await page.locator('#crumbs [aria-current]', { hasText: 'Медиа' }).waitFor();
      assert.equal(new URL(page.url()).search, '');
      await page.goForward();
      await page.locator('#crumbs [aria-current]', { hasText: 'Много' }).waitFor();
      await page.reload();
      await page.locator('#crumbs [aria-current]', { hasText: 'Много' }).waitFor();
      assert.equal(await crumb(page), 'Много');

      await page.goto(BASE + MEDIA + '?p=' + encodeURIComponent('Много') + '&page=3');
      await page.locator('.pager [aria-current="page"]', { hasText: '3' }).waitFor();
      assert.equal(await current(page), '3');
      await page.goto(BASE + MEDIA + '?p=' + encodeURIComponent('Много') + '&q=' + encodeURIComponent('файл-11'));
      await page.locator('#counter', { hasText: '10 объектов' }).waitFor();
      assert.equal(await page.inputValue('#search'), 'файл-11');
      s.assertClean();
    });

    test('portrait and landscape pictures fit the viewer; the hold zoom still works', async () => {
      const { page } = s;
      await familyLogin(page);
      for (const name of ['Портрет.jpg', 'Пейзаж.jpg']) {
        await page.goto(BASE + VIEWER);
        await page.locator('#items .open', { hasText: name }).first().click();
        const img = page.locator('.viewer:not([hidden]) img.pic');
        await page.waitForFunction(() => {
          const i = document.querySelector('.viewer img.pic');
          return i && i.complete && i.naturalWidth > 0;
        });
        const box = await img.boundingBox();
        const size = page.viewportSize();
        assert.ok(box.x >= 0 && box.y >= 0, name + ' starts off screen: ' + JSON.stringify(box));
        assert.ok(
          box.x + box.width <= size.width + 0.5 && box.y + box.height <= size.height + 0.5,
          name + ' is cut: ' + JSON.stringify(box) + ' in ' + JSON.stringify(size),
        );
        assert.ok(box.width > 100 && box.height > 100, name + ' is tiny: ' + JSON.stringify(box));
        await shot(page, 'viewer-' + (name.startsWith('Портрет') ? 'portrait' : 'landscape'), vp);
        if (!vp.isMobile) {
          await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
          await page.mouse.down();
          await page.locator('.stage.zoomed').waitFor();
          await page.mouse.up();
          await page.locator('.stage:not(.zoomed)').waitFor();
        }
        await page.keyboard.press('Escape');
      }
      s.assertClean();
    });

    test('a turned camera picture has an upright thumbnail', async () => {
      const { page } = s;
      await page.goto(BASE + VIEWER);
      const tile = page.locator('#items .tile, #items .row').filter({ hasText: 'Повёрнутый.jpg' });
      await tile.waitFor();
      const src = await tile.locator('img').first().getAttribute('src');
      assert.match(src, /\?v=\d+&s=\d+$/, 'the thumbnail URL names the file version');
      const probe = await page.evaluate(async (url) => {
        const img = new Image();
        img.src = url;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const at = (fx, fy) =>
          [...g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data].slice(0, 3);
        return { w: c.width, h: c.height, topRight: at(0.9, 0.1), topLeft: at(0.1, 0.1), bottomLeft: at(0.1, 0.9) };
      }, src);
      assert.equal(probe.w, 200);
      assert.equal(probe.h, 300);
      const red = (p) => p[0] > 180 && p[1] < 80 && p[2] < 80;
      assert.ok(red(probe.topRight), 'marked corner not at the top right: ' + JSON.stringify(probe));
      assert.ok(!red(probe.topLeft) && !red(probe.bottomLeft), JSON.stringify(probe));
      await shot(page, 'share-upright-thumb', vp);
      s.assertClean();
    });

    test('the sort menu orders the folder and is kept like the view', async () => {
      const { page } = s;
      await page.goto(BASE + VIEWER + '?p=' + encodeURIComponent('Сортировка'));
      await page.locator('#items .name', { hasText: 'img2.txt' }).first().waitFor();
      assert.deepEqual((await names(page)).slice(1), [
        'Banana.txt',
        'img10.txt',
        'img2.txt',
        'Ель.txt',
        'жук.txt',
        'ёлка.txt',
      ]);
      const cases = [
        ['name:asc', ['ёлка.txt', 'Ель.txt', 'жук.txt', 'Banana.txt', 'img2.txt', 'img10.txt']],
        ['size:desc', ['img10.txt', 'жук.txt', 'ёлка.txt', 'Ель.txt', 'img2.txt', 'Banana.txt']],
        ['mtime:desc', ['Banana.txt', 'жук.txt', 'Ель.txt', 'ёлка.txt', 'img2.txt', 'img10.txt']],
      ];
      for (const [value, order] of cases) {
        const loaded = page.waitForResponse(
          (r) => r.url().includes('/api/list') && r.url().includes('sort=' + value.split(':')[0]),
        );
        await page.selectOption('.sortsel', value);
        await loaded;
        await page.waitForFunction((first) => {
          const n = [...document.querySelectorAll('#items .name')].map((x) => x.textContent);
          return n[1] === first;
        }, order[0]);
        assert.deepEqual((await names(page)).slice(1), order, value);
      }
      await shot(page, 'share-sorted', vp);
      await page.reload();
      await page.locator('#items .name', { hasText: 'img2.txt' }).first().waitFor();
      assert.equal(await page.inputValue('.sortsel'), 'mtime:desc');
      assert.deepEqual((await names(page)).slice(1), cases[2][1]);
      await page.selectOption('.sortsel', '');
      s.assertClean();
    });

    test(
      'the QR code dialog shows the link and its code decodes to it',
      { skip: !haveZbar() && 'zbarimg missing' },
      async () => {
        const { page } = s;
        await page.goto(BASE + MEDIA);
        await page.locator('#items .tile, #items .row').first().waitFor();
        await page.click('#qrBtn');
        await page.locator('#qrImage svg').waitFor();
        const link = await page.locator('#qrLink').textContent();
        assert.match(link, new RegExp('/s/' + TOKENS.media + '$'));
        await shot(page, 'share-qr', vp);
        assert.equal(await decodeQr(page, '#qrImage'), link);
        await page.click('#qrClose');
        s.assertClean();
      },
    );
  });

  describe(`front page, panel limits and previews (${vp.name})`, { skip }, () => {
    let s;
    before(async () => {
      s = await openSession(vp, { allow: [/\/f\//] });
    });
    after(async () => {
      await s.close();
    });
    beforeEach(() => {
      if (s) s.errors.length = 0;
    });

    test('after a group password the front page shows the login and logs out in place', async () => {
      const { page } = s;
      await page.goto(BASE + '/s/' + TOKENS.secret);
      await page.fill('#password', ACCOUNTS.family.password);
      await page.click('#submit');
      // The password page lives at the share's own address: wait for the listing itself.
      await page.locator('#items .tile, #items .row').first().waitFor();
      await page.goto(BASE + '/');
      await page.locator('#hint', { hasText: 'видны ресурсы ваших групп доступа' }).waitFor();
      assert.equal(await page.locator('#logoutBtn').isVisible(), true);
      assert.equal(await page.locator('#loginBtn').isVisible(), false);
      assert.match(await page.locator('#who').textContent(), /Семья/);
      assert.equal(await page.locator('#levelBadge').textContent(), 'Авторизованный');
      await shot(page, 'portal-group-login', vp);
      await page.evaluate(() => {
        window.__kept = 1;
      });
      await page.click('#logoutBtn');
      await page.locator('#loginBtn').waitFor({ state: 'visible' });
      await page.locator('#hint', { hasText: 'показаны общедоступные ресурсы' }).waitFor();
      assert.equal(await page.evaluate(() => window.__kept), 1, 'the page was reloaded');
      s.assertClean();
    });

    test('link limits set in the panel show in the row and refuse a download beyond them', async () => {
      const { page } = s;
      await adminLogin(page);
      const r = await apiPost(page, '/admin/api/share', {
        path: path.join(process.env.QV_DATA || '', 'files', 'report', 'Отчёт.txt'),
      });
      assert.equal(r.status, 200);
      const token = r.data.token;
      const title = 'Лимит ' + vp.name;
      await apiPost(page, '/admin/api/share/' + token + '/info', { title, description: '' });
      await page.goto(BASE + '/admin#shares');
      const row = page.locator('#sharesBox tr', { hasText: title });
      await row.waitFor();
      await row.locator('button', { hasText: 'Срок и лимит' }).click();
      const until = new Date(Date.now() + 86400000 * 30);
      const pad = (n) => String(n).padStart(2, '0');
      await page.fill(
        '#limitsForm [name=expires]',
        `${until.getFullYear()}-${pad(until.getMonth() + 1)}-${pad(until.getDate())}T12:30`,
      );
      await page.fill('#limitsForm [name=maxDownloads]', '1');
      await shot(page, 'admin-limits-dialog', vp);
      await page.click('#limitsForm button[type=submit]');
      const shown = `до ${pad(until.getDate())}.${pad(until.getMonth() + 1)}.${until.getFullYear()} 12:30 · 0 из 1 скачивания`;
      await row.locator('.limits', { hasText: shown }).waitFor();
      await shot(page, 'admin-limits-row', vp);

      // Visitors without the administrator's session: a guest has the page open
      // while another visitor's download takes the limit.
      const guest = await openSession(vp, { allow: [new RegExp('/f/' + token)] });
      await guest.page.goto(BASE + '/s/' + token);
      await guest.page.locator('.filecard a[download]').waitFor();
      const firstVisitor = { headers: { Cookie: 'QVSID=first-visitor' } };
      const first = await fetch(BASE + '/f/' + token, firstVisitor);
      assert.equal(first.status, 200);
      await first.text();
      const again = await fetch(BASE + '/f/' + token, firstVisitor);
      assert.equal(again.status, 200, 'the same visitor again is the same download');
      await again.text();
      // The guest's download is refused, and the page says why.
      await guest.page.locator('.filecard a[download]').click();
      await guest.page.locator('.toast.bad', { hasText: 'Лимит скачиваний исчерпан.' }).waitFor();
      await shot(guest.page, 'share-limit-used-up', vp);
      guest.assertClean();
      await guest.close();
      const second = await fetch(BASE + '/f/' + token, { headers: { Cookie: 'QVSID=another-visitor' } });
      assert.equal(second.status, 403);
      assert.match(await second.text(), /Лимит скачиваний исчерпан\./);
      const sharePage = await fetch(BASE + '/s/' + token);
      assert.equal(sharePage.status, 403);
      assert.match(await sharePage.text(), /Лимит скачиваний исчерпан\./);

      if (haveZbar()) {
        await row.locator('button', { hasText: 'QR-код' }).click();
        await page.locator('#qrImage svg').waitFor();
        await page.selectOption('#qrKind', 'lan');
        await page.waitForFunction(() => /\/s\/\w+$/.test(document.getElementById('qrLink').textContent));
        const link = await page.locator('#qrLink').textContent();
        assert.match(link, new RegExp('/s/' + token + '$'));
        assert.equal(await decodeQr(page, '#qrImage'), link);
        await shot(page, 'admin-qr', vp);
        await page.click('#qrClose');
      }
      const gone = await page.request.delete(BASE + '/admin/api/share/' + token);
      assert.equal((await gone.json()).ok, true);
      s.assertClean();
    });

    test('the phone panel keeps the open tab in view and the settings show no "null"', async () => {
      const { page } = s;
      await adminLogin(page);
      await page.goto(BASE + '/admin#settings');
      await page.locator('#settingsForm [name=port]').waitFor();
      await page.locator('#addrBox dl').waitFor();
      assert.doesNotMatch(await page.locator('#addrBox').textContent(), /null/);
      const tab = await page.locator('#tab-settings').boundingBox();
      const size = page.viewportSize();
      assert.ok(
        tab.x >= 0 && tab.x + tab.width <= size.width + 0.5,
        'the open tab is off screen: ' + JSON.stringify(tab),
      );
      await shot(page, 'admin-settings-tabs', vp);
      s.assertClean();
    });

    test('link previews for a share a visitor may see, none for a protected one', async () => {
      const open = await (await fetch(BASE + MEDIA)).text();
      assert.match(open, /<meta property="og:title" content="Медиа">/);
      assert.match(open, /<meta property="og:description" content="Фотографии, музыка и документы для проверки">/);
      assert.match(
        open,
        new RegExp('<meta property="og:image" content="http://127\\.0\\.0\\.1:\\d+/t/' + TOKENS.media + '/'),
      );
      const locked = await (await fetch(BASE + '/s/' + TOKENS.secret)).text();
      assert.doesNotMatch(locked, /og:/);
    });
  });
}
