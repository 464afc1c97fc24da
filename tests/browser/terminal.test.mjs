// The panel terminals in Chromium against the real server: a reload while a terminal is expanded, a shell
// that ends, and a terminal opened while the panel is inside an archive.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, outputDir, startRealServer } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# terminal browser tests skipped: ${server.skip}`);

describe('the panel terminals', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const pane = (side) => `${panel(side)} .terminal-pane`;
  const openApp = (page) => openPage(page, server.url);
  /** Types a command into a side's shell and waits for `expect` in its output. */
  async function shell(page, side, command, expect) {
    await page.click(`${pane(side)} .xterm`);
    await page.keyboard.type(command);
    await page.keyboard.press('Enter');
    await page.waitForFunction(([p, t]) => (document.querySelector(`${p} .xterm-rows`)?.textContent ?? '').includes(t), [pane(side), expect]);
  }

  test('a page loaded while a terminal is expanded shows it expanded and working; hiding it collapses it', async () => {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    let errors = await openApp(page);
    await page.click(`${panel('right')} .status`);
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${pane('right')} .term-status.open`);
    await page.click(`${pane('right')} button[title="Expand"]`);
    await page.waitForSelector(`${panel('right')}.term-max`);

    for (const [theme, size] of [['dark', { width: 1440, height: 900 }], ['light', { width: 1024, height: 640 }]]) {
      await page.setViewportSize(size);
      await page.goto(`${server.url}/?theme=${theme}`);
      await page.waitForSelector(`${panel('right')}.term-max .terminal-pane.expanded .term-status.open`);
      await shell(page, 'right', `echo reload-$((40+${size.width}))`, `reload-${40 + size.width}`);
      // The other panel still lists its folder.
      await page.waitForSelector(`${panel('left')} .entry`);
      await page.screenshot({ path: join(outputDir, `terminal-reloaded-${theme}-${size.width}.png`) });
    }

    await page.click(`${pane('right')} button[title^="Hide terminal"]`);
    await page.waitForSelector(pane('right'), { state: 'detached' });
    assert.equal(await page.$(`${panel('right')}.term-max`), null);
    await page.reload();
    errors = errors.concat(await openApp(page));
    await page.waitForSelector(`${panel('right')} .status`);
    await page.waitForTimeout(500);
    assert.equal(await page.$(pane('right')), null, 'a hidden terminal comes back after a reload');
    assert.equal(await page.$(`${panel('right')}.term-max`), null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a shell that ended says so; what is typed then reaches no later session', async () => {
    const dir = layFolder(server, 'ended', { 'here.txt': 'x' });
    const marker = join(dir, 'typed-after-exit');
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = await openApp(page);
    await openFolder(page, 'left', 'ended');
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${pane('left')} .term-status.open`);
    await shell(page, 'left', 'echo started-$((6*7))', 'started-42');
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${pane('left')} .term-status.ended`, { timeout: 5000 });
    assert.equal(await page.textContent(`${pane('left')} .term-status`), 'session ended');
    // Typed into the dead pane: it must not run, not even in the shell that starts next.
    await page.click(`${pane('left')} .xterm`);
    await page.keyboard.type(`touch ${marker}`);
    await page.keyboard.press('Enter');
    await page.click(`${pane('left')} button:has-text("New session")`);
    await page.waitForSelector(`${pane('left')} .term-status.open`);
    await shell(page, 'left', 'echo again-$((7*7))', 'again-49');
    await page.waitForTimeout(300);
    assert.equal(existsSync(marker), false, 'a line typed after the shell ended ran in the next one');
    // The side's shell outlives the page: end it, so that the next test starts one of its own.
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${pane('left')} .term-status.ended`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a terminal opened inside an archive starts in the folder that holds the outermost archive', async () => {
    const dir = layFolder(server, 'packed', { 'readme.txt': 'x' });
    // An archive inside an archive: the shell belongs in the folder of the outer one.
    execFileSync('python3', ['-c', `
import io, zipfile, sys
inner = io.BytesIO()
with zipfile.ZipFile(inner, 'w') as z: z.writestr('deep/note.txt', 'inner')
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('sub/a.txt', 'a')
    z.writestr('sub/inner.zip', inner.getvalue())
`, join(dir, 'outer.zip')]);
    server.own(dir);
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const errors = await openApp(page);
    await openFolder(page, 'left', 'packed', 'outer.zip', 'sub', 'inner.zip', 'deep');
    await page.waitForSelector(`${panel('left')} .entry[data-name="note.txt"]`);
    await page.keyboard.press('Control+o');
    await page.waitForSelector(`${pane('left')} .term-status.open`);
    await shell(page, 'left', 'echo "at:$(pwd):"', `at:${dir}:`);
    assert.doesNotMatch(await page.textContent(`${pane('left')} .xterm-rows`), /failed to spawn shell/);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
