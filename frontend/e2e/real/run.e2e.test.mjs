// The page against the real program and the virtual router: idle, a run
// held mid-way and switched to English, wrong passwords, a refused flash and
// a full install. The tests run in this order on one program: a successful run
// leaves its done card for the rest of the program's life, so it comes last.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { copyJournal, dialogReady, errorCardSeen, launchBrowser, settled, watchCard } from '../harness.mjs';
import { assertJournalText, box, copyForm, holdRead, part, realOnly, routerReady, session, shot, T, workdir } from './support.mjs';

// The front end clears an error card after 2800 ms; measured in the page, so
// only a late timer on a loaded machine widens it.
const ERROR_CARD_MIN_MS = 2750;
const ERROR_CARD_MAX_MS = 3500;
// A full run takes about ten seconds (a reboot of three, two sleeps).
const RUN_LIMIT_MS = 120000;
// A wrong telnet password is retried until the login time-out of 15 s.
const TELNET_LOGIN_LIMIT_MS = 40000;

const BEFORE_FLASH_EN = [
  ['section', "Start: Quenlor Example / OpenWrt"],
  ['info', "Unpacking data..."],
  ['success', "Data unpacked."],
  ['phase', "Backup"],
  ['info', "Connecting SSH: 127.0.0.1:2222"],
  ['success', "SSH connection established: 127.0.0.1:2222"],
  ['step', "Find Firmware"],
  ['success', "Variable `firmware_mtd` = mtd3"],
  ['step', "Backup Uboot"],
  ['success', "Backup saved."],
  ['step', "Backup EEPROM / Factory"],
  ['success', "Backup saved."],
  ['step', "Backup Firmware"],
  ['success', "Backup saved."],
  ['phase', "Identify"],
  ['info', "Connecting Telnet: 127.0.0.1:2323"],
  ['success', "Telnet connection established: 127.0.0.1:2323"],
  ['step', "Backup Uboot Env"],
  ['success', "Backup saved."],
  ['step', "Read MAC address"],
  ['success', "Variable `mac_hex` = 025251123456"],
  ['phase', "Build"],
  ['step', "Patch EEPROM / Factory"],
  ['success', "File prepared."],
  ['step', "Build Firmware"],
  ['success', "Image built."],
  ['phase', "Flash"],
  ['info', "Connecting SSH: 127.0.0.1:2222"],
  ['success', "SSH connection established: 127.0.0.1:2222"],
  ['step', "Upload Firmware"],
  ['success', "File uploaded."],
  ['success', "Size verified."],
  ['step', "Flash Firmware"],
];
// The journal of a full install whose backups end in backupDir.
const fullRu = (backupDir) => [
  ['section', "Старт: Quenlor Example / OpenWrt"],
  ['info', "Распаковка данных..."],
  ['success', "Данные распакованы."],
  ['phase', "Резервная копия"],
  ['info', "Подключение SSH: 127.0.0.1:2222"],
  ['success', "Подключение SSH установлено: 127.0.0.1:2222"],
  ['step', "Find Firmware"],
  ['success', "Переменная `firmware_mtd` = mtd3"],
  ['step', "Резервная копия Uboot"],
  ['success', "Резервная копия сохранена."],
  ['step', "Резервная копия EEPROM / Factory"],
  ['success', "Резервная копия сохранена."],
  ['step', "Резервная копия Firmware"],
  ['success', "Резервная копия сохранена."],
  ['phase', "Identify"],
  ['info', "Подключение Telnet: 127.0.0.1:2323"],
  ['success', "Подключение Telnet установлено: 127.0.0.1:2323"],
  ['step', "Резервная копия Uboot Env"],
  ['success', "Резервная копия сохранена."],
  ['step', "Чтение MAC-адреса"],
  ['success', "Переменная `mac_hex` = 025251123456"],
  ['phase', "Сборка"],
  ['step', "Подготовка EEPROM / Factory"],
  ['success', "Файл подготовлен."],
  ['step', "Сборка Firmware"],
  ['success', "Образ собран."],
  ['phase', "Прошивка"],
  ['info', "Подключение SSH: 127.0.0.1:2222"],
  ['success', "Подключение SSH установлено: 127.0.0.1:2222"],
  ['step', "Загрузка Firmware"],
  ['success', "Файл загружен."],
  ['success', "Размер проверен."],
  ['step', "Прошивка Firmware"],
  ['success', "Раздел очищен."],
  ['success', "Команда прошивки выполнена."],
  ['phase', "Reboot"],
  ['step', "Let It Go Down"],
  ['info', "Ожидание 3 сек."],
  ['step', "Wait Reboot"],
  ['info', "Ожидание 127.0.0.1:2323"],
  ['success', "Порт доступен: 127.0.0.1:2323"],
  ['phase', "Verify"],
  ['info', "Подключение Telnet: 127.0.0.1:2323"],
  ['success', "Подключение Telnet установлено: 127.0.0.1:2323"],
  ['step', "Загрузка Check"],
  ['success', "Файл загружен."],
  ['success', "Размер проверен."],
  ['step', "Verify Прошивка"],
  ['success', "Переменная `flash_check` = flash-ok"],
  ['phase', "Finish"],
  ['step', "Done Note"],
  ['info', "Firmware installed on Quenlor Example (025251123456). Backups are in " + join(workdir, backupDir) + "."],
  ['step', "Settle"],
  ['info', "Ожидание 1 сек."],
  ['success', "Установка завершена."],
];

// The name a run gives its backups beside earlier ones: base, then base-2, -3...
function freshName(dir, base) {
  if (!existsSync(join(dir, base))) return base;
  for (let n = 2; ; n++) if (!existsSync(join(dir, `${base}-${n}`))) return `${base}-${n}`;
}

// The firmware backup's step is the first to read this partition: the run is held there.
const HELD_PARTITION = '/dev/mtd3';
const HELD = BEFORE_FLASH_EN.findIndex(([l, m]) => l === 'step' && m === 'Backup Firmware');
const HELD_STEP_RU = fullRu('')[HELD][1];
const REFUSED_EN = [...BEFORE_FLASH_EN, ['warning', 'Flashing cancelled by user.']];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openJournal(page) {
  await page.click(part('journal-tab'));
  await page.waitForSelector(`${part('journal-layer')}[data-visible=true]`);
}
async function closeJournal(page) {
  await page.click(part('journal-close-tab'));
  await page.waitForSelector(part('journal-layer'), { state: 'detached' });
}
async function cardText(page) {
  return page.locator(part('status-card')).textContent();
}
async function install(page) {
  await watchCard(page);
  await page.click('.rq-button-primary');
}

/** Waits for the error card, then for the idle screen; returns the card's text. */
async function errorCardThenIdle(page, name, limit = RUN_LIMIT_MS) {
  await page.waitForSelector(`${part('status-card')}[data-state=error]`, { timeout: limit });
  await shot(page, name);
  // Read as the card showed, not now: it leaves on its own.
  const { stayed, text, progress } = await errorCardSeen(page, 6000);
  assert.equal(progress, false, 'no progress bar on an error card');
  assert.ok(stayed > ERROR_CARD_MIN_MS && stayed < ERROR_CARD_MAX_MS, `error card left after ${Math.round(stayed)} ms`);
  assert.equal(await page.locator('.rq-button-primary').count(), 1, 'Install is offered again');
  return text;
}

/** Escape on the flash dialog: the cancelled card, idle again, and the journal up to the refusal. */
async function refuseFlash(page, name) {
  await page.keyboard.press('Escape');
  await page.waitForSelector(part('dialog-layer'), { state: 'detached' });
  const text = await errorCardThenIdle(page, name);
  assert.ok(text.includes(T.en['workflow.flashCancelled']), text);
  await openJournal(page);
  assertJournalText(await copyJournal(page), copyForm('en', REFUSED_EN));
}

describe('against the real program', realOnly, () => {
  for (const lang of ['ru', 'en']) {
    it(`idle screen at the window's sizes (${lang})`, async (t) => {
      const { page, errors, outside } = await session(t, browser, lang);
      await settled(page);
      await page.waitForFunction((title) => document.title === title, T[lang].windowTitle.replace('{name}', 'Quenlor Example'));
      const cards = page.locator(part('connection-card'));
      assert.equal(await cards.count(), 2);
      for (const b of [await box(page, cards.nth(0)), await box(page, cards.nth(1))]) assert.equal(b.width, 280);
      const installBox = await box(page, '.rq-button-primary');
      assert.deepEqual([installBox.width, installBox.height], [186, 52]);
      assert.deepEqual(await page.locator('input[type=password]').evaluateAll((els) => els.map((e) => e.value)), ['admin', 'admin']);
      assert.match(await page.locator(part('build')).textContent(), /^build [0-9a-f]{7}$/);
      await shot(page, `idle-${lang}`);
      assert.deepEqual(errors, []);
      assert.deepEqual(outside, []);
    });
  }

  it('a language switch mid-run re-translates the journal and the card; the run then goes on to the flash dialog', async (t) => {
    await routerReady();
    const { page } = await session(t, browser, 'ru');
    // The run waits in the held step's read until the checks are done.
    const held = holdRead(HELD_PARTITION);
    let reached = false;
    t.after(() => (reached ? held.release() : held.restore()));
    await install(page);
    await openJournal(page);
    await page.waitForFunction((step) => document.querySelector('[data-part="journal-box"]')?.textContent.includes(step), HELD_STEP_RU);
    reached = true;
    await shot(page, 'running-journal-ru');
    await closeJournal(page);
    const cardRu = await cardText(page);
    assert.ok(cardRu.includes(T.ru['step.backup']) && cardRu.includes(HELD_STEP_RU), cardRu);
    await shot(page, 'running-ru');

    await page.click(part('language'));
    await page.waitForFunction((title) => document.querySelector('[data-part="status-card"]')?.textContent.includes(title), T.en['step.backup']);
    const card = await cardText(page);
    assert.ok(card.includes(BEFORE_FLASH_EN[HELD][1]), card);
    assert.ok(card.includes(T.en['status.badgeWorking']), card);
    assert.equal(await page.locator(part('progress')).count(), 1);
    assert.equal((await box(page, part('status-card'))).width, 280);
    await shot(page, 'running-en');
    await openJournal(page);
    assert.equal((await box(page, part('journal-box'))).height, 176);
    assert.doesNotMatch(await page.locator(part('journal-box')).textContent(), /[а-яА-Я]/);
    assertJournalText(await copyJournal(page), copyForm('en', BEFORE_FLASH_EN.slice(0, HELD + 1)));
    await shot(page, 'running-journal-en');
    await closeJournal(page);

    await held.release();
    await dialogReady(page, RUN_LIMIT_MS);
    await refuseFlash(page, 'held-refused-en');
  });

  it('a wrong telnet password stops the run with the login time-out', async (t) => {
    await routerReady();
    const { page } = await session(t, browser, 'en');
    await page.locator('input[type=password]').nth(1).fill('wrong');
    await install(page);
    const text = await errorCardThenIdle(page, 'error-en', TELNET_LOGIN_LIMIT_MS);
    assert.ok(text.includes(T.en['status.installStopped']), text);
    assert.ok(text.includes(T.en['transport.telnetAuthTimeout']), text);
  });

  it('a wrong SSH password typed into the card gives the error card, then idle', async (t) => {
    await routerReady();
    const { page } = await session(t, browser, 'ru');
    await page.locator('input[type=password]').nth(0).fill('wrong');
    await install(page);
    const text = await errorCardThenIdle(page, 'error-ru');
    assert.ok(text.includes(T.ru['status.installStopped']), text);
    assert.match(text, /unable to authenticate/);
    await openJournal(page);
    const clip = (await copyJournal(page)).split('\n');
    assert.equal(clip.length, 6, clip.join('\n'));
    assert.equal(clip.at(-1).slice(9, 9 + T.ru['logLevels.warning'].length + 2), `[${T.ru['logLevels.warning']}]`);
  });

  it('a flash refused by Escape stops before the device is touched; the journal copies exactly', async (t) => {
    await routerReady();
    const { page } = await session(t, browser, 'en');
    await install(page);
    await dialogReady(page, RUN_LIMIT_MS);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.part), 'continue');
    assert.equal((await box(page, part('dialog-card'))).width, 360);
    const dialog = await page.locator(part('dialog-card')).textContent();
    assert.ok(dialog.includes(T.en['workflow.flashConfirmTitle']) && dialog.includes(T.en['workflow.flashConfirmCustom']), dialog);
    await shot(page, 'dialog-en');
    await refuseFlash(page, 'refused-en');
    await settled(page);
    await shot(page, 'journal-en');
  });

  it('a reload while the flash dialog is open shows it again with the journal; Escape then stops the run', async (t) => {
    await routerReady();
    const { page } = await session(t, browser, 'en');
    await install(page);
    await page.waitForSelector(`${part('dialog-layer')}[data-visible=true]`, { timeout: RUN_LIMIT_MS });
    await page.reload();
    await dialogReady(page);
    const dialog = await page.locator(part('dialog-card')).textContent();
    assert.ok(dialog.includes(T.en['workflow.flashConfirmCustom']), dialog);
    assert.equal(await page.locator('.rq-button-primary').count(), 0, 'Install stays closed during the run');
    await watchCard(page);
    await refuseFlash(page, 'reloaded-refused-en');
  });

  it('a full install with the dialog answered by Enter ends on the done card in both languages', async (t) => {
    await routerReady();
    // Earlier runs on this device keep their backups, so this one moves into
    // the next fresh directory.
    const backupDir = freshName(workdir, 'backups_Quenlor_Example_025251123456');
    const { page } = await session(t, browser, 'ru');
    await install(page);
    await page.waitForSelector(part('status-card'));
    assert.equal(await page.locator('.rq-button-primary').count(), 0);
    await dialogReady(page, RUN_LIMIT_MS);
    const dialog = await page.locator(part('dialog-card')).textContent();
    assert.ok(dialog.includes(T.ru['workflow.flashConfirmCustom']), dialog);
    await settled(page);
    await shot(page, 'dialog-ru');
    await page.keyboard.press('Enter');
    await page.waitForSelector(part('dialog-layer'), { state: 'detached' });
    await page.waitForSelector(`${part('status-card')}[data-state=success]`, { timeout: RUN_LIMIT_MS });
    await page.waitForTimeout(3200);
    assert.equal(await page.locator(`${part('status-card')}[data-state=success]`).count(), 1, 'the done card stays');
    assert.equal(await page.locator(part('progress')).count(), 0);
    assert.equal(await page.locator('.rq-button-primary').count(), 0);
    const card = await cardText(page);
    assert.ok(card.includes(T.ru['status.installCompleted']) && card.includes(T.ru['status.installCompletedText']), card);
    await shot(page, 'done-ru');
    await openJournal(page);
    assertJournalText(await copyJournal(page), copyForm('ru', fullRu(backupDir)));
    await settled(page);
    await shot(page, 'journal-ru');
    await closeJournal(page);

    await page.click(part('language'));
    await page.waitForFunction((title) => document.querySelector('[data-part="status-card"]')?.textContent.includes(title), T.en['status.installCompleted']);
    assert.ok((await cardText(page)).includes(T.en['status.installCompletedText']));
    await shot(page, 'done-en');
    await openJournal(page);
    const lines = (await copyJournal(page)).split('\n');
    assert.equal(lines.length, fullRu(backupDir).length);
    assert.equal(lines.at(-1).slice(9), `[${T.en['logLevels.success']}] Installation complete.`);
    await routerReady();
  });
});
