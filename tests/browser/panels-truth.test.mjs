// What the panels show and offer, in Chromium against the real server: a change made while the page
// loads, copies onto the file itself, quick search with blanks, the viewer's keys, a busy line whose panel
// went elsewhere, names of any length, a zoomed window, and nothing offered that does nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, outputDir, startRealServer } from './helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# panel browser tests skipped: ${server.skip}`);

// A kept-alive connection the server closed after its idle time fails at once: such a request goes again.
const api = async (path, method = 'GET', body) => {
  const send = () => fetch(`${server.url}${path}`, {
    method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
  });
  try { return await send(); } catch (e) {
    if (e.cause?.code !== 'UND_ERR_SOCKET') throw e;
    return send();
  }
};

// Holds the page's event socket until the test lets it open: what happens before is what a slow
// socket would miss.
const HOLD_EVENT_SOCKET = () => {
  const Real = window.WebSocket;
  let open;
  const gate = new Promise((r) => { open = r; });
  window.__openEventSocket = () => open();
  window.WebSocket = function (url, protocols) {
    if (!String(url).endsWith('/api/ws')) return new Real(url, protocols);
    let real = null;
    const held = {
      readyState: 0, binaryType: 'blob', onopen: null, onmessage: null, onclose: null, onerror: null,
      send(d) { real?.send(d); },
      close() { held.readyState = 3; real?.close(); },
    };
    gate.then(() => {
      if (held.readyState === 3) return;
      real = new Real(url, protocols);
      window.__dropEventSocket = () => real.close();
      real.onopen = (e) => { held.readyState = 1; held.onopen?.(e); };
      real.onmessage = (e) => held.onmessage?.(e);
      real.onclose = (e) => { held.readyState = 3; held.onclose?.(e); };
      real.onerror = (e) => held.onerror?.(e);
    });
    return held;
  };
  window.WebSocket.OPEN = 1;
};

/** WCAG contrast of an element's text on what is drawn behind it (translucent layers blended). */
function contrastOf(el) {
  const rgba = (c) => { const m = c.match(/[\d.]+/g).map(Number); return { r: m[0], g: m[1], b: m[2], a: m[3] ?? 1 }; };
  const layers = [];
  for (let n = el; n; n = n.parentElement) {
    const bg = rgba(getComputedStyle(n).backgroundColor);
    if (bg.a > 0) layers.push(bg);
    if (bg.a === 1) break;
  }
  let under = { r: 0, g: 0, b: 0 };
  for (const l of layers.reverse()) under = { r: l.r * l.a + under.r * (1 - l.a), g: l.g * l.a + under.g * (1 - l.a), b: l.b * l.a + under.b * (1 - l.a) };
  const fg = rgba(getComputedStyle(el).color);
  const text = { r: fg.r * fg.a + under.r * (1 - fg.a), g: fg.g * fg.a + under.g * (1 - fg.a), b: fg.b * fg.a + under.b * (1 - fg.a) };
  const lum = ({ r, g, b }) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(text), lum(under)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

describe('what the panels show and offer', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;
  const notices = (page, side) => page.$$eval(`${panel(side)} .panel-notice .notice-text`, (ns) => ns.map((n) => n.textContent));
  async function newPage(viewport = { width: 1400, height: 860 }, theme = 'dark') {
    const page = await browser.newPage({ viewport });
    const errors = await openPage(page, `${server.url}/?theme=${theme}`);
    return { page, errors };
  }
  async function cursorTo(page, side, name) {
    await page.click(row(side, name));
    await page.waitForSelector(`${row(side, name)}.cursor`);
  }

  test('a change made between the first state request and the event socket opening is shown', async () => {
    layFolder(server, 'race', { 'a.txt': 'a' });
    assert.equal((await api('/api/panel/left/activate', 'POST', { key: '/C:/race' })).status, 200);
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await page.addInitScript(HOLD_EVENT_SOCKET);
    const errors = await openPage(page, server.url);
    await page.waitForSelector(row('left', 'a.txt'));
    // Made elsewhere (another tab, a script) while the page has no event socket yet.
    assert.equal((await api('/api/panel/left/mkdir', 'POST', { name: 'made-meanwhile' })).status, 200);
    await page.waitForTimeout(300);
    await page.evaluate(() => window.__openEventSocket());
    await page.waitForSelector(row('left', 'made-meanwhile'), { timeout: 5000 });

    // A state asked for as the socket opens again but answered after a newer push does not undo the push.
    const held = [];
    await page.route('**/api/panel/left/state', async (route) => {
      const answer = await route.fetch();
      held.push(() => route.fulfill({ response: answer }));
    });
    await page.evaluate(() => window.__dropEventSocket());
    for (let i = 0; i < 100 && !held.length; i++) await page.waitForTimeout(50);
    assert.equal(held.length, 1, 'the reopened socket did not read the panel again');
    assert.equal((await api('/api/panel/left/mkdir', 'POST', { name: 'made-later' })).status, 200);
    await page.waitForSelector(row('left', 'made-later'));
    held[0]();
    await page.waitForTimeout(500);
    assert.ok(await page.$(row('left', 'made-later')), 'an older state replaced a newer push');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('copy and move onto the file itself are refused before any question, by the panel acted on', async () => {
    const dir = layFolder(server, 'same', { 'a.txt': 'mine', 'b.txt': 'b' });
    const { page, errors } = await newPage();
    await openFolder(page, 'left', 'same');
    await openFolder(page, 'right', 'same');
    for (const key of ['F5', 'F6']) {
      await cursorTo(page, 'left', 'a.txt');
      await page.keyboard.press(key);
      await page.waitForSelector(`${panel('left')} .panel-notice >> text=The source and the target are the same file`, { timeout: 3000 });
      assert.equal(await page.locator('.modal').count(), 0, `${key} asked first`);
      assert.deepEqual(await notices(page, 'right'), [], `${key} refused on the other panel`);
      await page.click(`${panel('left')} .panel-notice button[title="Dismiss"]`);
    }
    // The same folder reached by another path: only the server can tell, after the overwrite question; its
    // refusal still shows by the panel acted on.
    assert.equal((await api('/api/panel/right/activate', 'POST', { key: dir })).status, 200);
    await page.waitForSelector(`${panel('right')} .path-text:text-is("${dir}")`);
    await cursorTo(page, 'left', 'a.txt');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.click('.modal.overwrite button[data-answer="overwrite"]');
    await page.waitForSelector(`${panel('left')} .panel-notice >> text=The source and the target are the same file`);
    assert.deepEqual(await notices(page, 'right'), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a blank typed in a quick search is part of it: nothing is marked, F8 offers the found entry alone', async () => {
    layFolder(server, 'qs', { 'my file.txt': '1', 'my-notes.txt': '2', 'zed.txt': '3' });
    const { page, errors } = await newPage();
    await openFolder(page, 'left', 'qs');
    await cursorTo(page, 'left', 'zed.txt');
    await page.keyboard.type('my f');
    await page.waitForSelector(`${row('left', 'my file.txt')}.cursor`);
    assert.equal(await page.textContent(`${panel('left')} .quick-search b`), 'my f');
    assert.equal(await page.locator(`${panel('left')} .entry.selected`).count(), 0);
    await page.keyboard.press('Escape');
    await page.keyboard.press('F8');
    await page.waitForSelector('.modal .ask-items');
    assert.deepEqual(await page.$$eval('.modal .ask-items li', (ls) => ls.map((l) => l.textContent)), ['my file.txt']);
    await page.keyboard.press('Escape');
    // Outside a search, Space still marks.
    await page.keyboard.press(' ');
    await page.waitForSelector(`${row('left', 'my file.txt')}.selected`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('F8 on a folder says that everything in it goes, counted when the other panel lists it', async () => {
    layFolder(server, 'del', { 'sub/': '', 'sub/one.txt': '1', 'sub/two.txt': '2', 'plain.txt': 'p' });
    const { page, errors } = await newPage();
    await openFolder(page, 'left', 'del');
    await openFolder(page, 'right', 'del', 'sub');
    await cursorTo(page, 'left', 'sub');
    await page.keyboard.press('F8');
    await page.waitForSelector('.modal .ask');
    assert.equal(await page.textContent('.modal .ask p'), 'The folder "sub" and everything in it will be deleted permanently (2 items in it).');
    await page.keyboard.press('Escape');
    await cursorTo(page, 'left', 'plain.txt');
    await page.keyboard.press('F8');
    assert.equal(await page.textContent('.modal .ask p'), 'These items will be deleted permanently:');
    await page.keyboard.press('Escape');
    assert.ok(existsSync(join(server.drive, 'del', 'sub', 'one.txt')));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the viewer takes the keys as it opens: PageDown and the arrows move through the text', async () => {
    layFolder(server, 'view', { 'long.txt': Array.from({ length: 400 }, (_, i) => `line ${i}`).join('\n') });
    const { page, errors } = await newPage();
    await openFolder(page, 'left', 'view');
    await cursorTo(page, 'left', 'long.txt');
    await page.keyboard.press('F3');
    await page.waitForSelector('.viewer textarea.editor');
    await page.keyboard.press('PageDown');
    await page.keyboard.press('PageDown');
    // The text scrolls smoothly: wait for it to move.
    await page.waitForFunction(() => document.querySelector('.viewer textarea.editor').scrollTop > 0, null, { timeout: 3000 });
    await page.waitForTimeout(300);
    const top = await page.$eval('.viewer textarea.editor', (t) => t.scrollTop);
    for (let i = 0; i < 40; i++) await page.keyboard.press('ArrowUp');
    await page.waitForFunction((was) => document.querySelector('.viewer textarea.editor').scrollTop < was, top);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a busy line ends when its panel shows another folder; Operations is offered only while work is in flight', async () => {
    const ftp = await startFtp({ holdRetr: 'held.txt' });
    try {
      writeFileSync(join(ftp.root, 'held.txt'), 'held until released');
      layFolder(server, 'busy', { 'into/': '' });
      const conn = { name: 'held-ftp', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass };
      assert.equal((await api('/api/connections', 'POST', conn)).status, 200);
      const { page, errors } = await newPage();
      assert.equal(await page.locator('button:has-text("Operations")').count(), 0, 'Operations offered with nothing to show');
      await openFolder(page, 'right', 'busy', 'into');
      await page.click(`${panel('left')} button[title="Sources"]`);
      await page.click(`${panel('left')} .source[data-key="net:held-ftp"]`);
      await cursorTo(page, 'left', 'held.txt');
      await page.keyboard.press('F5');
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${panel('right')} .panel-busy >> text=Copying 1 item`);
      await page.click('button:has-text("Operations")');
      await page.waitForSelector('.modal .local-ops >> text=Copy held.txt');
      await page.keyboard.press('Escape');
      // The target panel goes up while the copy waits on the server.
      await page.click(`${panel('right')} .status`);
      await page.keyboard.press('Backspace');
      await page.waitForSelector(`${row('right', 'into')}.cursor`);
      writeFileSync(join(ftp.root, 'held.txt.go'), '');
      await page.waitForSelector(`${panel('right')} .panel-busy`, { state: 'detached', timeout: 10000 });
      await page.waitForSelector('button:has-text("Operations")', { state: 'detached' });
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await api('/api/connections/held-ftp', 'DELETE');
      await ftp.stop();
    }
  });

  test('names of any length are listed and sorted', async () => {
    layFolder(server, 'names', { 'short.txt': 's' });
    const long = [`${'n'.repeat(300000)}.txt`, `${'7'.repeat(300000)}.txt`, `é${'ü'.repeat(300000)}`];
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    // A remote listing may hold any name: the left panel's states carry some the local disk cannot.
    await page.route('**/api/panel/left/state', async (route) => {
      const r = await route.fetch();
      const st = await r.json();
      if (!st.showing_selector) st.entries.push(...long.map((name) => ({ name, path: `/C:/names/${name}`, is_dir: false, size: 1, modified: null })));
      await route.fulfill({ response: r, json: st });
    });
    // The page lists the panel again when its socket opens; that listing, without the names made up here, is held back.
    await page.route('**/api/panel/left/breadcrumb', (route) => route.fulfill({ json: { ok: true } }));
    assert.equal((await api('/api/panel/left/activate', 'POST', { key: '/C:/names' })).status, 200);
    const errors = await openPage(page, server.url);
    await page.waitForSelector(row('left', 'short.txt'));
    await page.waitForFunction(() => document.querySelectorAll('[data-side="left"] .entry').length === 4);
    const lengths = await page.$$eval(`${panel('left')} .entry`, (es) => es.map((e) => e.dataset.name.length));
    assert.deepEqual(lengths, [300004, 300001, 300004, 9], 'digits first, then letters with accents folded');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('at 150 % zoom of 1280×720 both listings stay usable; nothing is offered that does nothing', async () => {
    const files = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`file-${String(i).padStart(2, '0')}.txt`, 'x']));
    layFolder(server, 'zoom', { 'a-dir/': '', 'b-dir/': '', 'c-dir/': '', ...files });
    // 1280×720 at 150 %, and a window narrow enough to stack the panels.
    for (const [how, viewport, rows] of [['150 %', { width: 853, height: 480 }, 6], ['narrow', { width: 540, height: 760 }, 5]]) {
      const page = await browser.newPage({ viewport, deviceScaleFactor: 1.5 });
      const errors = await openPage(page, server.url);
      await openFolder(page, 'left', 'zoom');
      await openFolder(page, 'right', 'zoom');
      for (const side of ['left', 'right']) {
        const box = await page.$eval(`${panel(side)} .scroller`, (s) => {
          const r = s.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, h: s.clientHeight };
        });
        assert.ok(box.h >= rows * 26, `${how}: the ${side} list shows ${box.h / 26} rows`);
        assert.ok(box.bottom <= viewport.height && box.right <= viewport.width, `${how}: the ${side} list is cut off`);
        // One line per header, every label whole.
        const heads = await page.$$eval(`${panel(side)} .col-head button`, (bs) => bs.map((b) => {
          const range = document.createRange();
          range.selectNodeContents(b.firstChild);
          const rects = [...range.getClientRects()].filter((r) => r.width > 0);
          return { text: b.textContent, lines: new Set(rects.map((r) => Math.round(r.top))).size, fits: b.scrollWidth <= b.clientWidth };
        }));
        for (const h of heads) assert.ok(h.lines === 1 && h.fits, `${how}: the ${side} header "${h.text}" wraps or is cut`);
        const cells = await page.$$eval(`${row(side, 'file-00.txt')} > span`, (cs) => cs.filter((c) => c.offsetWidth > 0).map((c) => ({
          text: c.textContent, fits: c.scrollWidth <= c.clientWidth && c.scrollHeight <= c.clientHeight + 1 })));
        for (const c of cells) assert.ok(c.fits, `${how}: the ${side} cell "${c.text}" wraps or is cut`);
        await page.click(`${panel(side)} .status`);
        await page.keyboard.press('End');
        await page.waitForSelector(`${row(side, 'file-39.txt')}.cursor`);
        const seen = await page.$eval(`${row(side, 'file-39.txt')}`, (e) => {
          const r = e.getBoundingClientRect(); const s = e.closest('.scroller').getBoundingClientRect();
          return r.top >= s.top - 1 && r.bottom <= s.bottom + 1;
        });
        assert.ok(seen, `${how}: the ${side} cursor row is out of view`);
      }
      await page.screenshot({ path: join(outputDir, `panels-${viewport.width}x${viewport.height}.png`) });
      // The footer names Ctrl+O so that it cannot be read as "^0".
      assert.ok((await page.$$eval('.fkeys kbd', (ks) => ks.map((k) => k.textContent))).includes('Ctrl+O'));
      await page.click(`${panel('left')} button[title="Sources"]`);
      await page.waitForSelector(`${panel('left')} .source`);
      assert.equal(await page.locator('text=Favourites only').count(), 0);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('<DIR> reads at 4.5:1 or more on every row it can stand on, in both themes', async () => {
    layFolder(server, 'dirs', { 'a/': '', 'b/': '', 'c/': '', 'd/': '' });
    for (const theme of ['dark', 'light']) {
      const { page, errors } = await newPage({ width: 1400, height: 860 }, theme);
      await openFolder(page, 'left', 'dirs');
      await openFolder(page, 'right', 'dirs');
      // Left active: its cursor row; right: a plain row, a striped one, a marked one and the inactive panel's
      // cursor row.
      await page.click(row('right', 'd'), { modifiers: ['Control'] });
      await cursorTo(page, 'right', 'c');
      await cursorTo(page, 'left', 'a');
      for (const [where, sel] of [['plain', row('right', 'a')], ['striped', row('right', 'b')], ['marked', row('right', 'd')],
        ['inactive cursor', row('right', 'c')], ['active cursor', row('left', 'a')]]) {
        const ratio = await page.$eval(`${sel} .c-size`, contrastOf);
        assert.ok(ratio >= 4.5, `${theme}, ${where} row: <DIR> at ${ratio.toFixed(2)}:1`);
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});
