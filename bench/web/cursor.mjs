// Moving the cursor with the arrow keys in a 10,000-entry folder, in demo mode: the main thread's work per
// press, from a trace (every top-level task from one key press to the next: the key handler, rendering,
// style, layout, paint and the effects that follow). Target: one press within one frame (16 ms).
// Both panels show the folder, as they do when a user compares two copies of it.
// Usage: node bench/web/cursor.mjs [presses] [ms between presses]
import { readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, startStaticServer } from '../../tests/browser/helpers.mjs';

const presses = Number(process.argv[2] ?? 150);
const gap = Number(process.argv[3] ?? 50);
const srv = await startStaticServer();
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
// Marks every key press in the trace, before the page's own handlers see it.
await page.addInitScript(() => {
  let n = 0;
  window.addEventListener('keydown', () => performance.mark(`press-${n++}`), true);
});
await page.goto(`${srv.url}/?demo`);
const big = (side) => `[data-side="${side}"] .entry[data-name="big-folder"]`;
for (const side of ['right', 'left']) {
  if (side === 'right') {
    // The right panel starts elsewhere: open the same folder through the breadcrumb's "demo" level.
    await page.click(`[data-side="right"] .crumb >> text=demo`);
  }
  await page.waitForSelector(big(side));
  await page.dblclick(big(side));
  await page.waitForSelector(`[data-side="${side}"] .entry[data-name="record-00000.log"]`);
}
await page.click('[data-side="left"] .entry[data-name="record-00000.log"]');
await page.keyboard.press('Home');
await page.waitForTimeout(300);

const file = join(tmpdir(), `varnolt-cursor-trace-${process.pid}.json`);
await browser.startTracing(page, { path: file, categories: ['devtools.timeline', 'blink.user_timing', 'toplevel'] });
const first = await page.evaluate(() => performance.getEntriesByType('mark').length);
for (let i = 0; i < presses; i++) {
  await page.keyboard.press('ArrowDown');
  await page.waitForTimeout(gap);
}
await page.waitForTimeout(200);
await browser.stopTracing();
const shown = await page.$eval('[data-side="left"] .entry.cursor', (e) => e.dataset.name);
await browser.close(); await srv.close();

const events = JSON.parse(readFileSync(file, 'utf8')).traceEvents;
rmSync(file, { force: true });
const marks = events.filter((e) => /^press-\d+$/.test(e.name) && Number(e.name.slice(6)) >= first)
  .sort((a, b) => a.ts - b.ts);
const main = marks[0];
// The renderer's main thread: where the marks were made.
const tasks = events.filter((e) => e.ph === 'X' && e.pid === main.pid && e.tid === main.tid && e.dur !== undefined)
  .sort((a, b) => a.ts - b.ts);
const work = marks.map(() => ({ wall: 0, cpu: 0 }));
let end = 0; let k = 0;
for (const e of tasks) {
  if (e.ts < end) continue; // nested in a task already counted
  end = e.ts + e.dur;
  while (k + 1 < marks.length && e.ts >= marks[k + 1].ts) k++;
  // A task that started before the first mark but runs the first press's handler belongs to it.
  if (e.ts + e.dur < marks[0].ts) continue;
  work[k].wall += e.dur / 1000;
  work[k].cpu += (e.tdur ?? e.dur) / 1000;
}
const stat = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(s.length * q))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms`;
};
const over = work.filter((w) => w.wall > 16).length;
console.log(`load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
console.log(`arrow key in a 10,000-entry folder (both panels), ${marks.length} presses ${gap} ms apart; cursor ended on ${shown}`);
console.log(`main-thread work per press, wall: ${stat(work.map((w) => w.wall))}; over 16 ms: ${over}`);
console.log(`main-thread work per press, CPU:  ${stat(work.map((w) => w.cpu))}`);
