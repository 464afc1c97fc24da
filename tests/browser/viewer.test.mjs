// The viewer and the editor in Chromium against the real server: a text over the text route's limit is read
// in ranged pages through the stream route, a binary file says so, a file over the stream limit names the
// limit; F4 edits in CodeMirror, except inside an archive, where it views read-only.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, truncateSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, outputDir, startRealServer, waitEditorText } from './helpers.mjs';

const server = await startRealServer();
if (server.skip) console.log(`# viewer browser tests skipped: ${server.skip}`);

describe('the viewer', { skip: server.skip ?? false }, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); server.stop?.(); });

  const panel = (side) => `[data-side="${side}"]`;
  const row = (side, name) => `${panel(side)} .entry[data-name="${name}"]`;
  // 120,000 numbered lines of 40 bytes: 4.8 MB, over the 2 MiB the text route returns as text.
  const LINES = 120000;
  const line = (i) => `line ${String(i).padStart(6, '0')} ${'é'.repeat(6)}${'x'.repeat(14)}\n`;
  const bigText = Array.from({ length: LINES }, (_, i) => line(i)).join('');

  async function viewPage(theme = 'dark', size = { width: 1440, height: 900 }) {
    const page = await browser.newPage({ viewport: size });
    const streamed = [];
    page.on('request', (r) => {
      if (r.url().includes('/file')) streamed.push({ url: r.url(), range: r.headers().range ?? null });
    });
    const errors = await openPage(page, `${server.url}/?theme=${theme}`);
    return { page, errors, streamed };
  }

  test('F3 on a large text pages through it with ranged reads, never the whole file', async () => {
    const dir = layFolder(server, 'large', { 'big.log': bigText, 'blob.bin': Buffer.alloc(3 * 1024 * 1024) });
    for (const [theme, size] of [['dark', { width: 1440, height: 900 }], ['light', { width: 1024, height: 640 }]]) {
      const { page, errors, streamed } = await viewPage(theme, size);
      await openFolder(page, 'left', 'large');
      await page.click(row('left', 'big.log'));
      await page.keyboard.press('F3');
      await page.waitForSelector('.large-text pre');
      assert.match(await page.textContent('.large-text pre'), /^line 000000 éééééé/);
      await page.screenshot({ path: join(outputDir, `viewer-large-${theme}-${size.width}.png`) });

      // Scrolling down reads on; the view keeps only a few pages.
      for (let i = 0; i < 12; i++) {
        await page.$eval('.large-text-body', (e) => { e.scrollTop = e.scrollHeight; });
        await page.waitForTimeout(60);
      }
      await page.waitForFunction(() => /line 0(0[2-9]|[1-9])\d{4}/.test(document.querySelector('.large-text-body').lastElementChild.textContent));
      const kept = await page.$eval('.large-text-body', (e) => e.textContent.length);
      assert.ok(kept < 400 * 1024, `the view holds ${kept} characters`);

      // Ctrl+End shows the last line; Ctrl+Home the first again.
      await page.keyboard.press('Control+End');
      await page.waitForFunction((last) => document.querySelector('.large-text-body').textContent.endsWith(last), line(LINES - 1));
      await page.keyboard.press('Control+Home');
      await page.waitForFunction(() => document.querySelector('.large-text pre').textContent.startsWith('line 000000'));

      // Every read of the file was a ranged read of at most one page.
      const reads = streamed.filter((r) => r.url.includes('big.log'));
      assert.ok(reads.length >= 3);
      for (const r of reads) {
        assert.match(r.url, /\/file\/stream\?/);
        const m = /^bytes=(\d+)-(\d+)$/.exec(r.range ?? '');
        assert.ok(m && Number(m[2]) - Number(m[1]) < 64 * 1024, `a read of ${r.range}`);
      }
      await page.keyboard.press('Escape');

      // A large binary file is not shown as text.
      await page.click(row('left', 'blob.bin'));
      await page.keyboard.press('F3');
      await page.waitForSelector('.viewer-msg >> text=binary');
      await page.keyboard.press('Escape');
      assert.deepEqual(errors, []);
      await page.close();
    }

    // Over the stream limit (a sparse file: nothing is written) the viewer names the limit.
    truncateSync(join(dir, 'blob.bin'), 100 * 1024 * 1024 + 1);
    const { page } = await viewPage();
    await openFolder(page, 'left', 'large');
    await page.click(row('left', 'blob.bin'));
    await page.keyboard.press('F3');
    await page.waitForSelector('.viewer-msg.error >> text=file too large to stream (100 MB max)');
    await page.close();
  });
  test('F4 edits: line numbers, search, undo, F2 saves, closing with unsaved changes asks; F4 in the viewer edits', async () => {
    const dir = layFolder(server, 'editing', { 'code.txt': 'alpha\nbeta\ngamma\n' });
    const { page, errors } = await viewPage();
    await openFolder(page, 'left', 'editing');
    await page.click(row('left', 'code.txt'));
    await page.keyboard.press('F3');
    await page.waitForSelector('.viewer textarea.editor[readonly]');
    assert.equal(await page.textContent('.viewer .viewer-path'), 'C:\\editing\\code.txt');
    await page.keyboard.press('F4');
    await waitEditorText(page, 'alpha\nbeta\ngamma\n');
    assert.equal(await page.$('.viewer .viewer-notice'), null, 'a file on disk is editable');
    assert.deepEqual(await page.$$eval('.viewer .cm-lineNumbers .cm-gutterElement', (els) => els.filter((e) => e.style.visibility !== 'hidden').map((e) => e.textContent)), ['1', '2', '3', '4']);

    // Undo takes back what was typed.
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('oops ');
    await waitEditorText(page, 'oops alpha\nbeta\ngamma\n');
    await page.keyboard.press('Control+z');
    await waitEditorText(page, 'alpha\nbeta\ngamma\n');
    // Ctrl+F opens the search; its Esc closes the search, not the editor.
    await page.keyboard.press('Control+f');
    await page.waitForSelector('.viewer .cm-search');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer .cm-search', { state: 'detached' });
    assert.ok(await page.$('.viewer .cm-content'));

    await page.focus('.viewer .cm-content');
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('new ');
    await page.keyboard.press('F2');
    await page.waitForSelector('.viewer .badge.saved >> text=Saved');
    assert.equal(readFileSync(join(dir, 'code.txt'), 'utf8'), 'new alpha\nbeta\ngamma\n');

    // Unsaved changes: Esc asks, in the page's own dialog, Save (focused), Discard or Cancel. Cancel (or Esc)
    // goes back to the editor; Discard closes and the file keeps the last save; Save saves, then closes.
    const browserDialogs = [];
    page.on('dialog', (d) => { browserDialogs.push(d.message()); d.dismiss(); });
    const answer = () => page.evaluate(() => document.activeElement?.dataset?.answer ?? null);
    await page.keyboard.type('more ');
    for (const cancel of ['Escape', 'Enter on Cancel']) {
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal.unsaved >> text=code.txt has changes that are not saved');
      assert.equal(await answer(), 'save');
      if (cancel === 'Escape') await page.keyboard.press('Escape');
      else { await page.keyboard.press('ArrowLeft'); await page.keyboard.press('ArrowLeft'); await page.keyboard.press('Enter'); }
      await page.waitForSelector('.modal.unsaved', { state: 'detached' });
      await page.waitForFunction(() => !!document.activeElement?.closest('.viewer .cm-editor'));
    }
    await page.keyboard.type('typed ');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal.unsaved');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await answer(), 'discard');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.viewer', { state: 'detached' });
    assert.equal(readFileSync(join(dir, 'code.txt'), 'utf8'), 'new alpha\nbeta\ngamma\n');

    await page.keyboard.press('F4');
    await waitEditorText(page, 'new alpha\nbeta\ngamma\n');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('kept');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal.unsaved');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.viewer', { state: 'detached' });
    assert.equal(readFileSync(join(dir, 'code.txt'), 'utf8'), 'new alpha\nbeta\ngamma\nkept');
    assert.deepEqual(browserDialogs, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
  test("the editor's status line follows the text as it is typed", async () => {
    layFolder(server, 'counting', { 'count.txt': 'alpha\nbeta\ngamma\n' });
    const { page, errors } = await viewPage();
    await openFolder(page, 'left', 'counting');
    await page.click(row('left', 'count.txt'));
    await page.keyboard.press('F4');
    await waitEditorText(page, 'alpha\nbeta\ngamma\n');
    const foot = () => page.textContent('.viewer .viewer-foot');
    // The empty end after the last line break is no line.
    assert.equal(await foot(), '3 lines · 17 B · editing');
    await page.keyboard.press('Control+End');
    // Each step: what is typed, and the status line after it (é is two bytes, 漢 three).
    const steps = [['delta', '4 lines · 22 B'], ['\n', '4 lines · 23 B'], ['é漢', '5 lines · 28 B'], ['\n\n', '6 lines · 30 B']];
    for (const [typed, want] of steps) {
      for (const ch of typed) await (ch === '\n' ? page.keyboard.press('Enter') : page.keyboard.type(ch));
      await page.waitForFunction((w) => document.querySelector('.viewer .viewer-foot')?.textContent === `${w} · editing`, want);
    }
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => document.querySelector('.viewer .viewer-foot')?.textContent === '0 lines · 0 B · editing');
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => document.querySelector('.viewer .viewer-foot')?.textContent === '6 lines · 30 B · editing');
    assert.deepEqual(errors, []);
    await page.close();
  });
  test('a save writes back what the user typed and nothing else: each line keeps its end, a BOM stays in front', async () => {
    // Each file: its bytes, what is typed where, and the file after Ctrl+S.
    const cases = [
      ['crlf.txt', 'line one\r\nline two\r\n', 'Control+Home', 'X', 'Xline one\r\nline two\r\n', 'CRLF'],
      ['bom.txt', '\ufeffline one\nline two\n', 'Control+Home', 'X', '\ufeffXline one\nline two\n', 'BOM'],
      ['bomcrlf.txt', '\ufeffa\r\nb', 'Control+End', '\nc', '\ufeffa\r\nb\r\nc', 'CRLF · BOM'],
      ['cr.txt', 'old\rmac\r', 'Control+End', 'new\n', 'old\rmac\rnew\r', 'CR'],
      ['mixed.txt', 'a\r\nb\nc\r\n', 'Control+End', 'd\ne', 'a\r\nb\nc\r\nd\r\ne', 'mixed line ends (CRLF, LF)'],
    ];
    const dir = layFolder(server, 'ends', Object.fromEntries(cases.map(([name, bytes]) => [name, bytes])));
    const { page, errors } = await viewPage();
    await openFolder(page, 'left', 'ends');
    for (const [name, bytes, where, typed, after, label] of cases) {
      await page.click(row('left', name));
      await page.keyboard.press('F4');
      await waitEditorText(page, bytes.replace(/^\ufeff/, '').split(/\r\n?|\n/).join('\n'));
      await page.keyboard.press(where);
      for (const ch of typed) await (ch === '\n' ? page.keyboard.press('Enter') : page.keyboard.type(ch));
      await page.keyboard.press('Control+s');
      await page.waitForSelector('.viewer .badge.saved >> text=Saved');
      assert.equal(JSON.stringify(readFileSync(join(dir, name), 'utf8')), JSON.stringify(after), name);
      // The status line counted the bytes as they were written, and says what the file keeps besides its text.
      assert.equal((await page.textContent('.viewer .viewer-foot')).replace(/^\d+ lines · /, ''), `${Buffer.byteLength(after)} B · ${label} · editing`, name);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal.viewer', { state: 'detached' });
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
  test('F4 inside an archive views the file read-only and F4 in that viewer stays there', async () => {
    const dir = layFolder(server, 'packed', {});
    execFileSync('python3', ['-c', `import sys, tarfile, zipfile, io
with zipfile.ZipFile(sys.argv[1] + '/pack.zip', 'w') as z: z.writestr('in/note.txt', 'zipped\\n')
with tarfile.open(sys.argv[1] + '/pack.tar.gz', 'w:gz') as t:
    b = b'tarred\\n'; i = tarfile.TarInfo('in/note.txt'); i.size = len(b); t.addfile(i, io.BytesIO(b))
`, dir]);
    server.own(dir);
    const { page, errors } = await viewPage();
    for (const [archive, text] of [['pack.zip', 'zipped\n'], ['pack.tar.gz', 'tarred\n']]) {
      await openFolder(page, 'left', 'packed', archive, 'in');
      await page.click(row('left', 'note.txt'));
      for (const key of ['F4', 'F3']) {
        await page.keyboard.press(key);
        await page.waitForSelector('.viewer textarea.editor[readonly]');
        assert.equal(await page.inputValue('.viewer textarea.editor'), text);
        assert.equal(await page.textContent('.viewer .viewer-notice'), 'Read-only: inside an archive', `${archive} ${key}`);
        assert.equal(await page.textContent('.viewer .viewer-path'), `C:\\packed\\${archive}\\in\\note.txt`);
        // F4 in the viewer has nothing to edit here: it stays a viewer, with no Edit button.
        await page.keyboard.press('F4');
        await page.waitForTimeout(200);
        assert.ok(await page.$('.viewer textarea.editor[readonly]'));
        assert.equal(await page.$('.viewer .cm-content'), null);
        assert.equal(await page.$('.viewer button >> text=Edit'), null);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.modal.viewer', { state: 'detached' });
      }
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});
