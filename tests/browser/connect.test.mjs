// Opening saved connections in Chromium against the real server and real FTP and WebDAV servers on
// loopback: a connection that fails says why by its panel and leaves the panel where the user sees it;
// the connection list and form show and ask a WebDAV share by its URL alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { execFileSync } from 'node:child_process';
import { mkdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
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

describe('connections in the web interface', { skip: server.skip ?? false }, () => {
  let browser;
  let ftp;
  before(async () => { browser = await launch(); ftp = await startFtp(); });
  after(async () => { await browser?.close(); await ftp?.stop(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;
  const notice = (side, text) => `${panel(side)} .panel-notice >> text=${text}`;

  test('a connection that fails from the source list says why by its panel and puts the panel back, the cursor on its item', async (t) => {
    layFolder(server, 'here', { 'a.txt': 'a', 'mine.txt': 'x', 'z.txt': 'z' });
    const failing = [
      { name: 'wrong password', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: 'not the password' },
      { name: 'server down', protocol: 'FTP', host: '127.0.0.1', port: await closedPort(), user: 'u', pass: 'p' },
      { name: 'bare share', protocol: 'WEBDAV', host: '127.0.0.1', port: 443, user: '' },
    ];
    for (const c of failing) assert.equal((await api('/api/connections', 'POST', c)).status, 200);
    // The saved connections go whatever happens here: the tests after this one list them.
    t.after(async () => { for (const c of failing) await api(`/api/connections/${encodeURIComponent(c.name)}`, 'DELETE'); });

    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'here');
    await page.click(row('left', 'mine.txt'));
    const crumbs = await page.$$eval(`${panel('left')} .crumb`, (cs) => cs.map((c) => c.textContent));
    const before = await (await api('/api/panel/left/state')).json();
    for (const c of failing) {
      await page.keyboard.press('Alt+F1');
      const tile = `${panel('left')} .source.cursor[data-key="net:${c.name}"]`;
      await page.waitForSelector(`${panel('left')} .source.cursor`);
      for (let moves = 0; !(await page.$(tile)); moves++) {
        assert.ok(moves < 12, `the arrow keys never reached ${c.name}`);
        await page.keyboard.press('ArrowRight');
      }
      await page.keyboard.press('Enter');
      await page.waitForSelector(notice('left', `Cannot open ${c.name}: `), { timeout: 30000 });
      const text = await page.textContent(`${panel('left')} .panel-notice:has-text("Cannot open ${c.name}")`);
      assert.match(text, new RegExp(`^Cannot open ${c.name}: \\S`), text);
      // The panel is back in the folder the list was opened from, the cursor on its item, also once listed again.
      await page.waitForSelector(`${row('left', 'mine.txt')}.cursor`, { timeout: 10000 });
      assert.deepEqual(await page.$$eval(`${panel('left')} .crumb`, (cs) => cs.map((c) => c.textContent)), crumbs, c.name);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForSelector(`${row('left', 'mine.txt')}.cursor`);
      const st = await (await api('/api/panel/left/state')).json();
      // The same folder, whichever way its path is written ("C://here" entered, "C:/here" opened by path).
      const same = (x) => [x.showing_selector, x.path.replace(/\/+/g, '/'), x.levels];
      assert.deepEqual(same(st), same(before), `the server's panel after ${c.name}`);
      assert.ok(await page.$(notice('left', `Cannot open ${c.name}: `)), 'the reason went');
    }
    assert.equal(await page.locator('.toast').count(), 0, 'a reason shown only for a while');
    // Esc on the list without a connect goes back the same way.
    await page.keyboard.press('Alt+F1');
    await page.waitForSelector(`${panel('left')} .source.cursor`);
    await page.keyboard.press('Escape');
    await page.waitForSelector(`${row('left', 'mine.txt')}.cursor`);

    // From the connection manager: the reason shows beside the connection and by the panel.
    await page.click('button:has-text("Connections")');
    await page.click('.conn:has-text("server down") button:has-text("Connect (left)")');
    await page.waitForSelector('.conn:has-text("server down") .conn-failed >> text=Cannot open server down:');
    await page.keyboard.press('Escape');
    await page.waitForSelector(notice('left', 'Cannot open server down:'));
    await page.waitForSelector(row('left', 'mine.txt'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a connection that fails leaves a panel in a folder where it was: on the disk, on a server, in an archive', async (t) => {
    layFolder(server, 'stay', { 'sub/': '', 'sub/local.txt': 'x' });
    const ftpDir = join(ftp.root, 'deep', 'er');
    mkdirSync(ftpDir, { recursive: true });
    writeFileSync(join(ftpDir, 'remote.txt'), 'r');
    execFileSync('python3', ['-c', `import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('in/zipped.txt', 'z')`, join(server.drive, 'stay', 'sub', 'pack.zip')]);
    server.own(join(server.drive, 'stay'));
    const good = { name: 'the ftp', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass };
    const down = { name: 'down', protocol: 'FTP', host: '127.0.0.1', port: await closedPort(), user: 'u', pass: 'p' };
    for (const c of [good, down]) assert.equal((await api('/api/connections', 'POST', c)).status, 200);
    // The saved connections go whatever happens here: the tests after this one list them.
    t.after(async () => { for (const c of [good, down]) await api(`/api/connections/${encodeURIComponent(c.name)}`, 'DELETE'); });
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const errors = await openPage(page, server.url);
    const places = [
      ['a local folder', async () => openFolder(page, 'left', 'stay', 'sub'), 'local.txt'],
      ['a folder of a server', async () => {
        await page.click(`${panel('left')} button[title="Sources"]`);
        await page.click(`${panel('left')} .source[data-key="net:the ftp"]`);
        for (const f of ['deep', 'er']) { await page.dblclick(row('left', f)); await page.waitForSelector(`${panel('left')} .crumb.last >> text=${f}`); }
      }, 'remote.txt'],
      ['a folder in an archive', async () => openFolder(page, 'left', 'stay', 'sub', 'pack.zip', 'in'), 'zipped.txt'],
    ];
    for (const [where, go, name] of places) {
      await go();
      await page.waitForSelector(row('left', name));
      const crumbs = await page.$$eval(`${panel('left')} .crumb`, (cs) => cs.map((c) => c.textContent));
      await page.click('button:has-text("Connections")');
      await page.click('.conn:has-text("down") button:has-text("Connect (left)")');
      await page.waitForSelector('.conn:has-text("down") .conn-failed');
      await page.keyboard.press('Escape');
      // The page may still show the old listing while the panel is being reopened: wait for the place itself.
      await page.waitForFunction(([side, want, item]) => {
        const p = document.querySelector(`[data-side="${side}"]`);
        const now = [...p.querySelectorAll('.crumb')].map((c) => c.textContent);
        return JSON.stringify(now) === JSON.stringify(want) && !!p.querySelector(`.entry[data-name="${item}"]`);
      }, ['left', crumbs, name], { timeout: 10000 }).catch(async () => assert.deepEqual(
        await page.$$eval(`${panel('left')} .crumb`, (cs) => cs.map((c) => c.textContent)), crumbs, `${where}: the panel did not go back`));
      assert.equal(await page.locator(`${panel('left')} .source`).count(), 0, `${where}: the sources show`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a question about a remote folder names the connection and the folder, not "/" alone', async () => {
    layFolder(server, 'to-send', { 'f.txt': 'sent' });
    mkdirSync(join(ftp.root, 'pub'), { recursive: true });
    writeFileSync(join(ftp.root, 'pub', 'f.txt'), 'there');
    const c = { name: 'docs-ftp', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass };
    assert.equal((await api('/api/connections', 'POST', c)).status, 200);
    try {
      const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
      const errors = await openPage(page, server.url);
      await openFolder(page, 'left', 'to-send');
      assert.equal((await api('/api/connect', 'POST', { side: 'right', connection: c })).status, 200);
      await page.waitForSelector(row('right', 'pub'));
      await page.dblclick(row('right', 'pub'));
      await page.waitForSelector(row('right', 'f.txt'));
      await page.click(row('left', 'f.txt'));
      await page.keyboard.press('F5');
      await page.waitForSelector('.modal >> text=Copy to docs-ftp:/pub (right panel)?');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.modal.overwrite >> text=already exists in docs-ftp:/pub.');
      await page.keyboard.press('Escape');
      await page.keyboard.press('F7');
      await page.waitForSelector('.modal >> text=Create a folder in C:');
      await page.keyboard.press('Escape');
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await api(`/api/connections/${encodeURIComponent(c.name)}`, 'DELETE');
    }
  });

  test('the connection list shows a share by its URL and a server as user@host:port', async () => {
    const saved = [
      [{ name: 'dav', protocol: 'WEBDAV', host: 'http://127.0.0.1:8081/', port: 8081, user: 'ui' }, 'http://127.0.0.1:8081/ · user ui'],
      [{ name: 'dav-anon', protocol: 'WEBDAV', host: 'https://files.test/share/', port: 443, user: '', remote_path: '/docs' }, 'https://files.test/share/ · /docs'],
      [{ name: 'sftp', protocol: 'SFTP', host: 'box.test', port: 2222, user: 'me' }, 'me@box.test:2222'],
      // What the user typed is shown as names are: its controls written out, each part isolated, so an override
      // in one cannot turn the rest of the line around.
      [{ name: 'spoof', protocol: 'SFTP', host: 'evil\u202Etxt.exe', port: 22, user: 'me\u202Eyou', remote_path: '/a\u202Eb' },
        'me\\u202Eyou@evil\\u202Etxt.exe:22 · /a\\u202Eb'],
    ];
    for (const [c] of saved) assert.equal((await api('/api/connections', 'POST', c)).status, 200);
    try {
      const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
      const errors = await openPage(page, server.url);
      await page.click('button:has-text("Connections")');
      await page.waitForSelector('.conn .conn-sub');
      const shownByName = Object.fromEntries(await page.$$eval('.conn', (cs) => cs.map((c) =>
        [c.querySelector('.conn-name').firstChild.textContent.trim(), c.querySelector('.conn-sub').textContent])));
      assert.deepEqual(shownByName, Object.fromEntries(saved.map(([c, shown]) => [c.name, shown])));
      const parts = await page.$$eval('.conn', (cs) => cs.filter((c) => c.textContent.includes('evil'))
        .map((c) => [...c.querySelectorAll('.conn-sub bdi')].filter((b) => !b.parentElement.closest('.conn-sub bdi')).map((b) => b.textContent)));
      assert.deepEqual(parts, [['me\\u202Eyou', 'evil\\u202Etxt.exe', '/a\\u202Eb']]);
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      for (const [c] of saved) await api(`/api/connections/${encodeURIComponent(c.name)}`, 'DELETE');
    }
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
