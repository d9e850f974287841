// The root gallery: what guests, group members and the administrator see,
// search, the view switch and the login dialog.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { ACCOUNTS } from './fixture.mjs';
import { BASE, VIEWPORTS, layoutShift, openSession, shot, trackLayoutShift, missing } from './helpers.mjs';

const skip = await missing('/api/portal/list');

for (const vp of VIEWPORTS) {
  describe(`root gallery (${vp.name})`, { skip }, () => {
    let s;
    // The wrong password of the login dialog is answered 403 on purpose.
    before(async () => {
      s = await openSession(vp, { allow: [/\/api\/portal\/login$/] });
    });
    after(async () => {
      await s.close();
    });
    beforeEach(() => {
      if (s) s.errors.length = 0;
    });

    test('a guest sees the public shares only, without the panel link', async () => {
      const { page } = s;
      await trackLayoutShift(page);
      const listed = page.waitForResponse((r) => r.url().endsWith('/api/portal/list'));
      await page.goto(BASE + '/');
      const list = await (await listed).json();
      await page.locator('.tile, .row').first().waitFor();
      assert.equal(await page.title(), 'Quenvale');
      await assert.doesNotReject(
        page
          .locator('#hint', { hasText: 'показаны общедоступные ресурсы — войдите, чтобы увидеть остальные' })
          .waitFor(),
      );
      const names = await page.locator('.tile .name').allTextContents();
      assert.deepEqual(names.sort(), ['Загрузки', 'Медиа', 'Отчёт']);
      assert.equal(await page.locator('#counter').textContent(), '3 ресурса');
      assert.equal(await page.locator('#adminLink').isVisible(), false);
      assert.equal(await page.locator('#loginBtn').isVisible(), true);
      const media = page.locator('.tile', { hasText: 'Медиа' });
      assert.match(await media.locator('.sub').textContent(), /группа: Публичная · 131 файл · ↓ 3/);
      // The stored summary names three pictures; a look at the folder a minute
      // after the first one adds its films. The stack shows what the list names.
      const thumbs = list.items.find((i) => i.title === 'Медиа').thumbs;
      assert.ok(thumbs.length >= 3, 'thumbnails listed: ' + thumbs.length);
      assert.equal(await media.locator('.stack img').count(), Math.min(4, thumbs.length));
      assert.match(await media.locator('.stack img').first().getAttribute('src'), /[?&]s=320$/);
      assert.ok((await layoutShift(page)) < 0.1, 'layout jumps while loading');
      await shot(page, 'portal-guest', vp);
      s.assertClean();
    });

    test('search filters in the browser and says when nothing matches', async () => {
      const { page } = s;
      await page.fill('#search', 'отч');
      await page.waitForFunction(() => document.querySelectorAll('.tile, .row').length === 1);
      await page.fill('#search', 'нет такого');
      await page.locator('.state', { hasText: 'Ничего не найдено' }).waitFor();
      await page.fill('#search', '');
      await page.waitForFunction(() => document.querySelectorAll('.tile, .row').length === 3);
      s.assertClean();
    });

    test('the list view is remembered for the share browser', async () => {
      const { page } = s;
      await page.click('[data-view="list"]');
      await page.locator('.row').first().waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('qvBrowseView')), 'list');
      assert.match(await page.locator('.row .rowthumb img').first().getAttribute('src'), /[?&]s=96$/);
      await shot(page, 'portal-list', vp);
      await page.reload();
      await page.locator('.row').first().waitFor();
      await page.click('[data-view="tiles"]');
      await page.locator('.tile').first().waitFor();
      s.assertClean();
    });

    test('the login dialog refuses a wrong password and opens the group shares', async () => {
      const { page } = s;
      await page.click('#loginBtn');
      await page.fill('#loginDlg [name=login]', '  ' + ACCOUNTS.family.login + ' ');
      await page.fill('#loginDlg [name=password]', 'wrong');
      await page.click('#loginSubmit');
      await page.locator('#loginErr', { hasText: 'Неверный логин или пароль' }).waitFor();
      await shot(page, 'portal-login-dialog', vp);
      await page.fill('#loginDlg [name=password]', ACCOUNTS.family.password);
      await page.click('#loginSubmit');
      await page.locator('.tile .name', { hasText: 'Семейный архив' }).waitFor();
      await page.locator('#hint', { hasText: 'видны ресурсы ваших групп доступа' }).waitFor();
      assert.equal(await page.locator('#logoutBtn').isVisible(), true);
      assert.equal(await page.locator('#adminLink').isVisible(), false);
      await page.click('#logoutBtn');
      await page.locator('#hint', { hasText: 'показаны общедоступные ресурсы' }).waitFor();
      assert.equal(await page.locator('.tile .name', { hasText: 'Семейный архив' }).count(), 0);
      s.assertClean();
    });

    test('the administrator sees every share, disabled ones dimmed, and the panel link', async () => {
      const { page } = s;
      await page.click('#loginBtn');
      await page.fill('#loginDlg [name=login]', ACCOUNTS.admin.login);
      await page.fill('#loginDlg [name=password]', ACCOUNTS.admin.password);
      await page.click('#loginSubmit');
      await page.locator('#hint', { hasText: 'видны все ресурсы сервера' }).waitFor();
      assert.equal(await page.locator('#counter').textContent(), '7 ресурсов');
      const old = page.locator('.tile', { hasText: 'Старый ресурс' });
      assert.match(await old.getAttribute('class'), /\bdim\b/);
      assert.match(await old.locator('.sub').textContent(), /отключён/);
      assert.equal(await page.locator('#adminLink').isVisible(), true);
      await shot(page, 'portal-admin', vp);
      await page.click('#logoutBtn');
      await page.locator('#loginBtn').waitFor({ state: 'visible' });
      s.assertClean();
    });
  });
}
