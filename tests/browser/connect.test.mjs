// Opening saved connections in Chromium against the real server and real FTP and WebDAV servers on
// loopback: a connection that fails says why by its panel and leaves the panel where the user sees it;
// the connection form asks a WebDAV share for its URL alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, startRealServer } from './helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';
import { startWebDav } from '../api/webdav-server.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# connection browser tests skipped: ${server.skip}`);

/** A loopback port nothing listens on. */
async function closedPort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

const api = (path, method = 'GET', body) => fetch(`${server.url}${path}`, {
  method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
});

describe('connections in the web interface', { skip: server.skip ?? false }, () => {
  let browser;
  let ftp;
  before(async () => { browser = await launch(); ftp = await startFtp(); });
  after(async () => { await browser?.close(); await ftp?.stop(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;
  const notice = (side, text) => `${panel(side)} .panel-notice >> text=${text}`;

  test('a connection that fails says why by its panel; the sources stay, the cursor on its tile, Esc goes back', async () => {
    layFolder(server, 'here', { 'mine.txt': 'x' });
    const failing = [
      { name: 'wrong password', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: 'not the password' },
      { name: 'server down', protocol: 'FTP', host: '127.0.0.1', port: await closedPort(), user: 'u', pass: 'p' },
      { name: 'bare share', protocol: 'WEBDAV', host: '127.0.0.1', port: 443, user: '' },
    ];
    for (const c of failing) assert.equal((await api('/api/connections', 'POST', c)).status, 200);

    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'here');
    await page.click(row('left', 'mine.txt'));
    await page.keyboard.press('Alt+F1');
    for (const c of failing) {
      const tile = `${panel('left')} .source.cursor[data-key="net:${c.name}"]`;
      for (let moves = 0; !(await page.$(tile)); moves++) {
        assert.ok(moves < 12, `the arrow keys never reached ${c.name}`);
        await page.keyboard.press('ArrowRight');
      }
      await page.keyboard.press('Enter');
      await page.waitForSelector(notice('left', `Cannot open ${c.name}: `), { timeout: 30000 });
      const text = await page.textContent(`${panel('left')} .panel-notice:has-text("Cannot open ${c.name}")`);
      assert.match(text, new RegExp(`^Cannot open ${c.name}: \\S`), text);
      // The panel still shows the sources, with the cursor where it was, also once it is listed again.
      await page.waitForSelector(tile);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForTimeout(300);
      assert.ok(await page.$(tile), `after ${c.name} the cursor left its tile`);
      const st = await (await api('/api/panel/left/state')).json();
      assert.equal(st.showing_selector, true, `the server's panel stayed on the failed ${c.name}`);
    }
    assert.equal(await page.locator('.toast').count(), 0, 'a reason shown only for a while');
    assert.equal(await page.locator(`${panel('left')} .panel-notice`).count(), failing.length);
    await page.keyboard.press('Escape');
    await page.waitForSelector(row('left', 'mine.txt'));

    // From the connection manager: the reason shows beside the connection and by the panel.
    await page.click('button:has-text("Connections")');
    await page.click('.conn:has-text("server down") button:has-text("Connect (left)")');
    await page.waitForSelector('.conn:has-text("server down") .conn-failed >> text=Cannot open server down:');
    await page.keyboard.press('Escape');
    await page.waitForSelector(notice('left', 'Cannot open server down:'));
    await page.waitForSelector(row('left', 'mine.txt'));
    assert.deepEqual(errors, []);
    await page.close();
    for (const c of failing) await api(`/api/connections/${encodeURIComponent(c.name)}`, 'DELETE');
  });

  test('a WebDAV share is asked for by its URL alone; an address without http:// or https:// is not saved', async () => {
    const dav = await startWebDav('rclone');
    try {
      writeFileSync(join(dav.data, 'shared.txt'), 'on the share');
      const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
      const errors = await openPage(page, server.url);
      await page.click(`${panel('left')} .status`);
      await page.click('button:has-text("Connections")');
      await page.click('.modal button:has-text("Add")');
      const field = (name) => `.conn-form [name="${name}"]`;
      await page.fill(field('name'), 'share');
      await page.selectOption(field('protocol'), 'WEBDAV');
      assert.equal(await page.locator(field('port')).count(), 0, 'a port field the share never uses');
      await page.fill(field('user'), dav.user);
      await page.fill(field('pass'), dav.pass);
      for (const bare of [`127.0.0.1:${dav.port}`, '127.0.0.1']) {
        await page.fill(field('host'), bare);
        await page.click('.conn-form button[type="submit"]');
        await page.waitForSelector('.conn-form .form-problem >> text=must start with http:// or https://');
        assert.deepEqual(await (await api('/api/connections')).json(), [], `${bare} was saved`);
      }
      const url = `http://127.0.0.1:${dav.port}/`;
      await page.fill(field('host'), url);
      await page.click('.conn-form button[type="submit"]');
      await page.waitForSelector('.conn .conn-name >> text=share');
      const [saved] = await (await api('/api/connections')).json();
      assert.equal(saved.host, url);
      assert.equal(saved.port, dav.port);
      await page.click('.conn:has-text("share") button:has-text("Connect (left)")');
      await page.waitForSelector(row('left', 'shared.txt'), { timeout: 30000 });
      assert.deepEqual(errors, []);
      await page.close();
      await api('/api/connections/share', 'DELETE');
    } finally {
      await dav.stop();
    }
  });

  test('a save the server cannot write keeps the form open and says why', async () => {
    const folder = join(server.root, 'config', 'varnolt');
    const aside = `${folder}.aside`;
    renameSync(folder, aside);
    // A file in the settings folder's place: every write fails, whatever rights the server runs with.
    writeFileSync(folder, 'not a folder');
    try {
      const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
      await openPage(page, server.url);
      await page.click('button:has-text("Connections")');
      await page.click('.modal button:has-text("Add")');
      const field = (name) => `.conn-form [name="${name}"]`;
      await page.fill(field('name'), 'unsaved');
      await page.fill(field('host'), '127.0.0.1');
      await page.fill(field('user'), 'u');
      await page.click('.conn-form button[type="submit"]');
      const problem = await page.waitForSelector('.conn-form .form-problem >> text=Saving connection failed:');
      assert.match(await problem.textContent(), /could not save the settings to ".*config\.json": Not a directory \(os error 20\)/);
      assert.equal(await page.inputValue(field('name')), 'unsaved', 'the form kept what was typed');
      assert.deepEqual(await (await api('/api/connections')).json(), []);
      await page.close();
    } finally {
      rmSync(folder, { force: true });
      renameSync(aside, folder);
    }
  });
});
