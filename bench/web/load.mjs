// Time from navigation to the first rendered panel row, in demo mode, served as
// the real page layout over loopback. Target: under 300 ms. Also prints the asset size.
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
const times = [];
for (let i = 0; i < runs; i++) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  await page.goto(`${srv.url}/?demo`, { waitUntil: 'commit' });
  await page.waitForSelector('[data-side="left"] .entry');
  times.push(await page.evaluate(() => performance.now()));
  await page.close();
}
await browser.close(); await srv.close();
times.sort((a, b) => a - b);
const med = times[Math.floor(times.length / 2)];
console.log(`first panel row after navigation: median ${med.toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms over ${runs} loads`);
