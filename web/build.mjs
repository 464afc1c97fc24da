// Bundles the web interface: dist/bundle.js and dist/style.css (or --outdir DIR).
// With --tests, bundles test/*.test.ts into dist/test/ for node --test.
import * as esbuild from 'esbuild';
import { readFileSync, readdirSync, mkdirSync, renameSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIdx = args.indexOf('--outdir');
const outdir = resolve(outIdx >= 0 ? args[outIdx + 1] : join(here, 'dist'));

if (args.includes('--tests')) {
  const dir = join(here, 'test');
  const entries = readdirSync(dir).filter((f) => f.endsWith('.test.ts')).map((f) => join(dir, f));
  await esbuild.build({
    entryPoints: entries.filter((f) => !f.endsWith('fakes.ts')), outdir: join(here, 'dist', 'test'), outExtension: { '.js': '.mjs' },
    bundle: true, platform: 'node', format: 'esm', target: 'node20', jsx: 'automatic', jsxImportSource: 'preact',
    logLevel: 'warning', external: ['node:*'],
  });
  process.exit(0);
}

mkdirSync(outdir, { recursive: true });
await esbuild.build({
  entryPoints: { bundle: join(here, 'src', 'main.tsx') },
  outdir, bundle: true, minify: true, format: 'iife', target: ['chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic', jsxImportSource: 'preact', legalComments: 'none', charset: 'utf8',
  loader: { '.css': 'css' }, logLevel: 'warning', define: { 'process.env.NODE_ENV': '"production"' },
});

renameSync(join(outdir, 'bundle.css'), join(outdir, 'style.css'));

// The page inlines both files, so neither may close its own element early.
const js = readFileSync(join(outdir, 'bundle.js'), 'utf8');
const css = readFileSync(join(outdir, 'style.css'), 'utf8');
const bad = [];
if (/<\/script/i.test(js)) bad.push('bundle.js contains "</script"');
if (/<\/style/i.test(css)) bad.push('style.css contains "</style"');
if (bad.length) { console.error('web assets: ' + bad.join('; ')); process.exit(1); }
const total = Buffer.byteLength(js) + Buffer.byteLength(css);
// The editor and the terminal are in the bundle but evaluated only when first used (see the page-load bench).
if (total > 1024 * 1024) { console.error(`web assets: ${total} bytes exceed the 1 MB budget`); process.exit(1); }
console.log(`web assets: bundle.js ${Buffer.byteLength(js)} B, style.css ${Buffer.byteLength(css)} B`);
