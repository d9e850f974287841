// The share page for a guest, second pass: the viewer in the address and
// Back, one identity with the panel, the page size setting, thumbnails only
// where the server draws them, ZIP totals, the order in the address, error
// pages, copy and share buttons, Markdown, the slideshow and the keys help,
// the dark theme and item counts of folders. Screenshots at both widths, in
// both themes, are written as share-<item>-<width>-<light|dark>.png.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ACCOUNTS } from './fixture.mjs';
import { BASE, DATA, SHOTS, adminLogin, apiPost, openSession } from './helpers.mjs';

const WIDTHS = [
  { name: '1366', width: 1366, height: 800, isMobile: false },
  { name: '390', width: 390, height: 844, isMobile: true },
];
const ROOT = path.join(DATA, 'files', 'guest2');
const skip = !DATA && 'QV_DATA not set';

function write(rel, content) {
  const full = path.join(ROOT, rel);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  fs.writeFileSync(full, content);
}

function picture(rel, filter) {
  const full = path.join(ROOT, rel);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  execFileSync('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-y',
    '-f',
    'lavfi',
    '-i',
    filter,
    '-frames:v',
    '1',
    full,
  ]);
}

// An A4 page, portrait, with its only text near the top: a tile cut to its
// middle shows nothing of it.
function portraitPdf() {
  const stream = 'BT /F1 40 Tf 60 760 Td (Top line) Tj ET 0 0 1 rg 0 0 595 60 re f';
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += String(off).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const MARKDOWN = [
  '# Заголовок заметки',
  '',
  'Текст с **жирным**, *курсивом* и `кодом`. [Сайт](https://example.org/page) и [плохая](javascript:alert(1)).',
  '',
  '<script>window.mdRan = 1</script>',
  '<img src=x onerror="window.mdRan = 2">',
  '',
  '- первый пункт',
  '- второй пункт',
  '',
  '> цитата',
  '',
  '```',
  'код <b>как есть</b>',
  '```',
].join('\n');

function makeFiles() {
  fs.rmSync(ROOT, { recursive: true, force: true });
  picture('Фото/Первое.jpg', 'testsrc2=size=640x480');
  picture('Фото/Второе.jpg', 'smptebars=size=640x480');
  picture('Фото/Третье.png', 'rgbtestsrc=size=400x400');
  write('Документы/Письмо.pdf', portraitPdf());
  write('Документы/Заметки.md', MARKDOWN);
  write('Документы/Книга.djvu', Buffer.concat([Buffer.from('AT&TFORM'), Buffer.alloc(2000, 7)]));
  write('Документы/Фильм.mkv', Buffer.alloc(4096, 3));
  write('Документы/Песня.mp3', Buffer.alloc(4096, 0));
  write('Документы/readme.txt', 'Просто текст.\n'.repeat(40));
  write('Тексты/один.txt', '1');
  write('Тексты/два.txt', '2');
  for (let i = 1; i <= 24; i++) write(`Много/файл-${String(i).padStart(2, '0')}.txt`, `${i}\n`);
}

// The page's state in both themes, named as the build tree's screenshots are.
async function shots(page, item, vp) {
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const theme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: theme });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(SHOTS, `share-${item}-${vp.name}-${theme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

const tileNames = (page) => page.locator('#items .tile .name, #items .row .name').allTextContents();
const crumb = (page) => page.locator('#crumbs [aria-current]').textContent();
const tile = (page, name) => page.locator('#items [data-key]', { has: page.locator('.name', { hasText: name }) });

let token = '';
let admin = null;

describe('guest share page, second pass', { skip }, () => {
  before(async () => {
    makeFiles();
    admin = await openSession(WIDTHS[0]);
    await adminLogin(admin.page);
    const r = await apiPost(admin.page, '/admin/api/share', { path: ROOT });
    assert.equal(r.status, 200, JSON.stringify(r.data));
    token = r.data.token;
    await apiPost(admin.page, '/admin/api/share/' + token + '/info', { title: 'Гостевая', description: '' });
  });

  after(async () => {
    if (token) await admin.page.request.delete(BASE + '/admin/api/share/' + token);
    await admin.close();
    fs.rmSync(ROOT, { recursive: true, force: true });
  });

  const share = () => '/s/' + token;

  for (const vp of WIDTHS) {
    describe(`at ${vp.name}`, () => {
      let s;
      before(async () => {
        // Thumbnails the server refuses are failures here, not noise.
        s = await openSession(vp, { allow: [/\/s\/NoSuchLink/, /\/no\/such\/page/] });
      });
      after(async () => {
        await s.close();
      });

      test('Back closes the viewer only, and the open photo is in the address', async () => {
        const { page } = s;
        await page.goto(BASE + share());
        await tile(page, 'Фото').locator('a.open').click();
        await page.waitForFunction(() => document.querySelector('#crumbs [aria-current]')?.textContent === 'Фото');
        await tile(page, 'Второе.jpg').locator('a.open').click();
        await page.locator('.viewer img.pic').waitFor();
        const url = new URL(page.url());
        assert.equal(url.searchParams.get('p'), 'Фото');
        assert.equal(url.searchParams.get('view'), 'Второе.jpg');
        // Stepping on replaces the entry: one Back still leaves the viewer.
        await page.keyboard.press('ArrowRight');
        await page.waitForFunction(() => new URL(location.href).searchParams.get('view') === 'Первое.jpg');
        await page.goBack();
        await page.locator('.viewer').waitFor({ state: 'hidden' });
        assert.equal(await crumb(page), 'Фото');
        assert.equal(new URL(page.url()).searchParams.get('view'), null);
        assert.ok((await tileNames(page)).includes('Первое.jpg'));

        // The address alone opens the photo, and closing leaves the folder.
        await page.goto(url.href);
        await page.waitForFunction(() => document.querySelector('.viewer .vname')?.textContent === 'Второе.jpg');
        assert.equal(await page.locator('.viewer').isVisible(), true);
        await page.keyboard.press('Escape');
        await page.locator('.viewer').waitFor({ state: 'hidden' });
        assert.equal(new URL(page.url()).searchParams.get('view'), null);
        assert.equal(await crumb(page), 'Фото');
        s.assertClean();
      });

      test('the panel login is recognised on the front page and the share page', async () => {
        const who = await openSession(vp);
        try {
          const { page } = who;
          await adminLogin(page);
          await page.goto(BASE + '/');
          await page.locator('#who', { hasText: ACCOUNTS.admin.login }).waitFor();
          assert.equal(await page.locator('#loginBtn').isVisible(), false);
          assert.equal(await page.locator('#logoutBtn').isVisible(), true);
          // The administrator sees shares a guest does not (the family's).
          await page.locator('#items .name', { hasText: 'Семейный архив' }).waitFor();

          await page.goto(BASE + share());
          await page.locator('#who', { hasText: ACCOUNTS.admin.login }).waitFor({ state: 'visible' });
          assert.match(await page.locator('#who').textContent(), /Администратор/);
          assert.equal(await page.locator('#logoutLink').isVisible(), true);
          assert.equal(await page.locator('#allLink').isVisible(), true);
          const whoami = await (await page.request.get(BASE + '/api/whoami')).json();
          assert.equal(whoami.level, 3);
          assert.equal(whoami.admin, true);

          // A guest without the panel's cookie stays a guest.
          const guest = await (await fetch(BASE + '/api/whoami')).json();
          assert.equal(guest.auth, false);
          assert.equal(guest.level, 1);
          // A forged panel cookie counts for nothing.
          const forged = await (await fetch(BASE + '/api/whoami', { headers: { Cookie: 'QVADM=forged' } })).json();
          assert.equal(forged.auth, false);
          who.assertClean();
        } finally {
          await who.close();
        }
      });

      test('the page size setting decides how many entries a page shows', async () => {
        const { page } = s;
        const set = await apiPost(admin.page, '/admin/api/settings', { pageSize: 10 });
        assert.equal(set.status, 200, JSON.stringify(set.data));
        try {
          const asked = [];
          const watch = (r) => r.url().includes('/api/list') && asked.push(r.url());
          page.on('request', watch);
          await page.goto(BASE + share() + '?p=' + encodeURIComponent('Много'));
          await page.locator('.pager [aria-current="page"]').waitFor();
          page.off('request', watch);
          assert.equal((await tileNames(page)).length, 11); // ".." and ten
          assert.equal(await page.locator('.pager button', { hasText: '3' }).count(), 1);
          assert.ok(asked.length && asked.every((u) => !/[?&]per=/.test(u)), asked.join('\n'));
        } finally {
          await apiPost(admin.page, '/admin/api/settings', { pageSize: 50 });
        }
        s.assertClean();
      });

      test('PDF tiles show the whole page; only drawable thumbnails are asked for', async () => {
        const { page } = s;
        const refused = [];
        const watch = (r) => {
          if (r.url().includes('/t/') && r.status() >= 400) refused.push(r.status() + ' ' + r.url());
        };
        page.on('response', watch);
        await page.goto(BASE + share());
        await tile(page, 'Документы').waitFor();
        await page.goto(BASE + share() + '?p=' + encodeURIComponent('Документы'));
        const pdf = tile(page, 'Письмо.pdf').locator('img');
        await pdf.waitFor();
        await page.waitForFunction(() => document.querySelector('#items .cls-pdf img')?.naturalWidth > 0);
        await page.waitForLoadState('networkidle');
        page.off('response', watch);
        assert.deepEqual(refused, []);
        const fit = await pdf.evaluate((img) => ({
          fit: getComputedStyle(img).objectFit,
          ratio: img.naturalHeight / img.naturalWidth,
        }));
        assert.equal(fit.fit, 'contain');
        assert.ok(Math.abs(fit.ratio - 842 / 595) < 0.02, 'the thumbnail is the whole page: ' + fit.ratio);
        for (const name of ['Книга.djvu', 'Фильм.mkv', 'Песня.mp3', 'readme.txt', 'Заметки.md']) {
          assert.equal(await tile(page, name).locator('img').count(), 0, name + ' asks for no thumbnail');
          assert.equal(await tile(page, name).locator('.ph svg').count(), 1, name + ' shows its type icon');
        }
        // The folder without pictures asks for no card either.
        await page.goto(BASE + share());
        await tile(page, 'Тексты').waitFor();
        assert.equal(await tile(page, 'Тексты').locator('img').count(), 0);
        s.assertClean();
      });

      test('ZIP: a length known in advance is sent; otherwise the page shows the total', async () => {
        const { page } = s;
        await page.goto(BASE + share() + '?p=' + encodeURIComponent('Фото'));
        await page.locator('#zipInfo', { hasText: '3 файла' }).waitFor();
        const zip = await page.request.get(BASE + (await page.locator('#zipLink').getAttribute('href')));
        const body = await zip.body();
        assert.equal(zip.headers()['content-length'], String(body.length));
        const info = await (
          await page.request.get(BASE + '/api/zipinfo?t=' + token + '&p=' + encodeURIComponent('Фото'))
        ).json();
        assert.equal(info.length, body.length, 'the page names the archive as it comes');
        const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-zip-')), 'a.zip');
        fs.writeFileSync(file, body);
        const check = execFileSync(
          'python3',
          [
            '-c',
            'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); ' +
              'assert z.testzip() is None; print("\\n".join(sorted(i.filename for i in z.infolist())))',
            file,
          ],
          { encoding: 'utf8' },
        );
        assert.deepEqual(check.trim().split('\n'), ['Фото/Второе.jpg', 'Фото/Первое.jpg', 'Фото/Третье.png']);
        fs.rmSync(path.dirname(file), { recursive: true, force: true });
        await shots(page, 'zip', vp);

        // Text is packed: the length is not known before, the files and bytes are.
        await page.goto(BASE + share() + '?p=' + encodeURIComponent('Документы'));
        await page.locator('#zipInfo', { hasText: '6 файлов' }).waitFor();
        const packed = await page.request.get(BASE + (await page.locator('#zipLink').getAttribute('href')));
        assert.equal(packed.headers()['content-length'], undefined);
        s.assertClean();
      });

      test('the chosen order is kept in the address; the default order adds nothing', async () => {
        const { page } = s;
        await page.goto(BASE + share() + '?p=' + encodeURIComponent('Фото'));
        await page.locator('#items .name', { hasText: 'Первое.jpg' }).waitFor();
        assert.equal(new URL(page.url()).searchParams.get('sort'), null);
        assert.deepEqual((await tileNames(page)).slice(1), ['Второе.jpg', 'Первое.jpg', 'Третье.png']);
        await page.selectOption('.sortsel', 'name:desc');
        await page.waitForFunction(() => new URL(location.href).searchParams.get('sort') === 'name:desc');
        await page.waitForFunction(() => document.querySelectorAll('#items .name')[1]?.textContent === 'Третье.png');
        const link = page.url();
        await shots(page, 'sort', vp);
        // The link opens in that order in a browser that never chose one.
        await page.selectOption('.sortsel', '');
        await page.evaluate(() => localStorage.removeItem('qvBrowseSort'));
        await page.goto(link);
        await page.waitForFunction(() => document.querySelectorAll('#items .name')[1]?.textContent === 'Третье.png');
        assert.equal(await page.inputValue('.sortsel'), 'name:desc');
        await page.selectOption('.sortsel', '');
        s.assertClean();
      });

      test('error pages look like the client, speak the language and lead back', async () => {
        const cases = [
          {
            url: '/s/NoSuchLinkNoSuchLink',
            lang: 'ru',
            status: 404,
            title: 'Ссылка недоступна',
            back: 'На главную',
          },
          {
            url: '/s/NoSuchLinkNoSuchLink',
            lang: 'en',
            status: 404,
            title: 'Link unavailable',
            back: 'To the front page',
          },
          { url: '/no/such/page', lang: 'ru', status: 404, title: 'Страница не найдена', back: 'На главную' },
          { url: '/no/such/page', lang: 'en', status: 404, title: 'Page not found', back: 'To the front page' },
        ];
        const { page } = s;
        for (const c of cases) {
          await s.ctx.addCookies([{ name: 'QVLANG', value: c.lang, url: BASE }]);
          const r = await page.goto(BASE + c.url);
          assert.equal(r.status(), c.status, c.url);
          await page.locator('.errcard h2', { hasText: c.title }).waitFor();
          const back = page.locator('.errcard a', { hasText: c.back });
          assert.equal(await back.getAttribute('href'), '/');
          const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          assert.notEqual(bg, 'rgba(0, 0, 0, 0)', 'the client stylesheet applies');
          if (c.lang === 'ru') await shots(page, 'error-' + (c.url.startsWith('/s/') ? 'link' : 'page'), vp);
          await back.click();
          await page.waitForURL(BASE + '/');
        }
        await s.ctx.clearCookies({ name: 'QVLANG' });
        // Callers that are no browser keep the short text.
        const plain = await fetch(BASE + '/no/such/page');
        assert.equal(await plain.text(), 'Не найдено');
      });

      test('copy and share buttons say which link they give', async () => {
        const { page } = s;
        // The share button is there only where the browser has a share sheet.
        await page.goto(BASE + share());
        await page.locator('#copyBtn').waitFor();
        assert.equal(await page.locator('#shareBtn').isVisible(), await page.evaluate(() => !!navigator.share));

        // From here on this browser has one, and a clipboard the test reads.
        await page.addInitScript(() => {
          window.__given = [];
          navigator.share = (d) => {
            window.__given.push(['share', d.url, d.title]);
            return Promise.resolve();
          };
          Object.defineProperty(navigator, 'clipboard', {
            value: { writeText: (t) => Promise.resolve(window.__given.push(['copy', t])) },
          });
        });
        await page.goto(BASE + share() + '?p=' + encodeURIComponent('Фото'));
        await page.locator('#items .name', { hasText: 'Первое.jpg' }).waitFor();
        const folderLink = BASE + share() + '?p=' + encodeURIComponent('Фото');
        assert.equal(await page.locator('#copyBtn').getAttribute('title'), 'Скопировать ссылку на эту папку');
        assert.match(await page.locator('#shareBtn').getAttribute('aria-label'), /Отправить ссылку/);
        assert.match(await page.locator('#qrBtn').getAttribute('title'), /QR/);
        await page.click('#copyBtn');
        await page.locator('.toast').first().waitFor();
        await page.click('#shareBtn');
        await page.waitForFunction(() => window.__given.length === 2);
        assert.deepEqual(await page.evaluate(() => window.__given), [
          ['copy', folderLink],
          ['share', folderLink, 'Гостевая'],
        ]);
        await shots(page, 'toolbar', vp);
        s.assertClean();
      });

      test('Markdown is rendered safely with a source switch; the arrows show on white', async () => {
        const { page } = s;
        await page.goto(BASE + share() + '?p=' + encodeURIComponent('Документы'));
        await tile(page, 'Заметки.md').locator('a.open').click();
        const md = page.locator('.viewer .md');
        await md.locator('h1', { hasText: 'Заголовок заметки' }).waitFor();
        const site = md.locator('a', { hasText: 'Сайт' });
        assert.equal(await site.getAttribute('href'), 'https://example.org/page');
        assert.equal(await site.getAttribute('target'), '_blank');
        assert.match(await site.getAttribute('rel'), /noopener/);
        assert.equal(await md.locator('a', { hasText: 'плохая' }).count(), 0, 'no javascript: link');
        assert.equal(await md.locator('script, img, b').count(), 0, 'no markup from the file');
        assert.match(await md.textContent(), /<script>window\.mdRan = 1<\/script>/);
        assert.equal(await page.evaluate(() => window.mdRan), undefined);
        assert.equal(await md.locator('li').count(), 2);
        assert.equal(await md.locator('blockquote', { hasText: 'цитата' }).count(), 1);
        assert.equal(await md.locator('pre code', { hasText: 'код <b>как есть</b>' }).count(), 1);
        const next = page.locator('.viewer-nav.next');
        const bg = await next.evaluate((b) => getComputedStyle(b).backgroundColor);
        const alpha = Number((bg.match(/rgba?\(([^)]+)\)/)[1].split(',')[3] || '1').trim());
        assert.ok(alpha >= 0.6, 'the arrow has a solid face: ' + bg);
        await shots(page, 'markdown', vp);
        await page.click('.mdswitch');
        await page.locator('.viewer .textview pre', { hasText: '# Заголовок заметки' }).waitFor();
        assert.equal(await md.isVisible(), false);
        await page.click('.mdswitch');
        await md.waitFor();
        await page.keyboard.press('Escape');
        s.assertClean();
      });

      test('slideshow steps on by itself; keys help on "?"', async () => {
        const { page } = s;
        await page.goto(BASE + share() + '?p=' + encodeURIComponent('Фото'));
        await tile(page, 'Второе.jpg').locator('a.open').click();
        await page.locator('.viewer img.pic').waitFor();
        await page.evaluate(() => {
          const select = document.querySelector('.viewer .slidesel');
          select.value = '3';
          select.dispatchEvent(new Event('change'));
        });
        await page.locator('.viewer .slidebtn').click();
        assert.equal(await page.locator('.viewer .slidebtn').getAttribute('aria-pressed'), 'true');
        await page.waitForFunction(() => document.querySelector('.viewer .vname').textContent === 'Первое.jpg', null, {
          timeout: 6000,
        });
        await shots(page, 'slideshow', vp);
        // Space pauses.
        await page.locator('.viewer').focus();
        await page.keyboard.press(' ');
        assert.equal(await page.locator('.viewer .slidebtn').getAttribute('aria-pressed'), 'false');
        if (vp.isMobile) {
          // A swipe beside the picture steps back by hand.
          await page.evaluate(() => {
            const target = document.querySelector('.viewer .stage');
            const touch = (x) => new Touch({ identifier: 1, target, clientX: x, clientY: 400 });
            target.dispatchEvent(new TouchEvent('touchstart', { bubbles: true, touches: [touch(60)] }));
            target.dispatchEvent(new TouchEvent('touchend', { bubbles: true, changedTouches: [touch(330)] }));
          });
          await page.waitForFunction(() => document.querySelector('.viewer .vname').textContent === 'Второе.jpg');
        }
        await page.keyboard.press('?');
        await page.locator('#keyHelp[open] kbd', { hasText: 'Esc' }).waitFor();
        await shots(page, 'keys', vp);
        await page.keyboard.press('Escape');
        await page.locator('#keyHelp').waitFor({ state: 'hidden' });
        await page.keyboard.press('Escape');
        await page.locator('.viewer').waitFor({ state: 'hidden' });
        s.assertClean();
      });

      test('dark theme follows the system, and the switch is remembered', async () => {
        const { page } = s;
        const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        await page.emulateMedia({ colorScheme: 'dark' });
        await page.goto(BASE + share());
        await page.locator('#themeBtn').waitFor();
        assert.equal(await background(), 'rgb(15, 20, 28)');
        await page.click('#themeBtn');
        assert.equal(await background(), 'rgb(244, 246, 251)');
        await page.reload();
        await page.locator('#themeBtn').waitFor();
        assert.equal(await background(), 'rgb(244, 246, 251)', 'the pick outlives a reload');
        // The front page and the panel's pages follow the same pick.
        await page.goto(BASE + '/');
        await page.locator('#themeBtn').waitFor();
        assert.equal(await background(), 'rgb(244, 246, 251)');
        await page.click('#themeBtn');
        assert.equal(await background(), 'rgb(15, 20, 28)');
        await page.emulateMedia({ colorScheme: 'light' });
        await page.evaluate(() => localStorage.removeItem('qvTheme'));
        await page.goto(BASE + share());
        await page.locator('#themeBtn').waitFor();
        assert.equal(await background(), 'rgb(244, 246, 251)');
        await shots(page, 'theme', vp);
        s.assertClean();
      });

      test('folder tiles show their item count, hidden entries left out', async () => {
        const { page } = s;
        await page.goto(BASE + share());
        await tile(page, 'Фото').locator('.sub', { hasText: '3 объекта' }).waitFor();
        await tile(page, 'Тексты').locator('.sub', { hasText: '2 объекта' }).waitFor();
        await shots(page, 'counts', vp);
        const hide = await apiPost(admin.page, '/admin/api/hide', { token, rel: 'Тексты/два.txt', hidden: true });
        assert.equal(hide.status, 200);
        try {
          const listed = await (await fetch(BASE + '/api/list?t=' + token)).json();
          const texts = listed.items.find((i) => i.name === 'Тексты');
          assert.equal(texts.count, 1, 'a guest is not told of the hidden file');
          const own = await (await admin.page.request.get(BASE + '/api/list?t=' + token)).json();
          assert.equal(own.items.find((i) => i.name === 'Тексты').count, 2);
        } finally {
          await apiPost(admin.page, '/admin/api/hide', { token, rel: 'Тексты/два.txt', hidden: false });
        }
        s.assertClean();
      });
    });
  }

  test('the panel shares the theme: its pages in the dark', async () => {
    const { page } = admin;
    for (const vp of WIDTHS) {
      await page.setViewportSize({ width: vp.width, height: vp.height });
      for (const tab of ['shares', 'settings']) {
        await page.emulateMedia({ colorScheme: 'dark' });
        await page.goto(BASE + '/admin#' + tab);
        await page
          .locator('#tab-' + tab + '[aria-selected="true"], #tab-' + tab + '.on, #tab-' + tab)
          .first()
          .waitFor();
        await page.waitForLoadState('networkidle');
        const colours = await page.evaluate(() => ({
          body: getComputedStyle(document.body).backgroundColor,
          tabs: getComputedStyle(document.querySelector('.tabs')).backgroundColor,
          card: getComputedStyle(document.querySelector('.card') || document.body).backgroundColor,
        }));
        for (const [part, colour] of Object.entries(colours)) {
          const [r, g, b] = colour.match(/\d+/g).map(Number);
          assert.ok(r + g + b < 200, `${tab}: ${part} is dark (${colour})`);
        }
        await shots(page, 'theme-admin-' + tab, vp);
      }
    }
    admin.assertClean();
  });
});
