// Demo mode in headless Chromium: the whole app against its simulated backend,
// served as the real page layout from a static server that must see no API traffic.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launch, outputDir, startStaticServer } from './helpers.mjs';

// The shipped bundle; `hooked` is the same interface with its test hooks, for what only they can see.
let srv; let hooked; let browser;
before(async () => { srv = await startStaticServer(); hooked = await startStaticServer({}, { testHooks: true }); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); await hooked?.close(); });

async function openDemo(query = '', server = srv, colorScheme = 'dark') {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 }, colorScheme });
  const requests = []; const sockets = []; const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('websocket', (w) => sockets.push(w.url()));
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.url}/?demo${query}`);
  await page.waitForSelector('#root:not([data-first-screen]) [data-side="left"] .entry');
  await page.waitForSelector('#root:not([data-first-screen]) [data-side="right"] .entry');
  return { page, requests, sockets, errors };
}
const panel = (side) => `[data-side="${side}"]`;
const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;
const names = (page, side) => page.$$eval(`${panel(side)} .entry`, (els) => els.map((e) => e.dataset.name));

async function cursorTo(page, side, name) {
  await page.click(row(side, name));
  await page.waitForSelector(`${row(side, name)}.cursor`);
}

describe('demo mode', () => {
  test('shows both panels, takes a screenshot per theme, and sends nothing to the server', async () => {
    // The browser's preference chooses the theme; "?theme=" chooses over it.
    for (const [theme, query, preferred] of [['dark', '', 'dark'], ['light', '', 'light'], ['light', '&theme=light', 'dark'], ['dark', '&theme=dark', 'light']]) {
      const { page, requests, sockets, errors } = await openDemo(query, srv, preferred);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      assert.ok((await names(page, 'left')).includes('Documents'));
      assert.ok((await names(page, 'right')).includes('report.md'));
      // open a terminal as well, so the check covers the terminal socket too
      await page.keyboard.press('Control+o');
      await page.waitForSelector(`${panel('left')} .term-status.open`);
      await page.waitForTimeout(200);
      await page.screenshot({ path: join(outputDir, `demo-${theme}.png`) });
      // The terminal's code comes with the page's own script; nothing else is asked for.
      const own = [`${srv.url}/?demo${query}`, `${srv.url}/webui/bundle.js`];
      const foreign = requests.filter((u) => !u.startsWith('data:') && !u.startsWith('blob:') && !own.includes(u));
      assert.deepEqual(foreign, []);
      assert.deepEqual(sockets, []);
      assert.deepEqual(errors, []);
      // The shipped bundle carries no test hook.
      assert.equal(await page.evaluate(() => '__varnoltDemo' in window), false);
      await page.close();
    }
    assert.deepEqual(srv.other, []);
  });

  test('keyboard navigation: enter, up, back, switch panels', async () => {
    const { page } = await openDemo();
    await cursorTo(page, 'left', 'Documents');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'budget.csv'));
    await page.keyboard.press('Backspace');
    await page.waitForSelector(`${row('left', 'Documents')}.cursor`);
    await page.click(`${panel('left')} button[title="Back"]`);
    await page.waitForSelector(row('left', 'notes.txt'));
    await page.keyboard.press('Tab');
    await page.waitForSelector(`${panel('right')}.active`);
    await page.click(`${panel('right')} .crumb >> text=Users`);
    await page.waitForSelector(row('right', 'demo'));
    await page.close();
  });

  test('create, rename, delete, copy and move through the function keys', async () => {
    const { page } = await openDemo();
    await cursorTo(page, 'left', 'todo.txt');
    await page.keyboard.press('F7');
    await page.fill('.modal input.text', 'fresh');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'fresh'));

    await cursorTo(page, 'left', 'fresh');
    await page.keyboard.press('Shift+F6');
    await page.fill('.modal input.text', 'renamed');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'renamed'));

    await cursorTo(page, 'left', 'todo.txt');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'todo.txt'));

    // Folders are not moved: said at once, without a dialog.
    await cursorTo(page, 'left', 'renamed');
    await page.keyboard.press('F6');
    await page.waitForSelector(`${panel('left')} .panel-notice >> text=Folders are not moved: renamed`);
    assert.equal(await page.locator('.modal').count(), 0);
    await cursorTo(page, 'left', 'firmware.bin');
    await page.keyboard.press('F6');
    await page.click('.modal button.primary');
    await page.waitForSelector(row('right', 'firmware.bin'));
    await page.waitForSelector(row('left', 'firmware.bin'), { state: 'detached' });

    // select two with Insert, delete both after confirming
    await cursorTo(page, 'right', 'notes.txt');
    await page.keyboard.press('Insert');
    await page.waitForSelector(`${row('right', 'notes.txt')}.selected`);
    await cursorTo(page, 'right', 'report.md');
    await page.keyboard.press('Insert');
    await page.keyboard.press('F8');
    assert.match(await page.textContent('.modal'), /Delete 2 items/);
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'report.md'), { state: 'detached' });
    assert.ok(!(await names(page, 'right')).includes('notes.txt'));
    await page.close();
  });

  test('edit and save a text file, view an image, and see a binary file refused', async () => {
    const { page } = await openDemo();
    await cursorTo(page, 'left', 'todo.txt');
    await page.keyboard.press('F4');
    await page.waitForSelector('.viewer .cm-content');
    await page.fill('.viewer .cm-content', 'edited in the browser\n');
    await page.keyboard.press('Control+s');
    await page.waitForSelector('.viewer .badge.saved >> text=Saved');
    await page.keyboard.press('Escape');
    await page.keyboard.press('F3');
    await page.waitForFunction(() => document.querySelector('.viewer textarea')?.value === 'edited in the browser\n');
    await page.keyboard.press('Escape');

    await cursorTo(page, 'left', 'firmware.bin');
    await page.keyboard.press('F3');
    await page.waitForSelector('.viewer-msg >> text=binary file');
    await page.keyboard.press('Escape');

    await cursorTo(page, 'left', 'Pictures');
    await page.keyboard.press('Enter');
    await page.dblclick(row('left', 'sunset.svg'));
    await page.waitForFunction(() => { const i = document.querySelector('.viewer img'); return i && i.complete && i.naturalWidth === 640; });
    await page.close();
  });

  test('upload from the file picker and errors shown to the user', async () => {
    const { page } = await openDemo();
    await page.setInputFiles('input[data-upload="right"]', { name: 'hello.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') });
    await page.waitForSelector(row('right', 'hello.txt'));
    await page.click('button >> text=Connections');
    await page.click('.conn >> nth=0 >> button.primary');
    // A connection that fails says why beside it and by the panel it was meant for.
    await page.waitForSelector('.conn >> nth=0 >> .conn-failed >> text=not reachable');
    await page.waitForSelector(`${panel('left')} .panel-notice >> text=not reachable`);
    await page.close();
  });

  test('connection form shows tunnel fields only while the tunnel is on', async () => {
    const { page } = await openDemo('', hooked);
    await page.click('button >> text=Connections');
    await page.click('.modal button >> text=Add');
    await page.fill('input[name="name"]', 'lab');
    await page.fill('input[name="host"]', 'lab.example');
    await page.fill('input[name="user"]', 'me');
    assert.equal(await page.$('input[name="tunnel_host"]'), null);
    await page.check('input[name="use_tunnel"]');
    await page.fill('input[name="tunnel_host"]', 'jump.example');
    await page.click('.modal button >> text=Save');
    await page.waitForSelector('.conn-name >> text=lab');
    const saved = await page.evaluate(async () => (await window.__varnoltDemo.connections).find((c) => c.name === 'lab'));
    assert.equal(saved.use_tunnel, true);
    assert.equal(saved.tunnel_host, 'jump.example');
    assert.equal(saved.pass, null);
    await page.close();
  });

  test('a 10,000-entry folder renders only the visible rows and reaches the end', async () => {
    const { page } = await openDemo();
    await cursorTo(page, 'left', 'big-folder');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'record-00000.log'));
    assert.ok((await names(page, 'left')).length < 120);
    await page.keyboard.press('End');
    await page.waitForSelector(`${row('left', 'record-09999.log')}.cursor`);
    await page.keyboard.press('PageUp');
    await page.waitForSelector(`${panel('left')} .entry.cursor`);
    assert.ok((await names(page, 'left')).length < 120);
    // After every step the cursor row lies wholly inside the list's box.
    const inView = () => page.evaluate(() => {
      const box = document.querySelector('[data-side="left"] .scroller').getBoundingClientRect();
      const r = document.querySelector('[data-side="left"] .entry.cursor')?.getBoundingClientRect();
      return !!r && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    });
    const steps = [['Home', 1], ['ArrowDown', 60], ['PageDown', 3], ['ArrowUp', 45], ['End', 1], ['PageUp', 2], ['ArrowUp', 30]];
    for (const [key, times] of steps) {
      for (let i = 0; i < times; i++) await page.keyboard.press(key);
      await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => r(true))));
      assert.ok(await inView(), `after ${times} × ${key} the cursor row is out of view`);
    }
    await page.close();
  });

  test('the terminal code runs only once a terminal is opened; then it echoes a command', async () => {
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await page.coverage.startJSCoverage({ resetOnNavigation: false, reportAnonymousScripts: true });
    await page.goto(`${srv.url}/?demo`);
    await page.waitForSelector(`#root:not([data-first-screen]) ${row('left', 'Documents')}`);
    // The page's inline script does not hold xterm.js at all; its code comes as text from the script's
    // route and is evaluated as a module of its own (a blob: URL) once a terminal opens.
    const xtermRan = async () => {
      const scripts = (await page.coverage.stopJSCoverage()).filter((c) => c.source?.includes('xterm-helper-textarea'));
      assert.deepEqual(scripts.filter((c) => !c.url.startsWith('blob:')).map((c) => c.url), [], 'a script other than its module holds xterm.js');
      await page.coverage.startJSCoverage({ resetOnNavigation: false, reportAnonymousScripts: true });
      return scripts.some((c) => c.url.startsWith('blob:') && c.functions.some((f) => f.ranges.some((r) => r.count > 0)));
    };
    assert.equal(await xtermRan(), false, 'xterm.js evaluated before any terminal was opened');
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${panel('left')} .term-status.open`);
    await page.keyboard.type('echo hello-from-xterm');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => (document.querySelector('[data-terminal="left"] .xterm-rows')?.textContent ?? '').includes('hello-from-xtermdemo'));
    assert.equal(await xtermRan(), true);
    await page.click(`${panel('left')} .term-head button[title="Expand"]`);
    await page.waitForSelector(`${panel('left')}.term-max`);
    await page.close();
  });

  test("a failed load of the terminal's or the editor's code is shown, and the next use loads it", async () => {
    const { page } = await openDemo();
    await page.route('**/webui/bundle.js', (r) => r.fulfill({ status: 503, body: 'busy' }));
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${panel('left')} .term-status.failed`);
    assert.match(await page.textContent(`${panel('left')} .term-failure`), /^The terminal could not be loaded: .*HTTP 503$/);
    await cursorTo(page, 'left', 'todo.txt');
    await page.keyboard.press('F4');
    await page.waitForSelector('.toast.error >> text=The editor could not be loaded');
    await page.keyboard.press('Escape');
    await page.unroute('**/webui/bundle.js');
    // Hiding and showing the terminal, and F4 again, try once more.
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${panel('left')} .terminal-pane`, { state: 'detached' });
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${panel('left')} .term-status.open`);
    await cursorTo(page, 'left', 'todo.txt');
    await page.keyboard.press('F4');
    await page.waitForSelector('.viewer .cm-content');
    await page.close();
  });

  test('the interface starts from its packed code without asking for the bundle, and without an inflater from the bundle', async () => {
    const plain = await openDemo();
    assert.deepEqual(plain.requests.filter((u) => u.endsWith('/webui/bundle.js')), []);
    assert.deepEqual(plain.errors, []);
    await plain.page.close();
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const bundles = []; const errors = [];
    page.on('request', (r) => { if (r.url().endsWith('/webui/bundle.js')) bundles.push(r.url()); });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript(() => { delete window.DecompressionStream; });
    await page.goto(`${srv.url}/?demo`);
    await page.waitForSelector(`#root:not([data-first-screen]) ${row('left', 'Documents')}`);
    await cursorTo(page, 'left', 'Documents');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'budget.csv'));
    assert.equal(bundles.length, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
