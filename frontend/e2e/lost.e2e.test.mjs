// A browser-mode page whose bridge has gone says so at once: a newer page took
// it over (4000), the program dropped the socket without a close frame (a
// crash, a message over the limit), or the program ended. No dialog stays
// open, no progress moves, Install is refused.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openBackend, openPage, pageCatalogue, realBackend, shot } from './harness.mjs';
import { MESSAGE_LIMIT } from './mock-server.mjs';

/** The page's catalogue with its own texts, flattened as the page reads them. */
function pageTexts(code) {
  const own = JSON.parse(readFileSync(new URL('../src/page-texts.json', import.meta.url), 'utf8'))[code];
  const flat = { ...pageCatalogue(code) };
  for (const [group, texts] of Object.entries(own)) for (const [k, v] of Object.entries(texts)) flat[`${group}.${k}`] = v;
  return flat;
}
const T = { ru: pageTexts('ru'), en: pageTexts('en') };
const part = (name) => `[data-part="${name}"]`;
const mockOnly = { skip: realBackend ? 'needs the scripted back end' : false };
// How soon the page must show a loss: the socket's close event is immediate, so
// this only bounds a page that would wait for something else.
const NOTICE_MS = 2000;

const CARDS = {
  superseded: { state: 'warning', title: 'status.attention', text: 'bridge.supersededText' },
  closed: { state: 'error', title: 'bridge.lostTitle', text: 'bridge.lostText' },
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function session(t, locale) {
  const backend = await openBackend();
  const opened = await openPage(browser, backend.url, locale);
  t.after(async () => {
    await opened.context.close();
    // A second close after the test's own stop is harmless.
    await backend.close();
  });
  await opened.page.waitForSelector(part('connection-card'));
  return { ...opened, mock: backend.mock };
}

/** Starts a run that shows its working card and waits on a confirmation. */
async function runWaitingOnConfirmation(page, mock) {
  mock.onStart = () => {
    mock.setStatus({ state: 'working', isBusy: true, title: 'Writing firmware', text: 'Flashing' });
    void mock.confirm('Firmware installation', 'The current firmware will be erased. Continue?');
  };
  await page.click('.rq-button-primary');
  await page.waitForSelector(`${part('dialog-layer')}[data-visible=true]`);
  await page.waitForSelector(part('progress'));
}

/** The card of a lost bridge in `lang`, shown within `limitMs`, with nothing left of the run's screen. */
async function assertLost(page, loss, lang, limitMs = NOTICE_MS) {
  const card = CARDS[loss];
  const L = T[lang];
  await page.waitForFunction(
    ([state, title]) => {
      const el = document.querySelector(`[data-part="status-card"][data-state="${state}"]`);
      return el?.textContent.includes(title);
    },
    [card.state, L[card.title]],
    { timeout: limitMs },
  );
  await page.waitForSelector(part('dialog-layer'), { state: 'detached', timeout: limitMs });
  const text = await page.locator(part('status-card')).textContent();
  assert.ok(text.includes(L[card.text]), `the card explains the loss: ${text}`);
  assert.ok(!text.includes('Writing firmware'), 'the run card is gone');
  assert.equal(await page.locator(part('progress')).count(), 0, 'no progress moves');
  const install = page.locator('.rq-button-primary');
  assert.equal(await install.count(), 1, 'Install is shown');
  assert.equal(await install.isDisabled(), true, 'and refused');
  assert.equal(await install.textContent(), L.installButton);
}

const LOSSES = [
  ['a newer page takes the bridge over (4000)', 'superseded', 'en', (mock) => mock.endPage(4000, 'taken over by a newer page'), true],
  ['the program drops the socket without a close frame', 'closed', 'ru', (mock) => mock.dropPage(), true],
  ['the program ends', 'closed', 'en', (mock) => mock.stop(), false],
];

describe('a page that has lost the program', () => {
  for (const [name, loss, lang, cause, reloadable] of LOSSES) {
    it(`${name}: says so in both languages and refuses Install`, mockOnly, async (t) => {
      const { page, mock, errors } = await session(t, lang);
      await runWaitingOnConfirmation(page, mock);
      await cause(mock);
      await assertLost(page, loss, lang);
      await shot(page, `lost-${loss}-${lang}`);
      const other = lang === 'ru' ? 'en' : 'ru';
      await page.click(part('language'));
      await page.waitForFunction((code) => document.documentElement.lang === code, other);
      await assertLost(page, loss, other);
      assert.equal(mock.received.filter((m) => m.method === 'Start').length, 1);
      // The page's own errors: a lost socket is no reason for one (a file the
      // stopped program can no longer serve, such as the other flag, is not the page's).
      assert.deepEqual(errors.filter((e) => !String(e).startsWith('Failed to load resource')), []);
      if (!reloadable) return;
      // The program still runs: reloading takes the bridge back, the run's screen with it.
      await page.reload();
      await page.waitForSelector(`${part('dialog-layer')}[data-visible=true]`);
      await page.waitForSelector(part('progress'));
      assert.match(await page.locator(part('status-card')).textContent(), /Writing firmware/);
    });
  }

  it('a password longer than the message limit makes the program cut the socket; the page says so', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'en');
    const field = page.locator('input[type=password]').first();
    await field.fill('p');
    await mock.waitFor((m) => m.method === 'UpdatePassword' && m.args[1] === 'p');
    await field.fill('x'.repeat(MESSAGE_LIMIT + 1));
    // The page takes a while over a field of 4 MiB before it sends it: the
    // time to notice a loss is measured in the tests above.
    await assertLost(page, 'closed', 'en', 30000);
  });
});
