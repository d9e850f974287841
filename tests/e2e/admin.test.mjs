// The administration panel and the administrator's actions inside the share
// browser (hide an item, a separate link).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { ACCOUNTS, TOKENS } from './fixture.mjs';
import { BASE, DATA, VIEWPORTS, openSession, shot, missing } from './helpers.mjs';

const skip = await missing('/admin/login', '/admin/api/groups');
const skipBrowse = await missing('/api/list?t=' + TOKENS.media);

for (const vp of VIEWPORTS) {
  describe(`administration (${vp.name})`, { skip }, () => {
    let s;
    // A wrong administrator password is answered 403 on purpose.
    before(async () => {
      s = await openSession(vp, { allow: [/\/admin\/api\/login$/] });
    });
    after(async () => {
      await s.close();
    });
    beforeEach(() => {
      if (s) s.errors.length = 0;
    });

    test('the panel asks for a login first and opens the tab of the fragment', async () => {
      const { page } = s;
      await page.goto(BASE + '/admin#groups');
      await page.waitForURL(/\/admin\/login(#.*)?$/);
      assert.equal(await page.inputValue('#user'), 'admin');
      await shot(page, 'adminlogin', vp);
      await page.fill('#password', 'wrong');
      await page.click('#submit');
      await page.locator('#err', { hasText: 'Неверный пользователь или пароль' }).waitFor();
      await page.fill('#password', ACCOUNTS.admin.password);
      await page.click('#submit');
      await page.locator('#sharesBox table').waitFor();
      assert.equal(new URL(page.url()).hash, '#shares');
      await page.goto(BASE + '/admin#groups');
      await page.locator('#groupsBox form', { hasText: 'Семья' }).waitFor();
      assert.equal(await page.locator('#tab-groups').getAttribute('aria-selected'), 'true');
      s.assertClean();
    });

    test('shares: list, publish a path, describe, switch off, delete', async () => {
      const { page } = s;
      page.on('dialog', (d) => d.accept());
      await page.click('#tab-shares');
      await page.waitForURL(/#shares$/);
      const table = page.locator('#sharesBox table');
      await table.locator('tr', { hasText: 'Медиа' }).waitFor();
      assert.equal(
        await table.locator('tr', { hasText: 'Старый ресурс' }).locator('button', { hasText: 'Включить' }).count(),
        1,
      );
      await shot(page, 'admin-shares', vp);
      const target = path.join(DATA, 'files', 'media', vp.name === 'phone' ? 'Музыка' : 'Документы');
      await page.fill('#publishForm [name=path]', target);
      await page.click('#publishForm button[type=submit]');
      const row = table
        .locator('tr')
        .filter({ has: page.locator('td[data-k="Путь"] span.link').getByText(target, { exact: true }) });
      await row.waitFor();
      await row.locator('button', { hasText: 'Описание' }).click();
      await page.fill('#infoForm [name=title]', 'Документы e2e');
      await page.fill('#infoForm [name=description]', 'Опубликовано тестом');
      await page.click('#infoForm button[type=submit]');
      await table.locator('tr', { hasText: 'Документы e2e' }).waitFor();
      const mine = table.locator('tr', { hasText: 'Документы e2e' });
      await mine.locator('button', { hasText: 'Отключить' }).click();
      await mine.locator('button', { hasText: 'Включить' }).waitFor();
      await mine.locator('button', { hasText: 'Удалить' }).click();
      await table.locator('tr', { hasText: 'Документы e2e' }).waitFor({ state: 'detached' });
      s.assertClean();
    });

    test('groups: create, save a login and level, delete', async () => {
      const { page } = s;
      await page.click('#tab-groups');
      await page.fill('#groupForm [name=name]', 'Друзья ' + vp.name);
      await page.click('#groupForm button[type=submit]');
      const card = page.locator('#groupsBox form', { hasText: 'Друзья ' + vp.name });
      await card.waitFor();
      await card.locator('[name=login]').fill('friends-' + vp.name);
      await card.locator('[name=level]').selectOption('2');
      await card.locator('[name=ips]').fill(' 127.0.0.1 , 10.0.0.0/8 ');
      await card.locator('button[type=submit]').click();
      await page
        .locator('#groupsBox form', { hasText: 'Друзья ' + vp.name })
        .locator('[name=ips]')
        .waitFor();
      await page.waitForFunction(
        (n) =>
          [...document.querySelectorAll('#groupsBox form')].some(
            (f) =>
              f.textContent.includes(n) &&
              f.elements.login.value === 'friends-' + n.split(' ')[1] &&
              f.elements.ips.value === '127.0.0.1, 10.0.0.0/8',
          ),
        'Друзья ' + vp.name,
      );
      await shot(page, 'admin-groups', vp);
      const publicCard = page
        .locator('#groupsBox form')
        .filter({ has: page.locator('strong').getByText('Публичная', { exact: true }) });
      assert.equal(await publicCard.locator('button', { hasText: 'Удалить' }).count(), 0);
      await page
        .locator('#groupsBox form', { hasText: 'Друзья ' + vp.name })
        .locator('button', { hasText: 'Удалить' })
        .click();
      await page.locator('#groupsBox form', { hasText: 'Друзья ' + vp.name }).waitFor({ state: 'detached' });
      s.assertClean();
    });

    test('monitor, statistics and settings show their figures', async () => {
      const { page } = s;
      await page.click('#tab-monitor');
      await page.locator('#monTiles .stat').first().waitFor();
      await page.locator('#statusLine', { hasText: 'аптайм ' }).waitFor();
      assert.match(await page.locator('#statusLine').textContent(), /^аптайм \d+ ч \d+ мин · \d+ соед\.$/);
      await shot(page, 'admin-monitor', vp);
      await page.click('#tab-stats');
      await page.locator('#statTiles .stat').first().waitFor();
      await shot(page, 'admin-stats', vp);
      await page.click('#tab-settings');
      await page.locator('#settingsForm [name=port]').waitFor();
      assert.equal(await page.inputValue('#settingsForm [name=bind]'), '127.0.0.1');
      await page.locator('#settingsForm p.muted', { hasText: 'Сертификат с портала ещё не получен' }).waitFor();
      // A bind address of no computer is refused: the message names the field, which is marked and focused.
      await page.fill('#settingsForm [name=bind]', '999.1.1.1');
      await page.click('#settingsForm button[type=submit]');
      await page
        .locator('#settingsForm p.err', {
          hasText: 'Недопустимое значение поля «Адрес привязки» (bind): 999.1.1.1. Это не адрес этого компьютера',
        })
        .waitFor();
      assert.equal(await page.getAttribute('#settingsForm [name=bind]', 'aria-invalid'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'bind');
      // The refusal's own 400 is the one console error expected here.
      const refusals = s.errors.filter((e) => /status of 400/.test(e) && /\/admin\/api\/settings$/.test(e));
      assert.equal(refusals.length, 1, s.errors.join('\n'));
      s.errors.splice(s.errors.indexOf(refusals[0]), 1);
      await page.fill('#settingsForm [name=bind]', '127.0.0.1');
      await page.fill('#settingsForm [name=serverTitle]', 'Тестовый сервер');
      await page.click('#settingsForm button[type=submit]');
      await page
        .locator('#settingsForm', {
          hasText: 'Настройки сохранены. Часть параметров применяется после перезапуска сервера.',
        })
        .waitFor();
      await page.reload();
      await page.locator('#settingsForm [name=serverTitle]').waitFor();
      assert.equal(await page.inputValue('#settingsForm [name=serverTitle]'), 'Тестовый сервер');
      assert.equal(await page.inputValue('#settingsForm [name=port]'), new URL(BASE).port);
      assert.equal(await page.inputValue('#settingsForm [name=bind]'), '127.0.0.1');
      await shot(page, 'admin-settings', vp);
      s.assertClean();
    });

    test(
      'in the share browser the administrator hides an item and makes a separate link',
      { skip: skipBrowse },
      async () => {
        const { page } = s;
        await page.goto(BASE + '/s/' + TOKENS.media + '?p=' + encodeURIComponent('Документы'));
        const item = page.locator('#items .tile, #items .row').filter({ hasText: 'readme.txt' });
        await item.waitFor();
        await item.hover();
        await item.locator('button[aria-label="Скрыть от других групп"]').click();
        await page.locator('.toast', { hasText: 'Скрыто от других групп' }).waitFor();
        await item.locator('.badge', { hasText: 'скрыто' }).waitFor();
        await shot(page, 'share-admin', vp);
        await item.hover();
        await item.locator('button[aria-label="Показать всем"]').click();
        await page.locator('.toast', { hasText: 'Снова видно всем' }).waitFor();
        await item.hover();
        await item.locator('button[aria-label="Отдельная ссылка"]').click();
        await page.locator('#linkGroups input[value="public"]:checked').waitFor();
        await page
          .locator('#linkGroups label', { hasText: 'Семья' })
          .locator('small', { hasText: 'по паролю' })
          .waitFor();
        await page.fill('#linkForm [name=title]', 'Отдельно ' + vp.name);
        await page.click('#linkSubmit');
        await page.locator('#linkOut').waitFor({ state: 'visible' });
        const link = await page.inputValue('#linkUrl');
        assert.match(link, /\/s\/[A-Za-z0-9]+$/);
        await shot(page, 'share-newlink', vp);
        await page.click('#linkClose');
        // Other test files count the shares: take the new one away again.
        const gone = await page.request.delete(BASE + '/admin/api/share/' + link.split('/s/')[1]);
        assert.equal((await gone.json()).ok, true);
        s.assertClean();
      },
    );

    test('logout closes the panel', async () => {
      const { page } = s;
      await page.goto(BASE + '/admin#stats');
      await page.locator('#statTiles .stat').first().waitFor();
      await page.click('#logoutBtn');
      await page.waitForURL(/\/admin\/login(#.*)?$/);
      const r = await page.request.get(BASE + '/admin/api/shares');
      assert.equal(r.status(), 401);
      s.assertClean();
    });
  });
}
