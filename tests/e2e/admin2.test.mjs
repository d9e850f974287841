// The administration panel as people use it: link expiry across time zones,
// QR codes of links the server has no address for, the settings and share
// tables at real widths, the folder browser, words for downloads and uploads,
// the monitor's transfers, the password file, IPv6 links, reachability and
// trusted proxies. Screenshots: admin-<item>-<width>-<light|dark>.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { ACCOUNTS, TOKENS } from './fixture.mjs';
import { BASE, DATA, SHOTS, missing } from './helpers.mjs';

const skip = (await missing('/admin/login', '/admin/api/browse')) || (!DATA && 'QV_DATA is not set');

const WIDTHS = [
  { name: '1366', width: 1366, height: 800, isMobile: false },
  { name: '390', width: 390, height: 844, isMobile: true },
];

let browser;

// One context per case: its own cookies, size, colour scheme and time zone.
async function openPage(vp, { colorScheme = 'light', timezoneId, admin = true } = {}) {
  const ctx = await browser.newContext({
    viewport: { width: vp.width, height: vp.height },
    isMobile: vp.isMobile,
    hasTouch: vp.isMobile,
    deviceScaleFactor: 1,
    locale: 'ru-RU',
    colorScheme,
    timezoneId,
  });
  ctx.setDefaultTimeout(15000);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  if (admin) {
    const r = await page.request.post(BASE + '/admin/api/login', {
      data: { user: ACCOUNTS.admin.login, password: ACCOUNTS.admin.password },
    });
    assert.equal(r.status(), 200, 'administrator login failed');
  }
  return {
    page,
    ctx,
    errors,
    async close() {
      await ctx.close();
    },
  };
}

async function snap(page, item, vp, scheme) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.evaluate(() => document.fonts && document.fonts.ready);
  await page.screenshot({ path: path.join(SHOTS, `admin-${item}-${vp.name}-${scheme}.png`) });
}

// The same view in the light and the dark scheme: show() brings a fresh page there.
async function bothSchemes(vp, item, show) {
  for (const scheme of ['light', 'dark']) {
    const s = await openPage(vp, { colorScheme: scheme });
    try {
      await show(s.page);
      await snap(s.page, item, vp, scheme);
    } finally {
      await s.close();
    }
  }
}

async function shares(page) {
  const r = await page.request.get(BASE + '/admin/api/shares');
  return (await r.json()).shares;
}

async function publish(page, target, title) {
  const r = await page.request.post(BASE + '/admin/api/share', { data: { path: target } });
  const data = await r.json();
  assert.ok(data.ok, JSON.stringify(data));
  if (title) await page.request.post(BASE + '/admin/api/share/' + data.token + '/info', { data: { title } });
  return data.token;
}

async function unpublish(page, token) {
  await page.request.delete(BASE + '/admin/api/share/' + token);
}

// Words a line break cut in two inside the element (paths and links excluded).
function brokenWords(page, selector) {
  return page.evaluate((sel) => {
    const out = [];
    for (const root of document.querySelectorAll(sel)) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (n.parentElement.closest('.link, select, option, .lk')) continue;
        const re = /\S+/g;
        for (let m = re.exec(n.data); m; m = re.exec(n.data)) {
          const range = document.createRange();
          range.setStart(n, m.index);
          range.setEnd(n, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) out.push(m[0]);
        }
      }
    }
    return out;
  }, selector);
}

// The browser's zone: ten hours from the server's (which runs on UTC in CI).
function zoneApart() {
  const serverOffset = new Date().getTimezoneOffset();
  return serverOffset === -600 ? 'America/New_York' : 'Asia/Vladivostok';
}

describe('administration, second pass', { skip }, () => {
  before(async () => {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking'],
    });
  });
  after(async () => {
    if (browser) await browser.close();
  });

  for (const vp of WIDTHS) {
    test(`link expiry is the moment the owner means in his own time zone (${vp.name})`, async () => {
      const timezoneId = zoneApart();
      const s = await openPage(vp, { timezoneId });
      const { page } = s;
      const title = 'Срок ' + vp.name;
      const token = await publish(page, path.join(DATA, 'files', 'report', 'Отчёт.txt'), title);
      try {
        await page.goto(BASE + '/admin#shares');
        const browserOffset = await page.evaluate(() => new Date().getTimezoneOffset());
        assert.notEqual(browserOffset, new Date().getTimezoneOffset(), 'the browser runs in another zone');
        const row = page.locator('#sharesBox tr', { hasText: title });
        await row.locator('button', { hasText: 'Срок и лимит' }).click();
        // "In 30 minutes" on the browser's clock.
        const wanted = Math.floor((Date.now() + 30 * 60000) / 60000) * 60000;
        const local = await page.evaluate((ms) => {
          const d = new Date(ms);
          const pad = (n) => String(n).padStart(2, '0');
          return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
        }, wanted);
        await page.fill('#limitsForm [name=expires]', local);
        await snap(page, 'expiry', vp, 'light');
        await page.click('#limitsForm button[type=submit]');
        const hhmm = local.slice(11);
        await row.locator('.limits', { hasText: hhmm }).waitFor();
        const share = (await shares(page)).find((x) => x.token === token);
        // The server's own reading of the moment (its local time, this process's zone).
        const stored = Date.parse(share.expiresUtc || share.expires);
        assert.ok(
          Math.abs(stored - wanted) < 60000,
          `stored ${share.expires}, wanted ${new Date(wanted).toISOString()}`,
        );
        // The dialog shows it back as it was typed, and says in which zone.
        await row.locator('button', { hasText: 'Срок и лимит' }).click();
        assert.equal(await page.inputValue('#limitsForm [name=expires]'), local);
        assert.match(await page.locator('#limitsZone').textContent(), /UTC[+−]\d\d:\d\d/);
        await page.click('#limitsCancel');
        assert.deepEqual(s.errors, []);
      } finally {
        await unpublish(page, token);
        await s.close();
      }
    });

    test(`a QR code of a link without an address says why (${vp.name})`, async () => {
      const s = await openPage(vp);
      const { page } = s;
      await page.goto(BASE + '/admin#shares');
      const media = (await shares(page)).find((x) => x.token === TOKENS.media);
      assert.equal(media.urlExternal, '', 'the test server knows no external address');
      const row = page.locator('#sharesBox tr', { hasText: 'Медиа' }).first();
      await row.locator('button', { hasText: 'QR' }).click();
      await page.locator('#qrImage svg').waitFor();
      await page.selectOption('#qrKind', 'external');
      await page.locator('#qrErr', { hasText: 'Внешний адрес не определён' }).waitFor();
      assert.match(await page.locator('#qrHint').textContent(), /UPnP/);
      assert.equal(await page.locator('#qrImage svg').count(), 0);
      assert.doesNotMatch(await page.locator('#qrDlg').textContent(), /Ссылка не найдена/);
      await snap(page, 'qr-no-address', vp, 'light');
      // IPv6: the code when this computer has a global address, the reason when not.
      await page.selectOption('#qrKind', 'ipv6');
      if (media.urlIPv6) {
        await page.locator('#qrImage svg').waitFor();
        assert.equal(await page.locator('#qrLink').textContent(), media.urlIPv6);
      } else {
        await page.locator('#qrErr', { hasText: 'Адрес IPv6 не определён' }).waitFor();
      }
      await page.selectOption('#qrKind', 'lan');
      await page.locator('#qrImage svg').waitFor();
      assert.equal(await page.locator('#qrErr').textContent(), '');
      await page.click('#qrClose');
      assert.deepEqual(s.errors, []);
      await s.close();
    });

    test(`settings and the share table look finished (${vp.name})`, async () => {
      const s = await openPage(vp);
      const { page } = s;
      const token = await publish(page, path.join(DATA, 'files', 'media'), 'Гостевая папка семейного архива');
      try {
        await page.goto(BASE + '/admin#settings');
        const limits = page.locator('#settingsForm > div', { has: page.locator('[name=maxConnections]') });
        await limits.waitFor();
        for (const input of await page.locator('#settingsForm input.input').all()) {
          const box = await input.boundingBox();
          const name = await input.getAttribute('name');
          assert.ok(box.height <= 48, `${name} is ${box.height}px high`);
        }
        // A checkbox sits at the top of its row, level with the fields beside
        // it, never at the bottom of an empty cell.
        const low = await page.evaluate(() => {
          const out = [];
          for (const check of document.querySelectorAll('#settingsForm .settings-grid > label.check')) {
            const c = check.getBoundingClientRect();
            const row = [...check.parentElement.children]
              .map((n) => n.getBoundingClientRect())
              .filter((r) => r.bottom > c.top && r.top < c.bottom);
            const top = Math.min(...row.map((r) => r.top));
            if (c.top - top > 30) out.push(check.textContent + ': ' + Math.round(c.top - top) + 'px down');
          }
          return out;
        });
        assert.deepEqual(low, []);
        await limits.scrollIntoViewIfNeeded();
        await snap(page, 'settings-limits', vp, 'light');

        await page.goto(BASE + '/admin#shares');
        await page.locator('#sharesBox tr', { hasText: 'Гостевая папка' }).waitFor();
        assert.deepEqual(await brokenWords(page, '#sharesBox table'), []);
        assert.deepEqual(s.errors, []);
      } finally {
        await unpublish(page, token);
        await s.close();
      }
    });

    test(`the folder browser publishes a folder by clicking; a guest opens it (${vp.name})`, async () => {
      const folderName = 'Семья ' + vp.name;
      const folder = path.join(DATA, 'files', folderName);
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'письмо.txt'), 'Привет из папки ' + vp.name + '\n');
      const s = await openPage(vp);
      const { page } = s;
      let token = '';
      try {
        await page.goto(BASE + '/admin#shares');
        await page.locator('#sharesBox table').waitFor();
        await page.click('#browseBtn');
        const list = page.locator('#browseList');
        // It opens at the owner's home, with the home and the whole disk among the places.
        const home = await page.evaluate(async () => (await (await fetch('/admin/api/browse')).json()).home);
        await page.waitForFunction((h) => document.querySelector('#browseGo [name=path]').value === h, home);
        await page.locator('#browsePlaces button', { hasText: 'Домашняя папка' }).waitFor();
        await page.locator('#browsePlaces button', { hasText: 'Весь диск' }).click();
        await page.locator('#browseCrumbs [aria-current]', { hasText: '/' }).waitFor();
        // Down to the folder by clicks, narrowing each listing by typing.
        const steps = path.relative('/', DATA).split(path.sep).concat('files');
        for (const step of steps) {
          await page.fill('#browseFilter', step.slice(0, 6));
          await list
            .locator('.browse-row', { has: page.locator('button.browse-name') })
            .first()
            .waitFor();
          await list.locator(`.browse-row[data-name="${step}"] button.browse-name`).click();
          await page.locator('#browseCrumbs [aria-current]', { hasText: step }).waitFor();
        }
        await page.fill('#browseFilter', 'семья');
        const mine = list.locator(`.browse-row[data-name="${folderName}"]`);
        await mine.waitFor();
        assert.equal(await list.locator('.browse-row[data-name="media"]').count(), 0, 'the filter hides the rest');
        await mine.locator('button.browse-name').click();
        await page.locator('#browseCrumbs [aria-current]', { hasText: folderName }).waitFor();
        await list.locator('.browse-row[data-name="письмо.txt"]').waitFor();
        await page.click('#browsePublishHere');
        await page.locator('#browsePublishHere', { hasText: 'Опубликовано' }).waitFor();
        token = (await shares(page)).find((x) => x.path === folder).token;
        await page.click('#browseClose');
        await page.locator('#sharesBox td[data-k="Путь"] .link', { hasText: folderName }).waitFor();

        const guest = await openPage(vp, { admin: false });
        try {
          await guest.page.goto(BASE + '/s/' + token);
          await guest.page.locator('#items .name', { hasText: 'письмо.txt' }).waitFor();
        } finally {
          await guest.close();
        }
        assert.deepEqual(s.errors, []);
      } finally {
        if (token) await unpublish(page, token);
        await s.close();
        fs.rmSync(folder, { recursive: true, force: true });
      }
    });

    test(`the folder browser: "~", missing paths and who may ask (${vp.name})`, async () => {
      const s = await openPage(vp);
      const { page } = s;
      await page.goto(BASE + '/admin#shares');
      await page.click('#browseBtn');
      const home = await page.evaluate(async () => (await (await fetch('/admin/api/browse?path=~')).json()).path);
      await page.fill('#browseGo [name=path]', '~/Нет-такой-папки-e2e');
      await page.press('#browseGo [name=path]', 'Enter');
      await page.locator('#browseErr', { hasText: 'Нет такой папки: ' + home + '/Нет-такой-папки-e2e' }).waitFor();
      await page.fill('#browseGo [name=path]', DATA + '/files/');
      await page.press('#browseGo [name=path]', 'Enter');
      await page.locator('#browseList .browse-row[data-name="media"] .badge', { hasText: 'Опубликовано' }).waitFor();
      assert.equal(await page.locator('#browseErr').textContent(), '');
      await snap(page, 'browser', vp, 'light');
      await page.click('#browseClose');
      await page.fill('#publishForm [name=path]', '~/Нет-такой-папки-e2e');
      await page.click('#publishForm button[type=submit]');
      await page.locator('#publishErr', { hasText: 'Нет такой папки или файла: ' + home }).waitFor();
      // Nobody but the administrator lists the computer's folders.
      const guest = await fetch(BASE + '/admin/api/browse?path=/');
      assert.equal(guest.status, 401);
      const family = await openPage(vp, { admin: false });
      await family.page.request.post(BASE + '/api/portal/login', {
        data: { login: ACCOUNTS.family.login, password: ACCOUNTS.family.password },
      });
      assert.equal((await family.page.request.get(BASE + '/admin/api/browse?path=/')).status(), 401);
      await family.close();
      s.errors.length = 0; // the refused paths answer 400/404 on purpose
      await s.close();
      await bothSchemes(vp, 'browser', async (p) => {
        await p.goto(BASE + '/admin#shares');
        await p.click('#browseBtn');
        await p.fill('#browseGo [name=path]', DATA + '/files');
        await p.press('#browseGo [name=path]', 'Enter');
        await p.locator('#browseList .browse-row[data-name="media"]').waitFor();
      });
    });

    test(`downloads and uploads have a word each (${vp.name})`, async () => {
      const s = await openPage(vp);
      const { page } = s;
      await page.goto(BASE + '/admin#shares');
      await page.locator('#sharesBox table').waitFor();
      const heads = await page.locator('#sharesBox th').allTextContents();
      assert.ok(
        heads.some((h) => /^скачивания$/i.test(h)),
        heads.join(' | '),
      );
      assert.ok(!heads.some((h) => /загрузк/i.test(h)), heads.join(' | '));
      await page.goto(BASE + '/admin#groups');
      await page.locator('#groupsBox', { hasText: 'Загрузка на сервер' }).first().waitFor();
      await page.goto(BASE + '/admin#stats');
      await page.locator('#statTiles .k', { hasText: 'на сервер' }).waitFor();
      const tiles = await page.locator('#statTiles .k').allTextContents();
      assert.ok(
        tiles.some((k) => /скачиван/.test(k)),
        tiles.join(' | '),
      );
      await page.goto(BASE + '/admin#settings');
      await page.locator('#settingsForm h2', { hasText: 'Загрузка файлов на сервер' }).waitFor();
      assert.equal(await page.locator('#settingsForm', { hasText: 'Скорость одного скачивания' }).count(), 1);
      assert.deepEqual(s.errors, []);
      await s.close();
      await bothSchemes(vp, 'words', async (p) => {
        await p.goto(BASE + '/admin#stats');
        await p.locator('#statTiles .k', { hasText: 'на сервер' }).waitFor();
      });
    });
  }

  test('the monitor names share and group of each transfer and lists a stalled upload', async () => {
    const s = await openPage(WIDTHS[0]);
    const cookies = await s.ctx.cookies(BASE);
    const cookie = cookies.map((c) => c.name + '=' + c.value).join('; ');
    // An upload that sends a little and then nothing.
    const port = Number(new URL(BASE).port);
    const sock = net.connect(port, '127.0.0.1');
    await new Promise((done) => sock.once('connect', done));
    const name = encodeURIComponent('застрявший файл.bin');
    sock.write(
      `PUT /f/${TOKENS.drop}/${name} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nCookie: ${cookie}\r\n` +
        `Content-Type: application/octet-stream\r\nContent-Length: 900000\r\n\r\n`,
    );
    sock.write(Buffer.alloc(64 * 1024, 7));
    try {
      for (const vp of WIDTHS) {
        for (const scheme of ['light', 'dark']) {
          const v = await openPage(vp, { colorScheme: scheme });
          await v.page.goto(BASE + '/admin#monitor');
          const row = v.page.locator('#monBox tr', { hasText: 'застрявший файл.bin' });
          await row.waitFor();
          assert.match(await row.textContent(), /Загрузки/, 'the share');
          assert.match(await row.textContent(), /группа: /, 'the group');
          assert.match(await row.textContent(), /загрузка на сервер/);
          // After ten seconds without a byte it is marked as stalled.
          await row.locator('.badge.bad', { hasText: /стоит \d+ с/ }).waitFor({ timeout: 20000 });
          assert.deepEqual(v.errors, []);
          await snap(v.page, 'monitor', vp, scheme);
          await v.close();
        }
      }
    } finally {
      sock.destroy();
      await s.close();
    }
  });

  test('changing the administrator password removes admin-password.txt and says so', async () => {
    const file = path.join(DATA, 'admin-password.txt');
    fs.writeFileSync(file, 'Логин:  admin\r\nПароль: first\r\n');
    const s = await openPage(WIDTHS[0]);
    const { page } = s;
    try {
      await page.goto(BASE + '/admin#settings');
      // The same password again: the other suites keep logging in with it.
      await page.fill('#settingsForm [name=adminPassword]', ACCOUNTS.admin.password);
      await page.click('#settingsForm button[type=submit]');
      await page.locator('#settingsForm .ok-text', { hasText: 'admin-password.txt с первым паролем удалён' }).waitFor();
      assert.equal(fs.existsSync(file), false);
      assert.deepEqual(s.errors, []);
    } finally {
      fs.rmSync(file, { force: true });
      await s.close();
    }
  });

  for (const vp of WIDTHS) {
    test(`IPv6 links, reachability and trusted proxies in the panel (${vp.name})`, async () => {
      const reach = {
        state: 'cgnat-ipv6',
        text: 'Провайдер не даёт входящие подключения по IPv4 (CGNAT); ссылка IPv6 работает.',
        hint: 'Давайте ссылку IPv6 тем, у кого есть IPv6.',
      };
      // The addresses answer as a computer behind carrier-grade NAT with IPv6 gives it.
      const stub = async (p) => {
        await p.route('**/admin/api/addresses*', async (route) => {
          const r = await route.fetch();
          const d = await r.json();
          await route.fulfill({
            response: r,
            json: { ...d, ipv6: '2001:db8::5', baseIPv6: 'http://[2001:db8::5]:18480', reach },
          });
        });
        await p.route('**/admin/api/shares', async (route) => {
          const r = await route.fetch();
          const d = await r.json();
          for (const x of d.shares) if (x.token === TOKENS.media) x.urlIPv6 = 'http://[2001:db8::5]:18480/s/' + x.token;
          await route.fulfill({ response: r, json: d });
        });
      };
      const s = await openPage(vp);
      const { page } = s;
      await stub(page);
      await page.goto(BASE + '/admin#shares');
      const media = page.locator('#sharesBox tr', { hasText: 'Медиа' }).first();
      await media
        .locator('.linkrow', { hasText: 'Ссылка IPv6' })
        .locator('.link', { hasText: '[2001:db8::5]' })
        .waitFor();
      // A share without one says so, not a broken link.
      const other = page.locator('#sharesBox tr', { hasText: 'Отчёт' }).first();
      await other
        .locator('.linkrow', { hasText: 'Ссылка IPv6' })
        .locator('.muted', { hasText: 'не определён' })
        .waitFor();
      assert.ok(await media.locator('button[title^="Скопировать ссылку IPv6"]').isEnabled());
      assert.ok(await other.locator('button', { hasText: 'IPv6' }).isDisabled());
      assert.deepEqual(await page.locator('#qrKind option').evaluateAll((o) => o.map((x) => x.value)), [
        'auto',
        'external',
        'direct',
        'lan',
        'ipv6',
      ]);

      await page.goto(BASE + '/admin#settings');
      const box = page.locator('#reachBox');
      await box.waitFor();
      assert.equal(await box.getAttribute('data-state'), 'cgnat-ipv6');
      assert.match(await box.textContent(), /CGNAT.*Давайте ссылку IPv6/);
      assert.match(await page.locator('#addrBox').textContent(), /2001:db8::5/);

      // Trusted proxies: comma text in, a list on the server, and back to none.
      const field = page.locator('#settingsForm [name=trustedProxies]');
      await field.fill('127.0.0.1, 10.0.0.0/8');
      await page.click('#settingsForm button[type=submit]');
      await page.locator('#settingsForm .ok-text').waitFor();
      const saved = await (await page.request.get(BASE + '/admin/api/settings')).json();
      assert.deepEqual(saved.trustedProxies, ['127.0.0.1', '10.0.0.0/8']);
      await page.reload();
      assert.equal(await field.inputValue(), '127.0.0.1, 10.0.0.0/8');
      await field.fill('');
      await page.click('#settingsForm button[type=submit]');
      await page.locator('#settingsForm .ok-text').waitFor();
      assert.deepEqual((await (await page.request.get(BASE + '/admin/api/settings')).json()).trustedProxies, []);
      assert.deepEqual(s.errors, []);
      await s.close();

      await bothSchemes(vp, 'ipv6-reach', async (p) => {
        await stub(p);
        await p.goto(BASE + '/admin#settings');
        await p.locator('#reachBox').waitFor();
        await p.locator('#settingsForm [name=trustedProxies]').waitFor();
      });
      await bothSchemes(vp, 'ipv6-links', async (p) => {
        await stub(p);
        await p.goto(BASE + '/admin#shares');
        await p.locator('#sharesBox .linkrow', { hasText: 'Ссылка IPv6' }).first().waitFor();
      });
    });

    test(`without a reachability report the panel shows the addresses alone (${vp.name})`, async () => {
      const s = await openPage(vp);
      await s.page.route('**/admin/api/addresses*', async (route) => {
        const r = await route.fetch();
        const d = await r.json();
        delete d.reach;
        await route.fulfill({ response: r, json: d });
      });
      await s.page.goto(BASE + '/admin#settings');
      await s.page.locator('#addrBox dl.kv').waitFor();
      assert.equal(await s.page.locator('#reachBox').count(), 0);
      assert.deepEqual(s.errors, []);
      await s.close();
    });
  }
});
