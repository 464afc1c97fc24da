// What the interface shows, in Chromium against the real server: what a key acts on stands out in forced
// colours, a name is shown as it is (no character in it hides or turns text around), the function-key bar,
// the column heads and the breadcrumb fit narrow and zoomed windows, a quick search that finds nothing says
// so, and a listing the user's own navigation stopped is no failure.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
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

  test('in forced colours the cursor row, a marked row and the active panel stand out, not by colour alone', async () => {
    layFolder(server, 'forced', { 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c', 'd.txt': 'd' });
    const page = await browser.newPage({ viewport: { width: 900, height: 400 } });
    await page.emulateMedia({ forcedColors: 'active' });
    const errors = await openPage(page, server.url);
    assert.equal(await page.evaluate(() => matchMedia('(forced-colors: active)').matches), true);
    await showFolder(page, 'left', 'forced');
    await showFolder(page, 'right', 'forced');
    // A part of the screen, in whole pixels, so that the pictures of one element have one size.
    const at = async (sel, size, margin = 0) => {
      const b = await page.locator(sel).boundingBox();
      const clip = { x: Math.round(b.x) - margin, y: Math.round(b.y) - margin, width: Math.round(size?.width ?? b.width), height: Math.round(size?.height ?? b.height) };
      return pixels(page, await page.screenshot({ clip, animations: 'disabled' }));
    };
    const shot = (sel) => at(sel);
    // The top corner of the left panel: its frame, what is drawn around it, and its tabs.
    const frame = () => at(panel('left'), { width: 120, height: 40 }, 6);

    await page.click(row('left', 'a.txt'));
    const plainB = await shot(row('left', 'b.txt'));
    const plainC = await shot(row('left', 'c.txt'));
    const active = await frame();
    await page.keyboard.press('ArrowDown');
    await page.waitForSelector(`${row('left', 'b.txt')}.cursor`);
    const cursor = await shot(row('left', 'b.txt'));
    await page.keyboard.press('Insert');
    await page.waitForSelector(`${row('left', 'b.txt')}.selected:not(.cursor)`);
    const marked = await shot(row('left', 'b.txt'));
    await page.keyboard.press('Tab');
    await page.waitForSelector(`${panel('right')}.active`);
    const otherCursor = await shot(row('left', 'c.txt'));
    const inactive = await frame();

    // [what, picture, the same element plain, the least share of pixels that must differ]
    const cases = [
      ['the cursor row', cursor, plainB, 0.25],
      ['a marked row', marked, plainB, 0.01],
      ['the cursor row of the other panel', otherCursor, plainC, 0.01],
      ['the active panel', active, inactive, 0.01],
    ];
    const seen = cases.map(([what, a, b, least]) => [what, differ(a, b) >= least ? 'stands out' : `looks the same (${differ(a, b).toFixed(3)})`]);
    assert.deepEqual(seen, cases.map(([what]) => [what, 'stands out']));
    assert.ok(differ(marked, cursor) >= 0.25, 'a marked row looks like the cursor row');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a name holding a right-to-left override is shown as it is, isolated, in the list, dialogs, notices, toasts and the first screen', async () => {
    const spoof = 'invoice-\u202Efdp.exe';
    const shown = 'invoice-\\u202Efdp.exe';
    const folder = 'docs-\u202Ecod.zip';
    const d = layFolder(server, 'bidi', { [spoof]: 'x', [`${folder}/`]: '', 'plain.txt': 'p' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await showFolder(page, 'left', 'bidi');
    await showFolder(page, 'right', 'bidi');
    // No text on the page holds a character that turns text around: names are isolated by elements and their own
    // controls written out.
    const controls = () => page.evaluate(() => [...document.body.innerText].filter((c) => /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/.test(c))
      .map((c) => c.codePointAt(0).toString(16)));
    /** An element's text, and whether it holds the name `text` in an isolating element of its own. */
    const isolated = (sel, text) => page.$eval(sel, (el, t) => ({
      text: el.textContent,
      isolated: [el, ...el.querySelectorAll('bdi')].some((b) => b.textContent === t && getComputedStyle(b).unicodeBidi === 'isolate'),
    }), text);

    assert.deepEqual(await isolated(`${row('left', spoof)} .nm`, shown), { text: shown, isolated: true });
    assert.equal(await page.getAttribute(`${row('left', spoof)} .nm`, 'title'), shown);
    assert.deepEqual(await controls(), []);

    // The delete question names the file as listed.
    await page.click(row('left', spoof));
    await page.keyboard.press('F8');
    await page.waitForSelector('.modal');
    assert.deepEqual(await isolated('.modal h2', shown), { text: `Delete "${shown}"`, isolated: true });
    assert.deepEqual(await isolated('.modal .ask-items li', shown), { text: shown, isolated: true });
    assert.deepEqual(await controls(), []);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });

    // The rename's text box holds the name as listed, and what is typed there is read as names are shown.
    await page.keyboard.press('Shift+F6');
    await page.waitForSelector('.modal input.text:focus');
    assert.equal(await page.inputValue('.modal input.text'), shown);
    await page.keyboard.press('End');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
    await page.keyboard.type('txt');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'invoice-\u202Efdp.txt'));
    assert.deepEqual(readdirSync(d).sort(), [folder, 'invoice-\u202Efdp.txt', 'plain.txt'].sort());
    assert.deepEqual(await controls(), []);

    // A folder alone is not copied: the notice names it.
    await page.click(row('left', folder));
    await page.keyboard.press('F5');
    const shownFolder = 'docs-\\u202Ecod.zip';
    await page.waitForSelector(`${panel('left')} .panel-notice`);
    assert.deepEqual(await isolated(`${panel('left')} .panel-notice .notice-text`, shownFolder),
      { text: `Folders are not copied: ${shownFolder}`, isolated: true });
    await page.keyboard.press('Escape');

    // The breadcrumb, the path and the toast of an upload.
    await page.dblclick(row('left', folder));
    await page.waitForSelector(`${panel('left')} .crumb.last >> text=${shownFolder}`);
    assert.deepEqual(await isolated(`${panel('left')} .crumb.last`, shownFolder), { text: shownFolder, isolated: true });
    assert.equal(await page.textContent(`${panel('left')} .path-text`), `C:\\bidi\\${shownFolder}`);
    await page.setInputFiles(`${panel('left')} input[data-upload]`, { name: spoof, mimeType: 'text/plain', buffer: Buffer.from('up') });
    await page.waitForSelector('.toast');
    assert.deepEqual(await isolated('.toast .toast-text', shown), { text: `Uploaded ${shown}`, isolated: true });
    await page.waitForSelector(row('left', spoof));
    assert.deepEqual(await controls(), []);

    // The first screen, written before the interface runs, shows the name by the same rule.
    await page.addInitScript(() => {
      new MutationObserver((_, o) => {
        const nm = document.querySelector('#root[data-first-screen] [data-side="left"] .entry .nm');
        if (!nm) return;
        o.disconnect();
        window.__firstName = { html: nm.outerHTML, text: nm.textContent };
      }).observe(document, { subtree: true, childList: true });
    });
    await page.reload();
    await page.waitForSelector(`#root:not([data-first-screen]) ${row('left', spoof)}`);
    const first = await page.evaluate(() => window.__firstName);
    assert.equal(first.text, shown);
    assert.equal(first.html, await page.$eval(`${row('left', spoof)} .nm`, (el) => el.outerHTML), 'the interface draws the name as the first screen did');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the function keys fit every width from 320 px: no label cut or drawn over another', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 700 } });
    const errors = await openPage(page, server.url);
    const problems = [];
    for (let width = 320; width <= 1920; width += 40) {
      await page.setViewportSize({ width, height: 700 });
      const found = await page.evaluate(() => {
        const out = [];
        const box = (el) => el.getBoundingClientRect();
        const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
        const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
        const screen = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
        const keys = [...document.querySelectorAll('.fkeys .fkey')];
        keys.forEach((k, i) => {
          const key = k.querySelector('kbd');
          const label = k.querySelector('span');
          const name = k.textContent;
          for (const el of [key, label]) if (el.scrollWidth > el.clientWidth + 0.5 || !inside(box(el), box(k))) out.push(`${name}: ${el.textContent} cut`);
          if (meet(box(key), box(label))) out.push(`${name}: the key drawn over its label`);
          if (!inside(box(k), screen)) out.push(`${name}: off the screen`);
          for (const o of keys.slice(i + 1)) if (meet(box(k), box(o))) out.push(`${name} over ${o.textContent}`);
        });
        return out;
      });
      problems.push(...found.map((p) => `${width} px: ${p}`));
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('zoomed to 200 % and at 375 px the heads keep one line, the breadcrumb shows the current folder, a cut name shows whole', async () => {
    const long = 'a-file-name-far-too-long-for-a-narrow-panel-to-show-whole.txt';
    const names = ['zoom', 'a-rather-long-folder-name', 'second-level-folder', 'current-folder'];
    layFolder(server, 'zoom', {});
    mkdirSync(join(server.drive, ...names), { recursive: true });
    writeFileSync(join(server.drive, ...names, long), 'x');
    server.own(join(server.drive, 'zoom'));
    for (const [what, options] of [
      ['200 % of 1280×720', { viewport: { width: 640, height: 360 }, deviceScaleFactor: 2 }],
      ['375 px', { viewport: { width: 375, height: 667 } }],
    ]) {
      const context = await browser.newContext(options);
      const page = await context.newPage();
      const errors = await openPage(page, server.url);
      await showFolder(page, 'left', ...names);
      await page.waitForSelector(row('left', long));
      const seen = await page.$eval(panel('left'), (p) => {
        const box = (el) => el.getBoundingClientRect();
        const shownCols = (el) => [...el.children].filter((c) => getComputedStyle(c).display !== 'none');
        const head = p.querySelector('.col-head');
        const first = p.querySelector('.entry');
        const nav = p.querySelector('.crumbs');
        const last = nav.querySelector('.crumb.last');
        const label = last.querySelector('span');
        return {
          heads: shownCols(head).map((c) => c.className.split(' ')[0]),
          headsOnOneLine: shownCols(head).every((c) => box(c).top >= box(head).top - 0.5 && box(c).bottom <= box(head).bottom + 0.5),
          columns: shownCols(first).map((c) => c.className),
          currentInView: box(last).left >= box(nav).left - 0.5 && box(last).right <= box(nav).right + 0.5,
          currentShown: label.clientWidth >= Math.min(label.scrollWidth, 40),
        };
      });
      assert.deepEqual(seen, { ...seen, headsOnOneLine: true, currentInView: true, currentShown: true }, what);
      assert.deepEqual(seen.heads, seen.columns, `${what}: a head without its column`);
      const nm = `${row('left', long)} .nm`;
      assert.ok(await page.$eval(nm, (el) => el.scrollWidth > el.clientWidth), `${what}: the name is not cut`);
      assert.equal(await page.getAttribute(nm, 'title'), long, `${what}: the whole name on hover`);
      assert.match(await page.locator(row('left', long)).ariaSnapshot(), new RegExp(long.replace(/\./g, '\\.')), `${what}: the whole name read out`);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('a quick search that finds nothing says what was typed, and the keys after it act as before', async () => {
    layFolder(server, 'quick', { 'apple.txt': 'a', 'banana.txt': 'b', 'sub/': '' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'quick');
    await page.click(row('left', 'apple.txt'));
    const status = `${panel('left')} .quick-search`;
    await page.keyboard.type('z');
    await page.waitForSelector(status);
    assert.equal(await page.textContent(status), 'Search: no name starts with z');
    // Backspace takes the letter away; it does not go up a folder.
    await page.keyboard.press('Backspace');
    await page.waitForSelector(status, { state: 'detached' });
    assert.equal(await page.textContent(`${panel('left')} .crumb.last`), 'quick');
    await page.keyboard.type('bx');
    await page.waitForSelector(`${status} >> text=no name starts with bx`);
    assert.equal(await page.textContent(status), 'Search: b · no name starts with bx');
    assert.equal(await page.$eval(`${panel('left')} .entry.cursor`, (e) => e.dataset.name), 'banana.txt');
    await page.keyboard.type('a');
    await page.waitForSelector(`${status} >> text=Search: ba`);
    assert.equal(await page.textContent(status), 'Search: ba');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a listing that the user\'s own navigation stopped shows no failure', async (t) => {
    // The listing Ctrl+R asks waits on the server until the panel has gone elsewhere. The hold counts from
    // the key on: the page lists both panels again whenever its window takes the focus, which a loaded
    // machine may give it while the connection lists its first folder.
    const ftp = await startFtp({ hold: 'LIST:1', armed: true });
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
    ftp.arm();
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
