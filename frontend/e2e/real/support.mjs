// Shared pieces of the browser tests against the real program and the
// virtual router (scripts/e2e starts both). RQ_E2E_ARTIFACTS is where the
// screenshots go; RQ_E2E_WORKDIR is the program's working directory (its
// backups land there); RQ_E2E_DEVICE_ROOT is the device root as this host
// reaches it (the router's "root PATH").
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, renameSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, pageCatalogue, realBackend } from '../harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const artifacts = process.env.RQ_E2E_ARTIFACTS ?? join(here, '..', '..', 'e2e-artifacts', 'real');
export const workdir = process.env.RQ_E2E_WORKDIR ?? '';
export const deviceRoot = process.env.RQ_E2E_DEVICE_ROOT ?? '';
export const realOnly = { skip: realBackend ? false : 'needs the real program (scripts/e2e)' };
export const part = (name) => `[data-part="${name}"]`;

// The example profile's device, as the compiled-in profile names it.
export const SSH = '127.0.0.1:2222';
export const TELNET = '127.0.0.1:2323';

export const T = { ru: pageCatalogue('ru'), en: pageCatalogue('en') };

export async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

export { box } from '../harness.mjs';

function accepts(hostPort) {
  const [host, port] = hostPort.split(':');
  return new Promise((resolve) => {
    const s = connect({ host, port: Number(port) });
    const done = (ok) => {
      s.destroy();
      resolve(ok);
    };
    s.setTimeout(1000, () => done(false));
    s.once('connect', () => done(true));
    s.once('error', () => done(false));
  });
}

// The device reboots after a flash: a run may start only once both ports accept.
export async function routerReady(limitMs = 60000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if ((await accepts(SSH)) && (await accepts(TELNET))) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`the virtual router did not accept on ${SSH} and ${TELNET} within ${limitMs} ms`);
}

/** A fresh page (its own context, so its own storage) on the idle screen. */
export async function session(t, browser, locale) {
  const opened = await openPage(browser, process.env.RQ_E2E_URL, locale);
  t.after(() => opened.context.close());
  await opened.page.waitForSelector(part('connection-card'));
  return opened;
}

/** The journal as the copy button puts it on the clipboard, one entry a line. */
export function copyForm(lang, entries) {
  return entries.map(([level, message]) => `[${T[lang][`logLevels.${level}`]}] ${message}`);
}

/** Clipboard text, checked line by line: a time, then the expected badge and message. */
export function assertJournalText(text, expected) {
  const lines = text.split('\n');
  const rest = lines.map((l) => {
    assert.match(l, /^\d\d:\d\d:\d\d \[/, `line has no time: ${l}`);
    return l.slice(9);
  });
  assert.deepEqual(rest, expected);
}

/**
 * Holds the device's next read of `devicePath` until release(): the file is
 * set aside and a FIFO takes its place, so the reader's open waits for a
 * writer. release() writes the original bytes into the FIFO (waiting for the
 * reader if it has not come yet) and puts the file back; restore() only puts
 * it back, for a run that never got to the read.
 */
export function holdRead(devicePath) {
  assert.ok(deviceRoot, 'RQ_E2E_DEVICE_ROOT names no device root');
  const path = join(deviceRoot, devicePath);
  const kept = join(dirname(path), `.${basename(path)}.held`);
  const bytes = readFileSync(path);
  renameSync(path, kept);
  execFileSync('mkfifo', ['-m', '0600', path]);
  let held = true;
  return {
    async release() {
      if (!held) return;
      held = false;
      await writeFile(path, bytes);
      // The reader keeps the FIFO open until it has read the last byte.
      renameSync(kept, path);
    },
    restore() {
      if (!held) return;
      held = false;
      renameSync(kept, path);
    },
  };
}
