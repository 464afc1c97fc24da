// Where resident memory goes: runs the server work of bench/run one phase at a time and reads, after each,
// VmRSS / VmHWM, smaps_rollup's anonymous and file-backed shares, the thread count and the allocator's own
// account (GET /api/bench/malloc: in use, free inside the arenas, arena count).
// Usage: node bench/memory.mjs   (VARNOLT_BIN, BENCH_DATA default to build-bench/varnolt-webserver-bench and bench/data; bench/run
//   prepares the data). PHASES=list,state,... picks phases; VARNOLT_ENV='A=1 B=2' adds to the server's environment.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { freePort } from '../tests/api/harness.mjs';
import { startFtp } from '../tests/support/ftp-server.mjs';

const ROOT = resolve(import.meta.dirname, '..');
const BIN = process.env.VARNOLT_BIN ?? join(ROOT, 'build-bench', 'varnolt-webserver-bench');
const DATA = process.env.BENCH_DATA ?? join(ROOT, 'bench', 'data');
const DIR10K = join(DATA, 'files10k');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function request(port, method, path, { body, keep = false, a = agent } = {}) {
  return new Promise((ok, fail) => {
    const headers = body === undefined ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: a }, (res) => {
      const chunks = [];
      let bytes = 0;
      res.on('data', (c) => { bytes += c.length; if (keep) chunks.push(c); });
      res.on('end', () => ok({ status: res.statusCode, bytes, body: keep ? Buffer.concat(chunks).toString() : '' }));
      res.on('error', fail);
    });
    req.on('error', fail);
    req.end(body);
  });
}
async function must(p) {
  const r = await p;
  if (r.status >= 300) throw new Error(`status ${r.status}`);
  return r;
}
function wrk(url, seconds = 5) {
  const out = execFileSync('wrk', ['-t4', '-c8', `-d${seconds}s`, '--timeout', '30s', url], { encoding: 'utf8' });
  return Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? NaN);
}

function snapshot(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (text, k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return {
    rss: kib(status, 'VmRSS') / 1024, hwm: kib(status, 'VmHWM') / 1024, threads: kib(status, 'Threads'),
    anon: kib(rollup, 'Anonymous') / 1024, file: (kib(rollup, 'Rss') - kib(rollup, 'Anonymous')) / 1024,
  };
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), 'varnolt-mem-'));
  for (const d of ['home', 'config']) mkdirSync(join(root, d));
  const port = await freePort();
  const extra = Object.fromEntries((process.env.VARNOLT_ENV ?? '').split(/\s+/).filter(Boolean).map((kv) => kv.split('=')));
  const child = spawn(BIN, [String(port)], {
    env: { PATH: process.env.PATH, HOME: join(root, 'home'), XDG_CONFIG_HOME: join(root, 'config'), VARNOLT_DRIVES: `C=${DATA}`, TZ: 'UTC', ...extra },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  process.on('exit', () => child.kill('SIGKILL'));
  for (let i = 0; i < 100; i++) {
    try { await request(port, 'GET', '/api/health', { a: false }); break; } catch { await sleep(100); }
  }
  await sleep(1000);
  const P = port;
  const activate = (key, a = agent) => must(request(P, 'POST', '/api/panel/left/activate', { body: JSON.stringify({ key }), a }));
  const state = (a = agent) => must(request(P, 'GET', '/api/panel/left/state', { a }));
  const loop = async (n, fn) => { for (let i = 0; i < n; i++) await fn(); };

  let ftp;
  const rates = {};
  const phases = {
    list: () => loop(50, async () => { await activate(DIR10K); await state(); }),
    state: () => loop(50, () => state()),
    list8: async () => {
      const agents = Array.from({ length: 8 }, () => new http.Agent({ keepAlive: true, maxSockets: 1 }));
      await Promise.all(agents.map((a) => loop(25, async () => { await activate(DIR10K, a); await state(a); })));
    },
    wrk_state: async () => { await activate(DIR10K); rates.state = wrk(`http://127.0.0.1:${P}/api/panel/left/state`); },
    wrk_floor: async () => {
      await must(request(P, 'POST', '/api/bench/state-bytes', { body: '{}' }));
      await state();
      rates.floor = wrk(`http://127.0.0.1:${P}/api/bench/state-bytes`);
    },
    zip: () => loop(20, async () => {
      await activate(DATA);
      await must(request(P, 'POST', '/api/panel/left/enter', { body: JSON.stringify({ name: 'files10k.zip' }) }));
      await state();
    }),
    tgz: () => loop(20, async () => {
      await activate(DATA);
      await must(request(P, 'POST', '/api/panel/left/enter', { body: JSON.stringify({ name: 'files10k.tar.gz' }) }));
      await state();
    }),
    stream: async () => {
      await activate(DATA);
      const path = `/api/panel/left/file/stream?path=${encodeURIComponent(join(DATA, 'big50m.bin'))}`;
      await loop(10, () => must(request(P, 'GET', path)));
    },
    ftp: async () => {
      ftp ??= await startFtp({ root: DATA });
      const conn = { name: 'bench', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass };
      const connect = (remote_path) => must(request(P, 'POST', '/api/connect', { body: JSON.stringify({ side: 'right', connection: { ...conn, remote_path } }) }));
      await loop(5, async () => { await connect('/files10k'); await must(request(P, 'GET', '/api/panel/right/state')); });
      await connect('/');
      const big = `/api/panel/right/file/stream?path=${encodeURIComponent('/big50m.bin')}`;
      await loop(5, () => must(request(P, 'GET', big)));
    },
    health: async () => { wrk(`http://127.0.0.1:${P}/api/health`, 3); },
    small: () => activate(join(DATA, 'small-a')),
    // Activate + state of the 10,000-file folder against the same state bytes sent pre-serialised
    // (medians of 40, one client); the in-process readdir + fstatat floor comes from bench_local_list_bench.
    timed: async () => {
      const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
      const time = async (fn) => {
        const ts = [];
        for (let i = 0; i < 42; i++) {
          const t = performance.now();
          await fn();
          ts.push(performance.now() - t);
        }
        return median(ts.slice(2));
      };
      rates.list = await time(async () => { await activate(DIR10K); await state(); });
      await must(request(P, 'POST', '/api/bench/state-bytes', { body: '{}' }));
      await state();
      rates.bytes = await time(() => must(request(P, 'GET', '/api/bench/state-bytes')));
    },
  };
  const chosen = (process.env.PHASES ?? Object.keys(phases).join(',')).split(',');
  const rows = [];
  const record = async (name) => {
    await sleep(1500);
    const m = JSON.parse((await request(P, 'GET', '/api/bench/malloc', { keep: true })).body || '{}');
    const arenas = (m.info?.match(/<heap nr=/g) ?? []).length;
    rows.push({ phase: name, ...snapshot(child.pid), in_use: (m.in_use ?? NaN) / 2 ** 20, free: (m.free ?? NaN) / 2 ** 20, arenas });
  };
  await record('idle');
  for (const name of chosen) {
    await phases[name]();
    await record(name);
  }
  if (ftp) await ftp.stop();
  const f = (x) => (Number.isFinite(x) ? x.toFixed(1) : '–');
  console.log('| after | VmRSS MB | VmHWM MB | anon MB | file MB | threads | heap in use MB | heap free MB | arenas |');
  console.log('| --- | --- | --- | --- | --- | --- | --- | --- | --- |');
  for (const r of rows) console.log(`| ${r.phase} | ${f(r.rss)} | ${f(r.hwm)} | ${f(r.anon)} | ${f(r.file)} | ${r.threads} | ${f(r.in_use)} | ${f(r.free)} | ${r.arenas} |`);
  if (rates.list) console.log(`activate + state, 1 client: ${rates.list.toFixed(1)} ms; the same state bytes sent: ${rates.bytes.toFixed(2)} ms`);
  if (rates.state || rates.floor) console.log(`wrk 8 connections: state ${rates.state?.toFixed(0) ?? '–'}/s, same bytes pre-serialised ${rates.floor?.toFixed(0) ?? '–'}/s`);
  child.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
