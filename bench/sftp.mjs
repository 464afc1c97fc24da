// SFTP side by side against one sshd and one folder (needs root for the test user):
// listing 10,000 files through the API vs `rclone lsjson` (:sftp:) and OpenSSH's `sftp -b` `ls -l`;
// a 50 MB read through the stream route vs `scp`. Prints medians of 5 runs and the ratios.
// Usage: VARNOLT_BIN=build/varnolt-webserver node bench/sftp.mjs
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from '../tests/api/harness.mjs';
import { handOver, startSshd, testUser, userFolder } from '../tests/api/sshd.mjs';

const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function time(fn) {
  const out = [];
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now();
    await fn();
    out.push(performance.now() - t);
  }
  return median(out);
}

const u = testUser();
const sshd = await startSshd();
const dir = userFolder('bench');
mkdirSync(join(dir, 'files10k'));
for (let i = 0; i < 10000; i++) writeFileSync(join(dir, 'files10k', `f${String(i).padStart(5, '0')}.txt`), `file ${i}\n`);
const big = Buffer.alloc(50 * 1024 * 1024);
for (let i = 0; i < big.length; i++) big[i] = i & 255;
writeFileSync(join(dir, 'big50m.bin'), big);
handOver(dir);
const s = await startServer();
const ssh = ['-i', u.key, '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR'];
try {
  const conn = { name: 'bench', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: u.name, key_path: u.key };
  const connect = async (path) => {
    const body = { side: 'left', connection: { ...conn, remote_path: path } };
    // The peers' runs leave the kept-alive connection idle past the server's limit: one retry on a new one.
    const r = await s.postJson('/api/connect', body).catch(() => s.postJson('/api/connect', body));
    if (r.status !== 200) throw new Error(await r.text());
  };
  const ours = await time(async () => {
    await connect(join(dir, 'files10k'));
    const st = await (await s.fetch('/api/panel/left/state')).json();
    if (st.entries.length !== 10000) throw new Error(`listed ${st.entries.length}`);
  });
  const rclone = await time(async () => {
    execFileSync('rclone', ['lsjson', '--sftp-host', '127.0.0.1', '--sftp-port', String(sshd.port), '--sftp-user', u.name,
      '--sftp-key-file', u.key, '--sftp-shell-type', 'none', '--sftp-disable-hashcheck', '--config', '/dev/null',
      `:sftp:${join(dir, 'files10k')}`], { maxBuffer: 1 << 26, timeout: 120000, stdio: ['ignore', 'pipe', 'ignore'] });
  });
  const batch = join(u.dir, 'batch');
  writeFileSync(batch, `ls -l ${join(dir, 'files10k')}\n`);
  const sftp = await time(async () => {
    execFileSync('sftp', [...ssh, '-q', '-b', batch, '-P', String(sshd.port), `${u.name}@127.0.0.1`], { maxBuffer: 1 << 26, timeout: 120000 });
  });

  await connect(dir);
  const path = `?path=${encodeURIComponent(join(dir, 'big50m.bin'))}`;
  const stream = await time(async () => {
    const body = Buffer.from(await (await s.fetch(`/api/panel/left/file/stream${path}`)).arrayBuffer());
    if (body.length !== big.length) throw new Error(`read ${body.length}`);
  });
  const out = join(u.dir, 'scp.out');
  const scp = await time(async () => {
    execFileSync('scp', [...ssh, '-q', '-P', String(sshd.port), `${u.name}@127.0.0.1:${join(dir, 'big50m.bin')}`, out], { timeout: 120000 });
  });
  const f = (x) => `${x.toFixed(0)} ms`;
  console.log('| work | ours | peer | ratio (ours / peer) |');
  console.log('| --- | --- | --- | --- |');
  console.log(`| list 10,000 files | ${f(ours)} | rclone lsjson ${f(rclone)} | ${(ours / rclone).toFixed(2)} |`);
  console.log(`| list 10,000 files | ${f(ours)} | sftp -b ls -l ${f(sftp)} | ${(ours / sftp).toFixed(2)} |`);
  console.log(`| read 50 MB | ${f(stream)} | scp ${f(scp)} | ${(stream / scp).toFixed(2)} |`);
} finally {
  await s.stop();
  await sshd.stop();
  rmSync(dir, { recursive: true, force: true });
}
