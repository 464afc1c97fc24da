// Every control from the keyboard, in Chromium against the real server: Tab reaches each one in order and
// shows where it is, dialogs take the focus and give it back, the panels' own keys (history, sorting,
// marking), the overwrite question's facts and letters, notices Esc takes away, and the small things a
// keyboard user sees (blanks in names, line counts, narrow windows, contrast).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cursorName, launch, layFolder, openFolder, openPage, panelSel, rowSel, startRealServer } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# keyboard walk browser tests skipped: ${server.skip}`);

describe('every control from the keyboard', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = panelSel;
  const row = rowSel;
  const order = (page, side) => page.$$eval(`${panel(side)} .entry`, (els) =>
    els.sort((a, b) => a.dataset.index - b.dataset.index).map((e) => e.dataset.name));
  const marks = (page, side) => page.$$eval(`${panel(side)} .entry[aria-selected="true"]`, (els) => els.map((e) => e.dataset.name).sort());
  /** What has the focus: its side, a name for it, and whether it shows a ring (an outline or an inset shadow). */
  const focused = (page) => page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const cs = getComputedStyle(el);
    const side = el.closest('[data-side]')?.dataset.side ?? null;
    const name = el.classList.contains('scroller') ? 'list' : el.dataset.sort ? `sort:${el.dataset.sort}` : el.getAttribute('role') === 'tab' ? 'tab'
      : el.classList.contains('fkey') ? el.querySelector('kbd').textContent
        : (el.getAttribute('title') || el.textContent.trim()).split(' (')[0];
    return { side, name, ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0 || cs.boxShadow !== 'none' };
  });

  test('Tab swaps the lists, Shift+Tab and Tab reach every control with a ring; Enter presses it; dialogs keep and give back the focus', async () => {
    layFolder(server, 'walk', { 'sub/': '', 'a.txt': 'a', 'b.txt': 'bb' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'walk');
    await openFolder(page, 'right', 'walk');
    await page.click(row('left', 'a.txt'));
    assert.deepEqual(await focused(page), { side: 'left', name: 'list', ring: true });
    // Tab swaps the panels' lists, as in two-panel file managers.
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(page), { side: 'right', name: 'list', ring: true });
    await page.waitForSelector(`${panel('right')}.active`);
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).side, 'left');

    // Shift+Tab leaves a list; walking on reaches every control of the page, each showing its focus.
    const seen = new Map();
    for (let i = 0; i < 90; i++) {
      await page.keyboard.press('Shift+Tab');
      const f = await focused(page);
      if (!f) continue;
      seen.set(`${f.side ?? 'page'}:${f.name}`, f.ring);
    }
    const want = ['page:Connections', ...['F3', 'F5', 'F8', 'Ctrl+O'].map((k) => `page:${k}`)];
    for (const side of ['left', 'right']) {
      want.push(...['Back', 'Forward', 'Up', 'Sources', 'Upload files', 'Terminal', 'View: list', 'View: cards', 'sort:name', 'sort:size',
        'sort:modified', 'list', 'tab'].map((n) => `${side}:${n}`));
    }
    for (const w of want) assert.ok(seen.has(w), `never reached ${w}; reached ${[...seen.keys()].join(', ')}`);
    for (const [w, ring] of seen) assert.ok(ring, `${w} shows no focus`);
    // The breadcrumb's levels are buttons on the way too.
    assert.ok([...seen.keys()].some((k) => k === 'left:walk'), 'the breadcrumb');

    // Enter and Space press the focused control, not the panel's entry.
    await page.focus(`${panel('right')} [data-sort="size"]`);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${panel('right')} [role="columnheader"][aria-sort="ascending"]:has([data-sort="size"])`);
    await page.focus(`${panel('right')} button[title="View: cards"]`);
    await page.keyboard.press(' ');
    await page.waitForSelector(`${panel('right')} .entries.mode-cards`);
    assert.equal(await page.locator('.modal').count(), 0, 'Enter opened an entry');

    // A dialog opened with the mouse takes the focus and gives it back where it was.
    await page.click(row('left', 'b.txt'));
    await page.click('button:has-text("Connections")');
    await page.waitForSelector('.modal[aria-label="Connections"]');
    assert.ok(await page.evaluate(() => document.querySelector('.modal').contains(document.activeElement)), 'the focus stayed behind the dialog');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.deepEqual(await focused(page), { side: 'left', name: 'list', ring: true });
    // Opened from the keyboard, and the question of a function key too.
    await page.keyboard.press('F7');
    await page.waitForSelector('.modal input.text:focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal((await focused(page)).name, 'list');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Alt+arrows walk the history, Ctrl+PageUp/PageDown go up and in; Ctrl+F3..F6 sort; Shift+arrows and * mark; rows are rows of a grid, or options of a listbox in the tile views', async () => {
    const d = layFolder(server, 'keys2', { 'sub/': '', 'b.md': 'x'.repeat(30), 'a.txt': 'x'.repeat(10), 'c.c': 'x'.repeat(20), 'd.txt': '' });
    writeFileSync(join(d, 'sub', 'in.txt'), 'in');
    const t = (name, s) => utimesSync(join(d, name), s, s);
    t('a.txt', 3000); t('b.md', 1000); t('c.c', 2000); t('d.txt', 4000);
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'keys2');
    await page.click(row('left', 'sub'));
    await page.keyboard.press('Enter');
    await page.waitForSelector(row('left', 'in.txt'));
    await page.keyboard.press('Alt+ArrowLeft');
    await page.waitForSelector(`${row('left', 'sub')}`);
    await page.keyboard.press('Alt+ArrowRight');
    await page.waitForSelector(row('left', 'in.txt'));
    await page.keyboard.press('Alt+ArrowLeft');
    await page.waitForSelector(row('left', 'a.txt'));
    // Ctrl+PageDown enters the entry, Ctrl+PageUp goes up to it again.
    await page.click(row('left', 'sub'));
    await page.keyboard.press('Control+PageDown');
    await page.waitForSelector(row('left', 'in.txt'));
    await page.keyboard.press('Control+PageUp');
    await page.waitForSelector(`${row('left', 'sub')}.cursor`);

    const sortCases = [
      ['Control+F6', 'size', ['sub', 'd.txt', 'a.txt', 'c.c', 'b.md']],
      ['Control+F5', 'modified', ['sub', 'b.md', 'c.c', 'a.txt', 'd.txt']],
      ['Control+F4', 'name', ['sub', 'c.c', 'b.md', 'a.txt', 'd.txt']],
      ['Control+F3', 'name', ['sub', 'a.txt', 'b.md', 'c.c', 'd.txt']],
    ];
    for (const [key, column, want] of sortCases) {
      await page.keyboard.press(key);
      assert.deepEqual(await order(page, 'left'), want, key);
      assert.equal(await page.getAttribute(`${panel('left')} [role="columnheader"]:has([data-sort="${column}"])`, 'aria-sort'), 'ascending', key);
      assert.equal(await page.locator(`${panel('left')} button[aria-sort]`).count(), 0);
    }
    await page.keyboard.press('Control+F3');
    assert.deepEqual((await order(page, 'left')).slice(1), ['d.txt', 'c.c', 'b.md', 'a.txt'], 'again: reversed');
    await page.keyboard.press('Control+F3');

    // Marking while moving, and turning the marks over.
    await page.click(row('left', 'a.txt'));
    await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual([await cursorName(page, 'left'), await marks(page, 'left')], ['c.c', ['a.txt', 'b.md']]);
    await page.keyboard.press('Shift+PageDown');
    assert.deepEqual(await marks(page, 'left'), ['a.txt', 'b.md', 'c.c']);
    await page.keyboard.press('*');
    assert.deepEqual(await marks(page, 'left'), ['d.txt', 'sub']);
    await page.keyboard.press('Shift+PageUp');
    assert.deepEqual(await marks(page, 'left'), ['a.txt', 'b.md', 'c.c', 'd.txt', 'sub']);

    // For screen readers: the detailed view is a grid of rows (a listbox of options in the tile views), the marks
    // selected, the cursor row the active one.
    const aria = () => page.$eval(`${panel('left')} .scroller`, (l) => {
      const active = document.getElementById(l.getAttribute('aria-activedescendant'));
      return { role: l.getAttribute('role'), multi: l.getAttribute('aria-multiselectable'), active: active?.dataset.name,
        current: active?.getAttribute('aria-current'), roles: [...new Set([...l.querySelectorAll('.entry')].map((e) => e.getAttribute('role')))] };
    });
    assert.deepEqual(await aria(), { role: 'grid', multi: 'true', active: await cursorName(page, 'left'), current: 'true', roles: ['row'] });
    await page.click(`${panel('left')} button[title="View: cards"]`);
    await page.waitForSelector(`${panel('left')} .entries.mode-cards`);
    assert.deepEqual(await aria(), { role: 'listbox', multi: 'true', active: await cursorName(page, 'left'), current: 'true', roles: ['option'] });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the folded breadcrumb\'s menu takes the keys as it opens: arrows walk it, Esc gives the focus back, Enter opens a folder', async () => {
    const names = ['crumbkeys', 'a-rather-long-folder-name-one', 'another-long-folder-name-two', 'third-long-folder-name', 'current-folder'];
    layFolder(server, 'crumbkeys', {});
    mkdirSync(join(server.drive, ...names), { recursive: true });
    writeFileSync(join(server.drive, ...names, 'f.txt'), 'f');
    server.own(join(server.drive, 'crumbkeys'));
    const page = await browser.newPage({ viewport: { width: 760, height: 600 } });
    const errors = await openPage(page, server.url);
    for (const side of ['right', 'left']) {
      const r = await fetch(`${server.url}/api/panel/${side}/activate`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ key: '/C:/' + names.join('/') }) });
      assert.equal(r.status, 200);
    }
    const nav = `${panel('left')} .crumbs`;
    await page.waitForSelector(`${nav} .crumb.more`);
    // A notice stands, which Esc in the panel would take away (a copy onto the file itself is refused).
    await page.click(row('left', 'f.txt'));
    await page.keyboard.press('F5');
    await page.waitForSelector(`${panel('left')} .panel-notice`);
    for (let i = 0; i < 30 && (await focused(page))?.name !== 'Folders in between'; i++) await page.keyboard.press('Shift+Tab');
    assert.equal((await focused(page))?.name, 'Folders in between');
    const item = () => page.evaluate(() => (document.activeElement.classList.contains('crumb-item') ? document.activeElement.textContent : null));
    await page.keyboard.press('Enter');
    await page.waitForSelector('.crumb-menu');
    const folded = await page.$$eval('.crumb-menu .crumb-item', (els) => els.map((e) => e.textContent));
    assert.ok(folded.length >= 3, folded.join(','));
    assert.equal(await item(), folded[0], 'the menu takes the focus on its first folder');
    await page.keyboard.press('ArrowDown');
    assert.equal(await item(), folded[1]);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await item(), folded.at(-1), 'the arrows go round');
    // In the menu, Esc closes the menu alone.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.crumb-menu', { state: 'detached' });
    assert.equal((await focused(page)).name, 'Folders in between');
    assert.equal(await page.locator(`${panel('left')} .panel-notice`).count(), 1);
    // Enter opens the folder under the focus, and the keys are the list's again.
    await page.keyboard.press('Enter');
    await page.waitForSelector('.crumb-menu .crumb-item:focus');
    await page.keyboard.press('End');
    const to = await item();
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${nav} .crumb.last >> text=${to}`);
    await page.waitForFunction(() => document.activeElement?.matches('[data-side="left"] .scroller'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the overwrite question shows both files, answers by letter, and offers no overwrite of a folder', async () => {
    const src = layFolder(server, 'ow-src', { 'a.txt': 'new content', 'b.txt': 'new b', 'dir.txt': 'a file' });
    const dst = layFolder(server, 'ow-dst', { 'a.txt': 'old', 'b.txt': 'old b', 'dir.txt/': '' });
    utimesSync(join(src, 'a.txt'), 1700000000, 1700000000);
    utimesSync(join(dst, 'a.txt'), 1600000000, 1600000000);
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'ow-src');
    await openFolder(page, 'right', 'ow-dst');
    await page.click(row('left', 'a.txt'));
    await page.keyboard.press('Control+a');
    await page.keyboard.press('F5');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.overwrite >> text="a.txt" already exists');
    const facts = async () => page.$$eval('.modal.overwrite .clash-facts dd', (dd) => dd.map((d) => d.textContent));
    assert.deepEqual(await facts(), ['11 B, 2023-11-14 22:13:20', '3 B, 2020-09-13 12:26:40']);
    await page.keyboard.press('o');
    await page.waitForSelector('.modal.overwrite >> text="b.txt" already exists');
    await page.keyboard.press('s');
    // A folder in the way: said so, and only skipping or cancelling is offered.
    await page.waitForSelector('.modal.overwrite >> text="dir.txt" is a folder');
    assert.deepEqual(await facts(), ['6 B, ' + (await page.$eval(row('left', 'dir.txt'), (r) => r.querySelector('.c-date').textContent)), 'a folder']);
    assert.deepEqual(await page.$$eval('.modal.overwrite button[data-answer]', (bs) => bs.map((b) => b.dataset.answer)), ['cancel', 'skip']);
    await page.keyboard.press('o');
    assert.equal(await page.locator('.modal.overwrite').count(), 1, 'a letter not offered answered');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal', { state: 'detached' });
    const end = Date.now() + 10000;
    while (readFileSync(join(dst, 'a.txt'), 'utf8') !== 'new content' && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(['a.txt', 'b.txt'].map((n) => readFileSync(join(dst, n), 'utf8')), ['new content', 'old b']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Esc takes the newest notice away; Ctrl+R and a panel that shows another folder drop its notices', async () => {
    layFolder(server, 'notes', { 'one/': '', 'two/': '' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'notes');
    await openFolder(page, 'right', 'notes');
    const notices = () => page.$$eval(`${panel('left')} .panel-notice .notice-text`, (ns) => ns.map((n) => n.textContent));
    for (const name of ['one', 'two']) {
      await page.click(row('left', name));
      await page.keyboard.press('F6');
      await page.waitForSelector(`${panel('left')} .panel-notice >> text=Folders are not moved: ${name}`);
    }
    await page.keyboard.press('Escape');
    assert.deepEqual(await notices(), ['Folders are not moved: one']);
    // Ctrl+R lists the folder again as it is now: what was said about it before goes.
    await page.keyboard.press('Control+r');
    await page.waitForSelector(`${panel('left')} .panel-notice`, { state: 'detached' });
    await page.click(row('left', 'two'));
    await page.keyboard.press('F6');
    await page.waitForSelector(`${panel('left')} .panel-notice >> text=Folders are not moved: two`);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${panel('left')} .crumb.last >> text=two`);
    assert.deepEqual(await notices(), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Esc in a new connection with something typed asks before throwing it away', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await page.click('button:has-text("Connections")');
    await page.click('.modal button:has-text("Add")');
    await page.waitForSelector('.conn-form [name="name"]:focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal[aria-label="Connections"]');
    await page.click('.modal button:has-text("Add")');
    // Keys typed before the form has taken the focus go elsewhere (a loaded machine renders it late).
    await page.waitForSelector('.conn-form [name="name"]:focus');
    await page.keyboard.type('half typed');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.conn-discard button:has-text("Keep editing"):focus');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.conn-discard', { state: 'detached' });
    assert.equal(await page.inputValue('.conn-form [name="name"]'), 'half typed');
    await page.keyboard.press('Escape');
    await page.click('.conn-discard button:has-text("Discard")');
    await page.waitForSelector('.modal[aria-label="Connections"]');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('blanks in names show as typed; the line count; narrow and zoomed windows; the inactive cursor row\'s contrast', async () => {
    layFolder(server, 'small', { 'two blanks.txt': '', 'two  blanks.txt': '', '  lead.txt': '', 'lines.txt': 'line\n'.repeat(5000),
      'one gap/': '', 'one  gap/': '' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const errors = await openPage(page, server.url);
    await openFolder(page, 'left', 'small');
    await openFolder(page, 'right', 'small');
    const width = (sel) => page.$eval(sel, (el) => { const r = document.createRange(); r.selectNodeContents(el); return r.getBoundingClientRect().width; });
    const one = await width(`${row('left', 'two blanks.txt')} .nm`);
    assert.ok(await width(`${row('left', 'two  blanks.txt')} .nm`) > one + 1, 'two blanks show as one');
    assert.ok(await width(`${row('left', '  lead.txt')} .nm`) > await page.evaluate(() => {
      const s = document.createElement('span'); s.textContent = 'lead.txt'; document.querySelector('.entry .nm').after(s);
      const w = s.getBoundingClientRect().width; s.remove(); return w;
    }) + 1, 'leading blanks are invisible');
    // In a notice too.
    for (const name of ['one gap', 'one  gap']) {
      await page.click(row('left', name));
      await page.keyboard.press('F6');
      await page.waitForSelector(`${panel('left')} .panel-notice >> text=Folders are not moved`);
    }
    const notes = await page.$$eval(`${panel('left')} .panel-notice .notice-text`, (ns) => ns.map((n) => {
      const r = document.createRange(); r.selectNodeContents(n); return [n.textContent, r.getBoundingClientRect().width];
    }));
    assert.equal(notes.length, 2);
    assert.ok(notes[1][1] > notes[0][1] + 1, `two blanks show as one: ${JSON.stringify(notes)}`);

    await page.click(row('left', 'lines.txt'));
    await page.keyboard.press('F3');
    await page.waitForSelector('.viewer-foot >> text=5000 lines');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });

    // Narrow windows, and 1280 px at 200 %: nothing runs past the right edge, no key's label is cut, no header wraps.
    for (const [w, h] of [[601, 700], [640, 360], [699, 700], [420, 700], [1280, 720]]) {
      await page.setViewportSize({ width: w, height: h });
      const r = await page.evaluate(() => ({
        over: document.documentElement.scrollWidth - window.innerWidth,
        cut: [...document.querySelectorAll('.fkey')].filter((k) => k.scrollWidth > k.clientWidth + 1 || [...k.children].some((c) => c.scrollWidth > c.clientWidth + 1)).map((k) => k.textContent),
        wrapped: [...document.querySelectorAll('.col-head button')].filter((b) => b.offsetParent && b.getClientRects()[0].height > 30).map((b) => b.textContent),
      }));
      assert.deepEqual(r, { over: 0, cut: [], wrapped: [] }, `${w} px`);
    }

    // The date on the inactive panel's cursor row reads at 4.5:1 at least, in both themes.
    for (const theme of ['dark', 'light']) {
      await page.goto(`${server.url}/?theme=${theme}`);
      await page.waitForSelector(`#root:not([data-first-screen]) ${row('right', 'lines.txt')}`);
      await page.click(row('right', 'lines.txt'));
      await page.click(row('left', 'lines.txt'));
      const ratio = await page.$eval(`${panel('right')} .entry.cursor .c-date`, (el) => {
        const rgba = (c) => c.match(/[\d.]+/g).map(Number);
        const over = (top, under) => { const a = top[3] ?? 1; return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)); };
        let bg = [0, 0, 0, 0];
        const layers = [];
        for (let e = el; e; e = e.parentElement) layers.push(rgba(getComputedStyle(e).backgroundColor));
        bg = rgba(getComputedStyle(document.body).backgroundColor);
        for (const l of layers.reverse()) bg = over(l, bg);
        const fg = over(rgba(getComputedStyle(el).color), bg);
        const lum = (c) => { const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
        const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
        return (hi + 0.05) / (lo + 0.05);
      });
      assert.ok(ratio >= 4.5, `${theme}: ${ratio.toFixed(2)}:1`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});
