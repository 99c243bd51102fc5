// The confirmation dialog keeps to the window at both of its sizes, whatever
// the length of the message: title and buttons on screen and answerable by
// mouse, the message scrolling inside the card by wheel and by keys.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { dialogReady, launchBrowser, openBackend, openPage, pageCatalogue, realBackend, shot } from './harness.mjs';

const T = { ru: pageCatalogue('ru'), en: pageCatalogue('en') };
const part = (name) => `[data-part="${name}"]`;
const mockOnly = { skip: realBackend ? 'needs the scripted back end' : false };
// The window's size and its minimum.
const SIZES = [
  [490, 722],
  [450, 652],
];
const LONG_CHARS = 3000;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** A message of `chars` characters made of the catalogue's own confirmation text. */
function longMessage(lang, chars) {
  const sentence = T[lang]['workflow.flashConfirmCustom'];
  let text = '';
  while (text.length < chars) text += (text ? ' ' : '') + sentence;
  return text.slice(0, chars);
}

/** The dialog shown and settled: taking keys, and no transition left on any of its boxes. */
async function settledDialog(page) {
  await dialogReady(page);
  await page.waitForFunction(() => {
    const layer = document.querySelector('[data-part="dialog-layer"]');
    const card = layer?.querySelector('[data-part="dialog-card"]');
    if (!card) return false;
    const style = getComputedStyle(card);
    return style.opacity === '1' && style.transform === 'none' && layer.getAnimations({ subtree: true }).every((a) => a.playState === 'finished');
  });
}

async function boxes(page) {
  return page.evaluate(() => {
    const rect = (sel) => {
      const r = document.querySelector(`[data-part="dialog-layer"] ${sel}`).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, cx: r.left + r.width / 2, cy: r.top + r.height / 2 };
    };
    const message = document.querySelector('[data-part="dialog-message"]');
    return {
      view: { width: innerWidth, height: innerHeight },
      card: rect('[data-part="dialog-card"]'),
      'dialog-title': rect('[data-part="dialog-title"]'),
      'dialog-message': rect('[data-part="dialog-message"]'),
      cancel: rect('[data-part="cancel"]'),
      continue: rect('[data-part="continue"]'),
      overflow: message.scrollHeight - message.clientHeight,
    };
  });
}

const scrollTop = (page) => page.evaluate(() => document.querySelector('[data-part="dialog-message"]').scrollTop);
/** Waits until the message is scrolled past `from` ('past'), to its end ('end') or to its start ('start'). */
const waitScroll = (page, where, from = 0) =>
  page.waitForFunction(
    ([where, from]) => {
      const m = document.querySelector('[data-part="dialog-message"]');
      const max = m.scrollHeight - m.clientHeight;
      return { past: m.scrollTop > from, end: m.scrollTop >= max - 1, start: m.scrollTop === 0 }[where];
    },
    [where, from],
  );

// Each shown dialog is answered another way; the answer reaching the run is what counts.
const ANSWERS = [
  ['Enter', true, (page) => page.keyboard.press('Enter')],
  ['a click on Continue', true, (page, b) => page.mouse.click(b.continue.cx, b.continue.cy)],
  ['Escape', false, (page) => page.keyboard.press('Escape')],
  ['a click on Cancel', false, (page, b) => page.mouse.click(b.cancel.cx, b.cancel.cy)],
];

describe('confirmation dialog', () => {
  for (const lang of ['ru', 'en']) {
    it(`keeps to the window with a short and a ${LONG_CHARS}-character message (${lang})`, mockOnly, async (t) => {
      const backend = await openBackend();
      const { page, context, errors } = await openPage(browser, backend.url, lang);
      t.after(async () => {
        await context.close();
        await backend.close();
      });
      const mock = backend.mock;
      await page.waitForSelector(part('connection-card'));
      const title = T[lang]['workflow.flashConfirmTitle'];
      let shown = 0;
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        for (const kind of ['short', 'long']) {
          const label = `${width}x${height} ${kind}`;
          const message = kind === 'long' ? longMessage(lang, LONG_CHARS) : T[lang]['workflow.flashConfirmCustom'];
          const answered = mock.confirm(title, message);
          await settledDialog(page);
          const b = await boxes(page);
          assert.ok(b.card.top >= 0 && b.card.bottom <= height && b.card.left >= 0 && b.card.right <= width, `${label}: card ${JSON.stringify(b.card)} inside ${width}x${height}`);
          for (const name of ['dialog-title', 'cancel', 'continue']) {
            const r = b[name];
            assert.ok(r.top >= b.card.top && r.bottom <= b.card.bottom, `${label}: ${name} inside the card`);
            const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-part]')?.dataset.part, [r.cx, r.cy]);
            assert.equal(hit, name, `${label}: ${name} reachable by the mouse`);
          }
          assert.equal(await page.locator(part('dialog-title')).textContent(), title);
          assert.equal(await page.locator(part('dialog-message')).textContent(), message);
          if (kind === 'short') {
            assert.ok(b.overflow <= 0, `${label}: a short message needs no scrolling`);
          } else {
            assert.ok(b.overflow > 0, `${label}: the long message scrolls inside the card`);
            await shot(page, `dialog-long-${lang}-${width}x${height}`);
            // The wheel over the message.
            await page.mouse.move(b['dialog-message'].cx, b['dialog-message'].cy);
            await page.mouse.wheel(0, 120);
            await waitScroll(page, 'past');
            // Keys, with the focus where the dialog put it (Continue).
            assert.equal(await page.evaluate(() => document.activeElement?.dataset.part), 'continue');
            await page.keyboard.press('End');
            await waitScroll(page, 'end');
            await page.keyboard.press('Home');
            await waitScroll(page, 'start');
            await page.keyboard.press('PageDown');
            await waitScroll(page, 'past');
            const paged = await scrollTop(page);
            await page.keyboard.press('ArrowDown');
            await waitScroll(page, 'past', paged);
            // The message takes the focus itself, and scrolls by its own keys then.
            await page.keyboard.press('Shift+Tab');
            await page.keyboard.press('Shift+Tab');
            assert.equal(await page.evaluate(() => document.activeElement?.dataset.part), 'dialog-message');
            await page.keyboard.press('Home');
            await waitScroll(page, 'start');
            await page.keyboard.press('ArrowDown');
            await waitScroll(page, 'past');
            assert.equal(mock.received.filter((m) => m.method === 'ConfirmResponse').length, shown, `${label}: scrolling answered nothing`);
          }
          const [how, yes, answer] = ANSWERS[shown % ANSWERS.length];
          await answer(page, b);
          assert.equal(await answered, yes, `${label}: answered by ${how}`);
          shown++;
          await page.waitForSelector(part('dialog-layer'), { state: 'detached' });
        }
      }
      assert.deepEqual(mock.received.filter((m) => m.method === 'ConfirmResponse').map((m) => m.args[0]), [true, true, false, false]);
      assert.deepEqual(errors, []);
    });
  }
});
