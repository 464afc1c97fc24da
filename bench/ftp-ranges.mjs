// Ranged reads of an FTP file through the stream route, as the viewer pages it, on vsftpd and on pyftpdlib
// side by side in one run: a 64 KiB range at spread offsets of a 50 MB file (the mean of 20 reads), a range
// at the file's start, and a range past its end (416). Ours (and an earlier build with VARNOLT_BASE_BIN),
// each with its left panel on pyftpdlib and its right panel on vsftpd; the servers and builds take turns,
// round by round. pyftpdlib is the floor vsftpd is held to (goal: ≤ 2× its time). vsftpd needs root.
// Usage: VARNOLT_BIN=build/varnolt-webserver [VARNOLT_BASE_BIN=...] node bench/ftp-ranges.mjs
//   BENCH_QUICK=1: 3 rounds instead of 7
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { startFtp, startVsftpd } from '../tests/support/ftp-server.mjs';
import { benchServer } from './events.mjs';

const QUICK = process.env.BENCH_QUICK === '1';
const ROUNDS = QUICK ? 3 : 7;
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build', 'varnolt-webserver'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const SIZE = 50 * 1024 * 1024;
const log = (...a) => console.error('ftp-ranges:', ...a);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const block = Buffer.alloc(1024 * 1024);
for (let i = 0; i < block.length; i++) block[i] = i & 255;
const big = Buffer.concat(Array(50).fill(block));

const ftps = { pyftpdlib: await startFtp(), vsftpd: await startVsftpd() };
const sides = { pyftpdlib: 'left', vsftpd: 'right' };
for (const f of Object.values(ftps)) {
  writeFileSync(join(f.root, 'big50m.bin'), big);
  f.own?.();
}
const servers = [await benchServer(BIN, 'ours', { log })];
if (BASE) servers.push(await benchServer(BASE, 'before', { log }));

// Mean milliseconds of one read of each range, checking status and length.
async function timed(server, side, ranges, status) {
  const url = `/api/panel/${side}/file/stream?path=${encodeURIComponent('/big50m.bin')}`;
  const t0 = process.hrtime.bigint();
  for (const [from, to] of ranges) {
    const r = await server.s.fetch(url, { headers: { range: `bytes=${from}-${to}` } });
    const got = (await r.arrayBuffer()).byteLength;
    const want = status === 206 ? to - from + 1 : got;
    if (r.status !== status || got !== want) throw new Error(`${server.tag} ${side} ${from}-${to}: ${r.status}, ${got} bytes`);
  }
  return Number(process.hrtime.bigint() - t0) / 1e6 / ranges.length;
}

const spread = Array.from({ length: 20 }, (_, i) => [i * 2 * 1024 * 1024 + 4096, i * 2 * 1024 * 1024 + 4096 + 65535]);
const works = [
  ['one 64 KiB range at a spread offset (mean of 20)', spread, 206],
  ['the first 64 KiB (mean of 5)', Array(5).fill([0, 65535]), 206],
  ['a range past the end, 416 (mean of 5)', Array(5).fill([SIZE + 10, SIZE + 20]), 416],
];
try {
  for (const s of servers)
    for (const [kind, f] of Object.entries(ftps))
      await s.connect(sides[kind], { name: `bench-${kind}`, protocol: 'FTP', host: '127.0.0.1', port: f.port, user: f.user, pass: f.pass });
  const times = {};
  const load0 = loadavg()[0].toFixed(1);
  for (let r = 0; r < ROUNDS; r++)
    for (const [work, ranges, status] of works)
      for (const s of servers)
        for (const kind of Object.keys(ftps)) {
          const key = `${work}|${s.tag}|${kind}`;
          (times[key] ??= []).push(await timed(s, sides[kind], ranges, status));
        }
  log(times);
  console.log(`load average ${load0} -> ${loadavg()[0].toFixed(1)}; medians of ${ROUNDS} rounds`);
  console.log('| work | build | vsftpd | pyftpdlib (floor) | vsftpd / pyftpdlib | goal ≤ 2× |');
  console.log('| --- | --- | --- | --- | --- | --- |');
  for (const [work] of works)
    for (const s of servers) {
      const v = median(times[`${work}|${s.tag}|vsftpd`]);
      const p = median(times[`${work}|${s.tag}|pyftpdlib`]);
      console.log(`| ${work} | ${s.tag} | ${v.toFixed(1)} ms | ${p.toFixed(1)} ms | ${(v / p).toFixed(2)} | ${v / p <= 2 ? 'yes' : '**no**'} |`);
    }
} finally {
  for (const s of servers) await s.stop();
  for (const f of Object.values(ftps)) await f.stop();
}
