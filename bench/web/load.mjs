// Time from navigation to the first rendered panel row, in demo mode, served as
// the real page layout over loopback, beside a blank page with one row in the same harness.
// Target: under 300 ms for the page's own share. Also prints the asset size.
// Usage: node bench/web/load.mjs [runs]
import { launch, startStaticServer, assetDir } from '../../tests/browser/helpers.mjs';
import { statSync } from 'node:fs';
import { join } from 'node:path';

const runs = Number(process.argv[2] ?? 10);
const d = assetDir();
const js = statSync(join(d, 'bundle.js')).size; const css = statSync(join(d, 'style.css')).size;
console.log(`assets: bundle.js ${js} B + style.css ${css} B = ${((js + css) / 1024).toFixed(1)} KB (budget 700 KB)`);

const srv = await startStaticServer();
const browser = await launch();
// The same steps for the page and for a blank page holding one row: the blank page's time is the
// harness's own share (a new page plus the driver's polling), so the difference is the page's.
const blank = 'data:text/html,<div data-side="left"><div class="entry">row</div></div>';
async function timeLoads(url) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await page.goto(url, { waitUntil: 'commit' });
    await page.waitForSelector('[data-side="left"] .entry');
    times.push(await page.evaluate(() => performance.now()));
    await page.close();
  }
  times.sort((a, b) => a - b);
  return { med: times[Math.floor(times.length / 2)], min: times[0], max: times[times.length - 1] };
}
const shown = await timeLoads(`${srv.url}/?demo`);
const base = await timeLoads(blank);
await browser.close(); await srv.close();
const line = (what, t) => `${what}: median ${t.med.toFixed(0)} ms, min ${t.min.toFixed(0)} ms, max ${t.max.toFixed(0)} ms over ${runs} loads`;
console.log(line('first panel row after navigation', shown));
console.log(line('blank page with one row (the harness alone)', base));
console.log(`the page's own share: ${(shown.med - base.med).toFixed(0)} ms`);
