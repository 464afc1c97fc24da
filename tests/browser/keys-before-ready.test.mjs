// Keys pressed while the first screen shows and the interface has not started yet, in Chromium against the
// real server: each acts once the interface is ready, in the order pressed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, panelSel, rowSel, startRealServer } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# browser tests of keys pressed before the interface is ready skipped: ${server.skip}`);

// Installed before the page's scripts: the interface's code (the script boot.ts adds to the head) waits until
// the test lets it run, as on a machine too busy to start it at once.
function holdInterface() {
  const append = Element.prototype.append;
  Element.prototype.append = function (...nodes) {
    const script = nodes.length === 1 && nodes[0] instanceof HTMLScriptElement && nodes[0].src.startsWith('blob:') ? nodes[0] : null;
    if (this !== document.head || !script || window.__interfaceStarts) return append.apply(this, nodes);
    window.__interfaceHeld = true;
    window.__startInterface = () => { window.__interfaceStarts = true; append.call(this, script); };
    return undefined;
  };
}

describe('keys pressed before the interface is ready', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => {
    layFolder(server, 'early', { 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c', 'sub/': '' });
    for (const side of ['left', 'right']) {
      const r = await fetch(`${server.url}/api/panel/${side}/activate`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ key: join(server.drive, 'early') }),
      });
      assert.equal(r.status, 200);
    }
    browser = await launch();
  });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = panelSel;
  const row = rowSel;
  const firstRow = `${panel('left')} .entry`;
  const started = '#root:not([data-first-screen])';
  /** The left panel back on the folder; a new tab keeps no cursor of an earlier one. */
  async function reset() {
    const r = await fetch(`${server.url}/api/panel/left/activate`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ key: join(server.drive, 'early') }),
    });
    assert.equal(r.status, 200);
  }

  test('a key pressed as the first row appears acts, load after load', async () => {
    const errors = [];
    // Each key, and what shows that it acted.
    const cases = [
      ['Alt+F1', (page) => page.waitForSelector(`${panel('left')} .source.cursor`)],
      ['ArrowDown', (page) => page.waitForSelector(`${row('left', 'a.txt')}.cursor`)],
    ];
    for (const [key, acted] of cases) {
      for (let load = 0; load < 20; load++) {
        await reset();
        const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
        page.on('pageerror', (e) => errors.push(e.message));
        await page.goto(server.url, { waitUntil: 'commit' });
        await page.waitForSelector(firstRow);
        await page.keyboard.press(key);
        await page.waitForSelector(started);
        await acted(page);
        await page.close();
      }
    }
    assert.deepEqual(errors, []);
  });

  test('held while the interface starts late, keys act in the order pressed: arrows, a view, a new folder typed', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    await page.addInitScript(holdInterface);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // Every dialog that shows, by its name, however briefly.
    await page.addInitScript(() => {
      window.__dialogs = [];
      new MutationObserver(() => {
        for (const m of document.querySelectorAll('.modal[aria-label]')) {
          if (window.__dialogs.at(-1) !== m.getAttribute('aria-label')) window.__dialogs.push(m.getAttribute('aria-label'));
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(server.url, { waitUntil: 'commit' });
    await page.waitForSelector(firstRow);
    await page.waitForFunction(() => window.__interfaceHeld);
    // The first screen is the folder's: sub, a.txt, b.txt, c.txt. Down twice, F3 views b.txt, Esc closes it,
    // F7 asks for a folder, its name typed, Enter makes it.
    for (const key of ['ArrowDown', 'ArrowDown', 'F3']) await page.keyboard.press(key);
    await page.keyboard.press('Escape');
    await page.keyboard.press('F7');
    await page.keyboard.type('held');
    await page.keyboard.press('Enter');
    assert.equal(await page.$(started), null, 'the interface started before the test let it');
    await page.evaluate(() => window.__startInterface());
    await page.waitForSelector(row('left', 'held'));
    assert.ok(readdirSync(join(server.drive, 'early')).includes('held'));
    // F3 viewed b.txt and Esc closed it again before F7 asked; the new folder takes the cursor.
    assert.equal(await page.locator('.modal').count(), 0);
    assert.deepEqual(await page.evaluate(() => window.__dialogs), ['b.txt', 'New folder']);
    await page.waitForSelector(`${row('left', 'held')}.cursor`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('held while the interface starts late, the keys that edit a name act in its text box as typed: Ctrl+A, the arrows, Home, End, Delete', async () => {
    // Each case: the keys pressed on "a.txt" (a rename starts with "a" selected) or for a new folder, and what the folder holds then.
    const cases = [
      [['Shift+F6', 'Control+a', 'z', 'Enter'], ['b.txt', 'z']],
      [['Shift+F6', 'End', '2', 'Enter'], ['a.txt2', 'b.txt']],
      [['Shift+F6', 'Home', 'x', 'Delete', 'Enter'], ['b.txt', 'x.txt']],
      [['Shift+F6', 'ArrowRight', 'Backspace', 'y', 'Enter'], ['b.txt', 'y.txt']],
      [['F7', 'a', 'c', 'ArrowLeft', 'b', 'Enter'], ['a.txt', 'abc', 'b.txt']],
    ];
    const errors = [];
    for (const [keys, want] of cases) {
      const d = layFolder(server, 'early-edit', { 'a.txt': 'a', 'b.txt': 'b' });
      const r = await fetch(`${server.url}/api/panel/left/activate`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ key: d }),
      });
      assert.equal(r.status, 200);
      const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
      await page.addInitScript(holdInterface);
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(server.url, { waitUntil: 'commit' });
      await page.waitForSelector(row('left', 'a.txt'));
      await page.waitForFunction(() => window.__interfaceHeld);
      for (const key of keys) await page.keyboard.press(key);
      await page.evaluate(() => window.__startInterface());
      await page.waitForSelector(row('left', want.find((n) => n !== 'a.txt' && n !== 'b.txt')));
      assert.deepEqual(readdirSync(d).sort(), want, keys.join(' '));
      await page.close();
    }
    assert.deepEqual(errors, []);
  });
});
