// Time from navigation to the first rendered panel row, in demo mode, served as the real page
// layout over loopback (the script's start-up part inline, the whole at /webui/bundle.js).
// Target: under 300 ms. Also prints the asset sizes.
// The page reports the row itself (an observer added before the page's own script runs): the
// time the row enters the document, the start of the frame that paints it, and the page's first
// contentful paint, which is the paint of that frame (after its style, layout and paint). The driver's
// polling (waitForSelector, as earlier figures were taken) runs its own script in the page while
// the page starts; its figure is printed too, beside a blank page with one row in the same
// harness, which gives the share that is not the page's own.
// Usage: node bench/web/load.mjs [runs]
//        node bench/web/load.mjs [runs] --server   the real server (VARNOLT_BIN, default build/varnolt-webserver;
//          VARNOLT_BASE_BIN adds an earlier build in the same rounds) with its left panel on a folder of 20
//          and one of 10,000 entries (the right one on the 20), beside the same blank page, a blank page that
//          fetches and parses the same state, and a static copy of ours's first screen (its markup and style
//          sheet, no script), written from the page measured: the floor the goal is counted from; BENCH_LOAD=N runs it
//          a second time with N busy processes on the machine. Per page it also prints where the time goes: when
//          the state answers have arrived (resource timing), when the page's scripts have run (domInteractive), and
//          the row, its frame and its paint as above.
import { launch, startStaticServer, assetDir, LAZY_MARKER } from '../../tests/browser/helpers.mjs';
import { startServer } from '../../tests/api/harness.mjs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const runs = Number(process.argv[2] ?? 10);
const serverMode = process.argv.includes('--server');
// Traced loads per page for the main thread's CPU (BENCH_TRACES, default 3).
const traces = Number(process.env.BENCH_TRACES ?? Math.min(runs, 3));
const d = assetDir();
const js = statSync(join(d, 'bundle.js')).size; const css = statSync(join(d, 'style.css')).size;
const script = readFileSync(join(d, 'bundle.js'), 'utf8');
const inlined = Buffer.byteLength(script.slice(0, script.includes(LAZY_MARKER) ? script.indexOf(LAZY_MARKER) : undefined));
console.log(`assets: bundle.js ${js} B + style.css ${css} B = ${((js + css) / 1024).toFixed(1)} KB (budget 1 MB); ` +
  `the page inlines ${inlined} B of the script`);
console.log(`load average at start: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);

const srv = await startStaticServer({ '/blank': '<!DOCTYPE html><html><body><div data-side="left"><div class="entry">x</div></div></body></html>' });
const browser = await launch();
const ROW = '[data-side="left"] .entry';

// Runs in the page before its own script: marks the first row and the frame that paints it, and keeps the
// page's first contentful paint (on every page measured here, the paint that shows the first row).
function watchFirstRow(row) {
  new PerformanceObserver((list) => {
    if (list.getEntries().some((e) => e.name === 'first-contentful-paint')) console.debug('varnolt:painted');
  }).observe({ type: 'paint', buffered: true });
  new MutationObserver((_, o) => {
    if (!document.querySelector(row)) return;
    o.disconnect();
    performance.mark('first-row');
    requestAnimationFrame(() => { performance.mark('first-row-frame'); console.debug('varnolt:first-row'); });
  }).observe(document, { subtree: true, childList: true });
}

/**
 * [row in the document, start of the frame that paints it, first contentful paint, the end of the later of the first state answers
 * (-Infinity on a page that asks none), the page parsed and its scripts run (domInteractive)], in ms from navigation.
 */
async function observed(path) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  await page.addInitScript(watchFirstRow, ROW);
  const seen = page.waitForEvent('console', { predicate: (m) => m.text() === 'varnolt:first-row', timeout: 30000 });
  const painted = page.waitForEvent('console', { predicate: (m) => m.text() === 'varnolt:painted', timeout: 30000 });
  await page.goto(path.startsWith('http') ? path : `${srv.url}${path}`, { waitUntil: 'commit' });
  await seen; await painted;
  const t = await page.evaluate(() => [...['first-row', 'first-row-frame'].map((n) => performance.getEntriesByName(n)[0].startTime),
    performance.getEntriesByName('first-contentful-paint')[0].startTime,
    // The first answer per address: the interface asks again once its socket is open.
    [...new Map(performance.getEntriesByType('resource').filter((e) => /\/state/.test(e.name)).reverse().map((e) => [e.name, e])).values()]
      .reduce((m, e) => Math.max(m, e.responseEnd), -Infinity),
    performance.getEntriesByType('navigation')[0].domInteractive]);
  await page.close();
  return t;
}

// Runs in the page before its own script: keeps the document as the first screen shows it, without its
// scripts, as window.__staticCopy.
function keepFirstScreen() {
  new MutationObserver((_, o) => {
    const root = document.getElementById('root');
    if (!root?.hasAttribute('data-first-screen') || !root.firstChild) return;
    o.disconnect();
    const copy = document.documentElement.cloneNode(true);
    for (const s of copy.querySelectorAll('script')) s.remove();
    window.__staticCopy = `<!DOCTYPE html>\n${copy.outerHTML}`;
  }).observe(document, { subtree: true, childList: true, attributes: true });
}

/** The first screen of the page at `url` as a page of its own: its markup and style sheet, no script. */
async function staticCopy(url) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  await page.addInitScript(keepFirstScreen);
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForFunction(() => window.__staticCopy, null, { timeout: 30000 });
  const html = await page.evaluate(() => window.__staticCopy);
  await page.close();
  if (!html.includes('class="entry')) throw new Error('the first screen shows no row');
  return html;
}

async function polled(path) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  await page.goto(`${srv.url}${path}`, { waitUntil: 'commit' });
  await page.waitForSelector(ROW);
  const t = await page.evaluate(() => performance.now());
  await page.close();
  return t;
}

// Main-thread CPU until the first row is painted, from a trace (thread time, so less at the mercy of other
// load than the wall-clock figures), mean of `n` loads: all tasks, parsing the page, compiling and evaluating
// the script, style, layout and paint.
async function traceCpu(url, n) {
  return (await traceCpus([['', url]], n))[''];
}
// The same for several pages, their loads taken in turn, so that each sees the same machine.
async function traceCpus(pages, n) {
  const cpus = Object.fromEntries(pages.map(([key]) => [key, { tasks: 0, ParseHTML: 0, EvaluateScript: 0, 'v8.compile': 0, UpdateLayoutTree: 0, Layout: 0, Paint: 0 }]));
  for (let i = 0; i < n * pages.length; i++) {
    const [key, url] = pages[i % pages.length];
    const cpu = cpus[key];
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await page.addInitScript(watchFirstRow, ROW);
    const seen = page.waitForEvent('console', { predicate: (m) => m.text() === 'varnolt:painted', timeout: 30000 });
    const file = join(tmpdir(), `varnolt-load-trace-${process.pid}.json`);
    await browser.startTracing(page, { path: file, categories: ['devtools.timeline', 'blink.user_timing', 'disabled-by-default-v8.compile'] });
    await page.goto(url, { waitUntil: 'commit' });
    await seen;
    await browser.stopTracing();
    const events = JSON.parse(readFileSync(file, 'utf8')).traceEvents;
    rmSync(file, { force: true });
    const parse = events.find((e) => e.name === 'ParseHTML');
    const mark = events.find((e) => e.name === 'first-row' && e.pid === parse.pid);
    const onMain = (e) => e.ph === 'X' && e.pid === parse.pid && e.tid === parse.tid && e.tdur !== undefined;
    // Up to the end of the first paint after the row entered the document.
    const paint = events.filter((e) => onMain(e) && e.name === 'Paint' && e.ts >= (mark?.ts ?? 0)).sort((a, b) => a.ts - b.ts)[0];
    const until = paint ? paint.ts + paint.dur : mark?.ts ?? Infinity;
    let end = 0;
    // An event inside one of its own name (a paint's inner Paint, the first screen's parse inside the page's) is counted once.
    const ends = {};
    for (const e of events.filter((x) => onMain(x) && x.ts < until).sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
      if (e.ts >= end) { cpu.tasks += e.tdur / 1000 / n; end = e.ts + e.dur; }
      if (e.name in cpu && e.ts >= (ends[e.name] ?? 0)) { cpu[e.name] += e.tdur / 1000 / n; ends[e.name] = e.ts + e.dur; }
    }
    await page.close();
  }
  return cpus;
}
const cpuLine = (cpu) => `all tasks ${cpu.tasks.toFixed(0)} ms; parsing the page ${cpu.ParseHTML.toFixed(0)} ms, of which evaluating ` +
  `the script ${cpu.EvaluateScript.toFixed(0)} ms (compiling ${cpu['v8.compile'].toFixed(0)} ms); style ${cpu.UpdateLayoutTree.toFixed(0)} ms, ` +
  `layout ${cpu.Layout.toFixed(0)} ms, paint ${cpu.Paint.toFixed(0)} ms`;

if (serverMode) {
  await realServer();
  await browser.close(); await srv.close();
  process.exit(0);
}

// The real server's page beside the blank page, interleaved: first row painted (median) per build and folder.
async function realServer() {
  const data = join(tmpdir(), `varnolt-load-${process.pid}`);
  const folders = { '20': join(data, 'f20'), '10,000': join(data, 'f10000') };
  for (const [label, dir] of Object.entries(folders)) {
    mkdirSync(dir, { recursive: true });
    const n = Number(label.replace(',', ''));
    for (let i = 0; i < n; i++) writeFileSync(join(dir, `file${i}.txt`), 'x'.repeat(i % 100));
  }
  process.once('exit', () => rmSync(data, { recursive: true, force: true }));
  const bins = [['ours', resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', '..', 'build', 'varnolt-webserver'))]];
  if (process.env.VARNOLT_BASE_BIN) bins.push(['before', resolve(process.env.VARNOLT_BASE_BIN)]);
  const servers = [];
  for (const [tag, bin] of bins) servers.push({ tag, s: await startServer({ bin }) });
  // The floor of a listing's first row: a blank page that fetches the same state bytes (from a server of
  // this script's own) and parses them, then shows one row.
  const stateBytes = {};
  // The first screen of ours, kept per folder as a static page (its floor: the same screen without any script).
  const staticPages = {};
  const floorPage = '<!DOCTYPE html><html><body><script>fetch("/state" + location.search.slice(1), { cache: "no-store" })' +
    '.then((r) => r.text()).then((t) => { JSON.parse(t); document.body.innerHTML = \'<div data-side="left"><div class="entry">x</div></div>\'; });' +
    '</script></body></html>';
  const floorServer = createServer((req, res) => {
    const [path, which] = req.url.split('?');
    if (path === '/floor') { res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' }); return res.end(floorPage); }
    if (path === '/static' && staticPages[which]) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      return res.end(staticPages[which]);
    }
    if (path.startsWith('/state') && stateBytes[path.slice(6)]) {
      const body = stateBytes[path.slice(6)];
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
      return res.end(body);
    }
    res.writeHead(404); res.end();
  });
  await new Promise((ok) => floorServer.listen(0, '127.0.0.1', ok));
  const floorUrl = `http://127.0.0.1:${floorServer.address().port}/floor`;
  const staticUrl = `http://127.0.0.1:${floorServer.address().port}/static`;
  const open = async (s, side, dir) => {
    const r = await s.postJson(`/api/panel/${side}/activate`, { key: dir });
    if (r.status !== 200) throw new Error(`activate: ${r.status}`);
  };
  const pass = async (label) => {
    const t = {};
    const cpus = {};
    const add = (k, v) => (t[k] ??= []).push(v);
    for (const [name, dir] of Object.entries(folders)) {
      for (const { s } of servers) { await open(s, 'left', dir); await open(s, 'right', folders['20']); }
      const key = name.replace(',', '');
      stateBytes[key] = Buffer.from(await (await servers[0].s.fetch('/api/panel/left/state')).arrayBuffer());
      staticPages[key] = await staticCopy(`${servers[0].s.base}/`);
      const pages = [...servers.map(({ tag, s }) => [tag, `${s.base}/`]), ['static', `${staticUrl}?${key}`],
        ['blank', `${srv.url}/blank`], ['floor', `${floorUrl}?${key}`]];
      // Each round starts with another page, so none always comes first (after the last round's page closed).
      for (let i = 0; i < runs; i++) {
        for (let k = 0; k < pages.length; k++) {
          const [tag, url] = pages[(i + k) % pages.length];
          add(`${tag} ${name}`, await observed(url));
        }
      }
      const traced = await traceCpus([...servers.map(({ tag, s }) => [tag, `${s.base}/`]), ['static', `${staticUrl}?${key}`]], traces);
      for (const [tag, cpu] of Object.entries(traced)) cpus[`${tag} ${name}`] = cpu;
    }
    // Medians of the frame start ([1]) and of the paint ([2]).
    const med = (a, k) => a.map((x) => x[k]).sort((x, y) => x - y)[Math.floor(a.length / 2)];
    console.log(`${label}: load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}, first row painted ` +
      `(first contentful paint; in brackets the start of its frame), median of ${runs}`);
    for (const name of Object.keys(folders)) {
      const blank = med(t[`blank ${name}`], 2);
      const floor = med(t[`floor ${name}`], 2);
      const still = med(t[`static ${name}`], 2);
      console.log(`  blank page: ${blank.toFixed(0)} ms (${med(t[`blank ${name}`], 1).toFixed(0)} ms)`);
      console.log(`  a blank page that fetches and parses the same state (${(stateBytes[name.replace(',', '')].length / 1e6).toFixed(2)} MB): ` +
        `${floor.toFixed(0)} ms (${med(t[`floor ${name}`], 1).toFixed(0)} ms), ${(floor - blank).toFixed(0)} ms over the blank page`);
      console.log(`  static copy of the first screen: ${still.toFixed(0)} ms (${med(t[`static ${name}`], 1).toFixed(0)} ms), ` +
        `${(still - blank).toFixed(0)} ms over the blank page`);
      for (const { tag } of servers) {
        const v = med(t[`${tag} ${name}`], 2);
        const goal = name === '20' ? 30 : 100;
        console.log(`  ${tag}, left panel on ${name} entries: ${v.toFixed(0)} ms (${med(t[`${tag} ${name}`], 1).toFixed(0)} ms); ` +
          `${(v - still).toFixed(0)} ms over the static copy (goal ≤ ${goal} ms: ${v - still <= goal ? 'met' : 'not met'}), ` +
          `${(v - floor).toFixed(0)} ms over the fetching page, ${(v - blank).toFixed(0)} ms over the blank page`);
      }
      // Where the time goes, medians: the page has its states, has run its scripts, writes the row, starts the
      // frame that paints it, and the frame is on the screen.
      for (const tag of ['static', 'floor', ...servers.map((x) => x.tag)]) {
        const a = t[`${tag} ${name}`];
        console.log(`    ${tag}: states in at ${med(a, 3).toFixed(0)} ms, scripts run at ${med(a, 4).toFixed(0)} ms, row in the ` +
          `document at ${med(a, 0).toFixed(0)} ms, its frame starts at ${med(a, 1).toFixed(0)} ms, painted at ${med(a, 2).toFixed(0)} ms ` +
          `(frame to paint ${med(a.map((x) => [x[2] - x[1]]), 0).toFixed(0)} ms)`);
      }
      for (const tag of ['static', ...servers.map((x) => x.tag)]) console.log(`    ${tag}, main-thread CPU until painted: ${cpuLine(cpus[`${tag} ${name}`])}`);
    }
  };
  try {
    await pass('as the machine is');
    const busy = Number(process.env.BENCH_LOAD ?? 0);
    if (busy > 0) {
      const burners = Array.from({ length: busy }, () => spawn(process.execPath, ['-e', 'for(;;){}'], { stdio: 'ignore' }));
      try {
        await new Promise((ok) => setTimeout(ok, 3000));
        await pass(`with ${busy} busy processes`);
      } finally {
        for (const b of burners) b.kill('SIGKILL');
      }
    }
  } finally {
    for (const { s } of servers) await s.stop();
    floorServer.close();
  }
}

const times = { row: [], frame: [], polled: [], blankFrame: [], blankPolled: [] };
// Interleaved, so every case sees the same machine load.
for (let i = 0; i < runs; i++) {
  const [row, , painted] = await observed('/?demo');
  times.row.push(row); times.frame.push(painted);
  times.blankFrame.push((await observed('/blank'))[2]);
  times.polled.push(await polled('/?demo'));
  times.blankPolled.push(await polled('/blank'));
}

const traced = Math.min(runs, 5);
const cpu = await traceCpu(`${srv.url}/?demo`, traced);
await browser.close(); await srv.close();

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const line = (what, a) => {
  const s = [...a].sort((x, y) => x - y);
  console.log(`${what}: median ${median(a).toFixed(0)} ms, min ${s[0].toFixed(0)} ms, max ${s[s.length - 1].toFixed(0)} ms over ${runs} loads`);
};
line('first panel row in the document', times.row);
line('first panel row painted (first contentful paint)', times.frame);
line('blank page with one row, painted', times.blankFrame);
line('first panel row, driver polling', times.polled);
line('blank page with one row, driver polling', times.blankPolled);
console.log(`the page's own share: ${(median(times.frame) - median(times.blankFrame)).toFixed(0)} ms painted, ` +
  `${(median(times.polled) - median(times.blankPolled)).toFixed(0)} ms polled (median differences)`);
console.log(`main-thread CPU until the first row is painted (mean of ${traced} traced loads): ${cpuLine(cpu)}`);
