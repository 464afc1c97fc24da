// Whole-file reads side by side, in one run: the same 50 MB file read through our stream route (with curl)
// and straight from each source by the usual tool: the local disk vs `rclone serve http`, FTP (pyftpdlib) vs
// `curl`, WebDAV (rclone serve webdav, apache2 mod_dav_fs) vs `curl`, SFTP vs `scp` (root only: a test user
// and an sshd of its own). Also the server's peak resident memory over all reads. Medians of 7 (3 quick).
// Usage: VARNOLT_BIN=build/varnolt-webserver node bench/reads.mjs
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, startServer } from '../tests/api/harness.mjs';
import { openUp, startWebDav } from '../tests/api/webdav-server.mjs';
import { startFtp } from '../tests/support/ftp-server.mjs';

const runs = process.env.BENCH_QUICK === '1' ? 3 : 7;
const SIZE = 50 * 1024 * 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const log = (...a) => console.error('bench:', ...a);

// One timed `curl` fetching `url` to /dev/null, checking the size it got.
const curlOnce = (url, extra = []) => () => {
  const t0 = process.hrtime.bigint();
  const p = spawnSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{size_download}', ...extra, url]);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (p.status !== 0 || String(p.stdout) !== String(SIZE)) throw new Error(`curl ${url}: ${p.stdout} ${p.stderr}`);
  return ms;
};
const commandOnce = (cmd, args) => () => {
  const t0 = process.hrtime.bigint();
  execFileSync(cmd, args, { stdio: 'ignore', timeout: 120000 });
  return Number(process.hrtime.bigint() - t0) / 1e6;
};
// The mean time of one 64 KiB ranged read of `url` (as the viewer pages a file), over 20 reads at spread offsets.
async function rangedPerRead(url) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < 20; i++) {
    const from = i * 2 * 1024 * 1024;
    // Through the harness's fetch: a kept-alive connection the server closed while idle is opened again.
    const r = await s.fetch(url.slice(s.base.length), { headers: { range: `bytes=${from}-${from + 65535}` } });
    const got = (await r.arrayBuffer()).byteLength;
    if (r.status !== 206 || got !== 65536) throw new Error(`ranged read ${url}: ${r.status} ${got}`);
  }
  return Number(process.hrtime.bigint() - t0) / 1e6 / 20;
}
let ftpRanged = null;

// Ours and the peer's runs alternate, so a change in the machine's load falls on both sides alike.
function sideBySide(ours, peer) {
  const a = [], b = [];
  for (let i = 0; i < runs; i++) {
    a.push(ours());
    b.push(peer());
  }
  return [median(a), median(b)];
}
// BENCH_READS=ftp,sftp,... measures only those sources (local, ftp, rclone, apache, sftp).
const only = process.env.BENCH_READS ? new Set(process.env.BENCH_READS.split(',')) : null;
const wanted = (what) => !only || only.has(what);

function bigFile(path) {
  const block = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < block.length; i++) block[i] = i & 255;
  writeFileSync(path, Buffer.concat(Array(50).fill(block)));
}

const rows = [];
const row = (work, [ours, peer], peerName, goal) => rows.push({ work, ours, peer, peerName, goal });
const cleanups = [];

const s = await startServer();
cleanups.push(() => s.stop());
const stream = (side, path) => `${s.base}/api/panel/${side}/file/stream?path=${encodeURIComponent(path)}`;
const connect = async (side, connection) => {
  const r = await s.postJson('/api/connect', { side, connection });
  if (r.status !== 200) throw new Error(`connect ${connection.protocol}: ${await r.text()}`);
};
const hwm = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${s.pid}/status`, 'utf8'))[1]);
const idle = hwm();

try {
  // Local disk against rclone serve http over the same folder.
  if (wanted('local')) {
    const local = join(s.root, 'local');
    mkdirSync(local);
    bigFile(join(local, 'big50m.bin'));
    const port = await freePort();
    const rclone = spawn('rclone', ['serve', 'http', local, '--addr', `127.0.0.1:${port}`, '--read-only', '--config', '/dev/null'], { stdio: 'ignore' });
    cleanups.push(() => rclone.kill('SIGKILL'));
    for (let i = 0; i < 100 && spawnSync('curl', ['-s', '-o', '/dev/null', `http://127.0.0.1:${port}/`]).status !== 0; i++) await new Promise((ok) => setTimeout(ok, 100));
    row('local disk: full 50 MB stream', sideBySide(curlOnce(stream('left', join(local, 'big50m.bin'))), curlOnce(`http://127.0.0.1:${port}/big50m.bin`)), 'rclone serve http', 1.0);
  }

  // FTP against curl from the same server.
  if (wanted('ftp')) try {
    const ftp = await startFtp();
    cleanups.push(() => ftp.stop());
    bigFile(join(ftp.root, 'big50m.bin'));
    await connect('right', { name: 'bench-ftp', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass });
    row('FTP: read 50 MB', sideBySide(curlOnce(stream('right', '/big50m.bin')), curlOnce(`ftp://${ftp.user}:${ftp.pass}@127.0.0.1:${ftp.port}/big50m.bin`)), 'curl', 1.3);
    ftpRanged = await rangedPerRead(stream('right', '/big50m.bin'));
  } catch (e) {
    log(`FTP not measured: ${e.message}`);
  }

  // WebDAV, both servers, against curl from the same share.
  for (const kind of ['rclone', 'apache'].filter(wanted)) {
    try {
      const dav = await startWebDav(kind, { dirCacheTime: null });
      cleanups.push(() => dav.stop());
      bigFile(join(dav.data, 'big50m.bin'));
      openUp(dav.data);
      await connect('right', { name: `bench-${kind}`, protocol: 'WebDAV', host: dav.base, port: 0, user: dav.user, pass: dav.pass });
      row(`WebDAV (${kind}): read 50 MB`, sideBySide(curlOnce(stream('right', '/big50m.bin')), curlOnce(`${dav.base}/big50m.bin`, ['-u', `${dav.user}:${dav.pass}`])), 'curl', 1.3);
    } catch (e) {
      log(`WebDAV ${kind} not measured: ${e.message}`);
    }
  }

  // SFTP against scp: needs root for the test user and its sshd.
  if (!wanted('sftp')) {
    // not asked for
  } else if (process.getuid?.() === 0) {
    const { handOver, startSshd, testUser, userFolder } = await import('../tests/api/sshd.mjs');
    const u = testUser();
    const sshd = await startSshd();
    cleanups.push(() => sshd.stop());
    const dir = userFolder('bench-reads');
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    bigFile(join(dir, 'big50m.bin'));
    handOver(dir);
    await connect('right', { name: 'bench-sftp', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: u.name, key_path: u.key, remote_path: dir });
    const ssh = ['-i', u.key, '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR'];
    const scp = commandOnce('scp', [...ssh, '-q', '-P', String(sshd.port), `${u.name}@127.0.0.1:${join(dir, 'big50m.bin')}`, '/dev/null']);
    row('SFTP: read 50 MB', sideBySide(curlOnce(stream('right', join(dir, 'big50m.bin'))), scp), 'scp', 1.5);
    // Ranged reads against FTP's (the same route and size), when FTP was measured in this run.
    const sftpRanged = await rangedPerRead(stream('right', join(dir, 'big50m.bin')));
    if (ftpRanged !== null) row('SFTP: one 64 KiB ranged read (mean of 20)', [sftpRanged, ftpRanged], 'FTP', 2);
    else log(`SFTP ranged read: ${sftpRanged.toFixed(1)} ms (FTP not measured)`);
  } else {
    log('SFTP not measured: needs root');
  }
} finally {
  const peak = hwm();
  for (const c of cleanups.reverse()) await c();
  const f = (x) => `${x.toFixed(0)} ms`;
  const lines = ['| read | ours | peer | ours / peer | goal | met |', '| --- | --- | --- | --- | --- | --- |'];
  for (const r of rows) {
    const ratio = r.ours / r.peer;
    lines.push(`| ${r.work} | ${f(r.ours)} | ${r.peerName} ${f(r.peer)} | ${ratio.toFixed(2)} | ≤ ${r.goal}× | ${ratio <= r.goal ? 'yes' : '**no**'} |`);
  }
  lines.push(`| server peak resident memory over all reads | ${(peak / 1024).toFixed(1)} MB | idle ${(idle / 1024).toFixed(1)} MB | | | |`);
  console.log(lines.join('\n'));
}
