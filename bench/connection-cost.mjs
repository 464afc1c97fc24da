// What a new connection costs: one request per connection on /api/health, in a row (bench/connect_loop.c),
// against this build and an earlier one (VARNOLT_BASE_BIN) taking turns round by round. Per request: the
// client's wall time, and the server's CPU (all its threads' run time from /proc/PID/task/*/schedstat). Medians.
// Usage: VARNOLT_BIN=build-bench/varnolt-webserver-bench [VARNOLT_BASE_BIN=...] node bench/connection-cost.mjs
//   BENCH_ROUNDS (default 9), BENCH_REQUESTS (requests a round, default 3000)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startServer } from '../tests/api/harness.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 9);
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 3000);
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build-bench', 'varnolt-webserver-bench'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const log = (...a) => console.error('connection-cost:', ...a);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), 'varnolt-connection-cost-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const client = join(work, 'connect_loop');
execFileSync('cc', ['-O2', '-o', client, join(import.meta.dirname, 'connect_loop.c')]);

// The CPU time of all the server's threads in µs, to the nanosecond (the scheduler's own account); the
// server's threads live as long as it does.
function cpu(pid) {
  let ns = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try { ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]); } catch {}
  }
  return ns / 1000;
}

// Two processes of each build, started in turn: one process of the same build measures a few per cent apart
// from another on a shared machine, so each build's figure is the median over both of its processes.
const builds = [{ tag: 'after', bin: BIN, wall: [], cpu: [] }, ...(BASE ? [{ tag: 'before', bin: BASE, wall: [], cpu: [] }] : [])];
const running = [];
try {
  for (let i = 0; i < 2; i++) {
    for (const b of builds) {
      const s = await startServer({ bin: b.bin });
      running.push({ b, s });
      log(`${b.tag}: ${b.bin}, pid ${s.pid}`);
    }
  }
  for (const r of running) execFileSync(client, [String(r.s.port), '200']);  // warm up
  const load = loadavg()[0];
  for (let round = 0; round < ROUNDS; round++) {
    for (const r of round % 2 ? [...running].reverse() : running) {
      const before = cpu(r.s.pid);
      const ns = Number(execFileSync(client, [String(r.s.port), String(REQUESTS)], { encoding: 'utf8' }));
      r.b.cpu.push((cpu(r.s.pid) - before) / REQUESTS);
      r.b.wall.push(ns / 1000);
    }
  }
  console.log(`load average ${load.toFixed(1)} → ${loadavg()[0].toFixed(1)}; ${REQUESTS} requests a round, each on a new ` +
    `connection; medians of ${ROUNDS} rounds on each of two processes per build`);
  console.log('| build | wall a request | server CPU a request |');
  console.log('| --- | --- | --- |');
  for (const b of builds) {
    log(b.tag, 'wall', b.wall.map((x) => x.toFixed(1)).join(' '), 'cpu', b.cpu.map((x) => x.toFixed(1)).join(' '));
    console.log(`| ${b.tag} | ${median(b.wall).toFixed(1)} µs | ${median(b.cpu).toFixed(1)} µs |`);
  }
  if (builds.length === 2) {
    const [a, b] = builds;
    console.log(`| after / before | ${(median(a.wall) / median(b.wall)).toFixed(3)} | ${(median(a.cpu) / median(b.cpu)).toFixed(3)} |`);
  }
} finally {
  for (const r of running) await r.s.stop();
}
