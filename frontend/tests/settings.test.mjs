// @vitest-environment node
// The page's settings: the generator turns the build's settings document into
// the catalogue module byte for byte, and refuses a document it cannot carry.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

function generate(settings, pageTexts) {
  const args = [GENERATOR, '--out', join(dir, 'out')];
  if (settings !== undefined) {
    writeFileSync(join(dir, 'settings.json'), typeof settings === 'string' ? settings : JSON.stringify(settings));
    args.push('--settings', join(dir, 'settings.json'));
  }
  if (pageTexts !== undefined) {
    writeFileSync(join(dir, 'page-texts.json'), typeof pageTexts === 'string' ? pageTexts : JSON.stringify(pageTexts));
    args.push('--page-texts', join(dir, 'page-texts.json'));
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

describe("the page's own texts", () => {
  const backEnd = (code) => {
    const flat = {};
    const walk = (node, prefix) => {
      for (const [k, v] of Object.entries(node)) typeof v === 'string' ? (flat[prefix + k] = v) : walk(v, `${prefix}${k}.`);
    };
    walk(JSON.parse(readFileSync(join(here, '..', '..', 'i18n', 'data', `${code}.json`), 'utf8')), '');
    return flat;
  };

  it("join the back end's catalogue in both languages, leaving every text of it as it is", async () => {
    const ran = generate(undefined);
    expect(ran.stderr).toBe('');
    const { catalogues } = await built();
    const own = JSON.parse(readFileSync(join(here, '..', 'src', 'page-texts.json'), 'utf8'));
    for (const code of ['ru', 'en']) {
      const shipped = backEnd(code);
      const { windowTitle, ...rest } = shipped;
      expect(catalogues[code].windowTitle).toBe(windowTitle);
      for (const [key, text] of Object.entries(rest)) expect(catalogues[code][key], key).toBe(text);
      for (const [group, texts] of Object.entries(own[code]))
        for (const [key, text] of Object.entries(texts)) expect(catalogues[code][`${group}.${key}`]).toBe(text);
      expect(Object.keys(catalogues[code])).toHaveLength(Object.keys(shipped).length + Object.values(own[code]).reduce((n, g) => n + Object.keys(g).length, 0));
    }
  });

  it.each([
    ['a key of the back end', { ru: { status: { attention: 'x' } }, en: { status: { attention: 'x' } } }, 'status.attention already in the catalogue'],
    ['a key in one language only', { ru: { bridge: { a: 'x', b: 'y' } }, en: { bridge: { a: 'x' } } }, 'en lacks bridge.b'],
    ['a language without texts', { ru: { bridge: { a: 'x' } } }, 'no texts for en'],
    ['a member that is not a text', { ru: { bridge: { a: 1 } }, en: { bridge: { a: 'x' } } }, 'bridge.a is neither a text nor a group'],
    ['a document that is not JSON', '{"ru":', 'cannot read'],
  ])('%s stops the build', (_, pageTexts, message) => {
    const ran = generate(undefined, pageTexts);
    expect(ran.status).not.toBe(0);
    expect(ran.stderr).toContain(message);
  });
});
