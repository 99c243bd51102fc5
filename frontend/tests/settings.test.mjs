// @vitest-environment node
// The page's settings: the generator turns the build's settings document into
// the catalogue module byte for byte, and refuses a document it cannot carry.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));
const GENERATOR = join(here, '..', 'scripts', 'gen-catalogue.mjs');
const HOSTILE = {
  makerHandle: '@pro"be\\ </script> */ ${x} `y` \u2028 жук \t',
  siteUrl: 'https://site.test/a?b="1"&c=\\d;e</script>',
  channelUrl: "https://channel.test/*/x'y",
  channelName: '"r;q"\\ ж',
};

// Under the project: the test runner imports modules from inside its root only.
const SCRATCH = join(here, '..', 'node_modules', '.cache');
let dir = '';
beforeEach(() => {
  mkdirSync(SCRATCH, { recursive: true });
  dir = mkdtempSync(join(SCRATCH, 'rq-settings-'));
});
afterEach(() => rmSync(dir, { recursive: true, force: true }));

function generate(settings) {
  const args = [GENERATOR, '--out', join(dir, 'out')];
  if (settings !== undefined) {
    writeFileSync(join(dir, 'settings.json'), typeof settings === 'string' ? settings : JSON.stringify(settings));
    args.push('--settings', join(dir, 'settings.json'));
  }
  return spawnSync(process.execPath, args, { encoding: 'utf8' });
}

/** The generated module, imported as the page's bundler imports it. */
const built = () => import(/* @vite-ignore */ join(dir, 'out', 'catalogue.ts'));

describe('page settings', () => {
  it.each([
    ['hostile values', HOSTILE, HOSTILE],
    ['no settings document: the example values', undefined, { makerHandle: '@rquenlor', siteUrl: 'https://example.org/quenlor', channelUrl: 'https://t.me/rquenlor', channelName: 'rquenlor' }],
  ])('%s reach the title, the logo link and the footer exactly', async (_, settings, want) => {
    const ran = generate(settings);
    expect(ran.stderr).toBe('');
    expect(ran.status).toBe(0);
    const { catalogues, buildConfig } = await built();
    const { makerHandle, ...config } = want;
    expect(catalogues.ru.windowTitle).toBe(`{name} Quenlor ${makerHandle}`);
    expect(catalogues.en.windowTitle).toBe(`{name} Quenlor ${makerHandle}`);
    expect(buildConfig).toEqual(config);
  });

  it.each([
    ['a missing member', { ...HOSTILE, channelName: undefined }, 'channelName is not a text'],
    ['a member that is not a text', { ...HOSTILE, siteUrl: 7 }, 'siteUrl is not a text'],
    ['an unknown member', { ...HOSTILE, siteURL: 'x' }, 'siteURL is unknown'],
    ['a handle the title would fill', { ...HOSTILE, makerHandle: '@a{name}' }, 'makerHandle holds {name}'],
    ['a document that is not JSON', '{"makerHandle": "@a",', 'cannot read settings'],
  ])('%s stops the build', (_, settings, message) => {
    const ran = generate(settings);
    expect(ran.status).not.toBe(0);
    expect(ran.stderr).toContain(message);
  });
});
