// What every page carries, and how failures look: answers that are not JSON,
// a server that went away.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { BASE, VIEWPORTS, openSession, shot } from './helpers.mjs';

describe('client files', () => {
  test('the icon is served at both addresses, the style sheet and scripts by their types', async () => {
    for (const [url, type] of [
      ['/favicon.ico', /^image\/svg\+xml/],
      ['/_ui/assets/favicon.svg', /^image\/svg\+xml/],
      ['/_ui/assets/style.css', /^text\/css/],
      ['/_ui/assets/app.js', /javascript/],
      ['/_ui/assets/portal.js', /javascript/],
      ['/_ui/assets/admin.js', /javascript/],
      ['/_ui/assets/dialogs.js', /javascript/],
      ['/_ui/assets/viewer.js', /javascript/],
      ['/_ui/assets/player.js', /javascript/],
      ['/_ui/assets/filecard.js', /javascript/],
      ['/_ui/assets/links.js', /javascript/],
      ['/_ui/assets/login.js', /javascript/],
      ['/_ui/assets/adminlogin.js', /javascript/],
      ['/_ui/assets/upload.js', /javascript/],
      ['/_ui/assets/kit/dom.js', /javascript/],
      ['/_ui/assets/kit/net.js', /javascript/],
      ['/_ui/assets/kit/format.js', /javascript/],
      ['/_ui/assets/kit/collection.js', /javascript/],
      ['/_ui/assets/admin/common.js', /javascript/],
      ['/_ui/assets/admin/shares.js', /javascript/],
      ['/_ui/assets/admin/groups.js', /javascript/],
      ['/_ui/assets/admin/settings.js', /javascript/],
    ]) {
      const r = await fetch(BASE + url);
      assert.equal(r.status, 200, url);
      assert.match(r.headers.get('content-type'), type, url);
    }
  });
});

for (const vp of VIEWPORTS) {
  describe(`failure states (${vp.name})`, () => {
    let s;
    // Every failure here is made on purpose by the test.
    before(async () => {
      s = await openSession(vp, { allow: [/\/api\//] });
    });
    after(async () => {
      await s.close();
    });
    beforeEach(() => {
      if (s) s.errors.length = 0;
    });

    test('the root page is Russian, not indexed, and fits the screen', async () => {
      const { page } = s;
      await page.goto(BASE + '/');
      assert.equal(await page.getAttribute('html', 'lang'), 'ru');
      assert.equal(await page.getAttribute('meta[name=robots]', 'content'), 'noindex,nofollow');
      assert.match(await page.getAttribute('meta[name=viewport]', 'content'), /width=device-width/);
      assert.equal(await page.getAttribute('link[rel=stylesheet]', 'href'), '/_ui/assets/style.css');
      assert.equal(await page.getAttribute('link[rel=icon]', 'href'), '/_ui/assets/favicon.svg');
      assert.equal(await page.locator('.brand-mark').textContent(), 'QV');
      await page.locator('#items > *').first().waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, 'the page scrolls sideways by ' + overflow + ' px');
      s.assertClean();
    });

    test('an answer that is not JSON shows the status and the start of the text', async () => {
      const { page } = s;
      await page.route('**/api/portal/list', (r) =>
        r.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' + 'x'.repeat(300) }),
      );
      await page.goto(BASE + '/');
      const hint = page.locator('#hint');
      await hint.filter({ hasText: 'HTTP 502: <h1>Bad gateway</h1>' }).waitFor();
      assert.equal((await hint.textContent()).length, 'HTTP 502: '.length + 200);
      await page.locator('.state.error').waitFor();
      assert.equal(await page.locator('#counter').textContent(), '0 ресурсов');
      await shot(page, 'portal-error', vp);
      await page.unroute('**/api/portal/list');
    });

    test('a JSON failure shows its error text, or the login hint when it has none', async () => {
      const { page } = s;
      await page.route('**/api/portal/list', (r) =>
        r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false}' }),
      );
      await page.goto(BASE + '/');
      await page.locator('#hint', { hasText: 'войдите, чтобы увидеть доступные ресурсы' }).waitFor();
      await page.unroute('**/api/portal/list');
      await page.route('**/api/portal/list', (r) =>
        r.fulfill({ status: 403, contentType: 'application/json', body: '{"ok":false,"error":"Нет доступа"}' }),
      );
      await page.reload();
      await page.locator('#hint', { hasText: 'Нет доступа' }).waitFor();
      await page.unroute('**/api/portal/list');
    });

    test('with webAdmin off the panel link is gone even for level 3', async () => {
      const { page } = s;
      await page.route('**/api/portal/list', (r) =>
        r.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({
            ok: true,
            login: 'admin',
            level: 3,
            levelName: 'Администратор',
            webAdmin: false,
            items: [],
          }),
        }),
      );
      await page.goto(BASE + '/');
      await page.locator('.state', { hasText: 'Вам пока не открыт ни один ресурс' }).waitFor();
      assert.equal(await page.locator('a[href="/admin"]').count(), 0);
      await shot(page, 'portal-empty', vp);
      await page.unroute('**/api/portal/list');
    });
  });
}
