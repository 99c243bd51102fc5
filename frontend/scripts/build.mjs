// Builds the page: the catalogue module with the build's settings, the script
// bundle and the style sheet (Vite), then fonts, flags, icons and logo.ico.
//   node scripts/build.mjs [--settings FILE] [--out-dir DIST] [--gen-dir DIR]
// Without arguments: the example settings, dist/ and src/generated/. The CMake
// build passes its settings document and two directories of its own, so build
// directories never share a page.
import { execFileSync } from 'node:child_process';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { build } from 'vite';
import { generate, readSettings } from './gen-catalogue.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');

const { values } = parseArgs({ options: { settings: { type: 'string' }, 'out-dir': { type: 'string' }, 'gen-dir': { type: 'string' } } });
const outDir = resolve(values['out-dir'] ?? join(root, 'dist'));
const genDir = resolve(values['gen-dir'] ?? join(root, 'src', 'generated'));
// Vite empties the output directory first: never the sources' own.
if (!relative(outDir, root).startsWith('..')) throw new Error(`--out-dir ${outDir} holds the front end's sources`);

const sourceModule = join(root, 'src', 'generated', 'catalogue');
const builtModule = generate({ settings: readSettings(values.settings), outDir: genDir });

// The sources import ../generated/catalogue; this build's copy answers for it.
const generatedHere = {
  name: 'rq-generated-catalogue',
  enforce: 'pre',
  resolveId(source, importer) {
    if (!importer || !source.startsWith('.')) return null;
    const target = resolve(dirname(importer), source);
    return target === sourceModule || target === `${sourceModule}.ts` ? builtModule : null;
  },
};

await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'warn', plugins: [generatedHere], build: { outDir, emptyOutDir: true } });
execFileSync(process.execPath, [join(here, 'build-assets.mjs'), outDir], { stdio: 'inherit' });
