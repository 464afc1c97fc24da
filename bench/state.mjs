// A panel's listing and state against their floors, side by side in one server (and optionally an earlier
// build beside it, in the same rounds):
//   activate + state of a local folder (1 client), against readdir and one fstatat per entry of the same
//   folder in the same server (GET /api/bench/list-floor) plus the same state bytes sent again
//   (GET /api/bench/state-bytes), each a request of the same client;
//   GET state with 64 connections (wrk), against the same bytes pre-serialised.
// Needs the server with the measuring routes, varnolt-webserver-bench (built with -DVARNOLT_BENCH=ON).
//
// Usage: node bench/state.mjs
//   VARNOLT_BIN=path       the binary, one with the measuring routes (default build-bench/varnolt-webserver-bench:
//                          scripts/build build-bench --target varnolt-webserver-bench -DVARNOLT_BENCH=ON -DVARNOLT_TESTS=OFF)
//   VARNOLT_BASE_BIN=path  an earlier build measured in the same rounds ("before"; its floor routes unused)
//   BENCH_QUICK=1          fewer rounds;  BENCH_COUNTS=1000,10000,100000 (default 10000)
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startServer } from '../tests/api/harness.mjs';

const QUICK = process.env.BENCH_QUICK === '1';
const COUNTS = (process.env.BENCH_COUNTS ?? '10000').split(',').map(Number);
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build-bench', 'varnolt-webserver-bench'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const ROUNDS = QUICK ? 3 : 7;
const PER_ROUND = QUICK ? 10 : 20;  // ROUNDS × PER_ROUND turns of each
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const log = (...a) => console.error('state:', ...a);

const root = mkdtempSync(join(tmpdir(), 'varnolt-state-'));
process.on('exit', () => rmSync(root, { recursive: true, force: true }));
function folder(n) {
  const dir = join(root, `files${n}`);
  if (existsSync(dir)) return dir;
  mkdirSync(dir);
  for (let i = 0; i < n; i++) writeFileSync(join(dir, `f${String(i).padStart(6, '0')}.txt`), `file ${i}\n`.repeat(1 + (i % 20)));
  return dir;
}

// A kept-alive connection the server closed after 5 s idle fails on reuse: such a request never reached the
// server, so it goes once more on a new connection.
function request(port, agent, method, path, body) {
  return requestOnce(port, agent, method, path, body).catch((e) => {
    if (e.reused && (e.code === 'ECONNRESET' || e.code === 'EPIPE')) return requestOnce(port, agent, method, path, body);
    throw e;
  });
}
function requestOnce(port, agent, method, path, body) {
  return new Promise((ok, fail) => {
    const headers = body === undefined ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
      let bytes = 0;
      res.on('data', (c) => (bytes += c.length));
      res.on('end', () => (res.statusCode === 200 ? ok(bytes) : fail(new Error(`${method} ${path}: ${res.statusCode}`))));
      res.on('error', fail);
    });
    req.on('error', (e) => { e.reused = req.reusedSocket; fail(e); });
    req.end(body);
  });
}

async function server(bin, tag) {
  const s = await startServer({ bin });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const call = (method, path, body) => request(s.port, agent, method, path, body);
  return {
    tag, s, call,
    activateAndState: async (dir) => {
      await call('POST', '/api/panel/left/activate', JSON.stringify({ key: dir }));
      return call('GET', '/api/panel/left/state');
    },
    stop: () => s.stop(),
  };
}

function wrk(port, path, connections) {
  const out = execFileSync('wrk', ['-t4', `-c${connections}`, `-d${QUICK ? 3 : 8}s`, '--timeout', '30s', `http://127.0.0.1:${port}${path}`], { encoding: 'utf8' });
  const non2xx = Number(/Non-2xx or 3xx responses:\s+(\d+)/.exec(out)?.[1] ?? 0);
  if (non2xx) throw new Error(`wrk ${path}: ${non2xx} non-2xx`);
  return Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? NaN);
}

for (const n of COUNTS) folder(n);
const load0 = loadavg().map((x) => x.toFixed(1)).join(' ');
const servers = [await server(BIN, 'ours')];
if (BASE) servers.push(await server(BASE, 'before'));
const ours = servers[0];
const lines = [];
try {
  for (const n of COUNTS) {
    const dir = folder(n);
    for (const s of servers) await s.activateAndState(dir);
    // The floor's bytes: the state reply of this folder, kept by the server once.
    await ours.call('POST', '/api/bench/state-bytes', '{}');
    const kept = await ours.activateAndState(dir);
    const floorPath = `/api/bench/list-floor?path=${encodeURIComponent(dir)}`;
    const t = Object.fromEntries([...servers.map((s) => s.tag), 'floor', 'list floor', 'bytes floor'].map((k) => [k, []]));
    // Ours, the floor and the earlier build take turns request by request, so each sees the same load;
    // a short pause before each turn lets the last one's server finish what it does after its reply
    // (freeing the old listing, giving memory back).
    const pause = () => new Promise((ok) => setTimeout(ok, 30));
    for (let i = 0; i < ROUNDS * PER_ROUND; i++) {
      for (const s of servers) {
        await pause();
        const t0 = performance.now();
        const bytes = await s.activateAndState(dir);
        t[s.tag].push(performance.now() - t0);
        if (bytes !== kept) throw new Error(`${s.tag}: state of ${bytes} bytes, the floor's are ${kept}`);
      }
      await pause();
      const t0 = performance.now();
      await ours.call('GET', floorPath);
      const t1 = performance.now();
      const bytes = await ours.call('GET', '/api/bench/state-bytes');
      const t2 = performance.now();
      if (bytes !== kept) throw new Error('the floor bytes differ');
      t['list floor'].push(t1 - t0);
      t['bytes floor'].push(t2 - t1);
      t.floor.push(t2 - t0);
    }
    const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
    log(n, m);
    const N = n.toLocaleString('en-US');
    const row = (tag) => `| activate + state, ${N} entries, 1 client (${tag}) | ${m[tag].toFixed(1)} ms | ${m.floor.toFixed(1)} ms ` +
      `(list ${m['list floor'].toFixed(1)} + bytes ${m['bytes floor'].toFixed(1)}) | ${(m[tag] / m.floor).toFixed(2)}× | ≤ 1.3× | ${m[tag] <= 1.3 * m.floor ? 'yes' : '**no**'} |`;
    for (const s of servers) lines.push(row(s.tag));

    // GET state with 64 connections against the same bytes, taking turns.
    const rates = Object.fromEntries([...servers.map((s) => s.tag), 'floor'].map((k) => [k, []]));
    for (let r = 0; r < (QUICK ? 2 : 3); r++) {
      for (const s of servers) rates[s.tag].push(wrk(s.s.port, '/api/panel/left/state', 64));
      rates.floor.push(wrk(ours.s.port, '/api/bench/state-bytes', 64));
    }
    const rm = Object.fromEntries(Object.entries(rates).map(([k, v]) => [k, median(v)]));
    log(n, 'wrk 64', rates);
    for (const s of servers) {
      lines.push(`| GET state, ${N} entries, 64 connections (${s.tag}) | ${Math.round(rm[s.tag])}/s | ${Math.round(rm.floor)}/s | ` +
        `${(rm.floor / rm[s.tag]).toFixed(2)}× | ≤ 1.3× | ${rm.floor <= 1.3 * rm[s.tag] ? 'yes' : '**no**'} |`);
    }
  }
} finally {
  for (const s of servers) await s.stop();
}
console.log(`load average at start ${load0}, at end ${loadavg().map((x) => x.toFixed(1)).join(' ')}; medians of ${ROUNDS * PER_ROUND} turns (wrk: of ${QUICK ? 2 : 3} runs of ${QUICK ? 3 : 8} s)`);
console.log('');
console.log('| work | ours | floor | ours / floor (time; rate: floor / ours) | goal | met |');
console.log('| --- | --- | --- | --- | --- | --- |');
for (const l of lines) console.log(l);
