// What one small stream read costs the server, measured steadily on a shared machine: the server's CPU per
// request (utime + stime of all its threads from /proc/PID/stat over a wrk run) and, with BENCH_STRACE=1, its
// system calls and futex calls per request (`strace -c -f` attached over a wrk run), and with BENCH_PERF=1 the
// same counted by `perf stat` on the kernel's system call tracepoints, which does not slow the server down as
// strace does (a traced thread stops at every call, so locks held across a call look contended). Ours and an earlier build
// (VARNOLT_BASE_BIN) take turns round by round; the C floor (bench/stream_floor.c) is measured the same way.
// Usage: VARNOLT_BIN=build-test/varnolt-webserver [VARNOLT_BASE_BIN=...] node bench/stream-cost.mjs
//   BENCH_ROUNDS (default 5), BENCH_SECONDS (default 3), BENCH_CONNECTIONS (default 8,64), BENCH_STRACE=1, BENCH_PERF=1
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { freePort } from '../tests/api/harness.mjs';
import { benchServer } from './events.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 3);
const CONNECTIONS = (process.env.BENCH_CONNECTIONS ?? '8,64').split(',').map(Number);
const STRACE = process.env.BENCH_STRACE === '1';
const PERF = process.env.BENCH_PERF === '1';
const PERF_EVENTS = ['raw_syscalls:sys_enter', 'context-switches',
  ...['futex', 'epoll_wait', 'epoll_ctl', 'newfstatat', 'clone3', 'sendmsg', 'recvmsg'].map((n) => `syscalls:sys_enter_${n}`)];
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build', 'varnolt-webserver'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const log = (...a) => console.error('stream-cost:', ...a);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const TICK_US = 1e6 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const root = mkdtempSync(join(tmpdir(), 'varnolt-stream-cost-'));
process.on('exit', () => rmSync(root, { recursive: true, force: true }));
const file = join(root, 'small.bin');
writeFileSync(file, 'x'.repeat(3226));
mkdirSync(join(root, 'listed'));

// utime + stime of every thread of `pid`, in µs.
function cpu(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_US;
}

function wrk(url, connections) {
  const out = execFileSync('wrk', ['-t', String(Math.min(connections, 4)), '-c', String(connections), '-d', `${SECONDS}s`, url], {
    encoding: 'utf8',
  });
  if (/Non-2xx/.test(out)) throw new Error(`${url}: answers other than 2xx\n${out}`);
  return Number(/(\d+) requests in/.exec(out)[1]);
}

// A wrk run with `tool` attached to the server, stopped (SIGINT) once wrk ends; the requests served.
async function underTool(tool, args, settle, url, connections) {
  const attached = spawn(tool, args, { stdio: 'ignore' });
  await new Promise((ok) => setTimeout(ok, settle));
  const n = wrk(url, connections);
  const ended = new Promise((ok) => attached.once('exit', ok));
  attached.kill('SIGINT');
  await ended;
  return n;
}

// One wrk run: CPU per request, or with strace or perf the calls per request by name.
async function measure(pid, url, connections) {
  const out = join(root, 'counts.txt');
  const calls = {};
  if (PERF) {
    const events = PERF_EVENTS.flatMap((e) => ['-e', e]);
    const n = await underTool('perf', ['stat', '-x', ',', '-o', out, ...events, '-p', String(pid)], 300, url, connections);
    for (const line of readFileSync(out, 'utf8').split('\n')) {
      const [count, , event] = line.split(',');
      if (event && /^\d+$/.test(count)) calls[event.replace(/^.*sys_enter_?/, '').replace(/^$/, 'all calls')] = Number(count) / n;
    }
    return { calls, rate: n / SECONDS };
  }
  if (STRACE) {
    const n = await underTool('strace', ['-c', '-f', '-o', out, '-p', String(pid)], 500, url, connections);
    for (const line of readFileSync(out, 'utf8').split('\n')) {
      const m = /^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$/.exec(line);
      if (m && m[2] !== 'total') calls[m[2]] = Number(m[1]) / n;
    }
    return { calls, rate: n / SECONDS };
  }
  const before = cpu(pid);
  const n = wrk(url, connections);
  return { cpu: (cpu(pid) - before) / n, rate: n / SECONDS };
}

const servers = [await benchServer(BIN, 'ours', { log })];
if (BASE) servers.push(await benchServer(BASE, 'before', { log }));
const floorBin = join(root, 'stream_floor');
execFileSync('cc', ['-O2', '-pthread', '-o', floorBin, join(import.meta.dirname, 'stream_floor.c')]);
const floorPort = await freePort();
const floor = spawn(floorBin, [String(floorPort), file], { stdio: ['ignore', 'pipe', 'inherit'] });
process.on('exit', () => floor.kill('SIGKILL'));
await new Promise((ok) => floor.stdout.once('data', ok));
try {
  for (const s of servers) await s.open('left', join(root, 'listed'));
  const turns = [
    ...servers.map((s) => [s.tag, s.s.pid, `${s.s.base}/api/panel/left/file/stream?path=${encodeURIComponent(file)}`]),
    ['C floor', floor.pid, `http://127.0.0.1:${floorPort}/`],
  ];
  console.log(`load average ${loadavg()[0].toFixed(1)}; 3,226-byte file; medians of ${ROUNDS} rounds of ${SECONDS} s`);
  for (const c of CONNECTIONS) {
    const got = Object.fromEntries(turns.map(([k]) => [k, []]));
    for (let r = 0; r < ROUNDS; r++) for (const [k, pid, url] of turns) got[k].push(await measure(pid, url, c));
    for (const [k, runs] of Object.entries(got)) {
      const rate = median(runs.map((x) => x.rate)).toFixed(0);
      if (!STRACE && !PERF) {
        log(c, k, runs.map((x) => x.cpu.toFixed(1)).join(' '));
        console.log(`| ${k} | ${c} | ${median(runs.map((x) => x.cpu)).toFixed(1)} µs CPU a request | ${rate}/s |`);
        continue;
      }
      const names = [...new Set(runs.flatMap((x) => Object.keys(x.calls)))];
      const per = names.map((n) => [n, median(runs.map((x) => x.calls[n] ?? 0))]).filter(([, v]) => v >= 0.05);
      per.sort((a, b) => b[1] - a[1]);
      const total = PERF ? 0 : median(runs.map((x) => Object.values(x.calls).reduce((a, b) => a + b, 0)));
      console.log(`| ${k} | ${c} | ${PERF ? '' : `${total.toFixed(1)} calls a request: `}${per.map(([n, v]) => `${n} ${v.toFixed(2)}`).join(', ')} |`);
    }
  }
  console.log(`load average at the end ${loadavg()[0].toFixed(1)}`);
} finally {
  floor.kill('SIGKILL');
  for (const s of servers) await s.stop();
}
