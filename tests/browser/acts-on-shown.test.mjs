// The interface acts on what the user saw, in Chromium against the real server: a copy or a new folder goes
// where its dialog said or nowhere, a save replaces only the file its editor read, a rename the disk refuses
// keeps its dialog, keys typed while a folder opens do not act on the folder being left, and a page loaded
// again shows each folder as the disk has it now, each cursor on its item.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cursorName, launch, layFolder, openFolder, openPage, panelSel, rowSel, startRealServer, waitEditorText } from './helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# browser tests of acting on what was shown skipped: ${server.skip}`);

describe('the interface acts on what the user saw', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = panelSel;
  const row = rowSel;
  async function cursorTo(page, side, name) {
    await page.click(row(side, name));
    await page.waitForSelector(`${row(side, name)}.cursor`);
  }

  test('a copy or move whose target panel moved since its question is refused and writes nothing', async () => {
    const src = layFolder(server, 'seen-src', { 'f.txt': 'the file' });
    const dst = layFolder(server, 'seen-dst', { 'scratch/': '' });
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const first = await context.newPage();
    const errors = await openPage(first, server.url);
    await openFolder(first, 'left', 'seen-src');
    await openFolder(first, 'right', 'seen-dst');
    const second = await context.newPage();
    await openPage(second, server.url);
    await second.waitForSelector(row('right', 'scratch'));

    for (const [key, verb, done] of [['F5', 'Copy', 'copied'], ['F6', 'Move', 'moved']]) {
      await first.bringToFront();
      await cursorTo(first, 'left', 'f.txt');
      await first.keyboard.press(key);
      const question = await first.waitForSelector(`.modal >> text=${verb} to`);
      assert.match(await question.textContent(), /seen-dst \(right panel\)\?/);
      // The other tab takes the right panel into a subfolder while the question is open.
      await second.bringToFront();
      await second.dblclick(row('right', 'scratch'));
      await second.waitForSelector(`${panel('right')} .crumb.last >> text=scratch`);
      await first.bringToFront();
      await first.keyboard.press('Enter');
      await first.waitForSelector(`${panel('left')} .panel-notice >> text=${verb} failed: The right panel shows another folder now; nothing was ${done}.`);
      assert.deepEqual(readdirSync(join(dst, 'scratch')), [], `${verb} wrote into the folder the question did not name`);
      assert.deepEqual(readdirSync(dst), ['scratch']);
      assert.ok(existsSync(join(src, 'f.txt')));
      // Back to the folder the question named, for the next round.
      await second.bringToFront();
      await second.keyboard.press('Backspace');
      await second.waitForSelector(`${row('right', 'scratch')}`);
      await first.waitForSelector(row('right', 'scratch'));
    }
    // Asked again where the panel is now, the copy goes there.
    await first.bringToFront();
    await cursorTo(first, 'left', 'f.txt');
    await first.keyboard.press('F5');
    await first.waitForSelector('.modal >> text=Copy to');
    await first.keyboard.press('Enter');
    await first.waitForSelector(row('right', 'f.txt'));
    assert.deepEqual(readdirSync(dst).sort(), ['f.txt', 'scratch']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a new folder whose panel moved since its dialog is refused and made nowhere', async () => {
    const d = layFolder(server, 'mk', { 'inner/': '' });
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const first = await context.newPage();
    const errors = await openPage(first, server.url);
    await openFolder(first, 'left', 'mk');
    const second = await context.newPage();
    await openPage(second, server.url);
    await second.waitForSelector(row('left', 'inner'));
    await first.bringToFront();
    await first.keyboard.press('F7');
    await first.waitForSelector('.modal >> text=/Create a folder in .*mk$/');
    // The other tab takes the panel into the subfolder while the dialog is open.
    await second.bringToFront();
    await second.dblclick(row('left', 'inner'));
    await second.waitForSelector(`${panel('left')} .crumb.last >> text=inner`);
    await first.bringToFront();
    await first.keyboard.type('made');
    await first.keyboard.press('Enter');
    const refused = 'Creating the folder failed: The left panel shows another folder now; nothing was created.';
    await first.waitForSelector(`${panel('left')} .panel-notice >> text=${refused}`);
    // The dialog says it too, and keeps the name typed.
    await first.waitForSelector(`.modal .ask-problem[role="alert"] >> text=${refused}`);
    assert.equal(await first.inputValue('.modal input.text'), 'made');
    assert.deepEqual(readdirSync(join(d, 'inner')), [], 'the folder was made where the dialog did not say');
    assert.deepEqual(readdirSync(d), ['inner']);
    await first.keyboard.press('Escape');
    await first.waitForSelector('.modal', { state: 'detached' });
    // Asked again where the panel is now, it is made there.
    await first.keyboard.press('F7');
    await first.waitForSelector('.modal >> text=/Create a folder in .*inner$/');
    await first.keyboard.type('made');
    await first.keyboard.press('Enter');
    await first.waitForSelector(row('left', 'made'));
    assert.deepEqual(readdirSync(join(d, 'inner')), ['made']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('of two tabs saving one file, the later save asks before it replaces the other\'s, however close they come', async () => {
    const d = layFolder(server, 'two-saves', { 'f.txt': 'original\n' });
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const pages = [await context.newPage(), await context.newPage()];
    const errors = [];
    for (const [i, page] of pages.entries()) {
      await page.bringToFront();
      errors.push(...await openPage(page, server.url));
      if (i === 0) await openFolder(page, 'left', 'two-saves');
      await cursorTo(page, 'left', 'f.txt');
      await page.keyboard.press('F4');
      await waitEditorText(page, 'original\n');
    }
    const [a, b] = pages;
    // A's save is held on its way to the server until B has saved: whatever A checked before it sent its
    // text, the file is B's by the time A's write arrives.
    let sent;
    const aSent = new Promise((r) => { sent = r; });
    let letGo;
    const held = new Promise((r) => { letGo = r; });
    await a.route('**/api/panel/left/file', async (route) => {
      if (route.request().method() === 'PUT') { sent(); await held; }
      await route.continue();
    });
    await a.bringToFront();
    await a.fill('.viewer .cm-content', 'from A\n');
    await a.keyboard.press('Control+s');
    await aSent;
    await b.bringToFront();
    await b.fill('.viewer .cm-content', 'from B\n');
    await b.keyboard.press('Control+s');
    await b.waitForSelector('.viewer .badge.saved >> text=Saved');
    assert.equal(readFileSync(join(d, 'f.txt'), 'utf8'), 'from B\n');
    letGo();
    await a.bringToFront();
    await a.waitForSelector('.viewer-conflict >> text=f.txt changed on disk since it was opened');
    assert.equal(readFileSync(join(d, 'f.txt'), 'utf8'), 'from B\n', "A's save replaced B's without asking");
    // Asked, A may still put its text there.
    await a.click('.viewer-conflict button:has-text("Overwrite")');
    await a.waitForSelector('.viewer .badge.saved >> text=Saved');
    assert.equal(readFileSync(join(d, 'f.txt'), 'utf8'), 'from A\n');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a rename the disk refuses keeps its dialog and the typed name, with the reason', async () => {
    const d = layFolder(server, 'renames', { 'a.txt': 'a' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'renames');
    await cursorTo(page, 'left', 'a.txt');
    await page.keyboard.press('Shift+F6');
    await page.waitForSelector('.modal input.text:focus');
    const long = 'n'.repeat(300) + '.txt';
    await page.keyboard.press('Control+a');
    await page.keyboard.type(long);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal .ask-problem[role="alert"] >> text=Could not rename a.txt: File name too long');
    assert.equal(await page.inputValue('.modal input.text'), long);
    assert.ok(await page.$('.modal input.text:focus'), 'the text box keeps the keys');
    // The panel says it too, as it says every failure.
    await page.waitForSelector(`${panel('left')} .panel-notice >> text=Could not rename a.txt: File name too long`);
    // Changed, the name is taken and the dialog closes.
    await page.keyboard.press('Control+a');
    await page.keyboard.type('b.txt');
    await page.waitForSelector('.modal .ask-problem', { state: 'detached' });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForSelector(`${row('left', 'b.txt')}.cursor`);
    assert.deepEqual(readdirSync(d), ['b.txt']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('while a folder opens the panel says so, and keys meant for entries do not act on the folder being left', async () => {
    layFolder(server, 'slow', { 'docs/': '', 'extra.txt': 'of the folder left', 'zz.txt': 'z' });
    writeFileSync(join(server.drive, 'slow', 'docs', 'inner.txt'), 'inside');
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'slow');
    await cursorTo(page, 'left', 'docs');
    // The server takes its time with the folder (as a slow FTP server does): its reply is held here.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/panel/left/enter', async (route) => { await held; await route.continue(); });
    const reads = [];
    page.on('request', (r) => { if (r.url().includes('/file')) reads.push(r.url()); });
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.keyboard.press('F3');
    await page.keyboard.press('Insert');
    await page.waitForSelector(`${panel('left')}.loading[aria-busy="true"] .status .opening >> text=Opening docs`);
    assert.equal(await cursorName(page, 'left'), 'docs', 'the cursor moved in the folder being left');
    assert.equal(await page.locator(`${panel('left')} .entry.selected`).count(), 0);
    release();
    await page.waitForSelector(`${row('left', 'inner.txt')}.cursor`);
    await page.waitForSelector(`${panel('left')} .status .opening`, { state: 'detached' });
    assert.equal(await page.locator('.modal').count(), 0, 'a viewer opened');
    assert.deepEqual(reads, [], 'a file of the folder left was read');
    // Once listed, the keys act again.
    await page.keyboard.press('F3');
    await page.waitForSelector('.modal.viewer textarea');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a delete, rename, copy or move asked on one server is refused once its panel shows another whose paths read alike', async () => {
    const one = await startFtp();
    const two = await startFtp();
    try {
      for (const [name, ftp] of [['one', one], ['two', two]]) {
        writeFileSync(join(ftp.root, 'f.txt'), name);
        const r = await fetch(`${server.url}/api/connections`, { method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ name, protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass }) });
        assert.equal(r.status, 200);
      }
      const activate = async (side, key) => {
        const r = await fetch(`${server.url}/api/panel/${side}/activate`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ key }) });
        assert.equal(r.status, 200);
      };
      const dst = layFolder(server, 'elsewhere', {});
      await activate('right', dst);
      const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
      const errors = await openPage(page, server.url);
      // Each case: the key, the name typed into its question (if any), and what its panel says once it is answered.
      const cases = [
        ['F8', null, 'Delete failed: The left panel shows another folder now; nothing was deleted.'],
        ['Shift+F6', 'g.txt', 'Rename failed: The left panel shows another folder now; nothing was renamed.'],
        ['F5', null, 'Copy failed: The left panel shows another folder now; nothing was copied.'],
        ['F6', null, 'Move failed: The left panel shows another folder now; nothing was moved.'],
      ];
      for (const [key, typed, said] of cases) {
        await activate('left', 'net:one');
        await page.waitForFunction(() => document.querySelector('[data-side="left"] .crumb')?.textContent.includes('one'));
        await cursorTo(page, 'left', 'f.txt');
        await page.keyboard.press(key);
        await page.waitForSelector('.modal .btn.primary');
        if (typed) {
          await page.keyboard.press('Control+a');
          await page.keyboard.type(typed);
        }
        // Another tab takes the left panel to the other server, where "/f.txt" names another file.
        await activate('left', 'net:two');
        await page.waitForFunction(() => document.querySelector('[data-side="left"] .crumb')?.textContent.includes('two'));
        await page.keyboard.press('Enter');
        await page.waitForSelector(`${panel('left')} .panel-notice >> text=${said}`);
        assert.deepEqual([readdirSync(one.root), readdirSync(two.root), readdirSync(dst)], [['f.txt'], ['f.txt'], []], key);
        assert.deepEqual([readFileSync(join(one.root, 'f.txt'), 'utf8'), readFileSync(join(two.root, 'f.txt'), 'utf8')], ['one', 'two']);
        if (await page.$('.modal')) {
          await page.keyboard.press('Escape');
          await page.waitForSelector('.modal', { state: 'detached' });
        }
        await page.keyboard.press('Escape');
      }
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await one.stop();
      await two.stop();
    }
  });

  test('a reopened event socket and a page loaded again show what another program wrote meanwhile, each cursor on its item', async () => {
    const left = layFolder(server, 'again-l', { 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c', 'd.txt': 'd' });
    layFolder(server, 'again-r', { 'x.txt': 'x', 'y.txt': 'y', 'z.txt': 'z' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    // The event socket passes through here, so that the test can cut it as a network would.
    const sockets = [];
    await page.routeWebSocket('**/api/ws', (ws) => { ws.connectToServer(); sockets.push(ws); });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'again-l');
    await openFolder(page, 'right', 'again-r');
    await cursorTo(page, 'right', 'y.txt');
    await cursorTo(page, 'left', 'c.txt');
    // Another program writes into the folder while the socket is down: no event tells the server.
    await page.waitForSelector('.conn-state.on');
    sockets.at(-1).close();
    await page.waitForSelector('.conn-state.off');
    writeFileSync(join(left, 'a2.txt'), 'new');
    server.own(join(left, 'a2.txt'));
    await page.waitForSelector(row('left', 'a2.txt'));
    assert.equal(await cursorName(page, 'left'), 'c.txt');
    assert.equal(await cursorName(page, 'right'), 'y.txt');
    writeFileSync(join(left, 'b2.txt'), 'new');
    server.own(join(left, 'b2.txt'));
    await page.reload();
    await page.waitForSelector(`#root:not([data-first-screen]) ${row('left', 'b2.txt')}`);
    assert.equal(await cursorName(page, 'left'), 'c.txt');
    assert.equal(await cursorName(page, 'right'), 'y.txt');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
