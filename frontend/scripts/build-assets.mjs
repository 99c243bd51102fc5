// Puts the page's fonts, flags, icons and application icon into the built
// tree, taken from npm packages and rasterised here, so nothing is fetched at
// run time. Needs Debian's rsvg-convert (package librsvg2-bin).
//   node scripts/build-assets.mjs [DIST]      (default dist)
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = resolve(root, process.argv[2] ?? 'dist');
const pkg = (...parts) => join(root, 'node_modules', ...parts);

function rasterise(svgFile, size, outFile) {
  try {
    execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-o', outFile, svgFile], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    const why = err.code === 'ENOENT' ? 'rsvg-convert not found (install librsvg2-bin)' : String(err.stderr ?? err.message);
    throw new Error(`cannot rasterise ${svgFile}: ${why}`);
  }
}

// Flags for the language switch; English shows the United Kingdom's.
mkdirSync(join(dist, 'flags'), { recursive: true });
for (const [code, flag] of [['ru', 'ru'], ['en', 'gb']]) {
  rasterise(pkg('flag-icons', 'flags', '1x1', `${flag}.svg`), 72, join(dist, 'flags', `${code}.png`));
}

mkdirSync(join(dist, 'fonts'), { recursive: true });
for (const weight of ['Regular', 'Medium', 'SemiBold', 'Bold']) {
  const name = `JetBrainsMono-${weight}.woff2`;
  copyFileSync(pkg('jetbrains-mono', 'fonts', 'webfonts', name), join(dist, 'fonts', name));
}

mkdirSync(join(dist, 'icons'), { recursive: true });
const LINE_ICONS = { copy: '#F4F4F4', eye: '#F4F4F4', 'eye-off': '#F4F4F4', lock: '#9A9A9A' };
for (const [name, stroke] of Object.entries(LINE_ICONS)) {
  const svg = readFileSync(pkg('lucide-static', 'icons', `${name}.svg`), 'utf8');
  if (!svg.includes('stroke="currentColor"')) throw new Error(`icon ${name}: unexpected stroke`);
  writeFileSync(join(dist, 'icons', `${name}.svg`), svg.replace('stroke="currentColor"', `stroke="${stroke}"`));
}
const telegram = readFileSync(pkg('simple-icons', 'icons', 'telegram.svg'), 'utf8');
writeFileSync(join(dist, 'icons', 'telegram.svg'), telegram.replace('<svg ', '<svg width="24" height="24" fill="#8BCEFF" '));

// Application icon: PNG images inside an ICO container (valid since Windows Vista).
const ICON_SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<rect width="64" height="64" rx="14" fill="#18181b"/>
<circle cx="30" cy="30" r="15" fill="none" stroke="#fafafa" stroke-width="6"/>
<path d="M38 38l11 11" stroke="#fafafa" stroke-width="6" stroke-linecap="round"/>
</svg>`;
const work = mkdtempSync(join(tmpdir(), 'rq-icon-'));
try {
  const svgFile = join(work, 'icon.svg');
  writeFileSync(svgFile, ICON_SVG);
  const images = [16, 32, 48, 256].map((size) => {
    const out = join(work, `${size}.png`);
    rasterise(svgFile, size, out);
    return { size, data: readFileSync(out) };
  });
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(data.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += data.length;
  });
  writeFileSync(join(dist, 'logo.ico'), Buffer.concat([header, ...images.map((i) => i.data)]));
} finally {
  rmSync(work, { recursive: true, force: true });
}
