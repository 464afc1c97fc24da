// Operations a user can trust, in Chromium against the real server: overwrites are asked, failures are
// shown by their panel, work in flight is visible, and the panels follow changes made elsewhere.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, startRealServer, waitEditorText } from './helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

// Unprivileged, so that a read-only folder refuses the server as it would refuse a user.
const server = await startRealServer({ unprivileged: true });
if (server.skip) console.log(`# operation browser tests skipped: ${server.skip}`);

describe('operations in the web interface', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => {
    const ro = join(server.drive ?? '', 'ro');
    if (server.drive && existsSync(ro)) chmodSync(ro, 0o755);
    await browser?.close();
    server.stop?.();
  });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;
  const until = async (cond, what) => {
    const end = Date.now() + 10000;
    while (!cond()) {
      assert.ok(Date.now() < end, `never: ${what}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  };

  const lay = (folder, files) => layFolder(server, folder, files);

  async function openApp() {
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(server.url);
    await page.waitForSelector(`#root:not([data-first-screen]) ${panel('left')} .status`);
    return { page, errors };
  }
  const open = openFolder;
  async function cursorTo(page, side, name) {
    await page.click(row(side, name));
    await page.waitForSelector(`${row(side, name)}.cursor`);
  }
  const answer = (page, a) => page.click(`.modal.overwrite button[data-answer="${a}"]`);

  test('copy asks before overwriting: skip sends the rest, overwrite replaces; marks are cleared', async () => {
    const src = lay('csrc', { 'a.txt': 'new a', 'b.txt': 'new b' });
    const dst = lay('cdst', { 'a.txt': 'old a' });
    const { page, errors } = await openApp();
    await open(page, 'left', 'csrc');
    await open(page, 'right', 'cdst');
    await cursorTo(page, 'left', 'a.txt');
    await page.keyboard.press('Control+a');
    await page.waitForSelector(`${panel('left')} .entry.selected >> nth=1`);
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.overwrite >> text="a.txt" already exists');
    await answer(page, 'skip');
    await page.waitForSelector(row('right', 'b.txt'));
    assert.equal(readFileSync(join(dst, 'a.txt'), 'utf8'), 'old a');
    assert.equal(readFileSync(join(dst, 'b.txt'), 'utf8'), 'new b');
    // The next command acts on the cursor, not on the old marks.
    await page.waitForSelector(`${panel('left')} .entry.selected`, { state: 'detached' });
    await cursorTo(page, 'left', 'a.txt');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await answer(page, 'overwrite');
    await until(() => readFileSync(join(dst, 'a.txt'), 'utf8') === 'new a', 'a.txt overwritten');
    assert.ok(existsSync(join(src, 'a.txt')));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('rename onto an existing name asks: skip keeps both, overwrite replaces', async () => {
    const d = lay('ren', { 'x.txt': 'x content', 'y.txt': 'y content' });
    const { page } = await openApp();
    await open(page, 'left', 'ren');
    for (const [a, gone] of [['skip', false], ['overwrite', true]]) {
      await cursorTo(page, 'left', 'x.txt');
      await page.keyboard.press('Shift+F6');
      await page.fill('.modal input.text', 'y.txt');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.modal.overwrite >> text="y.txt" already exists');
      assert.equal(await page.locator('.modal.overwrite button[data-answer="overwrite-all"]').count(), 0, 'one clash: no "all" answers');
      await answer(page, a);
      if (gone) await page.waitForSelector(row('left', 'x.txt'), { state: 'detached' });
      else {
        // Skipped: back to the name, to type another; Esc leaves the rename.
        await page.waitForSelector('.modal .ask-problem >> text="y.txt" is already in this folder: type another name.');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.modal', { state: 'detached' });
      }
      assert.equal(existsSync(join(d, 'x.txt')), !gone, a);
      assert.equal(readFileSync(join(d, 'y.txt'), 'utf8'), gone ? 'x content' : 'y content', a);
    }
    await page.close();
  });

  test('a delete the disk refuses is shown by its panel until dismissed', async () => {
    const d = lay('ro', { 'keep.txt': 'keep' });
    chmodSync(d, 0o555);
    const { page } = await openApp();
    await open(page, 'left', 'ro');
    await cursorTo(page, 'left', 'keep.txt');
    await page.keyboard.press('F8');
    await page.keyboard.press('Enter');
    const notice = `${panel('left')} .panel-notice`;
    await page.waitForSelector(`${notice} >> text=Could not delete keep.txt: Permission denied (os error 13)`);
    assert.ok(existsSync(join(d, 'keep.txt')));
    // It stays; the panel is no longer busy; dismissing removes it.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.locator(notice).count(), 1);
    assert.equal(await page.locator(`${panel('left')}.busy`).count(), 0);
    await page.click(`${notice} button[title="Dismiss"]`);
    await page.waitForSelector(notice, { state: 'detached' });
    chmodSync(d, 0o755);
    await page.close();
  });

  test('a copy in flight shows the busy panel and the Operations view until it ends', async () => {
    // An FTP source whose download of slow.bin waits until the test lets it go.
    const ftp = await startFtp({ holdRetr: 'slow.bin' });
    try {
      writeFileSync(join(ftp.root, 'slow.bin'), 'slow');
      writeFileSync(join(ftp.root, 'after.txt'), 'after');
      const dst = lay('sdst', {});
      const { page } = await openApp();
      await open(page, 'right', 'sdst');
      const connection = { name: 'slow', protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass };
      const r = await fetch(`${server.url}/api/connect`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ side: 'left', connection }),
      });
      assert.equal(r.status, 200, await r.text());
      await page.waitForSelector(row('left', 'slow.bin'));
      await cursorTo(page, 'left', 'after.txt');
      await page.keyboard.press('Control+a');
      await page.waitForSelector(`${panel('left')} .entry.selected >> nth=1`);
      await page.keyboard.press('F5');
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${panel('right')}.busy .panel-busy >> text=Copying 2 items…`);
      // The Operations view says one thing: the copy runs.
      await page.click('button:has-text("Operations")');
      await page.waitForSelector('.local-ops .op >> text=/^Copy .*slow\\.bin/');
      await page.keyboard.press('Escape');
      // Still busy while the source holds back.
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await page.locator(`${panel('right')}.busy`).count(), 1);
      writeFileSync(join(ftp.root, 'slow.bin.go'), '');
      await page.waitForSelector(`${panel('right')}.busy`, { state: 'detached' });
      await page.waitForSelector(row('right', 'slow.bin'));
      await page.waitForSelector(row('right', 'after.txt'));
      assert.equal(readFileSync(join(dst, 'slow.bin'), 'utf8'), 'slow');
      // Nothing in flight: the window is no longer offered.
      await page.waitForSelector('button:has-text("Operations")', { state: 'detached' });
      await page.close();
    } finally {
      await ftp.stop();
    }
  });

  test('a failed new folder or rename ends the busy state with its failure, shown by the panel', async () => {
    const d = lay('taken', { 'dir/': '', 'f.txt': 'f', 'g.txt': 'g' });
    const { page } = await openApp();
    await open(page, 'left', 'taken');
    await cursorTo(page, 'left', 'f.txt');
    await page.keyboard.press('F7');
    await page.fill('.modal input.text', 'dir');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${panel('left')} .panel-notice >> text=Could not create the folder dir: File exists (os error 17)`);
    await page.waitForSelector(`${panel('left')}.busy`, { state: 'detached' });
    // The dialog stays with the name typed and the reason, to take another name.
    await page.waitForSelector('.modal .ask-problem >> text=Could not create the folder dir: File exists (os error 17)');
    assert.equal(await page.inputValue('.modal input.text'), 'dir');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    // A rename onto a folder of that name is not offered: the question says it is a folder.
    await cursorTo(page, 'left', 'f.txt');
    await page.keyboard.press('Shift+F6');
    await page.fill('.modal input.text', 'dir');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.overwrite >> text="dir" is a folder');
    assert.equal(await page.locator('.modal.overwrite button[data-answer="overwrite"]').count(), 0);
    await answer(page, 'skip');
    await page.waitForSelector('.modal .ask-problem >> text="dir" is already in this folder: type another name.');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    // A rename the disk refuses (the folder is read-only).
    chmodSync(d, 0o555);
    try {
      await page.keyboard.press('Shift+F6');
      await page.fill('.modal input.text', 'h.txt');
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${panel('left')} .panel-notice >> text=/^Could not rename f\\.txt: /`);
      await page.waitForSelector(`${panel('left')}.busy`, { state: 'detached' });
    } finally {
      chmodSync(d, 0o755);
    }
    assert.ok(existsSync(join(d, 'f.txt')));
    // Nothing is left in flight: the Operations window is no longer offered.
    await page.waitForSelector('button:has-text("Operations")', { state: 'detached' });
    await page.close();
  });

  test('inside an archive, F5 into it, F6, F7, F8 and rename say at once that it is read-only, without a dialog', async () => {
    const d = lay('packed', { 'loose.txt': 'l' });
    execFileSync('python3', ['-c', 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], "w"); z.writestr("in/x.txt", "x"); z.writestr("y.txt", "y"); z.close()',
      join(d, 'pack.zip')]);
    server.own(d);
    const { page, errors } = await openApp();
    await open(page, 'left', 'packed', 'pack.zip');
    await open(page, 'right', 'packed');
    const refused = async (side, key, what) => {
      await page.keyboard.press(key);
      await page.waitForSelector(`${panel(side)} .panel-notice >> text=${what}`);
      assert.match(await page.textContent(`${panel(side)} .panel-notice:has-text("${what}")`), /packed\\pack\.zip: Archive filesystem is read-only$/);
      assert.equal(await page.locator('.modal').count(), 0, `${key} opened a dialog`);
    };
    await cursorTo(page, 'left', 'y.txt');
    await refused('left', 'F7', 'Cannot create a folder in');
    await refused('left', 'F8', 'Cannot delete in');
    await refused('left', 'Shift+F6', 'Cannot rename in');
    await refused('left', 'F6', 'Cannot move out of');
    await cursorTo(page, 'right', 'loose.txt');
    await refused('right', 'F5', 'Cannot copy into');
    await refused('right', 'F6', 'Cannot move into');
    // Copying out of the archive is offered.
    await cursorTo(page, 'left', 'y.txt');
    await page.keyboard.press('F5');
    await page.waitForSelector('.modal >> text=Copy "y.txt"');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'y.txt'));
    assert.equal(readFileSync(join(d, 'y.txt'), 'utf8'), 'y');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('F5 and F6 name the marked folders up front and send only the files; folders alone are refused at once', async () => {
    lay('fsrc', { 'dirA/': '', 'dirB/': '', 'f.txt': 'f', 'g.txt': 'g' });
    const dst = lay('fdst', {});
    const { page, errors } = await openApp();
    await open(page, 'left', 'fsrc');
    await open(page, 'right', 'fdst');
    const mark = async (...names) => {
      for (const n of names) {
        await cursorTo(page, 'left', n);
        await page.keyboard.press('Insert');
        await page.waitForSelector(`${row('left', n)}.selected`);
      }
    };
    await mark('dirA', 'f.txt');
    await page.keyboard.press('F5');
    await page.waitForSelector('.modal .ask-note >> text=Folders are not copied: dirA');
    assert.deepEqual(await page.$$eval('.modal .ask-items li', (els) => els.map((e) => e.textContent)), ['f.txt']);
    assert.equal(await page.textContent('.modal h2'), 'Copy "f.txt"');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'f.txt'));
    assert.deepEqual(readdirSync(dst), ['f.txt']);
    await mark('dirA', 'dirB');
    for (const [key, text] of [['F5', 'Folders are not copied: dirA, dirB'], ['F6', 'Folders are not moved: dirA, dirB']]) {
      await page.keyboard.press(key);
      await page.waitForSelector(`${panel('left')} .panel-notice >> text=${text}`);
      assert.equal(await page.locator('.modal').count(), 0, `${key} opened a dialog`);
    }
    assert.deepEqual(readdirSync(dst), ['f.txt']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Ctrl+R and a terminal command list the panel again from the disk', async () => {
    const d = lay('outside', { 'seen.txt': '' });
    const { page } = await openApp();
    await open(page, 'left', 'outside');
    writeFileSync(join(d, 'made-behind.txt'), 'x');
    await page.keyboard.press('Control+r');
    await page.waitForSelector(row('left', 'made-behind.txt'));
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${panel('left')} .term-status.open`);
    await page.click(`${panel('left')} .term-host`);
    await page.keyboard.type(`touch '${join(d, 'from-term.txt')}'`);
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'from-term.txt'));
    await page.close();
  });

  test('entering a broken archive shows why it cannot be listed and stays where it was', async () => {
    lay('arch', { 'broken.zip': 'this is not a zip archive' });
    const { page } = await openApp();
    await open(page, 'left', 'arch');
    await page.dblclick(row('left', 'broken.zip'));
    await page.waitForSelector(`${panel('left')} .panel-notice >> text=Could not list`);
    const text = await page.textContent(`${panel('left')} .panel-notice`);
    assert.match(text, /broken\.zip: \S/);
    // A folder is entered only once it listed: the panel still shows the archive's folder.
    await page.waitForSelector(`${panel('left')} .crumb.last >> text=arch`);
    await page.waitForSelector(row('left', 'broken.zip'));
    assert.equal(await page.locator(`${panel('left')} .empty >> text=This folder is empty`).count(), 0);
    await page.close();
  });

  test('saving a file changed on disk since it was opened asks first', async () => {
    const d = lay('edit', { 'notes.txt': 'opened\n' });
    const { page } = await openApp();
    await open(page, 'left', 'edit');
    await cursorTo(page, 'left', 'notes.txt');
    await page.keyboard.press('F4');
    await waitEditorText(page, 'opened\n');
    writeFileSync(join(d, 'notes.txt'), 'changed elsewhere\n');
    await page.fill('.viewer .cm-content', 'mine\n');
    await page.keyboard.press('Control+s');
    await page.waitForSelector('.viewer-conflict >> text=notes.txt changed on disk since it was opened');
    await page.click('.viewer-conflict button:has-text("Cancel")');
    await page.waitForSelector('.viewer-conflict', { state: 'detached' });
    assert.equal(readFileSync(join(d, 'notes.txt'), 'utf8'), 'changed elsewhere\n');
    await page.focus('.viewer .cm-content');
    await page.keyboard.press('Control+s');
    await page.click('.viewer-conflict button:has-text("Overwrite")');
    await page.waitForSelector('.viewer .badge.saved >> text=Saved');
    assert.equal(readFileSync(join(d, 'notes.txt'), 'utf8'), 'mine\n');
    // Saved once, the next save finds the disk as it left it and asks nothing.
    await page.fill('.viewer .cm-content', 'mine again\n');
    await page.keyboard.press('Control+s');
    await page.waitForSelector('.viewer .badge.saved >> text=Saved');
    assert.equal(readFileSync(join(d, 'notes.txt'), 'utf8'), 'mine again\n');
    assert.equal(await page.locator('.viewer-conflict').count(), 0);
    await page.close();
  });
});
