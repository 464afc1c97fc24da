// Bundles the web interface: dist/bundle.js and dist/style.css (or --outdir DIR).
// With --tests, bundles test/*.test.ts into dist/test/ for node --test.
// With --test-hooks, the bundle lets browser tests and benchmarks reach inside demo mode (src/main.tsx);
// the product bundle is built without, and may not contain them.
import * as esbuild from 'esbuild';
import { readFileSync, readdirSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createHash } from 'node:crypto';
import { deflateRawSync } from 'node:zlib';
import { packBytes } from './pack.mjs';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIdx = args.indexOf('--outdir');
const outdir = resolve(outIdx >= 0 ? args[outIdx + 1] : join(here, 'dist'));
const testHooks = args.includes('--test-hooks');
const TEST_HOOK = '__varnoltDemo';

if (args.includes('--tests')) {
  const dir = join(here, 'test');
  const entries = readdirSync(dir).filter((f) => f.endsWith('.test.ts')).map((f) => join(dir, f));
  await esbuild.build({
    entryPoints: entries.filter((f) => !f.endsWith('fakes.ts')), outdir: join(here, 'dist', 'test'), outExtension: { '.js': '.mjs' },
    bundle: true, platform: 'node', format: 'esm', target: 'node20', jsx: 'automatic', jsxImportSource: 'preact',
    logLevel: 'warning', external: ['node:*'], define: { VARNOLT_TEST_HOOKS: 'false' },
  });
  process.exit(0);
}

mkdirSync(outdir, { recursive: true });
const common = {
  bundle: true, minify: true, target: ['chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic', jsxImportSource: 'preact', legalComments: 'none', charset: 'utf8',
  loader: { '.css': 'css' }, logLevel: 'warning',
  define: { 'process.env.NODE_ENV': '"production"', VARNOLT_TEST_HOOKS: String(testHooks) },
};

// What only the editor and the terminal need is bundled on its own and carried as text in comments
// after a marker at the end of bundle.js (src/lazy.ts, src/lazy-text.ts). The page "/" inlines only
// the part before the marker, so its start-up neither tokenizes, parses nor compiles that code; the
// first F4 or terminal takes it from GET /webui/bundle.js (or from the running script, when a page
// inlines the whole file).
const lazyModules = { loadEditor: 'code-editor.ts', loadTerminal: 'term-session.ts' };
// Kept in step with LAZY_MARKER in src/lazy-text.ts and the server's page (routes/webui.cpp).
const LAZY_MARKER = '/*varnolt:lazy-code*/';
const stampName = (fn) => `__lazyStamp_${fn}`;
const lazyPlugin = {
  name: 'lazy-text',
  setup(b) {
    b.onResolve({ filter: /^\.\/lazy$/ }, (a) => ({ path: join(a.resolveDir, 'lazy'), namespace: 'lazy-text' }));
    // Each stamp stays a free name through minifying; it is swapped for its module's hash below.
    b.onLoad({ filter: /.*/, namespace: 'lazy-text' }, () => ({
      resolveDir: join(here, 'src'), loader: 'js',
      contents: "import { evaluateCarried } from './lazy-text';\n" + Object.keys(lazyModules)
        .map((fn) => `export const ${fn} = () => evaluateCarried(${JSON.stringify(fn)}, ${stampName(fn)});`).join('\n'),
    }));
  },
};
// The inverse of decodeCarried in src/lazy-text.ts; the "<" rule keeps an inlined script from ending early.
const encodeCarried = (code) => code.replace(/~/g, '~0').replace(/\*\//g, '~1').replace(/<(?=\/?script|!--)/gi, '~2');

await esbuild.build({
  ...common, entryPoints: { bundle: join(here, 'src', 'main.tsx') }, outdir, format: 'iife', plugins: [lazyPlugin],
});
// The page's first script (src/early.ts) leads bundle.js, ended by a marker: the page "/" puts it in its
// head, apart from the interface's script, so it runs before the rest of the page is read.
// Kept in step with PAGE_MARKER in the server's page (routes/webui.cpp) and tests/browser/helpers.mjs.
const PAGE_MARKER = '/*varnolt:page-code*/';
const early = (await esbuild.build({ ...common, entryPoints: [join(here, 'src', 'early.ts')], format: 'iife', write: false, outdir }))
  .outputFiles[0].text;
// The interface's script element starts with src/boot.ts; the interface's code follows after a marker, deflated
// and packed in a comment (pack.mjs), which boot.ts unpacks and runs once the first screen is on the screen, so
// the page's parser only scans a fifth of its characters. A plain copy rides in the lazy section for a browser
// that cannot inflate. Kept in step with MAIN_MARKER in src/boot.ts.
const MAIN_MARKER = '/*varnolt:main-code*/';
let bundle = readFileSync(join(outdir, 'bundle.js'), 'utf8');
let lazySection = `\n${LAZY_MARKER}\n`;
for (const [fn, file] of Object.entries(lazyModules)) {
  const r = await esbuild.build({ ...common, entryPoints: [join(here, 'src', file)], format: 'esm', write: false, outdir });
  const extra = r.outputFiles.filter((f) => !f.path.endsWith('.js'));
  if (extra.length) { console.error(`web assets: ${file} may not bring its own ${extra.map((f) => f.path).join(', ')}`); process.exit(1); }
  const code = r.outputFiles[0].text;
  // The stamp ties the page to the code it was built with: a page older than the server's bundle
  // finds no section of its stamp and says so, instead of running code it does not match.
  const stamp = createHash('sha256').update(code).digest('hex').slice(0, 16);
  const parts = bundle.split(stampName(fn));
  if (parts.length !== 2) { console.error(`web assets: ${stampName(fn)} found ${parts.length - 1} times in bundle.js`); process.exit(1); }
  bundle = parts.join(JSON.stringify(stamp));
  lazySection += `/*${fn} ${stamp}\n${encodeCarried(code)}*/\n`;
}
if (bundle.includes(LAZY_MARKER)) { console.error(`web assets: the start-up code contains ${LAZY_MARKER}`); process.exit(1); }
const mainStamp = createHash('sha256').update(bundle).digest('hex').slice(0, 16);
lazySection += `/*main ${mainStamp}\n${encodeCarried(bundle)}*/\n`;
const boot = (await esbuild.build({
  ...common, entryPoints: [join(here, 'src', 'boot.ts')], format: 'iife', write: false, outdir,
  define: { ...common.define, VARNOLT_MAIN_STAMP: JSON.stringify(mainStamp) },
})).outputFiles[0].text;
for (const [what, code] of [['early', early], ['boot', boot], ['bundle', bundle]]) {
  for (const marker of [PAGE_MARKER, MAIN_MARKER]) {
    if (code.includes(marker)) { console.error(`web assets: the ${what} code contains ${marker}`); process.exit(1); }
  }
}
bundle = `${early}${PAGE_MARKER}\n${boot}${MAIN_MARKER}/*\n${packBytes(deflateRawSync(bundle, { level: 9 }))}*/${lazySection}`;
writeFileSync(join(outdir, 'bundle.js'), bundle);

renameSync(join(outdir, 'bundle.css'), join(outdir, 'style.css'));

// The page inlines both files, so neither may close its own element early.
const js = readFileSync(join(outdir, 'bundle.js'), 'utf8');
const css = readFileSync(join(outdir, 'style.css'), 'utf8');
const bad = [];
if (/<\/script/i.test(js)) bad.push('bundle.js contains "</script"');
if (!testHooks && js.includes(TEST_HOOK)) bad.push(`bundle.js contains the test hook ${TEST_HOOK}`);
if (/<\/style/i.test(css)) bad.push('style.css contains "</style"');
if (bad.length) { console.error('web assets: ' + bad.join('; ')); process.exit(1); }
const total = Buffer.byteLength(js) + Buffer.byteLength(css);
// The editor and the terminal are in the bundle as text, evaluated only when first used (see the page-load bench).
const startup = Buffer.byteLength(js.slice(0, js.indexOf(LAZY_MARKER))) - PAGE_MARKER.length - 1;
if (total > 1024 * 1024) { console.error(`web assets: ${total} bytes exceed the 1 MB budget`); process.exit(1); }
console.log(`web assets: bundle.js ${Buffer.byteLength(js)} B (inlined in the page ${startup} B), style.css ${Buffer.byteLength(css)} B`);
