// Shared pieces of the browser tests: the page as the server builds it, a tiny
// static server for demo mode, headless Chromium, and the real server process.
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..');
export const outputDir = join(here, 'output');
mkdirSync(outputDir, { recursive: true });

const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

export const CHROMIUM = process.env.VARNOLT_CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

export function assetDir() {
  // The build's own bundle first (what the server embeds), else a manual "npm run build".
  const candidates = [process.env.VARNOLT_WEB_DIST, join(repo, 'build-test', 'web', 'dist'), join(repo, 'web', 'dist')].filter(Boolean);
  const d = candidates.find((c) => existsSync(join(c, 'bundle.js')));
  if (!d) throw new Error(`no built web assets in ${candidates.join(', ')}: build the project or run "npm run build" in web/`);
  return d;
}

// Where bundle.js's carried code (loaded on first use) starts; the page inlines only what comes before.
export const LAZY_MARKER = '/*varnolt:lazy-code*/';
// Where the page's first script (put in its head) ends and the interface's start-up code begins.
export const PAGE_MARKER = '/*varnolt:page-code*/';

/** The page exactly as the server's "/" route lays it out. */
export function pageHtml(js, css) {
  const at = js.indexOf(LAZY_MARKER);
  let startup = at < 0 ? js : js.slice(0, at);
  const page = startup.indexOf(PAGE_MARKER);
  const early = page < 0 ? '' : startup.slice(0, page);
  if (page >= 0) startup = startup.slice(page + PAGE_MARKER.length).replace(/^\n/, '');
  return ['<!DOCTYPE html>', '<html lang="en">', '<head>', '  <meta charset="UTF-8">',
    '  <meta name="viewport" content="width=device-width, initial-scale=1">', '  <title>Varnolt — Web UI</title>',
    ...(early ? [`  <script>${early}</script>`] : []),
    `  <style>${css}</style>`, '</head>', '<body>', '  <div id="root"></div>', `  <script>${startup}</script>`,
    '</body>', '</html>'].join('\n');
}

let hookedDir = null;
/**
 * The interface built from web/src with its test hooks (window.__varnoltDemo in demo mode: the demo's
 * backend), which the product bundle leaves out; built once per process.
 */
export function hookedAssetDir() {
  if (hookedDir) return hookedDir;
  const d = mkdtempSync(join(tmpdir(), 'varnolt-web-hooks-'));
  process.once('exit', () => { try { rmSync(d, { recursive: true, force: true }); } catch {} });
  execFileSync(process.execPath, [join(repo, 'web', 'build.mjs'), '--test-hooks', '--outdir', d], { stdio: ['ignore', 'ignore', 'inherit'] });
  hookedDir = d;
  return d;
}

/**
 * Serves the page at "/" and its assets at /webui/ as the server does (and `extra` path -> HTML), and
 * counts every other request (demo mode must make none). `testHooks` serves the bundle with the test hooks.
 */
export async function startStaticServer(extra = {}, { testHooks = false } = {}) {
  const d = testHooks ? hookedAssetDir() : assetDir();
  const js = readFileSync(join(d, 'bundle.js'), 'utf8'); const css = readFileSync(join(d, 'style.css'), 'utf8');
  const page = pageHtml(js, css);
  const assets = { '/webui/bundle.js': ['application/javascript; charset=utf-8', js], '/webui/style.css': ['text/css; charset=utf-8', css] };
  const other = [];
  const server = createServer((req, res) => {
    if (req.method === 'GET' && (req.url === '/' || req.url.startsWith('/?'))) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(page);
      return;
    }
    if (req.method === 'GET' && Object.hasOwn(assets, req.url)) {
      const [type, body] = assets[req.url];
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'public, max-age=3600' });
      res.end(body);
      return;
    }
    if (Object.hasOwn(extra, req.url)) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(extra[req.url]);
      return;
    }
    other.push(`${req.method} ${req.url}`);
    res.writeHead(404); res.end();
  });
  server.on('upgrade', (req, socket) => { other.push(`UPGRADE ${req.url}`); socket.destroy(); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, other, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  // Each launch runs on a new, empty temporary profile.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

/**
 * Starts build-test/varnolt-webserver on a free port with its own HOME, config folder
 * and drive table. Resolves to null (with the reason) when the binary is missing
 * or does not answer GET /api/health with 200.
 */
export async function startRealServer({ unprivileged = false } = {}) {
  const bin = process.env.VARNOLT_BIN || process.env.VARNOLT_SERVER || join(repo, 'build-test', 'varnolt-webserver');
  if (!existsSync(bin)) return { skip: `server binary not built: ${bin}` };
  const root = mkdtempSync(join(tmpdir(), 'varnolt-web-'));
  process.once('exit', () => { try { rmSync(root, { recursive: true, force: true }); } catch {} });
  const home = join(root, 'home'); const drive = join(root, 'drive');
  for (const d of [home, join(root, 'config'), drive]) mkdirSync(d, { recursive: true });
  // Permissions do not bind root: unprivileged, a run as root starts the server as "nobody", and `own(path)`
  // hands it what the test made.
  const drop = unprivileged && process.getuid?.() === 0;
  const own = (path) => { if (drop) execFileSync('chown', ['-R', '65534:65534', path]); };
  own(root);
  const port = await freePort();
  const child = spawn(bin, [String(port)], {
    // A server run as nobody serves the browser and the test, which run as root, too.
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(root, 'config'), VARNOLT_DRIVES: `C=${drive}`, TZ: 'UTC', SHELL: '/bin/sh',
      ...(drop ? { VARNOLT_ALLOWED_UIDS: String(process.getuid()) } : {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
    ...(drop ? { uid: 65534, gid: 65534 } : {}),
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const url = `http://127.0.0.1:${port}`;
  const stop = () => { if (child.exitCode === null) child.kill('SIGTERM'); };
  for (let i = 0; i < 50; i++) {
    if (child.exitCode !== null) break;
    try {
      const r = await fetch(url + '/api/health');
      if (r.status === 200) return { url, root, drive, home, stop, own, log: () => log };
      break;
    } catch { await new Promise((r) => setTimeout(r, 100)); }
  }
  stop();
  return { skip: `server does not serve the API yet (no 200 from GET /api/health): ${log.trim().slice(0, 200)}` };
}

/** Loads the interface at `url` and waits for the left panel; the returned list collects the page's uncaught errors. */
export async function openPage(page, url) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForSelector('#root:not([data-first-screen]) [data-side="left"] .status');
  return errors;
}

/** The text in the open editor, line by line as shown. */
export function editorText(page) {
  return page.$$eval('.viewer .cm-content .cm-line', (ls) => ls.map((l) => l.textContent).join('\n'));
}
/** Waits for the editor to hold `text`. */
export function waitEditorText(page, text) {
  return page.waitForFunction((t) => [...document.querySelectorAll('.viewer .cm-content .cm-line')].map((l) => l.textContent).join('\n') === t, text);
}

/** A fresh folder on the real server's drive for one test: name -> content, "name/" for folders. */
export function layFolder(server, folder, files) {
  const d = join(server.drive, folder);
  rmSync(d, { recursive: true, force: true });
  mkdirSync(d, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    if (name.endsWith('/')) mkdirSync(join(d, name), { recursive: true });
    else writeFileSync(join(d, name), content);
  }
  server.own(d);
  return d;
}

/** Opens a folder of the drive in a panel, through the source selector and the rows. */
export async function openFolder(page, side, ...folders) {
  const panel = `[data-side="${side}"]`;
  await page.click(`${panel} button[title="Sources"]`);
  await page.click(`${panel} .source[data-key^="C:"]`);
  for (const f of folders) {
    const row = `${panel} .entry[data-name="${f}"]`;
    await page.waitForSelector(row);
    await page.dblclick(row);
    await page.waitForSelector(`${panel} .crumb.last >> text=${f}`);
  }
}

/** A panel, and one of its rows by name, as selectors. */
export const panelSel = (side) => `[data-side="${side}"]`;
export const rowSel = (side, name) => `${panelSel(side)} .entry[data-name="${name}"]`;
/** The name under a panel's cursor. */
export const cursorName = (page, side) => page.$eval(`${panelSel(side)} .entry.cursor`, (e) => e.dataset.name);
