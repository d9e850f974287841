// The share browser as a guest: folders, breadcrumbs, search, pager, the
// viewer for every kind of file, the players that outlive it, a file share.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { TOKENS } from './fixture.mjs';
import { BASE, VIEWPORTS, layoutShift, openSession, shot, trackLayoutShift, missing } from './helpers.mjs';

const MEDIA = '/s/' + TOKENS.media;

async function openFolder(page, name) {
  await page.locator('.tile .open, .row .open', { hasText: name }).first().click();
  await page.locator('#crumbs [aria-current]', { hasText: name }).waitFor();
}

async function openFile(page, name) {
  await page.locator('.tile .open, .row .open', { hasText: name }).first().click();
  await page.locator('.viewer:not([hidden]) .vname', { hasText: name }).waitFor();
}

const skip = await missing('/api/list?t=' + TOKENS.media, '/s/' + TOKENS.media, '/f/' + TOKENS.report);

for (const vp of VIEWPORTS) {
  describe(`share browser (${vp.name})`, { skip }, () => {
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

    test('the share root shows title, description, counter and folders first', async () => {
      const { page } = s;
      await trackLayoutShift(page);
      await page.goto(BASE + MEDIA);
      await page.locator('#items .tile').nth(1).waitFor();
      assert.equal(await page.title(), 'Медиа — Quenvale');
      assert.equal(await page.locator('#desc').textContent(), 'Фотографии, музыка и документы для проверки');
      assert.equal(await page.locator('#counter').textContent(), '6 объектов');
      const names = await page.locator('#items .tile .name').allTextContents();
      assert.deepEqual(names, ['..', 'Видео', 'Документы', 'Много', 'Музыка', 'Фото', 'Описание.txt']);
      assert.equal(await page.locator('#zipLink').getAttribute('href'), '/f/' + TOKENS.media + '?zip=1');
      assert.equal(await page.locator('#logoutLink').isVisible(), false);
      assert.equal(await page.locator('#allLink').isVisible(), false);
      assert.ok((await layoutShift(page)) < 0.1, 'layout jumps while loading');
      await shot(page, 'share-root', vp);
      s.assertClean();
    });

    test('folders open with breadcrumbs and ?p=, Backspace goes up', async () => {
      const { page } = s;
      await openFolder(page, 'Документы');
      assert.equal(new URL(page.url()).search, '?p=' + encodeURIComponent('Документы'));
      assert.equal(await page.locator('#desc').isVisible(), false);
      assert.equal(
        await page.locator('#zipLink').getAttribute('href'),
        '/f/' + TOKENS.media + '/' + encodeURIComponent('Документы') + '?zip=1',
      );
      // The link gives the folder as an archive that a real reader lists.
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#zipLink').click()]);
      assert.equal(download.suggestedFilename(), 'Документы.zip');
      const saved = path.join(os.tmpdir(), `qv-e2e-${process.pid}-${vp.name}.zip`);
      await download.saveAs(saved);
      const listed = execFileSync('unzip', ['-Z1', saved], { encoding: 'utf8' }).trim().split('\n').sort();
      fs.rmSync(saved, { force: true });
      assert.deepEqual(listed, ['Документы/readme.txt', 'Документы/Заметки.txt', 'Документы/Справка.pdf'].sort());
      await page.locator('body').press('Backspace');
      await page.locator('#crumbs [aria-current]', { hasText: 'Медиа' }).waitFor();
      assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, MEDIA);
      s.assertClean();
    });

    test('the search reloads page 1 with q and puts it in the address', async () => {
      const { page } = s;
      await openFolder(page, 'Много');
      await page.locator('.pager').waitFor();
      assert.equal(await page.locator('#counter').textContent(), '120 объектов');
      assert.equal(await page.locator('.pager [aria-current="page"]').textContent(), '1');
      await page.locator('.pager button', { hasText: '3' }).click();
      await page.locator('.pager [aria-current="page"]', { hasText: '3' }).waitFor();
      assert.equal(await page.locator('#items .tile .name, #items .row .name').count(), 1 + 20);
      await shot(page, 'share-pager', vp);
      const listCall = page.waitForRequest((r) => r.url().includes('/api/list') && r.url().includes('q='));
      await page.fill('#search', 'ФАЙЛ-11');
      const req = await listCall;
      const params = new URL(req.url()).searchParams;
      assert.equal(params.get('q'), 'ФАЙЛ-11');
      assert.equal(params.get('page'), '1');
      assert.equal(params.get('per'), null, 'the page size is the server setting');
      await page.locator('#counter', { hasText: '10 объектов' }).waitFor();
      // The search is part of the address, so a reload or a shared link keeps it.
      await page.waitForURL((u) => u.searchParams.get('q') === 'ФАЙЛ-11' && u.searchParams.get('p') === 'Много');
      await page.fill('#search', 'нет-такого');
      await page.locator('.state', { hasText: 'Ничего не найдено' }).waitFor();
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('Backspace');
      await page.locator('#crumbs [aria-current]', { hasText: 'Медиа' }).waitFor();
      s.assertClean();
    });

    test('pictures step with the arrows round the folder and zoom while pressed', async () => {
      const { page } = s;
      await openFolder(page, 'Фото');
      await openFile(page, 'Вид на море.jpg');
      const img = page.locator('.viewer img.pic');
      await page.waitForFunction(() => document.querySelector('.viewer img.pic')?.naturalWidth > 0);
      assert.equal(
        await img.getAttribute('src'),
        '/f/' +
          TOKENS.media +
          '/' +
          encodeURIComponent('Фото') +
          '/' +
          encodeURIComponent('Вид на море.jpg') +
          '?inline=1',
      );
      await shot(page, 'viewer-image', vp);
      const box = await img.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.waitForFunction(() => document.querySelector('.viewer .stage').classList.contains('zoomed'));
      const zoomed = await img.boundingBox();
      assert.equal(Math.round(zoomed.width), 1600);
      await page.mouse.up();
      await page.waitForFunction(() => !document.querySelector('.viewer .stage').classList.contains('zoomed'));
      await page.keyboard.press('ArrowRight');
      await page.locator('.viewer .vname', { hasText: 'Закат.jpg' }).waitFor();
      await page.keyboard.press('ArrowRight');
      await page.locator('.viewer .vname', { hasText: 'Фрактал.png' }).waitFor();
      await page.keyboard.press('ArrowRight');
      await page.locator('.viewer .vname', { hasText: 'Вид на море.jpg' }).waitFor();
      await page.keyboard.press('ArrowLeft');
      await page.locator('.viewer .vname', { hasText: 'Фрактал.png' }).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'hidden' });
      s.assertClean();
    });

    test('text shows its detected encoding, pdf opens in a frame', async () => {
      const { page } = s;
      await page.goto(BASE + MEDIA + '?p=' + encodeURIComponent('Документы'));
      await openFile(page, 'Заметки.txt');
      await page.locator('.textview .enc', { hasText: 'кодировка: ' }).waitFor();
      assert.match(await page.locator('.textview pre').textContent(), /Привет из кодировки Windows-1251!/);
      assert.match(await page.locator('.textview .enc').textContent(), /1251/);
      await shot(page, 'viewer-text', vp);
      await page.keyboard.press('Escape');
      await openFile(page, 'Справка.pdf');
      const frame = page.locator('.viewer iframe');
      await frame.waitFor();
      assert.match(await frame.getAttribute('src'), /\?inline=1$/);
      await page.keyboard.press('Escape');
      s.assertClean();
    });

    test('audio shows its tags and goes on in the docked player after closing', async () => {
      const { page } = s;
      await page.goto(BASE + MEDIA + '?p=' + encodeURIComponent('Музыка'));
      await openFile(page, 'Песня о море.mp3');
      await page.locator('.viewer table.tags td', { hasText: 'Тестовый исполнитель' }).waitFor();
      await page.waitForFunction(() => {
        const a = document.querySelector('.viewer audio');
        return a && !a.paused && a.currentTime > 0;
      });
      await shot(page, 'viewer-audio', vp);
      await page.waitForFunction(() => document.querySelector('.viewer audio').currentTime > 1);
      await page.keyboard.press('Escape');
      await page.locator('.dock audio').waitFor();
      // The same playback goes on: not paused, not started over.
      await page.waitForFunction(() => {
        const a = document.querySelector('.dock audio');
        return !a.paused && a.currentTime > 1;
      });
      await shot(page, 'mini-player', vp);
      // The bar's expand button takes the file back into the viewer.
      await page.locator('.dock button[aria-label="Открыть в просмотре"]').click();
      await page.locator('.viewer:not([hidden]) .vname', { hasText: 'Песня о море.mp3' }).waitFor();
      assert.equal(await page.locator('.dock').count(), 0);
      await page.keyboard.press('Escape');
      await openFile(page, 'Тон.wav');
      // A tone without descriptive tags still has the duration of its container.
      await page.locator('.viewer table.tags th', { hasText: 'Длительность' }).waitFor();
      assert.equal(await page.locator('.dock').count(), 0, 'a new medium replaces the docked one');
      await page.keyboard.press('Escape');
      await page.locator('.dock button[aria-label="Закрыть проигрыватель"]').click();
      assert.equal(await page.locator('.dock').count(), 0);
      s.assertClean();
    });

    test('video plays, floats after closing; an unplayable format offers download', async () => {
      const { page } = s;
      await page.goto(BASE + MEDIA + '?p=' + encodeURIComponent('Видео'));
      await openFile(page, 'Ролик.webm');
      await page.waitForFunction(() => {
        const v = document.querySelector('.viewer video');
        return v && !v.paused && v.currentTime > 0;
      });
      await shot(page, 'viewer-video', vp);
      await page.waitForFunction(() => document.querySelector('.viewer video').currentTime > 1);
      await page.keyboard.press('Escape');
      await page.locator('.floatvid video').waitFor();
      await page.waitForFunction(() => {
        const v = document.querySelector('.floatvid video');
        return !v.paused && v.currentTime > 1;
      });
      await shot(page, 'floating-video', vp);
      await page.locator('.floatvid button[aria-label="Закрыть проигрыватель"]').click();
      await openFile(page, 'Фильм.mkv');
      await page
        .locator('.viewer .notice', { hasText: 'Встроенный проигрыватель не поддерживает этот формат' })
        .waitFor();
      assert.equal(
        await page.locator('.viewer .notice a[download]').getAttribute('href'),
        '/f/' + TOKENS.media + '/' + encodeURIComponent('Видео') + '/' + encodeURIComponent('Фильм.mkv'),
      );
      await page.keyboard.press('Escape');
      s.assertClean();
    });

    test('a file share shows one card with view and download', async () => {
      const { page } = s;
      await page.goto(BASE + '/s/' + TOKENS.report);
      await page.locator('.filecard h2', { hasText: 'Отчёт.txt' }).waitFor();
      assert.equal(await page.title(), 'Отчёт — Quenvale');
      assert.equal(
        await page.locator('.filecard a[download]').getAttribute('href'),
        '/f/' + TOKENS.report + '/' + encodeURIComponent('Отчёт.txt'),
      );
      await shot(page, 'share-file', vp);
      await page.locator('.filecard button', { hasText: 'Просмотр' }).click();
      await page.locator('.textview pre', { hasText: 'Годовой отчёт' }).waitFor();
      await page.keyboard.press('Escape');
      s.assertClean();
    });

    test('a disabled or unknown share link shows the error page', async () => {
      const { page } = s;
      const r = await page.goto(BASE + '/s/' + TOKENS.old);
      assert.equal(r.status(), 403);
      await page.locator('h2', { hasText: 'Ссылка недоступна' }).waitFor();
      s.errors.length = 0; // the browser reports the 403 of the page itself
    });
  });
}
