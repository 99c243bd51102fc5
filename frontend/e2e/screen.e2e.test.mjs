// Browser tests of the whole screen against a scripted back end (or the real program).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { box, copyJournal, dialogReady, errorCardSeen, launchBrowser, openBackend, openPage, pageCatalogue, pageSettings, realBackend, settled, shot, watchCard } from './harness.mjs';

const T = { ru: pageCatalogue('ru'), en: pageCatalogue('en') };
const LANGS = ['ru', 'en'];
const part = (name) => `[data-part="${name}"]`;
const mockOnly = { skip: realBackend ? 'needs the scripted back end' : false };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function session(t, locale, options) {
  const backend = await openBackend(options);
  const opened = await openPage(browser, backend.url, locale);
  t.after(async () => {
    await opened.context.close();
    await backend.close();
  });
  return { ...opened, mock: backend.mock, url: backend.url };
}

/** Moves the scripted run forward: working status and a few journal lines. */
function beginRun(mock) {
  mock.setStatus({ state: 'working', isBusy: true, title: { ru: 'Подготовка установки', en: 'Preparing installation' }, text: { ru: 'Создаю рабочий каталог', en: 'Creating the working directory' } });
  mock.log('section', '10:00:00', { ru: 'Этап: резервная копия', en: 'Stage: backup' });
  mock.log('success', '10:00:01', { ru: 'SSH подключено к 192.168.1.1:22', en: 'SSH connected to 192.168.1.1:22' });
  mock.log('step', '10:00:02', { ru: 'Прошивка раздела', en: 'Flashing the partition' });
}

describe('idle screen', () => {
  for (const lang of LANGS) {
    it(`shows the profile, its cards and Install at the window's sizes (${lang})`, async (t) => {
      const { page, errors, outside } = await session(t, lang);
      await page.waitForSelector(part('connection-card'));
      await settled(page);
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
      if (!realBackend) assert.equal(await page.title(), T[lang].windowTitle.replace('{name}', 'Keenetic Giga'));

      const card = await box(page, part('connection-card'));
      assert.equal(card.width, 280);
      const overflow = await page.evaluate(() => {
        const el = document.querySelector('[data-part="profile-box"] > div');
        return el.scrollHeight - el.clientHeight;
      });
      assert.ok(overflow <= 0, `two connection cards fit the profile box (overflow ${overflow} px)`);
      const install = await box(page, '.rq-button-primary');
      assert.deepEqual([install.width, install.height], [186, 52]);
      assert.equal(await page.locator('.rq-button-primary').textContent(), T[lang].installButton);
      assert.equal((await box(page, part('titlebar'))).height, 32);
      const sw = await box(page, part('language'));
      assert.deepEqual([sw.width, sw.height, 490 - sw.x - sw.width, 722 - sw.y - sw.height], [28, 20, 14, 14]);
      const other = lang === 'ru' ? 'en' : 'ru';
      assert.equal(await page.locator(part('language')).getAttribute('title'), T[lang][other === 'en' ? 'language.english' : 'language.russian']);
      const tab = await box(page, part('journal-tab'));
      assert.deepEqual([tab.width, tab.height], [170, 40]);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontFamily.split(',')[0]), '"JetBrains Mono"');
      assert.equal(await page.evaluate(() => document.fonts.check('600 13px "JetBrains Mono"')), true);
      if (!realBackend) assert.match(await page.locator(part('build')).textContent(), /^build ec1f6bb$/);
      assert.deepEqual(errors, []);
      assert.deepEqual(outside, []);
      await shot(page, `idle-${lang}`);
      // Tab goes from a password field past its reveal button.
      await page.locator('input[type=password]').first().focus();
      await page.keyboard.press('Tab');
      assert.notEqual(await page.evaluate(() => document.activeElement?.dataset.part), 'reveal');
    });
  }

  it("the build's handle, site and channel reach the title, the logo and the footer as written", async (t) => {
    const { page, context, mock, url } = await session(t, 'en');
    await page.waitForSelector(part('profile-name'));
    const name = await page.locator(part('profile-name')).textContent();
    const { makerHandle, siteUrl, channelUrl, channelName } = pageSettings;
    await page.waitForFunction((title) => document.title === title, `${name} Quenlor ${makerHandle}`);
    assert.equal(await page.locator(`${part('logo')} button`).getAttribute('aria-label'), siteUrl.replace(/^[a-z]+:\/\//i, ''));
    assert.equal(await page.locator(`${part('channel')} span`).textContent(), channelName);
    if (realBackend) return;
    const title = await mock.waitFor((m) => m.op === 'WindowSetTitle');
    assert.deepEqual(title.args, [`${name} Quenlor ${makerHandle}`]);
    // The page also opens the address itself; nothing may leave this machine.
    await context.route((u) => u.origin !== new URL(url).origin, (route) => route.abort());
    await page.click(`${part('logo')} button`);
    await page.click(part('channel'));
    // One socket keeps the order: the site's message came before the channel's.
    await mock.waitFor((m) => m.op === 'BrowserOpenURL' && m.args[0] === channelUrl);
    assert.deepEqual(mock.received.filter((m) => m.op === 'BrowserOpenURL').map((m) => m.args[0]), [siteUrl, channelUrl]);
  });

  it('the title bar starts a drag from its empty area, not from its buttons', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'en');
    await page.waitForSelector(part('connection-card'));
    await page.mouse.move(100, 16);
    await page.mouse.down();
    await page.mouse.up();
    await mock.waitFor((m) => m.op === 'WindowStartDrag');
    await page.click('button[aria-label="Minimise"]');
    await mock.waitFor((m) => m.op === 'WindowMinimise');
    assert.equal(mock.received.filter((m) => m.op === 'WindowStartDrag').length, 1);
    const styles = await page.evaluate(() => [
      document.querySelector('[data-part="titlebar"]').style.getPropertyValue('--wails-draggable'),
      document.querySelector('[data-no-drag]').style.getPropertyValue('--wails-draggable'),
    ]);
    assert.deepEqual(styles, ['drag', 'no-drag']);
  });

  it('a second page takes over; the first shows the attention card, not the profile error', async (t) => {
    const first = await session(t, 'en');
    await first.page.waitForSelector(part('profile-name'));
    const second = await first.context.newPage();
    await second.goto(first.url);
    await second.waitForSelector(part('connection-card'));
    await first.page.waitForSelector(`${part('status-card')}[data-state=warning]`);
    assert.equal(await first.page.locator(part('error-card')).count(), 0);
    assert.match(await first.page.locator(part('status-card')).textContent(), new RegExp(T.en['status.attention']));
    assert.equal(await first.page.locator('.rq-button-primary:enabled').count(), 0);
    assert.equal(await second.locator(part('error-card')).count(), 0);
    await second.close();
  });

  it('a profile that cannot be loaded shows the error card without Install', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'en');
    // The page may ask before the override; reload so the refusal is what it sees.
    mock.methods.LoadProfile = () => {
      throw new Error('failed to parse phases: bad');
    };
    await page.reload();
    await page.waitForSelector(part('error-card'));
    assert.match(await page.locator(part('error-card')).textContent(), /failed to parse phases: bad/);
    assert.equal(await page.locator('.rq-button-primary').count(), 0);
    await shot(page, 'loaderror-en');
  });
});

describe('language', () => {
  it('a switch at idle retitles the window, relabels the screen and re-translates the journal', async (t) => {
    const { page } = await session(t, 'ru');
    await page.waitForSelector(part('profile-name'));
    const name = await page.locator(part('profile-name')).textContent();
    await page.waitForFunction((title) => document.title === title, T.ru.windowTitle.replace('{name}', name));
    await page.click(part('language'));
    await page.waitForFunction((title) => document.title === title, T.en.windowTitle.replace('{name}', name));
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.locator(part('journal-tab')).textContent(), T.en['journal.title']);
    assert.equal(await page.locator(part('language')).getAttribute('title'), T.en['language.russian']);
    await page.click(part('journal-tab'));
    await page.waitForSelector(`${part('journal-layer')}[data-visible=true]`);
    const badges = await page.locator(`${part('log-row')} [data-badge]`).allTextContents();
    const enBadges = new Set(Object.entries(T.en).filter(([k]) => k.startsWith('logLevels.')).map(([, v]) => v));
    for (const b of badges) assert.ok(enBadges.has(b), `badge ${b} is English`);
    // Reloading keeps the chosen language.
    await page.reload();
    await page.waitForSelector(part('profile-name'));
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  });
});

describe('a run', () => {
  for (const lang of LANGS) {
    it(`installs with the dialog answered by Enter (${lang})`, mockOnly, async (t) => {
      const { page, mock } = await session(t, lang);
      let answer;
      mock.onStart = () =>
        setTimeout(async () => {
          beginRun(mock);
          await new Promise((r) => setTimeout(r, 700));
          answer = await mock.confirm('Flash firmware?', 'The partition will be erased.');
          mock.log('success', '10:00:09', { ru: 'Установка завершена', en: 'Installation finished' });
          mock.setStatus({ state: 'success', isBusy: false, title: { ru: 'Установка завершена', en: 'Installation completed' }, text: 'OK' });
          mock.done();
        }, 50);
      await page.locator('input[type=password]').first().fill('secret');
      await mock.waitFor((m) => m.method === 'UpdatePassword' && m.args[1] === 'secret');
      await page.click('.rq-button-primary');
      await page.waitForSelector(part('status-card'));
      assert.equal(await page.locator('.rq-button-primary').count(), 0);
      assert.equal(await page.locator(part('progress')).count(), 1);
      await settled(page);
      await shot(page, `running-${lang}`);
      await dialogReady(page);
      await settled(page);
      await shot(page, `dialog-${lang}`);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.part), 'continue');
      assert.equal((await box(page, part('dialog-card'))).width, 360);
      await page.keyboard.press('Enter');
      await page.waitForSelector(part('dialog-layer'), { state: 'detached' });
      const reply = await mock.waitFor((m) => m.method === 'ConfirmResponse');
      assert.deepEqual(reply.args, [true]);
      assert.equal(answer, true);
      await page.waitForSelector(`${part('status-card')}[data-state=success]`);
      await page.waitForTimeout(3200);
      assert.equal(await page.locator(`${part('status-card')}[data-state=success]`).count(), 1, 'the done card stays');
      await shot(page, `done-${lang}`);
    });
  }

  it('a reload while the dialog is open shows it again; its answer reaches the run once', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'en');
    const answers = [];
    mock.onStart = () =>
      setTimeout(async () => {
        beginRun(mock);
        answers.push(await mock.confirm('Flash firmware?', 'The partition will be erased.'));
        mock.setStatus({ state: 'success', isBusy: false, title: 'Installation completed', text: 'OK' });
        mock.done();
      }, 50);
    await page.click('.rq-button-primary');
    await page.waitForSelector(`${part('dialog-layer')}[data-visible=true]`);
    await page.reload();
    await dialogReady(page);
    assert.match(await page.locator(part('dialog-card')).textContent(), /Flash firmware\?/);
    assert.equal(await page.locator('.rq-button-primary').count(), 0, 'Install stays closed during the run');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${part('status-card')}[data-state=success]`);
    assert.deepEqual(answers, [true]);
    assert.equal(mock.received.filter((m) => m.method === 'ConfirmResponse').length, 1);
  });

  it('a refusal by Escape ends in an error card that gives way to idle 2800 ms later', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'ru');
    mock.onStart = () =>
      setTimeout(async () => {
        beginRun(mock);
        const yes = await mock.confirm('Прошить?', 'Раздел будет стёрт.');
        assert.equal(yes, false);
        mock.log('warning', '10:00:05', 'Установка отменена пользователем');
        mock.setStatus({ state: 'error', isBusy: true, title: 'Установка остановлена', text: 'Отменено пользователем' });
        mock.done();
      }, 50);
    await watchCard(page);
    await page.click('.rq-button-primary');
    await dialogReady(page);
    await page.keyboard.press('Escape');
    await page.waitForSelector(`${part('status-card')}[data-state=error]`);
    await shot(page, 'error-ru');
    const seen = await errorCardSeen(page, 5000);
    assert.equal(seen.progress, false, 'no progress bar on an error card');
    assert.ok(seen.stayed > 2500 && seen.stayed < 3300, `error card left after ${Math.round(seen.stayed)} ms`);
    assert.equal(await page.locator('.rq-button-primary').count(), 1);
    assert.deepEqual((await mock.waitFor((m) => m.method === 'ConfirmResponse')).args, [false]);
  });

  it('an error card in English, kept for the screenshot', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'en');
    mock.onStart = () =>
      setTimeout(() => {
        mock.log('warning', '10:00:05', 'Command exited with status 1');
        mock.setStatus({ state: 'error', isBusy: false, title: 'Installation stopped', text: 'Command exited with status 1' });
        mock.done();
      }, 50);
    await page.click('.rq-button-primary');
    await page.waitForSelector(`${part('status-card')}[data-state=error]`);
    await shot(page, 'error-en');
  });

  it('a refused Start returns to idle at once with an empty journal', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'en');
    // Busy only once the page is idle: a page that arrives at a busy back end is told a run is going on.
    await page.waitForSelector('.rq-button-primary');
    mock.state.running = true;
    await page.click('.rq-button-primary');
    await mock.waitFor((m) => m.method === 'Start');
    await page.waitForSelector('.rq-button-primary');
    assert.equal(await page.locator(part('status-card')).count(), 0);
  });

  it('a language switch mid-run translates the journal, the card, the title and is remembered', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'ru');
    mock.onStart = () => setTimeout(() => beginRun(mock), 20);
    await page.click('.rq-button-primary');
    await page.waitForSelector(part('status-card'));
    await page.click(part('journal-tab'));
    await page.waitForSelector(`${part('journal-layer')}[data-visible=true]`);
    // The card comes first; the journal lines follow it.
    await page.waitForFunction(() => document.querySelector('[data-part="journal-box"]').textContent.includes('Этап: резервная копия'));
    await page.click(part('journal-close-tab'));
    await page.waitForSelector(part('journal-layer'), { state: 'detached' });
    await page.click(part('language'));
    await mock.waitFor((m) => m.method === 'SetLocale' && m.args[0] === 'en');
    await page.waitForFunction(() => document.querySelector('[data-part="status-card"]')?.textContent.includes('Preparing installation'));
    assert.match(await page.locator(part('status-card')).textContent(), /Working/);
    await page.click(part('journal-tab'));
    await page.waitForSelector(`${part('journal-layer')}[data-visible=true]`);
    const journal = await page.locator(part('journal-box')).textContent();
    assert.match(journal, /Stage: backup/);
    assert.match(journal, /Stage/);
    assert.doesNotMatch(journal, /Этап/);
    assert.equal(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem('rq.locale')].join()), 'en,en');
    assert.equal(await page.title(), T.en.windowTitle.replace('{name}', 'Keenetic Giga'));
    await shot(page, 'running-journal-en');
  });
});

describe('journal', () => {
  for (const lang of LANGS) {
    it(`copies every line in the exact form and shows the pill (${lang})`, mockOnly, async (t) => {
      const { page, mock } = await session(t, lang);
      await page.waitForSelector(part('connection-card'));
      mock.replaceLogs([
        { level: 'section', timestamp: '10:00:00', text: { ru: 'Этап 1', en: 'Stage 1' } },
        { level: 'warning', timestamp: '10:00:01', text: 'boom' },
        { level: 'odd', timestamp: '10:00:02', text: 'unknown level' },
        ...Array.from({ length: 12 }, (_, i) => ({ level: 'remote', timestamp: `10:00:${String(i + 10)}`, text: `line ${i}` })),
      ]);
      await page.click(part('journal-tab'));
      await page.waitForSelector(`${part('journal-layer')}[data-visible=true]`);
      const jb = await box(page, part('journal-box'));
      assert.equal(jb.height, 176);
      assert.equal((await box(page, part('journal-panel'))).width, 466);
      const scrolled = await page.evaluate(() => {
        const el = document.querySelector('[data-part="journal-box"]');
        return el.scrollHeight - el.clientHeight - el.scrollTop;
      });
      assert.ok(scrolled < 2, 'journal scrolled to its end');
      const copied = await copyJournal(page);
      const L = T[lang];
      const expected = [
        `10:00:00 [${L['logLevels.section']}] ${lang === 'ru' ? 'Этап 1' : 'Stage 1'}`,
        `10:00:01 [${L['logLevels.warning']}] boom`,
        `10:00:02 [${L['logLevels.info']}] unknown level`,
        ...Array.from({ length: 12 }, (_, i) => `10:00:${i + 10} [${L['logLevels.remote']}] line ${i}`),
      ].join('\n');
      assert.equal(copied, expected);
      assert.equal(await page.locator(part('copied')).textContent(), L['journal.copied']);
      await settled(page);
      await shot(page, `journal-${lang}`);
      await page.waitForSelector(part('copied'), { state: 'detached', timeout: 2500 });
      // A click outside the panel closes it; inside it does not.
      await page.click(part('journal-box'));
      assert.equal(await page.locator(part('journal-layer')).count(), 1);
      await page.mouse.click(245, 60);
      await page.waitForSelector(part('journal-layer'), { state: 'detached' });
    });
  }

  it('a long journal opens at its end and scrolls back to its first line', mockOnly, async (t) => {
    const { page, mock } = await session(t, 'en');
    await page.waitForSelector(part('connection-card'));
    const long = Array.from({ length: 3000 }, (_, i) => ({ level: 'info', timestamp: '10:00:00', text: i % 7 ? `line ${i}` : `line ${i} ${'wrapping text '.repeat(8)}` }));
    mock.replaceLogs(long);
    await page.click(part('journal-tab'));
    await page.waitForSelector(`${part('journal-layer')}[data-visible=true]`);
    const lastRow = page.locator(`${part('log-row')}[data-index="2999"]`);
    assert.match(await lastRow.textContent(), /line 2999$/);
    const rowBox = await box(page, lastRow);
    const jb = await box(page, part('journal-box'));
    assert.ok(rowBox.y + rowBox.height <= jb.y + jb.height, 'last line inside the box');
    assert.ok((await page.locator(part('log-row')).count()) < 100, 'only the visible part is in the document');
    await page.evaluate(() => (document.querySelector('[data-part="journal-box"]').scrollTop = 0));
    await page.waitForSelector(`${part('log-row')}[data-index="0"]`);
    assert.match(await page.locator(`${part('log-row')}[data-index="0"]`).textContent(), /line 0 wrapping/);
    mock.log('info', '10:00:01', 'appended');
    await page.waitForSelector(`${part('log-row')}[data-index="3000"]`);
    assert.match(await page.locator(`${part('log-row')}[data-index="3000"]`).textContent(), /appended$/);
  });

  it('copying an empty journal leaves the clipboard and shows no pill', mockOnly, async (t) => {
    const { page } = await session(t, 'en');
    await page.evaluate(() => navigator.clipboard.writeText('untouched'));
    await page.click(part('journal-tab'));
    await page.waitForSelector(`${part('journal-layer')}[data-visible=true]`);
    await page.click(part('copy'));
    await page.waitForTimeout(200);
    assert.equal(await page.locator(part('copied')).count(), 0);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'untouched');
  });
});
