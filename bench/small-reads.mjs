// Small local files through the stream route, side by side in one run: ours (and an earlier build with
// VARNOLT_BASE_BIN), the state route answering the same number of bytes, and a floor: bench/stream_floor.c
// (built here with cc), a single-threaded C server that per request opens the file, takes its size from
// fstat and sendfile's it. The stream route reads a file that holds exactly the state route's reply, so
// both answer the same bytes. Each is read N times in a row by one curl over one keep-alive connection;
// rates are requests per second, medians of rounds taken in turn.
// Usage: VARNOLT_BIN=build/varnolt-webserver [VARNOLT_BASE_BIN=...] node bench/small-reads.mjs
//   BENCH_QUICK=1: 3 rounds of 500 requests instead of 7 of 2,000
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { freePort } from '../tests/api/harness.mjs';
import { benchServer } from './events.mjs';

const QUICK = process.env.BENCH_QUICK === '1';
const ROUNDS = QUICK ? 3 : 7;
const N = QUICK ? 500 : 2000;
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build', 'varnolt-webserver'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const log = (...a) => console.error('small-reads:', ...a);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const root = mkdtempSync(join(tmpdir(), 'varnolt-small-reads-'));
process.on('exit', () => rmSync(root, { recursive: true, force: true }));
const listed = join(root, 'listed');
const files = join(root, 'files');
mkdirSync(listed);
mkdirSync(files);
for (let i = 0; i < 20; i++) writeFileSync(join(listed, `entry-${i}.txt`), 'x'.repeat(i * 100));

// N requests of `url` on one connection; requests per second.
function rate(url) {
  const config = join(root, 'curl.conf');
  writeFileSync(config, `url = "${url}"\noutput = "/dev/null"\n`.repeat(N));
  const t0 = process.hrtime.bigint();
  const codes = execFileSync('curl', ['-s', '-w', '%{http_code}\\n', '-K', config], { encoding: 'utf8', maxBuffer: 1 << 24 });
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  const bad = codes.split('\n').filter((c) => c && c !== '200').length;
  if (bad) throw new Error(`${url}: ${bad} answers other than 200`);
  return N / s;
}

const servers = [await benchServer(BIN, 'ours', { log })];
if (BASE) servers.push(await benchServer(BASE, 'before', { log }));
const floorBin = join(root, 'stream_floor');
execFileSync('cc', ['-O2', '-o', floorBin, join(import.meta.dirname, 'stream_floor.c')]);
const floorPort = await freePort();
const file = join(files, 'state.bin');
const floor = spawn(floorBin, [String(floorPort), file], { stdio: ['ignore', 'pipe', 'inherit'] });
process.on('exit', () => floor.kill('SIGKILL'));
await new Promise((ok) => floor.stdout.once('data', ok));
try {
  for (const s of servers) await s.open('left', listed);
  const state = Buffer.from(await (await servers[0].s.fetch('/api/panel/left/state')).arrayBuffer());
  writeFileSync(file, state);
  log(`file of ${state.length} bytes (the left state's reply)`);
  const stream = (s) => `${s.s.base}/api/panel/left/file/stream?path=${encodeURIComponent(file)}`;
  const turns = [
    ...servers.map((s) => [`stream ${s.tag}`, () => rate(stream(s))]),
    ['state route', () => rate(`${servers[0].s.base}/api/panel/left/state`)],
    ['C floor', () => rate(`http://127.0.0.1:${floorPort}/`)],
  ];
  const rates = Object.fromEntries(turns.map(([k]) => [k, []]));
  const load0 = loadavg()[0].toFixed(1);
  for (let r = 0; r < ROUNDS; r++) for (const [k, f] of turns) rates[k].push(f());
  const m = Object.fromEntries(Object.entries(rates).map(([k, v]) => [k, median(v)]));
  log(rates);
  console.log(`load average ${load0} -> ${loadavg()[0].toFixed(1)}; ${state.length}-byte file; medians of ${ROUNDS} rounds of ${N} requests on one connection`);
  console.log('| work | requests/s | / state route | / C floor |');
  console.log('| --- | --- | --- | --- |');
  for (const [k, v] of Object.entries(m))
    console.log(`| ${k} | ${v.toFixed(0)} | ${(v / m['state route']).toFixed(2)}× | ${(v / m['C floor']).toFixed(2)}× |`);
} finally {
  floor.kill('SIGKILL');
  for (const s of servers) await s.stop();
}
