// What a screen reader is given, read from Chromium's accessibility tree against the real server: where the
// focus is as the source list opens and closes, every text box and button named by what it acts on, and each
// panel's column heads and rows as one grid.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, layFolder, openFolder, openPage, panelSel, rowSel, startRealServer, waitEditorText } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# screen reader browser tests skipped: ${server.skip}`);

/** The page's accessibility tree as Chromium gives it to screen readers: its nodes, each with its parent and children. */
async function axTree(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Accessibility.enable');
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const node = (n) => ({
    role: n.role?.value, name: n.name?.value ?? '', raw: n,
    prop: (p) => n.properties?.find((x) => x.name === p)?.value?.value,
    get parent() { return n.parentId && byId.has(n.parentId) ? node(byId.get(n.parentId)) : null; },
    get children() { return (n.childIds ?? []).filter((c) => byId.has(c)).map((c) => node(byId.get(c))); },
  });
  const all = nodes.filter((n) => !n.ignored).map(node);
  return {
    all,
    find: (pred) => all.filter(pred),
    /** The nearest ancestor of `n` with `role`. */
    up: (n, role) => { for (let p = n.parent; p; p = p.parent) if (p.role === role) return p; return null; },
    /** `n`'s descendants that are not ignored, in order. */
    below: (n) => {
      const out = [];
      const walk = (x) => { for (const c of x.children) { if (!c.raw.ignored) out.push(c); walk(c); } };
      walk(n);
      return out;
    },
  };
}

describe('what a screen reader hears', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = panelSel;
  const row = rowSel;
  /** Where the focus is: the side and the kind of element, and what the element's active descendant is. */
  const focus = (page) => page.evaluate(() => {
    const el = document.activeElement;
    const active = el?.getAttribute('aria-activedescendant');
    return { side: el?.closest('[data-side]')?.dataset.side ?? null, cls: el === document.body ? 'body' : el?.className ?? null,
      active: active ? document.getElementById(active)?.dataset.key ?? document.getElementById(active)?.dataset.name ?? null : null };
  });

  test('the source list takes the focus with its tile announced, and gives it back to the list as it closes', async () => {
    layFolder(server, 'srfocus', { 'a.txt': 'a' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'srfocus');
    await openFolder(page, 'right', 'srfocus');
    await page.click(row('left', 'a.txt'));
    assert.deepEqual(await focus(page), { side: 'left', cls: 'scroller', active: 'a.txt' });

    await page.keyboard.press('Alt+F1');
    await page.waitForSelector(`${panel('left')} .source.cursor`);
    await page.waitForFunction(() => document.activeElement?.classList.contains('source-grid'));
    const first = await focus(page);
    assert.equal(first.side, 'left');
    assert.equal(first.active, await page.$eval(`${panel('left')} .source.cursor`, (t) => t.dataset.key));
    // Chromium hands screen readers the list as focused, and the tile under the cursor as its active, selected option.
    let ax = await axTree(page);
    const [list] = ax.find((n) => n.role === 'listbox' && n.prop('focused'));
    assert.equal(list?.name, 'Sources (left panel)');
    const options = ax.below(list).filter((n) => n.role === 'option');
    assert.ok(options.length >= 3, JSON.stringify(options.map((o) => o.name)));
    assert.deepEqual(options.filter((o) => o.prop('selected')).map((o) => o.name), [options[0].name]);
    // The arrows move the active tile, and the focus stays with the list.
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((k) => document.querySelector('[data-side="left"] .source.cursor')?.dataset.key !== k, first.active);
    const moved = await focus(page);
    assert.equal(moved.cls, 'source-grid');
    assert.notEqual(moved.active, first.active);
    ax = await axTree(page);
    const [again] = ax.find((n) => n.role === 'listbox' && n.prop('focused'));
    assert.deepEqual(ax.below(again).filter((n) => n.role === 'option' && n.prop('selected')).map((o) => o.name), [options[1].name]);

    // Esc goes back to the folder: the list has the focus again, on the item it had.
    await page.keyboard.press('Escape');
    await page.waitForSelector(row('left', 'a.txt'));
    await page.waitForFunction(() => document.activeElement?.classList.contains('scroller'));
    assert.deepEqual(await focus(page), { side: 'left', cls: 'scroller', active: 'a.txt' });

    // Alt+F2 from the left panel: the right panel's source list takes the focus; a tile opened gives it to that list.
    await page.keyboard.press('Alt+F2');
    await page.waitForSelector(`${panel('right')} .source.cursor`);
    await page.waitForFunction(() => document.activeElement?.closest('[data-side="right"] .source-grid'));
    while ((await focus(page)).active?.startsWith('C:') !== true) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('right', 'srfocus'));
    await page.waitForFunction(() => document.activeElement?.closest('[data-side="right"] .scroller'));
    assert.equal((await focus(page)).side, 'right');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('text boxes and buttons are named by what they act on; a panel\'s heads and rows are one grid', async () => {
    layFolder(server, 'srnames', { 'a.txt': 'alpha\n', 'sub/': '' });
    for (const name of ['docs-ftp', 'backup-ftp']) {
      const r = await fetch(`${server.url}/api/connections`, { method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ name, protocol: 'FTP', host: '127.0.0.1', port: 21, user: 'u' }) });
      assert.equal(r.status, 200);
    }
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'srnames');
    await page.click(row('left', 'a.txt'));
    const focusedBox = async () => (await axTree(page)).find((n) => n.prop('focused') && n.role === 'textbox');

    // The list: one grid holding the column heads (with their order) and a row per entry of name, size and time cells.
    let ax = await axTree(page);
    const [grid] = ax.find((n) => n.role === 'grid' && n.prop('focused'));
    assert.match(grid?.name ?? '', /^Left panel: .*srnames$/);
    const rows = ax.below(grid).filter((n) => n.role === 'row');
    const cells = (r) => ax.below(r).filter((n) => n.role === 'columnheader' || n.role === 'gridcell');
    assert.deepEqual(cells(rows[0]).map((c) => [c.role, c.name.toLowerCase()]), [['columnheader', 'name'], ['columnheader', 'size'], ['columnheader', 'modified']]);
    assert.equal(grid.prop('readonly'), true);
    assert.deepEqual(rows.slice(1).map((r) => cells(r).map((c) => c.role)), [['gridcell', 'gridcell', 'gridcell'], ['gridcell', 'gridcell', 'gridcell']]);
    assert.deepEqual(rows.slice(1).map((r) => cells(r)[0].name.trim()), ['sub', 'a.txt']);
    // No column head of any panel stands outside a grid.
    for (const head of ax.find((n) => n.role === 'columnheader')) assert.ok(ax.up(head, 'grid'), `a column head outside a grid: ${head.name}`);

    // The new folder's and the rename's text boxes.
    await page.keyboard.press('F7');
    await page.waitForSelector('.modal input.text:focus');
    assert.match((await focusedBox())[0]?.name ?? '', /^Name of the new folder in .*srnames$/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.keyboard.press('Shift+F6');
    await page.waitForSelector('.modal input.text:focus');
    assert.equal((await focusedBox())[0]?.name, 'New name for "a.txt"');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    // The viewer's and the editor's text.
    await page.keyboard.press('F3');
    await page.waitForSelector('.viewer textarea.editor:focus');
    assert.equal((await focusedBox())[0]?.name, 'Text of a.txt');
    await page.keyboard.press('F4');
    await waitEditorText(page, 'alpha\n');
    await page.waitForFunction(() => document.activeElement?.classList.contains('cm-content'));
    assert.equal((await focusedBox())[0]?.name, 'Text of a.txt');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });

    // Each connection's buttons name it: no two buttons of the list are named alike.
    await page.click('button:has-text("Connections")');
    await page.waitForSelector('.modal .conn >> text=backup-ftp');
    ax = await axTree(page);
    const [dialog] = ax.find((n) => n.role === 'dialog' && n.name === 'Connections');
    const buttons = ax.below(dialog).filter((n) => n.role === 'button').map((b) => b.name);
    for (const name of ['docs-ftp', 'backup-ftp']) {
      for (const what of ['Connect (left) to', 'Edit', 'Delete']) assert.ok(buttons.includes(`${what} ${name}`), `no "${what} ${name}" in ${JSON.stringify(buttons)}`);
    }
    assert.equal(new Set(buttons).size, buttons.length, JSON.stringify(buttons));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a name that would turn text around is read out as it is shown, in every name a control is given', async () => {
    const spoof = 'invoice-\u202Efdp.exe';
    const folder = 'docs-\u202Ecod.zip';
    const pdf = 'report-\u202Etxt.pdf';
    const said = (name) => name.replace('\u202E', '\\u202E');
    layFolder(server, folder, { [spoof]: 'x\n', [pdf]: '%PDF-1.4\n' });
    const r = await fetch(`${server.url}/api/connections`, { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'srv-\u202Eptf', protocol: 'FTP', host: '127.0.0.1', port: 21, user: 'u' }) });
    assert.equal(r.status, 200);
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    const at = await fetch(`${server.url}/api/panel/left/activate`, { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ key: `/C:/${folder}` }) });
    assert.equal(at.status, 200);
    await page.click(row('left', spoof));
    // A character that overrides or embeds a direction, or marks one, would reorder what is read out around it (the
    // rename's text box holds the name as it is shown too). Each case: how it opens, what is read out.
    const live = /[\u061C\u200E\u200F\u202A-\u202E]/;
    const heard = async () => {
      const ax = await axTree(page);
      return ax.all.filter((n) => live.test(n.name)).map((n) => `${n.role}: ${n.name}`);
    };
    const named = async (role, pattern) => (await axTree(page)).find((n) => n.role === role && pattern.test(n.name)).map((n) => n.name);
    const cases = [
      ['the list', async () => {}, () => named('grid', /^Left panel: /), [`Left panel: \u2066C:\\\u2066${said(folder)}\u2069\u2069`]],
      ['the new folder\'s box', async () => { await page.keyboard.press('F7'); await page.waitForSelector('.modal input.text:focus'); },
        () => named('textbox', /^Name of the new folder/), [`Name of the new folder in \u2066C:\\\u2066${said(folder)}\u2069\u2069`]],
      ['the rename\'s box', async () => { await page.keyboard.press('Shift+F6'); await page.waitForSelector('.modal input.text:focus'); },
        () => named('textbox', /^New name/), [`New name for "\u2066${said(spoof)}\u2069"`]],
      ['a rename refused', async () => {
        await page.keyboard.press('Shift+F6');
        await page.waitForSelector('.modal input.text:focus');
        await page.keyboard.press('Control+a');
        await page.keyboard.type('n'.repeat(300));
        await page.keyboard.press('Enter');
        await page.waitForSelector('.modal .ask-problem');
      }, async () => [await page.textContent('.modal .ask-problem')], [`Could not rename ${said(spoof)}: File name too long (os error 36)`]],
      ['the viewer', async () => { await page.keyboard.press('F3'); await page.waitForSelector('.viewer textarea.editor:focus'); },
        () => named('textbox', /^Text of/), [`Text of \u2066${said(spoof)}\u2069`]],
      ['the editor', async () => { await page.keyboard.press('F4'); await page.waitForSelector('.viewer .cm-content:focus'); },
        () => named('textbox', /^Text of/), [`Text of \u2066${said(spoof)}\u2069`]],
      ['a PDF\'s link', async () => {
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('F3');
        await page.waitForSelector('.viewer .pdf-note');
      }, () => named('link', /^Download/), [`Download ${said(pdf)}`]],
      ['the saved connections', async () => {
        await page.click('button:has-text("Connections")');
        await page.waitForSelector('.modal .conn');
      }, () => named('button', /srv-/), ['Connect (left) to', 'Edit', 'Delete'].map((b) => `${b} \u2066srv-\\u202Eptf\u2069`)],
    ];
    for (const [what, open, read, want] of cases) {
      await open();
      assert.deepEqual(await read(), want, what);
      assert.deepEqual(await heard(), [], what);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal', { state: 'detached' });
    }
    assert.equal(await page.evaluate(() => document.body.innerText.includes('\u202E')), false);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
