// Measures, in the browser, how fast the journal takes a whole replacement of
// 5,000 lines and single appended lines, and prints the built file sizes.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launchBrowser, openBackend, openPage, pageDir } from './harness.mjs';

// Timestamps each bridge message's dispatch, then when the journal box has changed
// (mutation), and when the frame after it has been produced (two animation frames).
const PROBE = () => {
  window.__perf = [];
  const original = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, opts) {
    if (type !== 'message') return original.call(this, type, listener, opts);
    return original.call(this, type, (e) => {
      const start = performance.now();
      listener(e);
      const handled = performance.now();
      const rec = { start, handled, committed: null, frame: null };
      window.__perf.push(rec);
      const box = document.querySelector('[data-part="journal-box"]');
      if (box) {
        const mo = new MutationObserver(() => {
          rec.committed ??= performance.now();
          mo.disconnect();
        });
        mo.observe(box, { childList: true, subtree: true, characterData: true });
      }
      requestAnimationFrame(() => requestAnimationFrame(() => (rec.frame = performance.now())));
    }, opts);
  };
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (i) => ({ level: ['section', 'step', 'info', 'remote', 'success', 'warning'][i % 6], timestamp: '10:00:00', text: `line ${i}: uploading part ${i} of the firmware image to /tmp` });

async function main() {
  const browser = await launchBrowser();
  const backend = await openBackend();
  if (!backend.mock) throw new Error('the figures need the scripted back end');
  const mock = backend.mock;
  const { page, context } = await openPage(browser, backend.url, 'en');
  await context.addInitScript(PROBE);
  await page.reload();
  await page.waitForSelector('[data-part="connection-card"]');
  await page.click('[data-part="journal-tab"]');
  await page.waitForSelector('[data-part="journal-layer"][data-visible=true]');

  const lastRecord = () => page.evaluate(() => window.__perf.at(-1));
  const settle = async (rows) => {
    await page.waitForFunction((n) => document.querySelector('[data-part="journal-box"]')?.dataset.count === String(n) && window.__perf.at(-1)?.frame, rows);
    const r = await lastRecord();
    return { handled: r.handled - r.start, committed: (r.committed ?? r.handled) - r.start, frame: r.frame - r.start };
  };

  const replaces = [];
  for (let round = 0; round < 5; round++) {
    mock.replaceLogs(Array.from({ length: 5000 }, (_, i) => line(i + round)));
    replaces.push(await settle(5000));
    mock.replaceLogs([]);
    await settle(0);
  }

  const appendAt = async (base) => {
    mock.replaceLogs(Array.from({ length: base }, (_, i) => line(i)));
    await settle(base);
    const times = [];
    for (let i = 0; i < 30; i++) {
      mock.log('info', '10:00:01', `appended ${i}`);
      const r = await settle(base + i + 1);
      times.push(r.committed);
    }
    return median(times);
  };
  const append100 = await appendAt(100);
  const append5000 = await appendAt(5000);

  const f = (x) => x.toFixed(1);
  console.log(`replace 5000 lines: handler+render ${f(median(replaces.map((r) => r.committed)))} ms (median of 5), next frame after ${f(median(replaces.map((r) => r.frame)))} ms, worst ${f(Math.max(...replaces.map((r) => r.frame)))} ms`);
  console.log(`append one line: ${f(append100)} ms at 100 lines, ${f(append5000)} ms at 5000 lines (median of 30, message to DOM)`);
  for (const file of ['assets/index-BRYvjc8b.js', 'assets/index-L4FIwMm0.css']) {
    const data = readFileSync(join(pageDir(), file));
    console.log(`${file}: ${data.length} bytes, ${gzipSync(data).length} gzipped`);
  }
  await context.close();
  await browser.close();
  await backend.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
