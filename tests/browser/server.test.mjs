// The app against the real server binary, on a temporary drive. Skips with the
// reason while the binary cannot serve the API yet.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, outputDir, startRealServer, waitEditorText } from './helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# real-server browser tests skipped: ${server.skip}`);

describe('web interface on the real server', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => {
    const d = server.drive;
    mkdirSync(join(d, 'docs'));
    mkdirSync(join(d, 'sub'));
    writeFileSync(join(d, 'docs', 'inner.txt'), 'inner\n');
    writeFileSync(join(d, 'notes.txt'), 'first line\n');
    writeFileSync(join(d, 'moveme.txt'), 'to be moved\n');
    browser = await launch();
  });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;

  async function openApp(query = '') {
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${server.url}/${query}`);
    await page.waitForSelector(`#root:not([data-first-screen]) ${panel('left')} .status`);
    return { page, errors };
  }
  /** Puts a panel on the temporary drive through the source selector. */
  async function toDrive(page, side) {
    await page.click(`${panel(side)} button[title="Sources"]`);
    await page.click(`${panel(side)} .source[data-key^="C:"]`);
    await page.waitForSelector(row(side, 'notes.txt'));
  }
  async function cursorTo(page, side, name) {
    await page.click(row(side, name));
    await page.waitForSelector(`${row(side, name)}.cursor`);
  }

  test('both panels list the drive; enter, up and back', async () => {
    const { page, errors } = await openApp();
    await toDrive(page, 'left');
    await toDrive(page, 'right');
    await page.dblclick(row('left', 'docs'));
    await page.waitForSelector(row('left', 'inner.txt'));
    await page.keyboard.press('Backspace');
    await page.waitForSelector(row('left', 'notes.txt'));
    await page.click(`${panel('left')} button[title="Back"]`);
    await page.waitForSelector(row('left', 'inner.txt'));
    for (const theme of ['', '?theme=light']) {
      const p = theme ? (await openApp(theme)).page : page;
      await p.waitForSelector(row('left', 'inner.txt'));
      await p.screenshot({ path: join(outputDir, `server-${theme ? 'light' : 'dark'}.png`) });
      if (theme) await p.close();
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('create, rename and delete a folder', async () => {
    const { page } = await openApp();
    await toDrive(page, 'left');
    await cursorTo(page, 'left', 'notes.txt');
    await page.keyboard.press('F7');
    await page.fill('.modal input.text', 'made');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'made'));
    assert.ok(existsSync(join(server.drive, 'made')));
    await cursorTo(page, 'left', 'made');
    await page.keyboard.press('Shift+F6');
    await page.fill('.modal input.text', 'made2');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'made2'));
    await cursorTo(page, 'left', 'made2');
    await page.keyboard.press('F8');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'made2'), { state: 'detached' });
    assert.ok(!existsSync(join(server.drive, 'made2')));
    await page.close();
  });

  test('save an FTP connection, open it in the right panel and copy a local file into it', async () => {
    const ftp = await startFtp();
    try {
      writeFileSync(join(ftp.root, 'already-there.txt'), 'x');
      const { page, errors } = await openApp();
      await toDrive(page, 'left');
      await toDrive(page, 'right');
      await cursorTo(page, 'right', 'notes.txt');  // the connection manager connects the active panel
      await page.click('button >> text=Connections');
      await page.click('.modal button >> text=Add');
      await page.selectOption('select[name="protocol"]', 'FTP');
      await page.fill('input[name="name"]', 'test ftp');
      await page.fill('input[name="host"]', '127.0.0.1');
      await page.fill('input[name="port"]', String(ftp.port));
      await page.fill('input[name="user"]', ftp.user);
      await page.fill('input[name="pass"]', ftp.pass);
      await page.click('.modal button >> text=Save');
      await page.waitForSelector('.conn-name >> text=test ftp');
      await page.click('.conn:has-text("test ftp") >> button >> text=Connect (right)');
      await page.waitForSelector(row('right', 'already-there.txt'));
      await cursorTo(page, 'left', 'notes.txt');
      await page.keyboard.press('F5');
      await page.keyboard.press('Enter');
      await page.waitForSelector(row('right', 'notes.txt'));
      assert.equal(readFileSync(join(ftp.root, 'notes.txt'), 'utf8'), 'first line\n');
      await page.screenshot({ path: join(outputDir, 'server-ftp.png') });
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await ftp.stop();
    }
  });

  test('copy and move to the other panel', async () => {
    const { page } = await openApp();
    await toDrive(page, 'left');
    await toDrive(page, 'right');
    await page.dblclick(row('right', 'sub'));
    await page.waitForSelector(`${panel('right')} .crumb.last >> text=sub`);
    await cursorTo(page, 'left', 'notes.txt');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'notes.txt'));
    assert.equal(readFileSync(join(server.drive, 'sub', 'notes.txt'), 'utf8'), 'first line\n');
    await cursorTo(page, 'left', 'moveme.txt');
    await page.keyboard.press('F6');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'moveme.txt'));
    await page.waitForSelector(row('left', 'moveme.txt'), { state: 'detached' });
    assert.ok(!existsSync(join(server.drive, 'moveme.txt')));
    await page.close();
  });

  test('open, edit and save a text file; upload a file', async () => {
    const { page } = await openApp();
    await toDrive(page, 'left');
    await cursorTo(page, 'left', 'notes.txt');
    await page.keyboard.press('F4');
    await waitEditorText(page, 'first line\n');
    await page.fill('.viewer .cm-content', 'saved from the browser\n');
    await page.keyboard.press('Control+s');
    await page.waitForSelector('.viewer .badge.saved >> text=Saved');
    assert.equal(readFileSync(join(server.drive, 'notes.txt'), 'utf8'), 'saved from the browser\n');
    await page.keyboard.press('Escape');
    await page.setInputFiles('input[data-upload="left"]', { name: 'up load.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2, 255]) });
    await page.waitForSelector(row('left', 'up load.bin'));
    assert.deepEqual([...readFileSync(join(server.drive, 'up load.bin'))], [0, 1, 2, 255]);
    await page.close();
  });

  test('a terminal echoes a command', async () => {
    const { page } = await openApp();
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${panel('left')} .term-status.open`);
    await page.click(`${panel('left')} .term-host`);
    await page.keyboard.type('echo term-$((6*7))');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /term-42/.test(document.querySelector('[data-terminal="left"] .xterm-rows')?.textContent ?? ''));
    await page.close();
  });

  test('?demo served by the real server sends no request to /api', async () => {
    const page = await browser.newPage();
    const seen = [];
    page.on('request', (r) => seen.push(r.url()));
    page.on('websocket', (w) => seen.push(w.url()));
    await page.goto(`${server.url}/?demo`);
    await page.waitForSelector(`#root:not([data-first-screen]) ${panel('left')} .entry`);
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${panel('left')} .term-status.open`);
    assert.deepEqual(seen.filter((u) => u.includes('/api')), []);
    await page.close();
  });
});
