// Password-protected shares: the login page, the way back to the listing, and
// the return to the login page when the session is gone.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { ACCOUNTS, TOKENS } from './fixture.mjs';
import { BASE, VIEWPORTS, openSession, shot, missing } from './helpers.mjs';

const SECRET = '/s/' + TOKENS.secret;

const skip = await missing('/api/login', '/s/' + TOKENS.secret);

for (const vp of VIEWPORTS) {
  describe(`share password (${vp.name})`, { skip }, () => {
    let s;
    // The listing call answers 401 on purpose once the session is dropped.
    before(async () => {
      s = await openSession(vp, { allow: [/\/api\/list\?/, /\/api\/login$/] });
    });
    after(async () => {
      await s.close();
    });
    beforeEach(() => {
      if (s) s.errors.length = 0;
    });

    test('the share link asks for the password and then shows the listing', async () => {
      const { page } = s;
      const r = await page.goto(BASE + SECRET);
      assert.equal(r.status(), 200);
      await page.locator('h1', { hasText: 'Требуется пароль' }).waitFor();
      assert.equal(await page.title(), 'Требуется пароль — Quenvale');
      await shot(page, 'login', vp);
      await page.fill('#password', 'неверный');
      await page.click('#submit');
      await page.locator('#err', { hasText: 'Неверный пароль' }).waitFor();
      await shot(page, 'login-error', vp);
      await page.fill('#password', ACCOUNTS.family.password);
      await page.click('#submit');
      await page.locator('#items .name', { hasText: 'Семейное фото.jpg' }).waitFor();
      assert.equal(new URL(page.url()).pathname, SECRET);
      // A group of level 2 gets the way to every share it may see, and a logout.
      assert.equal(await page.locator('#allLink').isVisible(), true);
      assert.equal(await page.locator('#logoutLink').isVisible(), true);
      assert.equal(await page.locator('#brand a.brand').getAttribute('href'), '/');
      await shot(page, 'share-member', vp);
      s.assertClean();
    });

    test('a phone photo (HEIC) opens in the viewer as its JPEG rendition', async () => {
      const { page } = s;
      await page.locator('#items .tile .open, #items .row .open', { hasText: 'Телефон.heic' }).first().click();
      await page.locator('.viewer:not([hidden]) .vname', { hasText: 'Телефон.heic' }).waitFor();
      await page.waitForFunction(() => document.querySelector('.viewer:not([hidden]) img.pic')?.naturalWidth > 0);
      const src = await page.locator('.viewer img.pic').getAttribute('src');
      assert.match(src, /^\/t\/[A-Za-z0-9]+\/.+[?&]s=2048$/);
      const size = await page.evaluate(() => {
        const i = document.querySelector('.viewer img.pic');
        return [i.naturalWidth, i.naturalHeight];
      });
      assert.deepEqual(size, [1200, 900]);
      // The download is still the original file.
      assert.match(await page.locator('.viewer a[download]').first().getAttribute('href'), /\.heic$/);
      await shot(page, 'viewer-heic', vp);
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'hidden' });
      s.assertClean();
    });

    test('a listing answered 401 sends the browser back to the login page', async () => {
      const { page, ctx } = s;
      await ctx.clearCookies();
      await page.click('#refreshBtn');
      await page.waitForURL((u) => u.searchParams.get('login') === '1');
      await page.locator('h1', { hasText: 'Требуется пароль' }).waitFor();
      s.errors.length = 0; // the 401 itself is logged by the browser
    });

    test('logout returns to the root', async () => {
      const { page } = s;
      await page.fill('#password', ACCOUNTS.family.password);
      await page.click('#submit');
      await page.locator('#logoutLink').waitFor({ state: 'visible' });
      await page.click('#logoutLink');
      await page.waitForURL(BASE + '/');
      await page.locator('#hint', { hasText: 'показаны общедоступные ресурсы' }).waitFor();
      s.assertClean();
    });
  });
}

// Both login pages share one form script: a refusal names its reason, and an
// address the server has blocked is told how long to wait.
describe('login pages refuse with their reason', { skip }, () => {
  let s;
  before(async () => {
    s = await openSession(VIEWPORTS[0], { allow: [/\/api\/login$/] });
  });
  after(async () => {
    await s.close();
  });

  const cases = [
    { page: '/admin', fill: { '#user': 'admin', '#password': 'неверный' }, err: 'Неверный пользователь или пароль' },
    { page: SECRET, fill: { '#password': 'неверный' }, err: 'Неверный пароль' },
  ];
  for (const c of cases) {
    test(`${c.page}: wrong password, then a blocked address`, async () => {
      const { page } = s;
      s.errors.length = 0;
      await page.goto(BASE + c.page);
      for (const [sel, value] of Object.entries(c.fill)) await page.fill(sel, value);
      await page.click('#submit');
      await page.locator('#err', { hasText: c.err }).waitFor();
      // The throttle itself has its own tests; here its answer is played back.
      await page.route(/\/api\/login$/, (route) =>
        route.fulfill({
          status: 429,
          headers: { 'Retry-After': '125', 'Content-Type': 'application/json; charset=utf-8' },
          body: JSON.stringify({ ok: false, error: c.err }),
        }),
      );
      await page.click('#submit');
      await page.locator('#err', { hasText: 'Слишком много попыток. Повторите через 3 минуты.' }).waitFor();
      assert.equal(await page.locator('#submit').isDisabled(), false);
      await page.unroute(/\/api\/login$/);
      s.assertClean();
    });
  }
});
