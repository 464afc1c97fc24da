// Time from navigation to the first rendered panel row, in demo mode, served as
// the real page layout over loopback. Target: under 300 ms. Also prints the asset size.
// The same harness loading a blank page with one row gives the share that is not
// the page's own (new page, navigation, the driver's polling).
// Usage: node bench/web/load.mjs [runs]
import { launch, startStaticServer, assetDir } from '../../tests/browser/helpers.mjs';
import { readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const runs = Number(process.argv[2] ?? 10);
const d = assetDir();
const js = statSync(join(d, 'bundle.js')).size; const css = statSync(join(d, 'style.css')).size;
console.log(`assets: bundle.js ${js} B + style.css ${css} B = ${((js + css) / 1024).toFixed(1)} KB (budget 1 MB)`);

const srv = await startStaticServer({ '/blank': '<!DOCTYPE html><html><body><div data-side="left"><div class="entry">x</div></div></body></html>' });
const browser = await launch();

async function measure(path) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  await page.goto(`${srv.url}${path}`, { waitUntil: 'commit' });
  await page.waitForSelector('[data-side="left"] .entry');
  const t = await page.evaluate(() => performance.now());
  await page.close();
  return t;
}

const times = { page: [], blank: [] };
// Interleaved, so both cases see the same machine load.
for (let i = 0; i < runs; i++) {
  times.page.push(await measure('/?demo'));
  times.blank.push(await measure('/blank'));
}

// Main-thread CPU of the page's start-up from a trace (thread time, so less at the mercy of other load
// than the wall-clock figures above): parsing the page and evaluating the script.
const cpu = { ParseHTML: 0, EvaluateScript: 0 };
const traced = Math.min(runs, 5);
for (let i = 0; i < traced; i++) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  const file = join(tmpdir(), `varnolt-load-trace-${process.pid}.json`);
  await browser.startTracing(page, { path: file, categories: ['devtools.timeline'] });
  await page.goto(`${srv.url}/?demo`, { waitUntil: 'commit' });
  await page.waitForSelector('[data-side="left"] .entry');
  await browser.stopTracing();
  const events = JSON.parse(readFileSync(file, 'utf8')).traceEvents;
  rmSync(file, { force: true });
  const pid = events.find((e) => e.name === 'ParseHTML')?.pid;
  for (const e of events) if (e.ph === 'X' && e.pid === pid && e.tdur && e.name in cpu) cpu[e.name] += e.tdur / 1000 / traced;
  await page.close();
}
await browser.close(); await srv.close();

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const line = (what, a) => {
  const s = [...a].sort((x, y) => x - y);
  console.log(`${what}: median ${median(a).toFixed(0)} ms, min ${s[0].toFixed(0)} ms, max ${s[s.length - 1].toFixed(0)} ms over ${runs} loads`);
};
line('first panel row after navigation', times.page);
line('blank page with one row (harness)', times.blank);
console.log(`the page's own share: ${(median(times.page) - median(times.blank)).toFixed(0)} ms (median difference)`);
console.log(`main-thread CPU at start-up: parsing the page ${cpu.ParseHTML.toFixed(0)} ms, of which evaluating the script ${cpu.EvaluateScript.toFixed(0)} ms (mean of ${traced} traced loads)`);
