// Browser and back end for the browser tests. RQ_E2E_BACKEND=real with
// RQ_E2E_URL=<printed address> points the suite at the real program; the
// tests that must script the back end are then skipped.
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startMockBackend } from './mock-server.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
export const distDir = join(root, 'dist');
export const artifactsDir = process.env.RQ_E2E_SCREENS ?? join(root, 'e2e-artifacts');
export const realBackend = process.env.RQ_E2E_BACKEND === 'real';

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.RQ_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/** Returns { url, mock } where mock is null against the real program. */
export async function openBackend(options) {
  if (realBackend) {
    if (!process.env.RQ_E2E_URL) throw new Error('RQ_E2E_BACKEND=real needs RQ_E2E_URL');
    return { url: process.env.RQ_E2E_URL, mock: null, close: async () => {} };
  }
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('no built page in dist/: run `npm run build` first');
  const mock = await startMockBackend({ distDir, ...options });
  return { url: mock.url, mock, close: () => mock.close() };
}

/** A page of the window's size in the given language, loaded and settled on its first screen. */
export async function openPage(browser, url, locale = 'ru') {
  const context = await browser.newContext({ viewport: { width: 490, height: 722 }, locale: locale === 'ru' ? 'ru-RU' : 'en-US' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const outside = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(new URL(url).origin)) outside.push(r.url());
  });
  await page.goto(url);
  await page.evaluate(() => document.fonts.ready);
  return { page, context, errors, outside };
}

export async function shot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}
