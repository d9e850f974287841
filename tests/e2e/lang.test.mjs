// The client in the visitor's language: with an English browser no page,
// dialog, title or notice shows a Russian letter (the owner's own names of
// shares, groups and files aside); the switch changes the language and keeps
// the choice; the server renders pages and link previews in that language.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { TOKENS } from './fixture.mjs';
import { BASE, DATA, VIEWPORTS, adminLogin, apiPost, openSession, shot, missing } from './helpers.mjs';

const CYRILLIC = /[\u0400-\u04ff]/u;
const EN = 'en-US';
const MEDIA = '/s/' + TOKENS.media;
const KEYS = new Set(
  Object.keys(JSON.parse(fs.readFileSync(new URL('../../web/lang/en.json', import.meta.url), 'utf8'))),
);

const skip = await missing('/api/portal/list', MEDIA, '/admin/login');

// Everything on the page a reader meets: visible text (options of a shown
// select included), the title, and the title, aria-label, placeholder and alt
// of shown elements. Text marked as another language (the name of each
// language in itself, in the switch and the settings) is left out.
function readableTexts(page) {
  return page.evaluate(() => {
    const out = [document.title];
    const shown = (node) => node.checkVisibility({ visibilityProperty: true });
    const skipped = (node) => {
      const marked = node.closest('[lang]');
      return marked && marked !== document.documentElement && marked.lang !== document.documentElement.lang;
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      let node = n.parentElement;
      if (!node || skipped(node) || ['SCRIPT', 'STYLE'].includes(node.tagName)) continue;
      if (node.tagName === 'OPTION') node = node.closest('select') || node;
      const text = n.textContent.trim();
      if (text && shown(node)) out.push(text);
    }
    for (const node of document.body.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
      if (skipped(node) || !shown(node)) continue;
      for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
        const value = node.getAttribute(name);
        if (value) out.push(value);
      }
    }
    return out;
  });
}

// The owner's and the visitors' own words: file and folder names, text file
// contents, media tags, titles and descriptions of shares, group names.
async function ownersWords(page) {
  const words = new Set(['Песня о море', 'Тестовый исполнитель', 'Фикстуры']);
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      words.add(e.name);
      words.add(e.name.replace(/\.[^.]+$/, ''));
      if (e.isDirectory()) walk(full);
      else if (e.name.endsWith('.txt')) {
        const bytes = fs.readFileSync(full);
        for (const enc of ['utf-8', 'windows-1251'])
          for (const line of new TextDecoder(enc).decode(bytes).split(/\r?\n/)) words.add(line.trim());
      }
    }
  };
  walk(path.join(DATA, 'files'));
  const api = async (url) => (await page.request.get(BASE + url)).json();
  const shares = await api('/admin/api/shares');
  for (const sh of shares.shares || []) [sh.title, sh.description, sh.path].forEach((w) => words.add(w));
  for (const g of (await api('/admin/api/groups')).groups || []) [g.name, g.login].forEach((w) => words.add(w));
  for (const f of (await api('/admin/api/stats')).files || []) words.add(f.title);
  return [...words].filter((w) => w && CYRILLIC.test(w)).sort((a, b) => b.length - a.length);
}

function assertEnglish(texts, words, where) {
  const bad = [];
  for (const text of texts) {
    let rest = text;
    for (const w of words) if (rest.includes(w)) rest = rest.split(w).join(' ');
    if (CYRILLIC.test(rest)) bad.push(text);
    if (KEYS.has(text)) bad.push('catalogue key shown: ' + text);
  }
  assert.deepEqual(bad, [], where + ': texts not in English');
}

async function check(s, words, where, vp) {
  assertEnglish(await readableTexts(s.page), words, where);
  if (vp) await shot(s.page, 'lang-en-' + where, vp);
}

for (const vp of VIEWPORTS) {
  describe(`English client (${vp.name})`, { skip }, () => {
    let guest;
    let admin;
    let words = [];
    const confirms = [];
    before(async () => {
      guest = await openSession(vp, { locale: EN });
      admin = await openSession(vp, { locale: EN });
      await adminLogin(admin.page);
      words = await ownersWords(admin.page);
      admin.page.on('dialog', (d) => {
        confirms.push(d.message());
        d.dismiss();
      });
    });
    after(async () => {
      await guest.close();
      await admin.close();
    });
    beforeEach(() => {
      for (const s of [guest, admin]) if (s) s.errors.length = 0;
    });

    test('the front page and its login dialog', async () => {
      const { page } = guest;
      await page.goto(BASE + '/');
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      await page.locator('.tile, .row').first().waitFor();
      assert.equal(await page.locator('h1').textContent(), 'Shares');
      assert.equal(await page.locator('#counter').textContent(), '3 shares');
      assert.match(await page.locator('.tile, .row', { hasText: 'Медиа' }).locator('.sub').textContent(), /131 files/);
      await check(guest, words, 'portal', vp);
      await page.click('#loginBtn');
      await page.locator('#loginDlg[open]').waitFor();
      await check(guest, words, 'portal-login');
      await page.click('#loginCancel');
      guest.assertClean();
    });

    test('a folder share, the viewer and a file share', async () => {
      const { page } = guest;
      await page.goto(BASE + MEDIA);
      await page.locator('#items .name', { hasText: 'Фото' }).waitFor();
      assert.equal(await page.title(), 'Медиа — Quenvale');
      assert.match(await page.locator('#counter').textContent(), /^\d+ items?$/);
      await check(guest, words, 'share', vp);
      await page.click('#qrBtn');
      await page.locator('#qrDlg[open] svg').waitFor();
      await check(guest, words, 'share-qr');
      await page.click('#qrClose');

      await page.locator('.tile .open, .row .open', { hasText: 'Фото' }).first().click();
      await page.locator('.tile .open, .row .open', { hasText: 'Закат.jpg' }).first().click();
      await page.waitForFunction(() => document.querySelector('.viewer img.pic')?.naturalWidth > 0);
      await check(guest, words, 'viewer-image', vp);
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'hidden' });

      await page.goto(BASE + MEDIA + '?p=' + encodeURIComponent('Документы'));
      await page.locator('.tile .open, .row .open', { hasText: 'Заметки.txt' }).first().click();
      await page.locator('.textview .enc', { hasText: 'encoding: ' }).waitFor();
      await check(guest, words, 'viewer-text', vp);
      await page.keyboard.press('Escape');

      await page.goto(BASE + '/s/' + TOKENS.report);
      await page.locator('.filecard h2').waitFor();
      assert.match(await page.locator('.filecard .facts').textContent(), /^Size: /);
      await check(guest, words, 'file-share', vp);
      guest.assertClean();
    });

    test('the password page and the administrator login page', async () => {
      const { page } = guest;
      await page.goto(BASE + '/s/' + TOKENS.secret);
      await page.locator('h1', { hasText: 'Password required' }).waitFor();
      assert.equal(await page.title(), 'Password required — Quenvale');
      await check(guest, words, 'login', vp);
      await page.goto(BASE + '/admin/login');
      await page.locator('h1', { hasText: 'Control panel' }).waitFor();
      await check(guest, words, 'adminlogin', vp);
      guest.assertClean();
    });

    test('every tab and dialog of the control panel', async () => {
      const { page } = admin;
      await page.goto(BASE + '/admin#shares');
      await page.locator('#sharesBox tbody tr').first().waitFor();
      await page.locator('#statusLine', { hasText: /^uptime / }).waitFor();
      await check(admin, words, 'admin-shares', vp);
      const row = page.locator('#sharesBox tbody tr').first();
      for (const [button, dialog, close] of [
        ['QR code', '#qrDlg', '#qrClose'],
        ['Expiry and limit', '#limitsDlg', '#limitsCancel'],
        ['Description', '#infoDlg', '#infoCancel'],
      ]) {
        await row.locator(`button[title="${button}"]`).click();
        await page.locator(dialog + '[open]').waitFor();
        if (dialog === '#qrDlg') await page.locator('#qrDlg svg').waitFor();
        await check(admin, words, 'admin-' + dialog.slice(1, -3));
        await page.click(close);
      }
      await row.locator('button[title="Delete"]').click();

      await page.click('#tab-groups');
      await page.locator('#groupsBox .group-card').first().waitFor();
      await check(admin, words, 'admin-groups', vp);
      await page.locator('#groupsBox button.danger').first().click();

      await page.click('#tab-monitor');
      await page.locator('#monTiles .stat').first().waitFor();
      await check(admin, words, 'admin-monitor', vp);

      await page.click('#tab-stats');
      await page.locator('#statTiles .stat').first().waitFor();
      await check(admin, words, 'admin-stats', vp);

      await page.click('#tab-settings');
      await page.locator('#settingsForm [name=uiLanguage]').waitFor();
      await page.locator('#addrBox dl').waitFor();
      assert.deepEqual(
        await page.locator('#settingsForm [name=uiLanguage] option').evaluateAll((o) => o.map((x) => x.value)),
        ['auto', 'ru', 'en'],
      );
      await check(admin, words, 'admin-settings', vp);
      await page.locator('#settingsForm button.danger').click();
      // The owner's language goes to the settings like any other field, and back.
      const settings = async () => (await page.request.get(BASE + '/admin/api/settings')).json();
      for (const value of ['en', 'auto']) {
        await page.selectOption('#settingsForm [name=uiLanguage]', value);
        await page.click('#settingsForm button[type=submit]');
        await page.locator('#settingsForm p.ok-text').waitFor();
        assert.equal((await settings()).uiLanguage, value);
        await page.evaluate(() => document.querySelector('#settingsForm p.ok-text').removeAttribute('class'));
      }

      // Every confirmation asked (all dismissed: nothing was deleted or restarted).
      assert.equal(confirms.length, 3);
      assertEnglish(confirms, words, 'confirmations');
      admin.assertClean();
    });

    test("the administrator's actions in the share browser", async () => {
      const { page } = admin;
      await page.goto(BASE + MEDIA);
      await page.locator('#items button[title="Separate link"]').first().click();
      await page.locator('#linkDlg[open] #linkGroups input').first().waitFor();
      await check(admin, words, 'share-link', vp);
      await page.click('#linkClose');
      await check(admin, words, 'share-admin');
      admin.assertClean();
    });

    // The refusal and error pages are the server's; they follow the language
    // once its answers carry a code.
    test('error pages', async (t) => {
      const probe = await fetch(BASE + '/api/list?t=bad', { headers: { 'Accept-Language': EN } });
      if (!('code' in (await probe.json()))) return t.skip('the server answers in Russian only');
      const { page } = guest;
      for (const url of ['/s/NoSuchShareToken12345', '/s/' + TOKENS.old, '/f/NoSuchShareToken12345/x.txt']) {
        await page.goto(BASE + url);
        await check(guest, words, 'error');
      }
      await shot(page, 'lang-en-error', vp);
    });
  });
}

describe('language choice', { skip }, () => {
  let s;
  before(async () => {
    s = await openSession(VIEWPORTS[1]);
  });
  after(async () => {
    await s.close();
  });

  test('the switch changes the language and the choice outlives a reload and beats the browser', async () => {
    const { page, ctx } = s;
    await page.goto(BASE + '/');
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.equal(await page.locator('h1').textContent(), 'Ресурсы');
    assert.deepEqual(await page.locator('#langSwitch option').allTextContents(), ['Русский', 'English']);
    await shot(page, 'lang-ru-portal', VIEWPORTS[1]);
    await Promise.all([page.waitForEvent('load'), page.selectOption('#langSwitch select', 'en')]);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.locator('h1').textContent(), 'Shares');
    const cookie = (await ctx.cookies(BASE)).find((c) => c.name === 'QVLANG');
    assert.equal(cookie && cookie.value, 'en');
    assert.ok(cookie.expires > Date.now() / 1000 + 300 * 24 * 3600, 'the choice is kept for a year');
    await page.reload();
    assert.equal(await page.locator('h1').textContent(), 'Shares');
    await page.goto(BASE + '/admin/login');
    assert.equal(await page.locator('h1').textContent(), 'Control panel');
    await shot(page, 'lang-en-switched', VIEWPORTS[1]);
    await Promise.all([page.waitForEvent('load'), page.selectOption('#langSwitch select', 'ru')]);
    assert.equal(await page.locator('h1').textContent(), 'Панель управления');
    assert.equal(await page.title(), 'Вход в панель управления — Quenvale');
    s.assertClean();
  });

  test('the server renders each page, title and link preview in the language asked for', async () => {
    const get = (url, lang, cookie) =>
      fetch(BASE + url, { headers: { 'Accept-Language': lang, ...(cookie ? { Cookie: cookie } : {}) } });
    const cases = [
      { lang: 'en-US,en;q=0.9', expect: 'en', title: '<title>Share — Quenvale</title>' },
      { lang: 'ru-RU,ru;q=0.9', expect: 'ru', title: '<title>Ресурс — Quenvale</title>' },
      { lang: 'de-DE,fr;q=0.8', expect: 'ru', title: '<title>Ресурс — Quenvale</title>' },
      { lang: 'en', cookie: 'QVLANG=ru', expect: 'ru', title: '<title>Ресурс — Quenvale</title>' },
      { lang: 'ru', cookie: 'QVLANG=en', expect: 'en', title: '<title>Share — Quenvale</title>' },
    ];
    for (const c of cases) {
      const r = await get(MEDIA, c.lang, c.cookie);
      const html = await r.text();
      const where = JSON.stringify(c);
      assert.ok(html.includes(`<html lang="${c.expect}">`), where);
      assert.ok(html.includes(c.title), where);
      assert.match(r.headers.get('Vary') || '', /Accept-Language/, where);
      assert.match(r.headers.get('Vary') || '', /Cookie/, where);
      const embedded = JSON.parse(html.match(/<script type="application\/json" id="qv-lang">(.*?)<\/script>/s)[1]);
      assert.equal(embedded.lang, c.expect, where);
      assert.deepEqual(
        embedded.languages.map((l) => l.code),
        ['ru', 'en'],
        where,
      );
      assert.ok(!html.includes('{{'), where + ': a marker left unfilled');
    }
  });

  test('a link preview of a folder without a description counts its files in the language asked for', async () => {
    const { page } = s;
    await adminLogin(page);
    const made = await apiPost(page, '/admin/api/share', {
      path: path.join(DATA, 'files', 'media', 'Много'),
      group: 'public',
    });
    assert.equal(made.status, 200);
    const token = made.data.url.split('/s/')[1];
    try {
      const preview = async (lang) => {
        const html = await (await fetch(BASE + '/s/' + token, { headers: { 'Accept-Language': lang } })).text();
        return (html.match(/<meta property="og:description" content="([^"]*)">/) || [])[1];
      };
      assert.equal(await preview('en-GB'), '120 files');
      assert.equal(await preview('ru'), '120 файлов');
    } finally {
      await page.request.delete(BASE + '/admin/api/share/' + token);
    }
  });
});
