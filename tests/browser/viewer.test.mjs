// The viewer in Chromium against the real server: a text over the text route's limit is read in ranged
// pages through the stream route, a binary file says so, and a file over the stream limit names the limit.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { truncateSync } from 'node:fs';
import { join } from 'node:path';
import { launch, layFolder, openFolder, openPage, outputDir, startRealServer } from './helpers.mjs';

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
});
