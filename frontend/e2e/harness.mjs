// Browser and back end for the browser tests. RQ_E2E_BACKEND=real with
// RQ_E2E_URL=<printed address> points the suite at the real program; the
// tests that must script the back end are then skipped. RQ_E2E_SETTINGS names
// the settings document the real program's page was built with (scripts/e2e
// passes the build's); the scripted back end serves a page that this suite
// builds itself, with e2e/page-settings.json.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { readSettings } from '../scripts/gen-catalogue.mjs';
import { startMockBackend } from './mock-server.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
export const artifactsDir = process.env.RQ_E2E_SCREENS ?? join(root, 'e2e-artifacts');
export const realBackend = process.env.RQ_E2E_BACKEND === 'real';
const settingsFile = realBackend ? process.env.RQ_E2E_SETTINGS : join(root, 'e2e', 'page-settings.json');
/** The build settings of the page under test: handle, site and channel. */
export const pageSettings = readSettings(settingsFile);

/** The page's catalogue of `code`, flattened, with the window title of the page's build. */
export function pageCatalogue(code) {
  const flat = {};
  const walk = (node, prefix) => {
    for (const [k, v] of Object.entries(node)) typeof v === 'string' ? (flat[prefix + k] = v) : walk(v, `${prefix}${k}.`);
  };
  walk(JSON.parse(readFileSync(join(root, '..', 'i18n', 'data', `${code}.json`), 'utf8')), '');
  flat.windowTitle = `{name} Quenlor ${pageSettings.makerHandle}`;
  return flat;
}

let builtPage = '';
/** The page for the scripted back end, built once per process into a directory of its own. */
export function pageDir() {
  if (builtPage) return builtPage;
  const work = mkdtempSync(join(tmpdir(), 'rq-e2e-page-'));
  process.on('exit', () => rmSync(work, { recursive: true, force: true }));
  const dist = join(work, 'dist');
  // A failure's message carries the build's standard error.
  execFileSync(process.execPath, [join(root, 'scripts', 'build.mjs'), '--settings', settingsFile, '--out-dir', dist, '--gen-dir', join(work, 'generated')], { stdio: 'pipe' });
  builtPage = dist;
  return dist;
}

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
  const mock = await startMockBackend({ distDir: pageDir(), ...options });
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

// Boxes and screenshots are taken on a still screen: a box read while a
// transition moves it carries the transform's rounding (175.99994 px for 176).
// Runs in the page: waits until the animations of `node` and its ancestors (of
// the whole document when null) have ended. Endless ones (the progress bar)
// never end and are left out; a transition replaced mid-way is cancelled, and
// its successor is waited for in the next round.
async function animationsEnd(node) {
  const moving = () => {
    const list = [];
    if (node) for (let n = node; n; n = n.parentElement) list.push(...n.getAnimations());
    else list.push(...document.getAnimations());
    return list.filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
  };
  for (let list = moving(); list.length; list = moving()) await Promise.allSettled(list.map((a) => a.finished));
}

/** The box of `target` (a selector or a locator) once the animations moving it have ended. */
export async function box(page, target) {
  const el = typeof target === 'string' ? page.locator(target).first() : target;
  await el.evaluate(animationsEnd);
  const b = await el.boundingBox();
  assert.ok(b, `${target} is not on screen`);
  return b;
}

/** Waits for a still screen: fonts loaded for what is laid out, and every animation that ends has ended. */
export async function settled(page) {
  await page.evaluate(async () => {
    void document.body.offsetHeight; // lays the page out, so its fonts are asked for
    await document.fonts.ready;
  });
  await page.evaluate(animationsEnd, null);
}

// How long the system clipboard may take to hold what the page wrote to it.
const CLIPBOARD_LIMIT_MS = 10000;

/**
 * Copies the open journal with its copy button and returns the clipboard's
 * text. The page writes the clipboard without waiting for the write, so the
 * clipboard is emptied first and read once it holds something again.
 */
export async function copyJournal(page) {
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click('[data-part="copy"]');
  await page.waitForSelector('[data-part="copied"]');
  return page.evaluate(async (limit) => {
    const end = performance.now() + limit;
    for (;;) {
      const text = await navigator.clipboard.readText();
      if (text !== '' || performance.now() > end) return text;
      await new Promise((r) => requestAnimationFrame(r));
    }
  }, CLIPBOARD_LIMIT_MS);
}

/**
 * Waits for the confirmation dialog to take keys. The page focuses Continue a
 * frame after it installs the dialog's key listener, so the focus, not the
 * layer's visibility, says that Enter and Escape now reach it.
 */
export async function dialogReady(page, timeout) {
  await page.waitForSelector('[data-part="dialog-layer"][data-visible=true]', { timeout });
  await page.waitForFunction(() => document.activeElement?.dataset.part === 'continue');
}

/**
 * Watches the status card in the page: when an error card first shows, what it
 * shows then, and when the connection cards come back. Read by `errorCardSeen`
 * once idle has returned, so no check reads a card that may have gone.
 */
export async function watchCard(page) {
  await page.evaluate(() => {
    const marks = (window.__rqCard = { errorAt: null, idleAt: null, text: '', progress: false });
    new MutationObserver(() => {
      const now = performance.now();
      const card = document.querySelector('[data-part="status-card"][data-state="error"]');
      if (marks.errorAt === null && card) {
        Object.assign(marks, { errorAt: now, text: card.textContent, progress: card.querySelector('[data-part="progress"]') !== null });
      }
      if (marks.errorAt !== null && marks.idleAt === null && document.querySelector('[data-part="connection-card"]')) marks.idleAt = now;
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

/** Waits for the idle screen after the watched error card; returns how long the card stayed, its text and whether it had a progress bar. */
export async function errorCardSeen(page, timeout) {
  await page.waitForFunction(() => window.__rqCard?.idleAt != null, null, { timeout });
  const { errorAt, idleAt, text, progress } = await page.evaluate(() => window.__rqCard);
  return { stayed: idleAt - errorAt, text, progress };
}
