// The panels from the keyboard, in Chromium against the real server: sorting, quick search, the source
// selector and where the cursor lands.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, startRealServer } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# keyboard browser tests skipped: ${server.skip}`);

describe('the panels from the keyboard', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;

  const lay = (folder, files) => layFolder(server, folder, files);
  const openApp = (page) => openPage(page, server.url);
  const open = openFolder;
  /** Names in the order shown (rows are placed absolutely, so by their index). */
  const order = (page, side) => page.$$eval(`${panel(side)} .entry`, (els) =>
    els.sort((a, b) => a.dataset.index - b.dataset.index).map((e) => e.dataset.name));
  const cursorName = (page, side) => page.$eval(`${panel(side)} .entry.cursor`, (e) => e.dataset.name);

  test('folders first in natural order; headers sort and reverse, kept over a reload; quick search', async () => {
    lay('sorting', { 'mod10.txt': 'x'.repeat(10), 'Mod7.txt': 'x'.repeat(700), 'mod6.txt': 'x', 'zeta/': '', 'Alpha/': '', 'b.txt': 'x'.repeat(50) });
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = await openApp(page);
    await open(page, 'left', 'sorting');
    await page.waitForSelector(row('left', 'mod10.txt'));
    assert.deepEqual(await order(page, 'left'), ['Alpha', 'zeta', 'b.txt', 'mod6.txt', 'Mod7.txt', 'mod10.txt']);
    assert.match(await page.textContent(`${panel('left')} .status`), /2 folders, 4 files/);

    await page.click(`${panel('left')} .col-head [data-sort="size"]`);
    assert.deepEqual(await order(page, 'left'), ['Alpha', 'zeta', 'mod6.txt', 'mod10.txt', 'b.txt', 'Mod7.txt']);
    await page.click(`${panel('left')} .col-head [data-sort="size"]`);
    assert.deepEqual(await order(page, 'left'), ['zeta', 'Alpha', 'Mod7.txt', 'b.txt', 'mod10.txt', 'mod6.txt']);
    // The order stands on the column's header, not on the button inside it.
    assert.equal(await page.getAttribute(`${panel('left')} [role="columnheader"]:has([data-sort="size"])`, 'aria-sort'), 'descending');
    // The right panel keeps its own order.
    await open(page, 'right', 'sorting');
    await page.waitForSelector(row('right', 'mod10.txt'));
    assert.deepEqual((await order(page, 'right')).slice(2), ['b.txt', 'mod6.txt', 'Mod7.txt', 'mod10.txt']);

    await page.reload();
    await page.waitForSelector(`#root:not([data-first-screen]) ${row('left', 'mod10.txt')}`);
    assert.deepEqual(await order(page, 'left'), ['zeta', 'Alpha', 'Mod7.txt', 'b.txt', 'mod10.txt', 'mod6.txt']);
    await page.click(`${panel('left')} .col-head [data-sort="name"]`);

    // Quick search: letters move the cursor to the first name starting with them; the cursor follows the order.
    await page.click(row('left', 'Alpha'));
    await page.keyboard.type('mo');
    assert.equal(await cursorName(page, 'left'), 'mod6.txt');
    await page.waitForSelector(`${panel('left')} .quick-search >> text=mo`);
    await page.keyboard.type('d1');
    assert.equal(await cursorName(page, 'left'), 'mod10.txt');
    await page.keyboard.type('q'); // nothing starts with "mod1q": the cursor stays
    assert.equal(await cursorName(page, 'left'), 'mod10.txt');
    await page.keyboard.press('Escape');
    await page.waitForSelector(`${panel('left')} .quick-search`, { state: 'detached' });
    await page.keyboard.type('z');
    assert.equal(await cursorName(page, 'left'), 'zeta');
    // A pause ends it: the next letter starts a new search.
    await page.waitForSelector(`${panel('left')} .quick-search`, { state: 'detached', timeout: 4000 });
    await page.keyboard.type('b');
    assert.equal(await cursorName(page, 'left'), 'b.txt');
    await page.keyboard.press('ArrowUp');
    assert.equal(await cursorName(page, 'left'), 'zeta');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('names sort as ls -v and two-panel managers sort them: "." before "_", digits by value', async () => {
    lay('cnames', { 'main_old.c': '', 'main.c': '', 'main-new.c': '', 'main10.c': '', 'main9.c': '', 'Main.h': '' });
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = await openApp(page);
    await open(page, 'left', 'cnames');
    await page.waitForSelector(row('left', 'main_old.c'));
    assert.deepEqual(await order(page, 'left'), ['main-new.c', 'main.c', 'Main.h', 'main9.c', 'main10.c', 'main_old.c']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a folder entered from the drive list and one opened from the drive tile show the same path', async () => {
    lay('Projects', { 'app/': '', 'app/src/': '', 'app/src/main.c': 'int main;\n' });
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = await openApp(page);
    const want = 'C:\\Projects\\app\\src';
    for (const way of ['drive list', 'drive tile']) {
      await page.click(`${panel('left')} button[title="Sources"]`);
      // A backslash in an attribute selector is written twice.
      await page.click(`${panel('left')} .source[data-key="${way === 'drive list' ? 'root' : 'C:\\\\'}"]`);
      const levels = way === 'drive list' ? ['C:\\', 'Projects', 'app', 'src'] : ['Projects', 'app', 'src'];
      for (const f of levels) {
        await page.dblclick(row('left', f.replace('\\', '\\\\')));
        await page.waitForSelector(`${panel('left')} .crumb.last >> text=${f}`);
      }
      assert.equal(await page.textContent(`${panel('left')} .path-text`), want, way);
      await page.click(row('left', 'main.c'));
      await page.keyboard.press('F3');
      await page.waitForSelector('.viewer textarea.editor');
      assert.equal(await page.textContent('.viewer .viewer-path'), `${want}\\main.c`, way);
      await page.keyboard.press('Escape');
      await page.keyboard.press('F7');
      await page.waitForSelector(`.modal >> text=Create a folder in ${want}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal', { state: 'detached' });
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Alt+F1 / Alt+F2 open the sources; arrows and Enter pick one, never the folder behind; Esc goes back', async () => {
    lay('keysrc', { 'inner/': '', 'f.txt': 'x' });
    const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
    const errors = await openApp(page);
    await open(page, 'left', 'keysrc');
    await page.click(row('left', 'inner'));

    await page.keyboard.press('Alt+F1');
    await page.waitForSelector(`${panel('left')} .source.cursor`);
    let moves = 0;
    while (!(await page.$(`${panel('left')} .source.cursor[data-key^="C:"]`))) {
      assert.ok(++moves < 12, 'the arrow keys never reached the C: tile');
      await page.keyboard.press('ArrowRight');
    }
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'keysrc'));
    assert.equal(await page.$(row('left', 'f.txt')), null, 'Enter went to the folder behind the selector');
    const st = await (await fetch(`${server.url}/api/panel/left/state`)).json();
    assert.equal(st.showing_selector, false);
    assert.ok(!st.levels.some((l) => l.name === 'inner' || l.name === 'keysrc'), JSON.stringify(st.levels));

    // Alt+F2 works on the right side from the left one; Esc there returns to the folder it showed.
    await open(page, 'right', 'keysrc');
    await page.click(row('left', 'keysrc'));
    await page.keyboard.press('Alt+F2');
    await page.waitForSelector(`${panel('right')}.active .source.cursor`);
    await page.keyboard.press('Escape');
    await page.waitForSelector(row('right', 'f.txt'));
    assert.deepEqual(errors, []);
    await page.close();
  });
  test('the cursor lands on the folder or archive just left, the new folder and the renamed item', async () => {
    const d = lay('memory', { 'a/': '', 'b/': '', 'b/inner.txt': 'x', 'c.txt': 'c', 'd.txt': 'd' });
    execFileSync('python3', ['-c', 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], "w"); z.writestr("in/x.txt", "x"); z.close()',
      join(d, 'pack.zip')]);
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = await openApp(page);
    await open(page, 'left', 'memory');
    for (const [name, inside] of [['b', 'inner.txt'], ['pack.zip', 'in']]) {
      await page.click(row('left', name));
      await page.keyboard.press('Enter');
      await page.waitForSelector(row('left', inside));
      await page.keyboard.press('Backspace');
      await page.waitForSelector(`${row('left', name)}.cursor`);
    }
    // Two levels up through the breadcrumb: the cursor is on the first level left.
    await page.click(row('left', 'b'));
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'inner.txt'));
    await page.click(`${panel('left')} .crumb >> text=C:`);
    await page.waitForSelector(`${row('left', 'memory')}.cursor`);
    await page.dblclick(row('left', 'memory'));
    await page.waitForSelector(row('left', 'c.txt'));

    await page.click(row('left', 'a'));
    await page.keyboard.press('F7');
    await page.fill('.modal input.text', 'made');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${row('left', 'made')}.cursor`);

    await page.click(row('left', 'c.txt'));
    await page.keyboard.press('Shift+F6');
    await page.fill('.modal input.text', 'zz.txt');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${row('left', 'zz.txt')}.cursor`);
    assert.deepEqual(errors, []);
    await page.close();
  });
  test('a deep path folds its middle into a menu, shows the current folder whole and the path as the user knows it', async () => {
    const names = ['deep', 'a-rather-long-folder-name-one', 'another-long-folder-name-two', 'third-long-folder-name', 'fourth-long-folder', 'current-folder'];
    mkdirSync(join(server.drive, ...names), { recursive: true });
    const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
    const errors = await openApp(page);
    const r = await fetch(`${server.url}/api/panel/left/activate`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: '/C:/' + names.join('/') }) });
    assert.equal(r.status, 200);
    const nav = `${panel('left')} .crumbs`;
    await page.waitForSelector(`${nav} .crumb.last >> text=${names.at(-1)}`);
    await page.waitForSelector(`${nav} .crumb.more`);
    const fit = await page.$eval(nav, (el) => {
      const last = el.querySelector('.crumb.last span');
      return { nav: el.scrollWidth <= el.clientWidth + 1, last: last.scrollWidth <= last.clientWidth + 1 };
    });
    assert.deepEqual(fit, { nav: true, last: true });
    assert.equal(await page.textContent(`${panel('left')} .path-text`), 'C:\\' + names.join('\\'));

    await page.click(`${nav} .crumb.more`);
    const folded = await page.$$eval('.crumb-menu .crumb-item', (els) => els.map((e) => e.textContent));
    assert.ok(folded.length >= 1 && folded[0] === 'C:', folded.join(','));
    await page.click(`.crumb-menu .crumb-item >> text=${names[0]}`);
    await page.waitForSelector(`${nav} .crumb.last >> text=${names[0]}`);
    await page.waitForSelector(`${nav} .crumb.more`, { state: 'detached' });
    assert.equal(await page.textContent(`${panel('left')} .path-text`), 'C:\\deep');
    await page.keyboard.press('F7');
    await page.waitForSelector('.modal >> text=Create a folder in C:\\deep');
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await page.close();
  });
  test('a refresh from a page behind the server (its event still on the way) leaves the panel where the server has it', async () => {
    const names = ['ahead', 'first-level-of-the-new-place', 'second-level-of-the-new-place', 'third-level', 'here'];
    mkdirSync(join(server.drive, ...names), { recursive: true });
    const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
    // Events pass through here; while `held` is set they wait, as on a slow network or a busy page.
    let held = null;
    await page.routeWebSocket('**/api/ws', (ws) => {
      const up = ws.connectToServer();
      up.onMessage((m) => (held ? held.push(m) : ws.send(m)));
    });
    const errors = await openApp(page);
    lay('behind', { 'one/': '' });
    await open(page, 'left', 'behind');
    await page.waitForSelector('.conn-state.on');
    held = [];
    const r = await fetch(`${server.url}/api/panel/left/activate`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: '/C:/' + names.join('/') }) });
    assert.equal(r.status, 200);
    // The page, still showing the folder it had, is focused again: it lists its panels anew.
    const asked = page.waitForResponse((res) => /\/api\/panel\/left\/(state|breadcrumb)$/.test(res.url()));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await asked;
    const now = await (await fetch(`${server.url}/api/panel/left/state`)).json();
    assert.deepEqual(now.levels.map((l) => l.name).slice(-names.length), names, 'the panel was sent elsewhere');
    await page.waitForSelector(`${panel('left')} .crumbs .crumb.last >> text=${names.at(-1)}`);
    assert.equal(await page.textContent(`${panel('left')} .path-text`), 'C:\\' + names.join('\\'));
    assert.deepEqual(errors, []);
    await page.close();
  });
  test('quiet controls: no calls that answer 503, no console errors over F3/Esc/F4; honest counts, icons and forms', async () => {
    lay('quiet', { 'one/': '', 'note.txt': 'hello' });
    const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
    const console = [];
    page.on('console', (m) => { if (m.type() === 'error') console.push(m.text()); });
    const failed = [];
    page.on('response', (r) => { if (r.status() >= 500) failed.push(`${r.status()} ${r.url()}`); });
    const errors = await openApp(page);
    await open(page, 'left', 'quiet');
    await page.waitForSelector(row('left', 'note.txt'));
    assert.match(await page.textContent(`${panel('left')} .status`), /^1 folder, 1 file/);
    assert.equal(await page.$(`${panel('left')} .tab-add`), null, 'tabs are not kept: no "+"');
    for (let i = 0; i < 3; i++) {
      await page.click(row('left', 'note.txt'));
      await page.keyboard.press(i === 1 ? 'F4' : 'F3');
      await page.waitForSelector('.modal.viewer');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal.viewer', { state: 'detached' });
    }
    await page.click(`${panel('left')} button[title="View: small"]`);
    await page.waitForSelector(`${panel('left')} .entries.mode-small`);
    await page.click(`${panel('left')} button[title="View: list"]`);

    await page.click(`${panel('right')} button[title="Sources"]`);
    await page.waitForSelector(`${panel('right')} .source[data-key="home"]`);
    assert.equal(await page.$(`${panel('right')} .source .star`), null, 'favourites are not kept: no star');
    const icon = (key) => page.$eval(`${panel('right')} .source[data-key="${key}"] .source-icon`, (e) => e.innerHTML);
    assert.notEqual(await icon('root'), await icon('home'));

    await page.click('button:has-text("Connections")');
    await page.click('.modal button:has-text("Add")');
    await page.waitForSelector('.conn-form');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'name');
    await page.selectOption('.conn-form select[name="protocol"]', 'SFTP');
    await page.check('.conn-form input[name="use_tunnel"]');
    const save = await page.locator('.conn-form button[type="submit"]').boundingBox();
    assert.ok(save && save.y >= 0 && save.y + save.height <= 640, `Save at ${JSON.stringify(save)}`);
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
    await page.keyboard.press('Escape');

    assert.deepEqual({ errors, console, failed }, { errors: [], console: [], failed: [] });
    await page.close();
  });
  test('after Expand and Collapse the focus is back in the terminal and Space reaches the shell', async () => {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = await openApp(page);
    await page.click(`${panel('left')} .status`);
    await page.keyboard.press('Control+o');
    const pane = `${panel('left')} .terminal-pane`;
    await page.waitForSelector(`${pane} .term-status.open`);
    for (const [title, max] of [['Expand', true], ['Collapse', false]]) {
      await page.click(`${pane} button[title="${title}"]`);
      await page.waitForFunction(() => !!document.activeElement?.closest('.terminal-pane .xterm'));
      await page.keyboard.type(`echo ${title} ok`);
      await page.keyboard.press('Enter');
      await page.waitForFunction(([p, t]) => (document.querySelector(`${p} .xterm-rows`)?.textContent.split(`${t} ok`).length ?? 0) >= 3,
        [pane, title]);
      assert.equal(!!(await page.$(`${panel('left')}.term-max`)), max, `Space did not press ${title}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});
