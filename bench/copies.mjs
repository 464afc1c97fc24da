// Copy, move and delete of many small files between two panels, side by side with the command-line tools
// and rclone on the same files, in one run, ours and the peers taking turns (medians).
//
//   copy   N files of 4 KiB, disk folder -> new disk folder: ours (left -> right panel), `cp -r`, `rclone copy`
//   move   the same, from a tmpfs folder (/dev/shm) to a disk folder, so across file systems: ours, `mv`
//          (`rclone move` beside it)
//   delete the same files in a disk folder: ours (all N selected), `rm -r` (`rclone purge` beside it, which
//          deletes 8 at a time; ours deletes the list in order and stops at the first failure)
//   local -> FTP (pyftpdlib) and local -> SFTP (an sshd of its own, root only) of 1,000 files: ours, `rclone copy`
//          (and, for FTP, Python's ftplib storing the files one after another on one connection, the floor,
//          and the same storing each under a temporary name renamed onto its own: the floor for our steps)
//
// Ours is timed from sending the request to the "panel_updated" event that ends the operation (the
// destination's for a copy, the source's, which comes last, for a move); the tools from spawning them to
// their exit. Every round starts from the same data with the page cache warm and after a `sync`, and every
// result is checked (file count, no failure event).
//
// Usage: node bench/copies.mjs
//   VARNOLT_BIN=path       the binary (default build/varnolt-webserver)
//   VARNOLT_BASE_BIN=path  a second binary (an earlier build) measured in the same rounds, as "before"
//   BENCH_QUICK=1          3 rounds instead of 7;  BENCH_COUNTS=1000,10000;  BENCH_PARTS=copy,move,delete,ftp,sftp
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFtp } from '../tests/support/ftp-server.mjs';
import { benchServer } from './events.mjs';

const QUICK = process.env.BENCH_QUICK === '1';
const ROUNDS = QUICK ? 3 : 7;
const COUNTS = (process.env.BENCH_COUNTS ?? '1000,10000').split(',').map(Number);
const PARTS = new Set((process.env.BENCH_PARTS ?? 'copy,move,delete,ftp,sftp').split(','));
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build', 'varnolt-webserver'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const log = (...a) => console.error('copies:', ...a);
const names = (n) => Array.from({ length: n }, (_, i) => `f${String(i).padStart(5, '0')}.bin`);

// ---------------------------------------------------------------- data

const disk = mkdtempSync(join(tmpdir(), 'varnolt-copies-'));
const shm = existsSync('/dev/shm') ? mkdtempSync('/dev/shm/varnolt-copies-') : null;
if (shm && statSync(shm).dev === statSync(disk).dev) throw new Error('/dev/shm and the temporary folder share a file system');
process.on('exit', () => {
  rmSync(disk, { recursive: true, force: true });
  if (shm) rmSync(shm, { recursive: true, force: true });
});
const block = Buffer.alloc(4096);
for (let i = 0; i < block.length; i++) block[i] = (i * 7) & 255;
function template(root, n) {
  const dir = join(root, `template-${n}`);
  if (existsSync(dir)) return dir;
  mkdirSync(dir);
  for (const name of names(n)) writeFileSync(join(dir, name), block);
  return dir;
}
let serial = 0;
const fresh = (root, tag) => join(root, `${tag}-${++serial}`);
// An untimed copy of a template (a new folder each time, so no round sees another's leftovers).
function copyOf(dir, root, tag) {
  const to = fresh(root, tag);
  execFileSync('cp', ['-r', dir, to]);
  return to;
}
const count = (dir) => (existsSync(dir) ? readdirSync(dir).length : 0);
// Written back, and the source read once: rclone drops from the page cache what it has read
// (fadvise DONTNEED), so whoever came after it would read the disk.
const settle = (src) => {
  execFileSync('sync');
  if (src) for (const name of readdirSync(src)) readFileSync(join(src, name));
};

// ---------------------------------------------------------------- servers

async function server(bin, tag) {
  const base = await benchServer(bin, tag, { log });
  const { post, event, failures } = base;
  return {
    ...base,
    // Sends an operation and waits for the events that end it; ms from sending to the last of them.
    async timed(path, body, sides) {
      const t0 = performance.now();
      const ends = sides.map(event);
      await post(path, body);
      const acked = performance.now() - t0;
      let last = 0;
      for (const e of ends) last = Math.max(last, await e);
      if (process.env.BENCH_DEBUG) log(`${tag} ${path}: answered after ${acked.toFixed(1)} ms, done after ${(last - t0).toFixed(1)} ms`);
      return last - t0;
    },
    checkClean(what) {
      if (failures.length) throw new Error(`${tag} ${what}: ${failures.length} failure events, first ${failures[0]}`);
    },
  };
}

function tool(cmd, args, env) {
  const t0 = performance.now();
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } });
  const ms = performance.now() - t0;
  if (r.status !== 0) throw new Error(`${cmd} ${args.slice(0, 2).join(' ')}: exit ${r.status} ${r.stderr}`);
  return ms;
}
const rclone = (args) => tool('rclone', [...args, '--config', '/dev/null']);

// ---------------------------------------------------------------- rounds

// The servers in another order each round: whoever goes first after the tools' turn is a little slower.
const turns = (servers, round) => (round % 2 ? [...servers].reverse() : servers);

const rows = [];
// times: { label: [ms...] }; floor: the label the ratios are taken against; goal: text; met(ours, times)
function row(work, times, floor, goal, met) {
  const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
  rows.push({ work, m, floor, goal, met: met(m) });
  log(work, Object.entries(m).map(([k, v]) => `${k} ${v.toFixed(1)} ms`).join(', '));
}

async function copies(servers, n) {
  const src = template(disk, n);
  const paths = names(n).map((x) => `${src}/${x}`);
  const times = { ...Object.fromEntries(servers.map((s) => [s.tag, []])), 'cp -r': [], 'rclone copy': [] };
  for (const s of servers) await s.open('left', src);
  for (let r = 0; r < ROUNDS; r++) {
    for (const s of turns(servers, r)) {
      const dst = fresh(disk, 'copy');
      mkdirSync(dst);
      await s.open('right', dst);
      settle(src);
      times[s.tag].push(await s.timed('/api/panel/right/copy', { src_side: 'left', paths }, ['right']));
      s.checkClean('copy');
      if (count(dst) !== n) throw new Error(`${s.tag} copied ${count(dst)} of ${n}`);
      await s.open('right', disk);
      rmSync(dst, { recursive: true });
    }
    for (const [label, run] of [['cp -r', (dst) => tool('cp', ['-r', src, dst])], ['rclone copy', (dst) => rclone(['copy', src, dst])]]) {
      const dst = fresh(disk, 'copy');
      settle(src);
      times[label].push(run(dst));
      if (count(dst) !== n) throw new Error(`${label} copied ${count(dst)} of ${n}`);
      rmSync(dst, { recursive: true });
    }
  }
  return times;
}

async function moves(servers, n) {
  const src = template(shm, n);
  const times = { ...Object.fromEntries(servers.map((s) => [s.tag, []])), 'mv': [], 'rclone move': [] };
  for (let r = 0; r < ROUNDS; r++) {
    for (const s of turns(servers, r)) {
      const from = copyOf(src, shm, 'move');
      const dst = fresh(disk, 'moved');
      mkdirSync(dst);
      await s.open('left', from);
      await s.open('right', dst);
      settle(from);
      const paths = names(n).map((x) => `${from}/${x}`);
      times[s.tag].push(await s.timed('/api/panel/right/move', { src_side: 'left', paths }, ['right', 'left']));
      s.checkClean('move');
      if (count(dst) !== n || count(from) !== 0) throw new Error(`${s.tag} moved ${count(dst)} of ${n}, ${count(from)} left`);
      await s.open('left', shm);
      await s.open('right', disk);
      rmSync(from, { recursive: true });
      rmSync(dst, { recursive: true });
    }
    for (const [label, run] of [['mv', (a, b) => tool('mv', [a, b])], ['rclone move', (a, b) => rclone(['move', a, b])]]) {
      const from = copyOf(src, shm, 'move');
      const dst = fresh(disk, 'moved');
      settle(from);
      times[label].push(run(from, dst));
      if (count(dst) !== n || count(from) !== 0) throw new Error(`${label} moved ${count(dst)} of ${n}`);
      rmSync(from, { recursive: true, force: true });
      rmSync(dst, { recursive: true });
    }
  }
  return times;
}

async function deletes(servers, n) {
  const src = template(disk, n);
  const times = { ...Object.fromEntries(servers.map((s) => [s.tag, []])), 'rm -r': [], 'rclone purge': [] };
  for (let r = 0; r < ROUNDS; r++) {
    for (const s of turns(servers, r)) {
      const dir = copyOf(src, disk, 'delete');
      await s.open('left', dir);
      settle(dir);
      const paths = names(n).map((x) => `${dir}/${x}`);
      times[s.tag].push(await s.timed('/api/panel/left/delete', { paths }, ['left']));
      s.checkClean('delete');
      if (count(dir) !== 0) throw new Error(`${s.tag} left ${count(dir)} of ${n}`);
      await s.open('left', disk);
      rmSync(dir, { recursive: true });
    }
    for (const [label, run] of [['rm -r', (d) => tool('rm', ['-r', d])], ['rclone purge', (d) => rclone(['purge', d])]]) {
      const dir = copyOf(src, disk, 'delete');
      settle(dir);
      times[label].push(run(dir));
      if (existsSync(dir)) throw new Error(`${label} left the folder`);
    }
  }
  return times;
}

// Local -> remote: the right panel on a fresh remote folder, `rclone copy` into another.
async function uploads(servers, n, remote) {
  const src = template(disk, n);
  const paths = names(n).map((x) => `${src}/${x}`);
  const times = { ...Object.fromEntries(servers.map((s) => [s.tag, []])), 'rclone copy': [] };
  for (const peer of remote.peers ?? []) times[peer.label] = [];
  for (const s of servers) await s.open('left', src);
  for (let r = 0; r < ROUNDS; r++) {
    for (const s of turns(servers, r)) {
      const dst = remote.folder();
      await s.connect('right', remote.connection(dst));
      settle(src);
      times[s.tag].push(await s.timed('/api/panel/right/copy', { src_side: 'left', paths }, ['right']));
      s.checkClean(`copy to ${remote.name}`);
      if (remote.count(dst) !== n) throw new Error(`${s.tag} copied ${remote.count(dst)} of ${n} to ${remote.name}`);
      await s.open('right', disk);
      remote.remove(dst);
    }
    const dst = remote.folder();
    settle(src);
    times['rclone copy'].push(rclone(['copy', src, remote.rclone(dst)]));
    if (remote.count(dst) !== n) throw new Error(`rclone copied ${remote.count(dst)} of ${n} to ${remote.name}`);
    remote.remove(dst);
    for (const peer of remote.peers ?? []) {
      const to = remote.folder();
      settle(src);
      times[peer.label].push(peer.run(src, to));
      if (remote.count(to) !== n) throw new Error(`${peer.label} copied ${remote.count(to)} of ${n}`);
      remote.remove(to);
    }
  }
  return times;
}

// Stores every file of a folder into an FTP folder on one logged-in connection, as a plain client does;
// with "temp", each under a hidden name first and then renamed onto its own (the steps ours takes so that a
// cut transfer never shows under the file's name): the floor for the same work.
const FTPLIB = `
import ftplib, os, sys
host, port, user, password, src, dst, how = sys.argv[1:]
f = ftplib.FTP()
f.connect(host, int(port))
f.login(user, password)
f.cwd(dst)
for name in sorted(os.listdir(src)):
    with open(os.path.join(src, name), 'rb') as data:
        if how == 'temp':
            f.storbinary('STOR .' + name + '.part', data)
            f.rename('.' + name + '.part', name)
        else:
            f.storbinary('STOR ' + name, data)
f.quit()
`;

async function ftpRemote() {
  const ftp = await startFtp();
  const obscured = execFileSync('rclone', ['obscure', ftp.pass], { encoding: 'utf8' }).trim();
  return {
    name: 'FTP',
    stop: () => ftp.stop(),
    folder() { const name = `up-${++serial}`; mkdirSync(join(ftp.root, name)); return name; },
    connection: (name) => ({ name: 'bench', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass, remote_path: `/${name}` }),
    rclone: (name) => `:ftp,host=127.0.0.1,port=${ftp.port},user=${ftp.user},pass=${obscured}:${name}`,
    peers: [['ftplib', 'plain'], ['ftplib via a temporary', 'temp']].map(([label, how]) => ({
      label, run: (src, name) => tool('/usr/bin/python3', ['-c', FTPLIB, '127.0.0.1', String(ftp.port), ftp.user, ftp.pass, src, `/${name}`, how]),
    })),
    count: (name) => count(join(ftp.root, name)),
    remove: (name) => rmSync(join(ftp.root, name), { recursive: true, force: true }),
  };
}

async function sftpRemote() {
  if (process.getuid?.() !== 0) return null;
  const { handOver, startSshd, testUser, userFolder } = await import('../tests/api/sshd.mjs');
  const u = testUser();
  const sshd = await startSshd();
  const root = userFolder('copies');
  return {
    name: 'SFTP',
    stop: async () => { await sshd.stop(); rmSync(root, { recursive: true, force: true }); },
    folder() { const name = `up-${++serial}`; mkdirSync(join(root, name)); handOver(join(root, name)); return name; },
    connection: (name) => ({ name: 'bench', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: u.name, key_path: u.key, remote_path: join(root, name) }),
    rclone: (name) => [':sftp,host=127.0.0.1', `port=${sshd.port}`, `user=${u.name}`, `key_file=${u.key}`, 'shell_type=none',
      `disable_hashcheck=true:${join(root, name)}`].join(','),
    count: (name) => count(join(root, name)),
    remove: (name) => rmSync(join(root, name), { recursive: true, force: true }),
  };
}

// ---------------------------------------------------------------- main

const load0 = loadavg().map((x) => x.toFixed(1)).join(' ');
const servers = [await server(BIN, 'ours')];
if (BASE) servers.push(await server(BASE, 'before'));
try {
  const ratio = (m, a, b) => m[a] / m[b];
  const within = (m, floor, k, peer) => m.ours <= k * m[floor] && (!peer || m.ours <= m[peer]);
  for (const n of COUNTS) {
    const N = n.toLocaleString('en-US');
    if (PARTS.has('copy')) row(`copy ${N} files of 4 KiB, disk to disk`, await copies(servers, n), 'cp -r',
      '≤ 1.5× cp -r, ≤ rclone copy', (m) => within(m, 'cp -r', 1.5, 'rclone copy'));
    // rclone's move and purge are shown beside, not held against: the goal names rclone for copies.
    if (PARTS.has('move') && shm) row(`move ${N} files of 4 KiB, tmpfs to disk`, await moves(servers, n), 'mv',
      '≤ 1.5× mv', (m) => within(m, 'mv', 1.5));
    if (PARTS.has('delete')) row(`delete ${N} files of 4 KiB`, await deletes(servers, n), 'rm -r',
      '≤ 1.5× rm -r', (m) => within(m, 'rm -r', 1.5));
  }
  for (const [part, make] of [['ftp', ftpRemote], ['sftp', sftpRemote]]) {
    if (!PARTS.has(part)) continue;
    const remote = await make();
    if (!remote) { log(`${part} skipped (needs root)`); continue; }
    try {
      row(`copy 1,000 files of 4 KiB, local to ${remote.name}`, await uploads(servers, 1000, remote), remote.peers?.[0].label ?? 'rclone copy',
        BASE ? 'no slower than before' : '', (m) => (BASE ? m.ours <= m.before * 1.1 : undefined));
    } finally {
      await remote.stop();
    }
  }
} finally {
  for (const s of servers) await s.stop();
}

const fmt = (v) => (v >= 100 ? `${Math.round(v)} ms` : `${v.toFixed(1)} ms`);
console.log(`load average at start ${load0}, at end ${loadavg().map((x) => x.toFixed(1)).join(' ')}; ${ROUNDS} rounds, medians; (×) = against the first tool`);
console.log('');
console.log('| work | ours | ' + (BASE ? 'before | ' : '') + 'tools | goal | met |');
console.log('| --- | --- | ' + (BASE ? '--- | ' : '') + '--- | --- | --- |');
for (const r of rows) {
  const peers = Object.keys(r.m).filter((k) => k !== 'ours' && k !== 'before');
  const x = (k) => `${(r.m[k] / r.m[r.floor]).toFixed(2)}×`;
  console.log(`| ${r.work} | ${fmt(r.m.ours)} (${x('ours')}) | ${BASE ? `${fmt(r.m.before)} (${x('before')}) | ` : ''}` +
    `${peers.map((k) => `${k} ${fmt(r.m[k])}${k === r.floor ? '' : ` (${x(k)})`}`).join('; ')} | ${r.goal} | ${r.met === undefined ? '' : r.met ? 'yes' : '**no**'} |`);
}
