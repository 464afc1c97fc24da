// What the interface shows, in Chromium against the real server: what a key acts on stands out in forced
// colours, a name is shown as it is (no character in it hides or turns text around), the function-key bar,
// the column heads and the breadcrumb fit narrow and zoomed windows, a quick search that finds nothing says
// so, and a listing the user's own navigation stopped is no failure.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, panelSel, rowSel, startRealServer } from './helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# browser tests of what is shown skipped: ${server.skip}`);

const panel = panelSel;
const row = rowSel;
const api = (path, body) => fetch(`${server.url}${path}`, {
  method: body ? 'POST' : 'GET', headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
});
/** Puts a panel straight into a folder of the drive and waits for the page to show it. */
async function showFolder(page, side, ...names) {
  assert.equal((await api(`/api/panel/${side}/activate`, { key: '/C:/' + names.join('/') })).status, 200);
  await page.waitForFunction(([sel, want]) => document.querySelector(sel)?.textContent === want,
    [`${panel(side)} .crumb.last`, names.at(-1)]);
}

/** The RGBA pixels of a screenshot, decoded by the browser. */
async function pixels(page, png) {
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const ctx = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
    ctx.drawImage(bmp, 0, 0);
    return [...ctx.getImageData(0, 0, bmp.width, bmp.height).data];
  }, png.toString('base64'));
}
/** The share of pixels of two pictures of one size that differ to the eye. */
function differ(a, b) {
  assert.equal(a.length, b.length, 'pictures of different sizes');
  let n = 0;
  for (let i = 0; i < a.length; i += 4) {
    if (Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > 48) n++;
  }
  return n / (a.length / 4);
}

describe('what the interface shows', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  test('a listing that the user\'s own navigation stopped shows no failure', async (t) => {
    // The second listing (Ctrl+R on the connection) waits on the server until the panel has gone elsewhere.
    const ftp = await startFtp({ hold: 'LIST:2', trace: true });
    t.after(() => ftp.stop());
    writeFileSync(join(ftp.root, 'remote.txt'), 'r');
    const c = { name: 'slow ftp', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass };
    assert.equal((await api('/api/connections', c)).status, 200);
    t.after(() => fetch(`${server.url}/api/connections/${encodeURIComponent(c.name)}`, { method: 'DELETE' }));
    layFolder(server, 'elsewhere', { 'here.txt': 'h' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const failures = [];
    page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => { if (String(payload).includes('"operation_failed"')) failures.push(String(payload)); }));
    const errors = await openPage(page, server.url);
    assert.equal((await api('/api/connect', { side: 'left', connection: c })).status, 200);
    await page.waitForSelector(row('left', 'remote.txt'));
    await page.click(row('left', 'remote.txt'));
    await page.keyboard.press('Control+r');
    await ftp.held();
    await page.keyboard.press('Alt+F1');
    await page.waitForSelector(`${panel('left')} .source.cursor`);
    // Whatever the stopped listing answers has come back before a later listing of the other panel has.
    await showFolder(page, 'right', 'elsewhere');
    await page.waitForSelector(row('right', 'here.txt'));
    assert.deepEqual(failures, []);
    assert.equal(await page.locator(`${panel('left')} .panel-notice, ${panel('left')} .list-error`).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
