// Browser sessions for the tests: a fresh Chromium profile per session, the
// desktop and phone sizes, console-error collection, screenshots, logins.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { ACCOUNTS } from './fixture.mjs';

export const BASE = process.env.QV_BASE || 'http://127.0.0.1:8443';
export const DATA = process.env.QV_DATA || '';
export const SHOTS = process.env.QV_SHOTS || path.join(os.tmpdir(), 'qv-screenshots');

export const VIEWPORTS = [
  { name: 'desktop', width: 1366, height: 900, isMobile: false },
  { name: 'phone', width: 360, height: 740, isMobile: true },
];

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

// Requests that fail on purpose: thumbnails a file cannot have (hidden by the page)
// and answers that the flow under test expects.
const ALWAYS_ALLOWED = [/\/t\//];

// locale: the browser's language, sent as Accept-Language.
export async function openSession(vp, { allow = [], locale = 'ru-RU' } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ARGS,
    viewport: { width: vp.width, height: vp.height },
    deviceScaleFactor: 1,
    isMobile: vp.isMobile,
    hasTouch: vp.isMobile,
    locale,
    acceptDownloads: true,
  });
  ctx.setDefaultTimeout(15000);
  const errors = [];
  const allowed = [...ALWAYS_ALLOWED, ...allow];
  const watch = (page) => {
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const where = (m.location() && m.location().url) || '';
      if (/Failed to load resource/.test(m.text()) && allowed.some((re) => re.test(where))) return;
      errors.push(m.text() + (where ? ' @ ' + where : ''));
    });
    page.on('pageerror', (e) => errors.push('page error: ' + e.message));
  };
  ctx.pages().forEach(watch);
  ctx.on('page', watch);
  const page = ctx.pages()[0] || (await ctx.newPage());
  return {
    ctx,
    page,
    errors,
    async close() {
      await ctx.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
    assertClean() {
      assert.deepEqual(errors, [], 'console errors:\n' + errors.join('\n'));
    },
  };
}

export async function shot(page, name, vp) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.evaluate(() => document.fonts && document.fonts.ready);
  await page.screenshot({ path: path.join(SHOTS, `${name}-${vp.name}.png`) });
}

// Sum of unexpected layout shifts since the page started (Cumulative Layout Shift).
export async function trackLayoutShift(page) {
  await page.addInitScript(() => {
    window.__qvShift = 0;
    try {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.__qvShift += e.value;
      }).observe({ type: 'layout-shift', buffered: true });
    } catch (e) {
      /* not supported */
    }
  });
}
export function layoutShift(page) {
  return page.evaluate(() => window.__qvShift || 0);
}

export async function apiPost(page, url, body) {
  const r = await page.request.post(BASE + url, { data: body });
  let data = null;
  try {
    data = await r.json();
  } catch (e) {
    data = null;
  }
  return { status: r.status(), data };
}

export async function adminLogin(page) {
  const r = await apiPost(page, '/admin/api/login', { user: ACCOUNTS.admin.login, password: ACCOUNTS.admin.password });
  assert.equal(r.status, 200, 'administrator login failed');
}

export async function familyLogin(page) {
  const r = await apiPost(page, '/api/portal/login', {
    login: ACCOUNTS.family.login,
    password: ACCOUNTS.family.password,
  });
  assert.equal(r.status, 200, 'group login failed');
}

// The server is built feature by feature: a suite whose routes still answer 404
// is skipped with the reason instead of failing (false = run it).
export async function missing(...urls) {
  const absent = [];
  for (const url of urls) {
    const r = await fetch(BASE + url, { redirect: 'manual' }).catch(() => null);
    if (!r || r.status === 404) absent.push(url);
  }
  return absent.length ? 'not served yet: ' + absent.join(', ') : false;
}
