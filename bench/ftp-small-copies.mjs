// Copies of many small files between a local panel and an FTP server, side by side with `rclone copy`
// between the same two places, in one run, taking turns (medians): 200 files of 4 KiB from and to ProFTPD
// (Debian's defaults, tests/support/shipped-ftp.mjs) and vsftpd, and to a folder already holding 1,000 other
// files (a store's own checks must not grow with its folder). Needs root (the servers log in local users)
// and build-peers/ (scripts/setup).
//
// Ours is timed from sending POST /api/panel/{dst}/copy with the 200 paths to the destination's
// "panel_updated" event after the copy; rclone from spawning it to its exit. Every round copies into a new
// folder, and each round checks that all 200 files arrived whole.
//
// Usage: node bench/ftp-small-copies.mjs
//   VARNOLT_BIN=path       the binary (default build/varnolt-webserver)
//   VARNOLT_BASE_BIN=path  a second binary (an earlier build) measured in the same rounds, as "before"
//   BENCH_QUICK=1          3 rounds instead of 5
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startVsftpd } from '../tests/support/ftp-server.mjs';
import { startProftpd } from '../tests/support/shipped-ftp.mjs';
import { benchServer } from './events.mjs';

const QUICK = process.env.BENCH_QUICK === '1';
const ROUNDS = QUICK ? 3 : 5;
const FILES = 200;
const SIZE = 4096;
const CROWD = 1000;
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build', 'varnolt-webserver'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const log = (...a) => console.error('ftp-small-copies:', ...a);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const now = () => Number(process.hrtime.bigint()) / 1e6;

const work = mkdtempSync(join(tmpdir(), 'varnolt-small-copies-'));
const stops = [];
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

const source = join(work, 'source');
mkdirSync(source);
for (let i = 0; i < FILES; i++) writeFileSync(join(source, `f${String(i).padStart(3, '0')}.txt`), Buffer.alloc(SIZE, 97 + (i % 26)));
const names = readdirSync(source).sort();

let folders = 0;
// Each server: its saved-connection fields, and new folders known both as the server's path and on the disk.
async function server(kind) {
  const s = kind === 'proftpd' ? await startProftpd() : await startVsftpd();
  stops.push(() => s.stop());
  const chrooted = kind === 'vsftpd';
  return {
    kind,
    fields: { protocol: 'ftp', host: '127.0.0.1', port: s.port, user: s.user, pass: s.pass },
    rclone: `:ftp,host=127.0.0.1,port=${s.port},user=${s.user},pass=${execFileSync('rclone', ['obscure', s.pass], { encoding: 'utf8' }).trim()}:`,
    folder(fill, crowd = 0) {
      const name = `d${folders++}`;
      const disk = join(s.root, name);
      mkdirSync(disk);
      if (fill) for (const n of names) writeFileSync(join(disk, n), readFileSync(join(source, n)));
      for (let i = 0; i < crowd; i++) writeFileSync(join(disk, `other${String(i).padStart(4, '0')}`), '');
      s.own();
      return { remote: chrooted ? `/${name}` : disk, disk };
    },
  };
}

function checkAll(dir) {
  const got = readdirSync(dir).filter((n) => !n.startsWith('.') && !n.startsWith('other')).sort();
  if (got.length !== FILES) throw new Error(`${dir}: ${got.length} of ${FILES} files`);
  for (const n of got) if (readFileSync(join(dir, n)).length !== SIZE) throw new Error(`${dir}/${n} is not whole`);
}

// One copy by our server: `down` from the FTP folder to a new local folder, else the other way.
async function ours(b, srv, down, crowd) {
  const local = mkdtempSync(join(work, 'l'));
  const remote = srv.folder(down, crowd);
  const name = `c${folders++}`;
  await b.post('/api/connections', { ...srv.fields, name, remote_path: remote.remote });
  const from = down ? remote.remote : source;
  const [remoteSide, localSide] = down ? ['left', 'right'] : ['right', 'left'];
  await b.open(localSide, down ? local : source);
  const connected = b.event(remoteSide);
  await b.post(`/api/panel/${remoteSide}/activate`, { key: `net:${name}` });
  await connected;
  // The source on the left, the target on the right.
  const copied = b.event('right');
  const t0 = now();
  await b.post('/api/panel/right/copy', { src_side: 'left', paths: names.map((n) => `${from}/${n}`) });
  await copied;
  const took = now() - t0;
  if (b.failures.length) throw new Error(`${b.tag}: ${b.failures.join('; ')}`);
  checkAll(down ? local : remote.disk);
  return took;
}

function rclone(srv, down, crowd) {
  const local = mkdtempSync(join(work, 'r'));
  const remote = srv.folder(down, crowd);
  const [from, to] = down ? [`${srv.rclone}${remote.remote}`, local] : [source, `${srv.rclone}${remote.remote}`];
  const t0 = now();
  execFileSync('rclone', ['copy', '--config', '/dev/null', from, to], { stdio: 'ignore' });
  const took = now() - t0;
  checkAll(down ? local : remote.disk);
  return took;
}

const servers = [await server('proftpd'), await server('vsftpd')];
const builds = [await benchServer(BIN, 'ours', { log, failuresEnd: true })];
if (BASE) builds.push(await benchServer(BASE, 'before', { log, failuresEnd: true }));
stops.push(...builds.map((b) => () => b.stop()));

const rows = [];
try {
  for (const srv of servers) {
    for (const [down, crowd] of [[true, 0], [false, 0], [false, CROWD]]) {
      const times = { rclone: [] };
      for (const b of builds) times[b.tag] = [];
      for (let round = 0; round < ROUNDS; round++) {
        for (const b of builds) times[b.tag].push(await ours(b, srv, down, crowd));
        times.rclone.push(rclone(srv, down, crowd));
      }
      const into = crowd ? ` (a folder of ${CROWD.toLocaleString('en')} files)` : '';
      const what = `${FILES} × 4 KiB ${down ? `${srv.kind} → local` : `local → ${srv.kind}${into}`}`;
      const r = median(times.rclone);
      const cells = builds.map((b) => `${b.tag} ${(median(times[b.tag]) / 1000).toFixed(2)} s (×${(median(times[b.tag]) / r).toFixed(2)})`);
      rows.push(`| ${what} | ${cells.join(' | ')} | rclone copy ${(r / 1000).toFixed(2)} s |`);
      log(rows.at(-1));
    }
  }
} finally {
  for (const stop of stops.reverse()) await stop();
}
console.log(`| copy | ${builds.map((b) => b.tag).join(' | ')} | peer |`);
console.log(`| --- | ${builds.map(() => '---').join(' | ')} | --- |`);
for (const row of rows) console.log(row);
