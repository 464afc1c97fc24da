// An SFTP server in the web interface, in Chromium against the real server and a real sshd on loopback:
// save the connection, open it in a panel, enter a folder, view a file, copy one to the local panel.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { NEEDS_ROOT, handOver, isRoot, startSshd, testUser, userFolder } from '../api/sshd.mjs';
import { launch, layFolder, openFolder, startRealServer } from './helpers.mjs';
import { missingPeer } from '../support/peers.mjs';

const skip = missingPeer(!isRoot() && NEEDS_ROOT);
if (skip) console.log(`# SFTP browser test skipped: ${skip}`);
const server = skip ? { skip } : await startRealServer();
if (!skip && server.skip) console.log(`# SFTP browser test skipped: ${server.skip}`);

describe('an SFTP connection in the web interface', { skip: server.skip ?? false }, () => {
  let browser;
  let sshd;
  let remote;
  // Bytes that are no valid UTF-8 and cross a read block, so a copy that is not byte for byte shows.
  const payload = Buffer.alloc(40000);
  for (let i = 0; i < payload.length; i++) payload[i] = (i * 131) % 251;

  before(async () => {
    sshd = await startSshd();
    remote = userFolder('browser');
    mkdirSync(join(remote, 'docs'));
    writeFileSync(join(remote, 'docs', 'note.txt'), 'hello from the server\nsecond line\n');
    writeFileSync(join(remote, 'docs', 'data.bin'), payload);
    handOver(remote);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    server.stop?.();
    await sshd?.stop();
    if (remote) rmSync(remote, { recursive: true, force: true });
  });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;

  test('save, open, enter, view and copy to the local side', async () => {
    const u = testUser();
    const dst = layFolder(server, 'fromsftp', {});
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(server.url);
    await page.waitForSelector(`#root:not([data-first-screen]) ${panel('left')} .status`);
    await openFolder(page, 'right', 'fromsftp');
    // The left side is the one the connection opens in.
    await page.click(`${panel('left')} .status`);

    await page.click('button:has-text("Connections")');
    await page.click('.modal button:has-text("Add")');
    const field = (name) => `.conn-form [name="${name}"]`;
    await page.fill(field('name'), 'loopback sftp');
    await page.selectOption(field('protocol'), 'SFTP');
    await page.fill(field('host'), '127.0.0.1');
    await page.fill(field('port'), String(sshd.port));
    await page.fill(field('user'), u.name);
    await page.selectOption(field('auth_type'), 'key');
    await page.fill(field('key_path'), u.keyLocked);
    await page.fill(field('passphrase'), u.passphrase);
    await page.fill(field('remote_path'), remote);
    await page.click('.conn-form button[type="submit"]');
    await page.waitForSelector('.conn .conn-name >> text=loopback sftp');
    await page.click('.conn:has-text("loopback sftp") button:has-text("Connect (left)")');

    await page.waitForSelector(row('left', 'docs'), { timeout: 30000 });
    await page.dblclick(row('left', 'docs'));
    await page.waitForSelector(`${panel('left')} .crumb.last >> text=docs`);
    await page.waitForSelector(row('left', 'data.bin'));

    await page.click(row('left', 'note.txt'));
    await page.waitForSelector(`${row('left', 'note.txt')}.cursor`);
    await page.keyboard.press('F3');
    await page.waitForFunction(
      () => document.querySelector('.viewer textarea')?.value === 'hello from the server\nsecond line\n',
      null, { timeout: 30000 });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });

    await page.click(row('left', 'data.bin'));
    await page.waitForSelector(`${row('left', 'data.bin')}.cursor`);
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'data.bin'), { timeout: 30000 });
    const copied = join(dst, 'data.bin');
    const end = Date.now() + 30000;
    while (!(existsSync(copied) && readFileSync(copied).length === payload.length) && Date.now() < end)
      await new Promise((r) => setTimeout(r, 50));
    assert.ok(readFileSync(copied).equals(payload), 'the copy is byte for byte');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
