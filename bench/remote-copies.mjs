// Copies of one large file between a local panel and a remote panel, side by side with the usual tools
// between the same two places, in one run, ours and the peers taking turns (medians):
//
//   local -> FTP (pyftpdlib)     ours, `curl -T`, `rclone copyto`
//   local -> SFTP (own sshd)     ours, `scp`, `rclone copyto`                      (root only)
//   local -> WebDAV (apache2)    ours, `curl -T`, `rclone copyto`
//   FTP / SFTP / WebDAV -> local ours, `curl` / `scp` / `curl`, `rclone copyto`
//   SFTP (rclone serve sftp) -> local, ours and `rclone copyto` (BENCH_REMOTES=sftp-rclone)
//
// then the server's resident memory while it copies a 2 GiB file from each remote to the local disk and
// from the local disk to each remote: VmHWM reset (clear_refs 5) once the panels are open, VmRSS then
// ("idle") against VmHWM when the copy has ended.
//
// Ours is timed from sending POST /api/panel/{dst}/copy to the destination's "panel_updated" event after
// which the target is whole; the tools from spawning them to their exit. Every target is a new name (the
// remote panel connects afresh each round, so no listing of an earlier round is kept), the source is read
// once before each run so that every run starts with it in the page cache, and dirty pages are written back
// (`sync`) first. Each round checks the target's size, the first of each of ours its SHA-1 too.
// Beside each median time, the CPU the whole machine spent over a copy (every process), median too.
//
// Usage: node bench/remote-copies.mjs
//   VARNOLT_BIN=path       the binary (default build/varnolt-webserver)
//   VARNOLT_BASE_BIN=path  a second binary (an earlier build) measured in the same rounds, as "before"
//   BENCH_QUICK=1          3 rounds instead of 5
//   BENCH_REMOTES=ftp,sftp,webdav (sftp-jump: the SFTP server through a jump host, against scp -J;
//     sftp-rclone: `rclone serve sftp` with a password, against `rclone copyto`)
//   BENCH_PARTS=up,down,memory   BENCH_MB=500   BENCH_MEMORY_MB=2048
//   BENCH_DAV=apache|rclone (the WebDAV server)   BENCH_RCLONE_READ="--multi-thread-streams=0" (rclone's reads)
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, existsSync, linkSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, statSync, writeSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { openUp, startWebDav } from '../tests/api/webdav-server.mjs';
import { startFtp } from '../tests/support/ftp-server.mjs';
import { benchServer } from './events.mjs';

const QUICK = process.env.BENCH_QUICK === '1';
const ROUNDS = QUICK ? 3 : 5;
const MB = 1024 * 1024;
const SIZE = Number(process.env.BENCH_MB ?? 500) * MB;
const MEMORY_SIZE = Number(process.env.BENCH_MEMORY_MB ?? 2048) * MB;
const REMOTES = new Set((process.env.BENCH_REMOTES ?? 'ftp,sftp,webdav').split(','));
const PARTS = new Set((process.env.BENCH_PARTS ?? 'up,down,memory').split(','));
const DAV = process.env.BENCH_DAV ?? 'apache';
const RCLONE_READ = (process.env.BENCH_RCLONE_READ ?? '').split(' ').filter(Boolean);
const BIN = resolve(process.env.VARNOLT_BIN ?? join(import.meta.dirname, '..', 'build', 'varnolt-webserver'));
const BASE = process.env.VARNOLT_BASE_BIN && resolve(process.env.VARNOLT_BASE_BIN);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const log = (...a) => console.error('remote-copies:', ...a);
const isRoot = process.getuid?.() === 0;

// ---------------------------------------------------------------- data

const work = mkdtempSync(join(tmpdir(), 'varnolt-rcopies-'));
const cleanups = [];
let cleaned = false;
async function cleanUp() {
  if (cleaned) return;
  cleaned = true;
  for (const c of cleanups.reverse()) {
    try { await c(); } catch (e) { log(`cleanup: ${e.message}`); }
  }
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => cleanUp().finally(() => process.exit(130)));

// A file of `size` bytes whose every MiB differs (its number in the first bytes), so a block out of place
// changes the hash. Written once per size.
function bigFile(path, size) {
  const block = Buffer.alloc(MB);
  for (let i = 0; i < MB; i++) block[i] = (i * 31 + (i >> 12)) & 255;
  const fd = openSync(path, 'w');
  for (let off = 0; off < size; off += MB) {
    block.writeUInt32LE(off / MB, 0);
    writeSync(fd, block, 0, Math.min(MB, size - off));
  }
  closeSync(fd);
}
const buffer = Buffer.alloc(8 * MB);
// Reads a file through (into the page cache) and returns its SHA-1 when asked.
function readThrough(path, hash = false) {
  const h = hash ? createHash('sha1') : null;
  const fd = openSync(path, 'r');
  for (let n; (n = readSync(fd, buffer, 0, buffer.length)) > 0;) h?.update(buffer.subarray(0, n));
  closeSync(fd);
  return h?.digest('hex');
}
const sizeOf = (path) => (existsSync(path) ? statSync(path).size : -1);

const local = join(work, 'local');
mkdirSync(local);
const sources = {};
// The local source of a size (named after it), made on first use; a remote's own copy is a hard link to it.
function source(size) {
  const name = `local-${size / MB}m.bin`;
  const path = join(local, name);
  if (!sources[name]) {
    log(`writing ${path}`);
    bigFile(path, size);
    sources[name] = readThrough(path, true);
  }
  return { name, path, sha1: sources[name], size };
}
let serial = 0;

// ---------------------------------------------------------------- servers of ours

async function server(bin, tag) {
  const base = await benchServer(bin, tag, { log, failuresEnd: true, waitMs: 900000 });
  const { s, post, event, failures } = base;
  const status = () => readFileSync(`/proc/${s.pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status())[1]);
  return {
    ...base,
    // Copies `path` from the other panel into `side`'s folder; ms from sending to the event after which
    // `whole()` holds.
    async copy(side, path, whole) {
      const from = side === 'left' ? 'right' : 'left';
      const before = failures.length;
      const t0 = performance.now();
      let next = event(side);
      await post(`/api/panel/${side}/copy`, { src_side: from, paths: [path] });
      for (;;) {
        const at = await next;
        if (failures.length > before) throw new Error(`${tag} copy of ${path}: ${failures[before]}`);
        if (whole()) return at - t0;
        next = event(side);
      }
    },
    // Resident memory in KiB: the peak is reset to the current size first.
    resetPeak: () => writeFileSync(`/proc/${s.pid}/clear_refs`, '5'),
    rss: () => kib('VmRSS'),
    peak: () => kib('VmHWM'),
  };
}

// CPU seconds the whole machine spent so far (every process: ours or the tool, the server, the kernel), so
// a copy's cost shows beside its time: on a machine with few cores the cipher's cost per byte bounds the time.
function machineCpu() {
  const f = readFileSync('/proc/stat', 'utf8').split('\n', 1)[0].trim().split(/\s+/).map(Number);
  return (f[1] + f[2] + f[3] + f[6] + f[7] + f[8]) / 100;
}
// Runs `fn`, adding the machine's CPU seconds over it to `cpu[label]` and its result to `times[label]`.
async function measured(times, cpu, label, fn) {
  const c0 = machineCpu();
  times[label].push(await fn());
  (cpu[label] ??= []).push(machineCpu() - c0);
}

function tool(cmd, args) {
  const t0 = performance.now();
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 900000 });
  const ms = performance.now() - t0;
  if (r.status !== 0) throw new Error(`${cmd} ${args.slice(0, 3).join(' ')}: exit ${r.status} ${r.stderr}`);
  return ms;
}
const rclone = (args) => tool('rclone', ['--config', '/dev/null', ...args]);

// ---------------------------------------------------------------- remotes
// Each: a folder on this machine (`dir`) served at `remotePath('')`; `upload(file, name)` and
// `download(name, file)` run the protocol's own tool; `rclone(name)` is the name as rclone's remote.

async function ftpRemote() {
  const ftp = await startFtp();
  const url = `ftp://${ftp.user}:${ftp.pass}@127.0.0.1:${ftp.port}`;
  const obscured = execFileSync('rclone', ['obscure', ftp.pass], { encoding: 'utf8' }).trim();
  return {
    name: 'FTP', toolName: 'curl', dir: ftp.root,
    stop: () => ftp.stop(),
    connection: { name: 'bench-ftp', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass, remote_path: '/' },
    remotePath: (name) => `/${name}`,
    upload: (file, name) => tool('curl', ['-sS', '-T', file, `${url}/${name}`]),
    download: (name, file) => tool('curl', ['-sS', '-o', file, `${url}/${name}`]),
    rclone: (name) => `:ftp,host=127.0.0.1,port=${ftp.port},user=${ftp.user},pass=${obscured}:${name}`,
    // rclone reads a file over 256 MiB in 4 ranged streams by default; each stream leaves its RETR before
    // the end, pyftpdlib answers 426 and rclone counts that as a failure. One stream, as curl and ours.
    rcloneRead: ['--multi-thread-streams', '0'],
    own: () => {},
  };
}

async function sftpRemote() {
  const { handOver, startSshd, testUser, userFolder } = await import('../tests/api/sshd.mjs');
  const u = testUser();
  const sshd = await startSshd();
  const dir = userFolder('rcopies');
  const ssh = ['-q', '-i', u.key, '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', '-P', String(sshd.port)];
  return {
    name: 'SFTP', toolName: 'scp', dir,
    stop: async () => { await sshd.stop(); rmSync(dir, { recursive: true, force: true }); },
    connection: { name: 'bench-sftp', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: u.name, key_path: u.key, remote_path: dir },
    remotePath: (name) => join(dir, name),
    upload: (file, name) => tool('scp', [...ssh, file, `${u.name}@127.0.0.1:${join(dir, name)}`]),
    download: (name, file) => tool('scp', [...ssh, `${u.name}@127.0.0.1:${join(dir, name)}`, file]),
    // No hash check: it runs md5sum through a shell on the server, which neither ours nor scp does.
    rclone: (name) => [':sftp,host=127.0.0.1', `port=${sshd.port}`, `user=${u.name}`, `key_file=${u.key}`, 'shell_type=none',
      `disable_hashcheck=true:${join(dir, name)}`].join(','),
    own: (path) => handOver(path),
  };
}

// The same server through a jump host of its own (`AllowTcpForwarding yes`): ours over the saved
// connection's tunnel, scp with -J. rclone 1.60 has no way through a jump host, so it has no figure here.
async function sftpJumpRemote() {
  const { handOver, startSshd, testUser, userFolder } = await import('../tests/api/sshd.mjs');
  const u = testUser();
  const sshd = await startSshd();
  const jump = await startSshd('AllowTcpForwarding yes');
  const dir = userFolder('rcopies-jump');
  // -F goes along to the ssh that -J starts, so the jump host gets the key and no host-key prompt too.
  const config = join(work, 'jump-ssh-config');
  writeFileSync(config, ['Host *', `  IdentityFile ${u.key}`, '  StrictHostKeyChecking no', '  UserKnownHostsFile /dev/null',
    '  LogLevel ERROR', ''].join('\n'));
  const scp = ['-q', '-F', config, '-J', `${u.name}@127.0.0.1:${jump.port}`, '-P', String(sshd.port)];
  return {
    name: 'SFTP via jump host', toolName: 'scp -J', dir,
    stop: async () => { await sshd.stop(); await jump.stop(); rmSync(dir, { recursive: true, force: true }); },
    connection: { name: 'bench-jump', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: u.name, key_path: u.key, remote_path: dir,
      use_tunnel: true, tunnel_host: '127.0.0.1', tunnel_port: jump.port, tunnel_user: u.name, tunnel_auth_type: 'key', tunnel_key_path: u.key },
    remotePath: (name) => join(dir, name),
    upload: (file, name) => tool('scp', [...scp, file, `${u.name}@127.0.0.1:${join(dir, name)}`]),
    download: (name, file) => tool('scp', [...scp, `${u.name}@127.0.0.1:${join(dir, name)}`, file]),
    rclone: null,
    own: (path) => handOver(path),
  };
}

// `rclone serve sftp` on a folder of its own, password login: another SFTP server than OpenSSH's (its
// own SSH code and file reads), held against rclone's client reading from it.
async function sftpRcloneRemote() {
  const { spawn } = await import('node:child_process');
  const { createServer } = await import('node:net');
  const root = mkdtempSync(join(work, 'rclone-sftp-'));
  const dir = join(root, 'data');
  mkdirSync(dir);
  writeFileSync(join(root, 'rclone.conf'), '');
  const port = await new Promise((done) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port: p } = probe.address();
      probe.close(() => done(p));
    });
  });
  const [user, pass] = ['bench', 'bench-pass'];
  const child = spawn('rclone', ['serve', 'sftp', '--config', join(root, 'rclone.conf'), '--cache-dir', join(root, 'cache'),
    '--addr', `127.0.0.1:${port}`, '--user', user, '--pass', pass, dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  // Listening once it says so on its log (it makes its host keys first).
  await new Promise((done, failed) => {
    let said = '';
    child.stderr.on('data', (d) => {
      said += d;
      if (said.includes('listening')) done();
    });
    child.on('exit', (code) => failed(new Error(`rclone serve sftp: exit ${code}: ${said}`)));
  });
  const obscured = execFileSync('rclone', ['obscure', pass], { encoding: 'utf8' }).trim();
  return {
    name: 'SFTP (rclone serve)', toolName: null, dir, downBound: 1,
    stop: async () => {
      child.kill();
      await new Promise((done) => (child.exitCode !== null ? done() : child.on('exit', done)));
    },
    connection: { name: 'bench-rclone-sftp', protocol: 'sftp', host: '127.0.0.1', port, user, pass, remote_path: '/' },
    remotePath: (name) => `/${name}`,
    rclone: (name) => `:sftp,host=127.0.0.1,port=${port},user=${user},pass=${obscured},shell_type=none,disable_hashcheck=true:${name}`,
    own: () => {},
  };
}

async function webdavRemote(kind = DAV) {
  const dav = await startWebDav(kind, { dirCacheTime: null });
  const obscured = execFileSync('rclone', ['obscure', dav.pass], { encoding: 'utf8' }).trim();
  const auth = ['-u', `${dav.user}:${dav.pass}`];
  return {
    name: `WebDAV (${kind})`, toolName: 'curl', dir: dav.data,
    stop: () => dav.stop(),
    connection: { name: 'bench-dav', protocol: 'WebDAV', host: dav.base, port: 0, user: dav.user, pass: dav.pass },
    remotePath: (name) => `/${name}`,
    upload: (file, name) => tool('curl', ['-sS', '-f', '-o', '/dev/null', ...auth, '-T', file, `${dav.base}/${name}`]),
    download: (name, file) => tool('curl', ['-sS', '-f', '-o', file, ...auth, `${dav.base}/${name}`]),
    rclone: (name) => `:webdav,url='${dav.base}',vendor=other,user=${dav.user},pass=${obscured}:${name}`,
    own: () => openUp(dav.data),
  };
}

// The remote's own copy of a local source, under another name.
function remoteSource(remote, src) {
  const name = `remote-${src.size / MB}m.bin`;
  const path = join(remote.dir, name);
  if (!existsSync(path)) {
    linkSync(src.path, path);
    remote.own(path);
  }
  return { name, path };
}

// ---------------------------------------------------------------- rounds

const turns = (xs, round) => (round % 2 ? [...xs].reverse() : xs);
const settle = (path) => {
  execFileSync('sync');
  readThrough(path);
};
function checkWhole(who, path, src, hash) {
  const size = sizeOf(path);
  if (size !== src.size) throw new Error(`${who}: ${path} has ${size} bytes, not ${src.size}`);
  if (hash && readThrough(path, true) !== src.sha1) throw new Error(`${who}: ${path} differs from the source`);
}

// local -> remote: the left panel on the local folder, the right one on the remote's folder.
async function uploads(servers, remote, src) {
  const times = { ...Object.fromEntries(servers.map((s) => [s.tag, []])), ...(remote.toolName && { [remote.toolName]: [] }), ...(remote.rclone && { 'rclone copyto': [] }) };
  const cpu = {};
  for (const s of servers) await s.open('left', local);
  for (let r = 0; r < ROUNDS; r++) {
    for (const s of turns(servers, r)) {
      const target = join(remote.dir, src.name);
      rmSync(target, { force: true });
      await s.connect('right', remote.connection);
      settle(src.path);
      await measured(times, cpu, s.tag, () => s.copy('right', src.path, () => sizeOf(target) === src.size));
      checkWhole(s.tag, target, src, r < 2);
      rmSync(target);
    }
    const tools = [[remote.toolName, (name) => remote.upload(src.path, name)], ['rclone copyto', (name) => rclone(['copyto', src.path, remote.rclone(name)])]]
      .filter(([label]) => label in times);
    for (const [label, run] of turns(tools, r)) {
      const name = `tool-${++serial}.bin`;
      settle(src.path);
      await measured(times, cpu, label, () => run(name));
      checkWhole(label, join(remote.dir, name), src, false);
      rmSync(join(remote.dir, name));
    }
  }
  return { times, cpu };
}

// remote -> local: the left panel on the remote's folder, the right one on a new local folder each time.
async function downloads(servers, remote, src) {
  const from = remoteSource(remote, src);
  const times = { ...Object.fromEntries(servers.map((s) => [s.tag, []])), ...(remote.toolName && { [remote.toolName]: [] }), ...(remote.rclone && { 'rclone copyto': [] }) };
  const cpu = {};
  for (const s of servers) await s.connect('left', remote.connection);
  for (let r = 0; r < ROUNDS; r++) {
    for (const s of turns(servers, r)) {
      const dst = join(work, `down-${++serial}`);
      mkdirSync(dst);
      await s.open('right', dst);
      const target = join(dst, from.name);
      settle(from.path);
      await measured(times, cpu, s.tag, () => s.copy('right', remote.remotePath(from.name), () => sizeOf(target) === src.size));
      checkWhole(s.tag, target, src, r < 2);
      await s.open('right', work);
      rmSync(dst, { recursive: true });
    }
    const tools = [[remote.toolName, (file) => remote.download(from.name, file)], ['rclone copyto', (file) => rclone(['copyto', ...(remote.rcloneRead ?? []), ...RCLONE_READ, remote.rclone(from.name), file])]]
      .filter(([label]) => label in times);
    for (const [label, run] of turns(tools, r)) {
      const file = join(work, `tool-${++serial}.bin`);
      settle(from.path);
      await measured(times, cpu, label, () => run(file));
      checkWhole(label, file, src, false);
      rmSync(file);
    }
  }
  return { times, cpu };
}

// One copy of the large file each way, on each server in turn: resident memory before and at the peak,
// added to `out` as each copy ends.
async function memory(servers, remote, src, out) {
  const from = remoteSource(remote, src);
  for (const s of servers) {
    // remote -> local
    const dst = join(work, `mem-${++serial}`);
    mkdirSync(dst);
    await s.connect('left', remote.connection);
    await s.open('right', dst);
    settle(from.path);
    s.resetPeak();
    let idle = s.rss();
    let ms = await s.copy('right', remote.remotePath(from.name), () => sizeOf(join(dst, from.name)) === src.size);
    out.push({ who: s.tag, work: `${remote.name} → local`, idle, peak: s.peak(), ms });
    log(`${s.tag} ${out.at(-1).work}: idle ${idle} KiB, peak ${out.at(-1).peak} KiB, ${(ms / 1000).toFixed(1)} s`);
    checkWhole(s.tag, join(dst, from.name), src, true);
    await s.open('right', work);
    rmSync(dst, { recursive: true });
    // local -> remote
    const target = join(remote.dir, src.name);
    rmSync(target, { force: true });
    await s.open('left', local);
    await s.connect('right', remote.connection);
    settle(src.path);
    s.resetPeak();
    idle = s.rss();
    ms = await s.copy('right', src.path, () => sizeOf(target) === src.size);
    out.push({ who: s.tag, work: `local → ${remote.name}`, idle, peak: s.peak(), ms });
    log(`${s.tag} ${out.at(-1).work}: idle ${idle} KiB, peak ${out.at(-1).peak} KiB, ${(ms / 1000).toFixed(1)} s`);
    checkWhole(s.tag, target, src, true);
    rmSync(target);
    await s.open('right', work);
  }
}

// ---------------------------------------------------------------- main

const load0 = loadavg().map((x) => x.toFixed(1)).join(' ');
const started = new Date().toISOString().slice(0, 16) + 'Z';
const rows = [];
const memoryRows = [];
const failed = [];
const servers = [await server(BIN, 'ours')];
cleanups.push(async () => { for (const s of servers) await s.stop(); });
if (BASE) servers.push(await server(BASE, 'before'));
const remotes = [['ftp', ftpRemote], ['sftp', sftpRemote], ['sftp-jump', sftpJumpRemote], ['sftp-rclone', sftpRcloneRemote], ['webdav', webdavRemote]];
try {
  for (const [part, make] of remotes) {
    if (!REMOTES.has(part)) continue;
    if (part.startsWith('sftp') && part !== 'sftp-rclone' && !isRoot) { log(`${part} skipped (needs root)`); continue; }
    const remote = await make();
    try {
      const src = PARTS.has('up') || PARTS.has('down') ? source(SIZE) : null;
      const N = `${SIZE / MB} MiB`;
      // A part that fails is reported and left out; the others still run.
      const attempt = async (what, fn) => {
        try {
          return await fn();
        } catch (e) {
          log(`${what} not measured: ${e.message}`);
          failed.push(`${what}: ${e.message.split('\n')[0]}`);
        }
      };
      // Writes: the protocol's own tool and rclone are both goals; reads are held against rclone alone.
      const up = PARTS.has('up') && await attempt(`${N} local → ${remote.name}`, () => uploads(servers, remote, src));
      if (up) {
        const goals = remote.name === 'SFTP' || remote.name === 'FTP' ? [remote.toolName, 'rclone copyto'] : ['rclone copyto'];
        rows.push({ work: `${N} local → ${remote.name}`, ...up, goals: remote.rclone ? goals : [remote.toolName], bound: remote.rclone ? 1.3 : 1.5 });
        log(rows.at(-1).work, Object.entries(up.times).map(([k, v]) => `${k} ${median(v).toFixed(0)} ms`).join(', '));
      }
      const down = PARTS.has('down') && await attempt(`${N} ${remote.name} → local`, () => downloads(servers, remote, src));
      if (down) {
        rows.push({ work: `${N} ${remote.name} → local`, ...down, goals: [remote.rclone ? 'rclone copyto' : remote.toolName], bound: remote.downBound ?? (remote.rclone ? 1.3 : 1.5) });
        log(rows.at(-1).work, Object.entries(down.times).map(([k, v]) => `${k} ${median(v).toFixed(0)} ms`).join(', '));
      }
      if (PARTS.has('memory')) {
        // apache refuses a request body over 1 GiB (its default LimitRequestBody): rclone serve webdav takes it.
        const big = part === 'webdav' && DAV === 'apache' && MEMORY_SIZE > 1024 * MB ? await webdavRemote('rclone') : remote;
        try {
          await attempt(`memory, ${big.name}`, () => memory(servers, big, source(MEMORY_SIZE), memoryRows));
        } finally {
          if (big !== remote) await big.stop();
        }
      }
    } finally {
      await remote.stop();
    }
  }
} finally {
  await cleanUp();
}

const fmt = (v) => (v >= 10000 ? `${(v / 1000).toFixed(1)} s` : `${Math.round(v)} ms`);
console.log(`${started}, load average at start ${load0}, at end ${loadavg().map((x) => x.toFixed(1)).join(' ')}; ` +
  `${ROUNDS} rounds, medians; (×) = ours / that tool`);
console.log('');
const tags = servers.map((s) => s.tag);
if (rows.length) {
  console.log(`| copy | ${tags.join(' | ')} | tools | goal (ours) | met | machine CPU per copy |`);
  console.log(`| --- | ${tags.map(() => '---').join(' | ')} | --- | --- | --- | --- |`);
}
for (const r of rows) {
  const m = Object.fromEntries(Object.entries(r.times).map(([k, v]) => [k, median(v)]));
  const peers = Object.keys(m).filter((k) => !tags.includes(k));
  const ratios = (tag) => peers.map((k) => `${(m[tag] / m[k]).toFixed(2)}× ${k.replace(/ copyto$/, '')}`).join(', ');
  const met = r.goals.every((k) => m.ours <= r.bound * m[k]);
  console.log(`| ${r.work} | ${tags.map((t) => `${fmt(m[t])} (${ratios(t)})`).join(' | ')} | ${peers.map((k) => `${k} ${fmt(m[k])}`).join('; ')} | ` +
    `≤ ${r.bound}× ${r.goals.join(`, ≤ ${r.bound}× `)} | ${met ? 'yes' : '**no**'} | ` +
    `${Object.entries(r.cpu).map(([k, v]) => `${k.replace(/ copyto$/, '')} ${median(v).toFixed(1)} s`).join('; ')} |`);
}
if (memoryRows.length) {
  const mib = (k) => (k / 1024).toFixed(1);
  console.log('');
  console.log(`Resident memory during one copy of ${MEMORY_SIZE / MB} MiB (VmRSS when the panels are open = idle, VmHWM after; goal: peak ≤ idle + 32 MiB)`);
  console.log('');
  console.log('| copy | build | idle | peak | peak − idle | time | met |');
  console.log('| --- | --- | --- | --- | --- | --- | --- |');
  for (const m of memoryRows) {
    console.log(`| ${m.work} | ${m.who} | ${mib(m.idle)} MiB | ${mib(m.peak)} MiB | ${mib(m.peak - m.idle)} MiB | ${fmt(m.ms)} | ${m.peak - m.idle <= 32 * 1024 ? 'yes' : '**no**'} |`);
  }
}
for (const f of failed) console.log(`\nNot measured: ${f}`);
