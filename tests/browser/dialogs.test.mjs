// Dialogs from the keyboard, in Chromium against the real server: a typed name that would reach another
// folder is refused in the dialog, and the keys stay inside an open dialog and work its buttons.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, startRealServer } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# dialog browser tests skipped: ${server.skip}`);

describe('dialogs from the keyboard', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;
  async function cursorTo(page, side, name) {
    await page.click(row(side, name));
    await page.waitForSelector(`${row(side, name)}.cursor`);
  }
  /** Where the focus is: inside which dialog, and on which button. */
  const focus = (page) => page.evaluate(() => {
    const a = document.activeElement;
    return { inDialog: !!a?.closest('.modal'), answer: a?.dataset?.answer ?? null,
      ring: a ? getComputedStyle(a).outlineStyle !== 'none' && parseFloat(getComputedStyle(a).outlineWidth) > 0 : false };
  });

  test('F7 and rename refuse, in the dialog and sending nothing, a name that is empty, "." or "..", or holds "/" or "\\"', async () => {
    const d = layFolder(server, 'names', { 'sub/': '', 'f.txt': 'f' });
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const sent = [];
    page.on('request', (r) => { if (/\/(mkdir|rename)$/.test(new URL(r.url()).pathname)) sent.push(r.postData()); });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'names');
    const cases = [
      ['F7', ''], ['F7', '   '], ['F7', '.'], ['F7', '..'], ['F7', '../escaped'], ['F7', 'sub/inner'], ['F7', 'sub\\inner'],
      ['Shift+F6', '../moved.txt'], ['Shift+F6', 'sub/f.txt'], ['Shift+F6', '..'], ['Shift+F6', ''],
    ];
    for (const [key, name] of cases) {
      await cursorTo(page, 'left', 'f.txt');
      await page.keyboard.press(key);
      await page.fill('.modal input.text', name);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.modal .ask-problem[role="alert"]');
      assert.equal(await page.getAttribute('.modal input.text', 'aria-invalid'), 'true', `${key} ${JSON.stringify(name)}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal', { state: 'detached' });
    }
    assert.deepEqual(sent, [], 'a refused name reached the server');
    assert.deepEqual(readdirSync(d).sort(), ['f.txt', 'sub']);
    assert.deepEqual(readdirSync(join(d, 'sub')), []);
    assert.ok(!existsSync(join(server.drive, 'escaped')) && !existsSync(join(server.drive, 'moved.txt')));
    assert.equal(await page.locator(`${panel('left')}.busy`).count(), 0);

    // A good name still goes through, and "..x" or "a.b" are names like any other.
    for (const name of ['..x', 'a.b']) {
      await page.keyboard.press('F7');
      await page.fill('.modal input.text', name);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${row('left', name)}.cursor`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('rename and F7 take the name as typed, blanks at either end included; an unchanged name sends nothing', async () => {
    const d = layFolder(server, 'blanks', { '  padded.txt': 'p', 'plain.txt': 'q' });
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const sent = [];
    page.on('request', (r) => { if (/\/(mkdir|rename)$/.test(new URL(r.url()).pathname)) sent.push(JSON.parse(r.postData())); });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'blanks');
    const hint = () => page.textContent('.modal .ask-hint');

    // Enter on the name as it stands: nothing to do.
    await cursorTo(page, 'left', '  padded.txt');
    await page.keyboard.press('Shift+F6');
    assert.equal(await page.inputValue('.modal input.text'), '  padded.txt');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForTimeout(300);
    assert.deepEqual(sent, []);
    assert.deepEqual(readdirSync(d).sort(), ['  padded.txt', 'plain.txt']);

    // Each: the entry, the name typed, where the dialog says it has blanks, and what the folder then holds.
    const cases = [
      ['Shift+F6', '  padded.txt', ' still padded.txt ', 'begins and ends', [' still padded.txt ', 'plain.txt']],
      ['Shift+F6', 'plain.txt', 'plain.txt  ', 'ends', [' still padded.txt ', 'plain.txt  ']],
      ['F7', null, '  new folder', 'begins', ['  new folder', ' still padded.txt ', 'plain.txt  ']],
    ];
    for (const [key, from, name, where, after] of cases) {
      if (from) await cursorTo(page, 'left', from);
      await page.keyboard.press(key);
      await page.fill('.modal input.text', name);
      // Blanks at either end are easy to miss: the dialog points them out, and takes them.
      assert.equal(await hint(), `The name ${where} with a blank, which it keeps.`);
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${row('left', name)}.cursor`);
      assert.deepEqual(readdirSync(d).sort(), after, `${key} ${JSON.stringify(name)}`);
    }
    assert.deepEqual(sent.map((b) => b.new_name ?? b.name), [' still padded.txt ', 'plain.txt  ', '  new folder']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the overwrite question keeps Tab inside; arrows move between its buttons, Enter takes the focused one', async () => {
    const src = layFolder(server, 'keys-src', { 'a.txt': 'new a', 'b.txt': 'new b', 'c.txt': 'new c' });
    const dst = layFolder(server, 'keys-dst', { 'a.txt': 'old a', 'b.txt': 'old b', 'c.txt': 'old c' });
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'keys-src');
    await openFolder(page, 'right', 'keys-dst');
    await cursorTo(page, 'left', 'a.txt');
    await page.keyboard.press('Control+a');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.overwrite >> text="a.txt" already exists');
    // Skip is the default: Enter alone never replaces a file.
    assert.equal((await focus(page)).answer, 'skip');
    // Every control Tab or Shift+Tab reaches is the dialog's own, never one behind it.
    for (const key of ['Tab', 'Shift+Tab']) {
      const seen = new Set();
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press(key);
        const f = await focus(page);
        assert.ok(f.inDialog, `${key} left the dialog`);
        seen.add(f.answer);
      }
      assert.ok(['cancel', 'skip-all', 'overwrite-all', 'skip', 'overwrite'].every((a) => seen.has(a)), `${key} reached ${[...seen]}`);
    }
    // Back on Overwrite; the arrows walk the row, and the focused button shows a ring.
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
    assert.deepEqual(await focus(page), { inDialog: true, answer: 'overwrite', ring: true });
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await focus(page), { inDialog: true, answer: 'skip', ring: true });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.overwrite >> text="b.txt" already exists');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await focus(page)).answer, 'overwrite-all');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal', { state: 'detached' });
    const content = (n) => readFileSync(join(dst, n), 'utf8');
    const end = Date.now() + 10000;
    while (content('c.txt') !== 'new c' && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(['a.txt', 'b.txt', 'c.txt'].map(content), ['old a', 'new b', 'new c']);
    assert.ok(existsSync(join(src, 'a.txt')));

    // Esc cancels; the confirmation's own buttons follow the arrows too.
    await cursorTo(page, 'left', 'a.txt');
    await page.keyboard.press('F8');
    await page.waitForSelector('.modal >> text=These items will be deleted permanently');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.keyboard.press('F8');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.ok(existsSync(join(src, 'a.txt')), 'Cancel or Esc deleted the file');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('not replacing the file a rename would overwrite goes back to the name, to type another', async () => {
    const d = layFolder(server, 'rename-clash', { 'a.txt': 'a', 'b.txt': 'b' });
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const sent = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.endsWith('/rename')) sent.push(JSON.parse(r.postData()).new_name); });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'rename-clash');
    await cursorTo(page, 'left', 'a.txt');
    await page.keyboard.press('Shift+F6');
    // Each way of not replacing it: Enter on the default Skip, Esc, and the Cancel button.
    for (const leave of [() => page.keyboard.press('Enter'), () => page.keyboard.press('Escape'), () => page.click('.modal.overwrite [data-answer="cancel"]')]) {
      await page.fill('.modal input.text', 'b.txt');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.modal.overwrite >> text="b.txt" already exists');
      await leave();
      await page.waitForSelector('.modal.overwrite', { state: 'detached' });
      await page.waitForSelector('.modal .ask-problem >> text=is already in this folder: type another name.');
      assert.equal(await page.evaluate(() => document.activeElement?.matches('.modal input.text')), true);
      assert.equal(await page.inputValue('.modal input.text'), 'b.txt');
    }
    await page.fill('.modal input.text', 'c.txt');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${row('left', 'c.txt')}.cursor`);
    assert.deepEqual(sent, ['c.txt']);
    assert.deepEqual(readdirSync(d).sort(), ['b.txt', 'c.txt']);
    assert.equal(readFileSync(join(d, 'b.txt'), 'utf8'), 'b');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
