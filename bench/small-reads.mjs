// Small local files through the stream route, side by side in one run: ours (and an earlier build with
// VARNOLT_BASE_BIN), the state route answering the same number of bytes, and a floor: bench/stream_floor.c
// (built here with cc), a C server with a thread per connection that per request opens the file, takes its
// size from fstat and sendfile's it. The stream route reads a file that holds exactly the state route's
// reply, so both answer the same bytes. Each is read N times in a row by one curl over one keep-alive
// connection, then by wrk over 8 and 64 connections; /api/health likewise against the floor sending the
// same bytes as health's reply. Rates are requests per second, medians of rounds taken in turn.
// Usage: VARNOLT_BIN=build/varnolt-webserver [VARNOLT_BASE_BIN=...] node bench/small-reads.mjs
//   BENCH_QUICK=1: 3 rounds of 500 requests (2 s of wrk) instead of 7 of 2,000 (3 s)
//   BENCH_CONNECTIONS=1,8,64: the client counts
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
const CONNECTIONS = (process.env.BENCH_CONNECTIONS ?? '1,8,64').split(',').map(Number);
const SECONDS = QUICK ? 2 : 3;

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

// wrk over `connections` keep-alive connections for SECONDS; requests per second.
function wrkRate(url, connections) {
  const out = execFileSync('wrk', ['-t', String(Math.min(connections, 4)), '-c', String(connections), '-d', `${SECONDS}s`, url], {
    encoding: 'utf8',
  });
  if (/Non-2xx/.test(out)) throw new Error(`${url}: answers other than 2xx\n${out}`);
  return Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
}

const rateAt = (url, connections) => (connections === 1 ? rate(url) : wrkRate(url, connections));

const servers = [await benchServer(BIN, 'ours', { log })];
if (BASE) servers.push(await benchServer(BASE, 'before', { log }));
const floorBin = join(root, 'stream_floor');
execFileSync('cc', ['-O2', '-pthread', '-o', floorBin, join(import.meta.dirname, 'stream_floor.c')]);
// A floor server per file: the stream's file and health's reply.
async function startFloor(path) {
  const port = await freePort();
  const child = spawn(floorBin, [String(port), path], { stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => child.kill('SIGKILL'));
  await new Promise((ok) => child.stdout.once('data', ok));
  return { url: `http://127.0.0.1:${port}/`, stop: () => child.kill('SIGKILL') };
}
const file = join(files, 'state.bin');
const healthFile = join(files, 'health.bin');
const floor = await startFloor(file);
const healthFloor = await startFloor(healthFile);
try {
  for (const s of servers) await s.open('left', listed);
  const state = Buffer.from(await (await servers[0].s.fetch('/api/panel/left/state')).arrayBuffer());
  writeFileSync(file, state);
  writeFileSync(healthFile, Buffer.from(await (await servers[0].s.fetch('/api/health')).arrayBuffer()));
  log(`file of ${state.length} bytes (the left state's reply)`);
  const stream = (s) => `${s.s.base}/api/panel/left/file/stream?path=${encodeURIComponent(file)}`;
  const load0 = loadavg()[0].toFixed(1);
  console.log(`load average ${load0}; ${state.length}-byte file; medians of ${ROUNDS} rounds (1 connection: ${N} requests by curl; more: wrk for ${SECONDS} s)`);
  console.log('| work | connections | requests/s | / state route | / C floor |');
  console.log('| --- | --- | --- | --- | --- |');
  for (const c of CONNECTIONS) {
    const turns = [
      ...servers.map((s) => [`stream ${s.tag}`, () => rateAt(stream(s), c)]),
      ['state route', () => rateAt(`${servers[0].s.base}/api/panel/left/state`, c)],
      ['C floor', () => rateAt(floor.url, c)],
      ...servers.map((s) => [`health ${s.tag}`, () => rateAt(`${s.s.base}/api/health`, c)]),
      ['health C floor', () => rateAt(healthFloor.url, c)],
    ];
    const rates = Object.fromEntries(turns.map(([k]) => [k, []]));
    for (let r = 0; r < ROUNDS; r++) for (const [k, f] of turns) rates[k].push(f());
    const m = Object.fromEntries(Object.entries(rates).map(([k, v]) => [k, median(v)]));
    log(c, rates);
    for (const [k, v] of Object.entries(m)) {
      const health = k.startsWith('health');
      const byState = health ? '' : `${(v / m['state route']).toFixed(2)}×`;
      console.log(`| ${k} | ${c} | ${v.toFixed(0)} | ${byState} | ${(v / m[health ? 'health C floor' : 'C floor']).toFixed(2)}× |`);
    }
  }
  console.log(`load average at the end ${loadavg()[0].toFixed(1)}`);
} finally {
  floor.stop();
  healthFloor.stop();
  for (const s of servers) await s.stop();
}
