// The first screen, written from the panels' first states before the interface starts, against the
// interface that replaces it: the same rows in the same order and places, the same heads and status lines.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { assetDir, launch, pageHtml, startRealServer } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# first-screen browser tests skipped: ${server.skip}`);

// Runs in the page: what a screen shows of both panels, the rows with their places on the screen.
function snapshot() {
  const box = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
  const text = (el) => el?.textContent ?? null;
  return ['left', 'right'].map((side) => {
    const p = document.querySelector(`[data-side="${side}"]`);
    return {
      side,
      active: p.classList.contains('active'),
      crumbs: text(p.querySelector('.crumbs')),
      heads: [...p.querySelectorAll('.col-head [role="columnheader"]')].map((b) => [b.textContent, b.getAttribute('aria-sort')]),
      status: text(p.querySelector('.status')),
      scroller: box(p.querySelector('.scroller')),
      rows: [...p.querySelectorAll('.entry')].map((r) => ({
        name: r.dataset.name, index: r.dataset.index, cls: r.className, size: text(r.querySelector('.c-size')),
        date: text(r.querySelector('.c-date')), icon: r.querySelector('svg')?.getAttribute('class'), box: box(r),
      })),
    };
  });
}

// Installed before the page's own scripts: keeps the snapshot of the first screen, taken in the frame
// that paints it.
function watchFirstScreen(sort) {
  if (sort) localStorage.setItem('varnolt.sort.left', JSON.stringify(sort));
  new MutationObserver((_, o) => {
    const root = document.getElementById('root');
    if (!root?.hasAttribute('data-first-screen') || !root.querySelector('[data-side="left"] .entry')) return;
    o.disconnect();
    // The elements the interface should take over, and whether the first screen was on the screen (its
    // first contentful paint reported) when the interface started.
    window.__firstElements = ['.panes', '[data-side="left"] .scroller', '[data-side="left"] .entry', '[data-side="right"] .status']
      .map((sel) => [sel, root.querySelector(sel)]);
    new MutationObserver((_, started) => {
      if (root.hasAttribute('data-first-screen')) return;
      started.disconnect();
      window.__paintedBeforeStart = performance.getEntriesByName('first-contentful-paint').length === 1;
    }).observe(root, { attributes: true });
    requestAnimationFrame(() => {
      window.__firstScreen = window.__snapshot();
      window.__iconOnFirstScreen = [...document.querySelectorAll('link[rel="icon"]')].map((l) => l.href.slice(0, 26));
    });
  }).observe(document, { subtree: true, childList: true, attributes: true });
}

describe('the first screen', { skip: server.skip ?? false }, () => {
  let browser;
  const dir = join(server.drive ?? '/nonexistent', 'first');
  before(async () => {
    mkdirSync(join(dir, 'zeta'), { recursive: true });
    mkdirSync(join(dir, 'Alpha'));
    const files = { 'a2.txt': 2, 'a10.txt': 10, 'A1.md': 1, 'big.bin': 5000, 'b<&>"q\'.txt': 7, 'mod7.c': 70, 'Mod6.c': 60, '.hidden': 0 };
    for (const [name, size] of Object.entries(files)) writeFileSync(join(dir, name), 'x'.repeat(size));
    for (let i = 0; i < 60; i++) writeFileSync(join(dir, `many${i}.log`), 'y'.repeat(i));
    for (const side of ['left', 'right']) {
      const r = await fetch(`${server.url}/api/panel/${side}/activate`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ key: side === 'left' ? dir : join(dir, 'zeta') }),
      });
      assert.equal(r.status, 200);
    }
    browser = await launch();
  });
  after(async () => { await browser?.close(); server.stop?.(); });

  test('shows the rows the interface then shows in their place, in the saved order', async () => {
    for (const sort of [null, { by: 'size', desc: true }, { by: 'name', desc: true }]) {
      const page = await browser.newPage({ viewport: { width: 1300, height: 700 } });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.addInitScript(`window.__snapshot = ${snapshot.toString()};`);
      await page.addInitScript(watchFirstScreen, sort);
      await page.goto(`${server.url}/`);
      await page.waitForSelector('#root:not([data-first-screen]) [data-side="left"] .entry.cursor');
      await page.waitForFunction(() => window.__firstScreen);
      const first = await page.evaluate(() => window.__firstScreen);
      const live = await page.evaluate(() => window.__snapshot());
      const what = JSON.stringify(sort);
      assert.ok(first[0].rows.length >= 20, `${what}: the first screen fills the panel (${first[0].rows.length} rows)`);
      assert.equal(first[1].rows.length, 0, `${what}: an empty folder shows no row`);
      for (const [i, panel] of first.entries()) {
        // The interface may render a few rows more beyond the panel's end; those in view must agree.
        const rows = live[i].rows.slice(0, panel.rows.length);
        assert.deepEqual({ ...panel, rows: panel.rows }, { ...live[i], rows }, `${what}: ${panel.side} panel`);
      }
      assert.equal(await page.evaluate(() => window.__paintedBeforeStart), true, `${what}: the interface starts after the first screen is on the screen`);
      const kept = await page.evaluate(() => window.__firstElements.map(([sel, el]) => [sel, el.isConnected && el === document.querySelector(sel)]));
      assert.deepEqual(kept, kept.map(([sel]) => [sel, true]), `${what}: the interface keeps the first screen's elements`);
      // The tab icon comes after the first screen's paint, in place of an empty one (which keeps the browser
      // from asking for /favicon.ico).
      assert.deepEqual(await page.evaluate(() => window.__iconOnFirstScreen), ['data:,'], `${what}: no tab icon before the first paint`);
      await page.waitForFunction(() => document.querySelector('link[rel="icon"]').href.startsWith('data:image/svg'));
      const icons = await page.evaluate(() => [...document.querySelectorAll('link[rel="icon"]')].map((l) => l.href.slice(0, 26)));
      assert.deepEqual(icons, ['data:image/svg+xml,%3Csvg%'], `${what}: one tab icon`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});

describe('the first screen before the page is read', () => {
  test('states answered while the page is still being read are written before the interface\'s script runs', async () => {
    // The page's head goes out first; the rest only once the page has read both states (it asks for /rest).
    const d = assetDir();
    const html = pageHtml(readFileSync(join(d, 'bundle.js'), 'utf8'), readFileSync(join(d, 'style.css'), 'utf8'));
    const cut = html.indexOf('<body>');
    const state = JSON.stringify({ levels: [{ name: 'C:', is_archive: false }], path: '/', showing_selector: false, view_mode: 'list',
      entries: [{ name: 'b.txt', path: '/b.txt', is_dir: false, size: 2, modified: null }, { name: 'a.txt', path: '/a.txt', is_dir: false, size: 1, modified: null }],
      tabs: [{ id: 0, title: 'C:' }], active_tab: 0 });
    let rest;
    const srv = createServer((req, res) => {
      if (req.url === '/') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        res.write(html.slice(0, cut));
        rest = () => res.end(html.slice(cut));
        return;
      }
      if (/^\/api\/panel\/(left|right)\/state$/.test(req.url)) {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(state);
      }
      if (req.url === '/rest') { rest(); res.writeHead(204); return res.end(); }
      res.writeHead(404); res.end();
    });
    await new Promise((ok) => srv.listen(0, '127.0.0.1', ok));
    const browser = await launch();
    try {
      const page = await browser.newPage();
      await page.addInitScript(() => {
        // Once the first script has both answers and has tried to write them (the task after), the rest may come.
        let start;
        Object.defineProperty(window, '__varnoltFirst', { configurable: true, get: () => start, set: (v) => {
          start = v;
          Promise.allSettled([...v.answers.values()]).then(() => setTimeout(() => fetch('/rest')));
        } });
        new MutationObserver((_, o) => {
          if (!document.getElementById('root')?.hasAttribute('data-first-screen')) return;
          o.disconnect();
          window.__written = { readyState: document.readyState, rows: [...document.querySelectorAll('[data-side="left"] .entry')].map((r) => r.dataset.name) };
        }).observe(document, { subtree: true, childList: true, attributes: true });
      });
      await page.goto(`http://127.0.0.1:${srv.address().port}/`);
      await page.waitForFunction(() => window.__written);
      // Still "loading": the parser had not yet run the interface's script element.
      assert.deepEqual(await page.evaluate(() => window.__written), { readyState: 'loading', rows: ['a.txt', 'b.txt'] });
    } finally {
      await browser.close();
      srv.close();
    }
  });
});
