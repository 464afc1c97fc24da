// SFTP through a jump host, side by side in one run: a 50 MB upload (POST /api/panel/left/upload) and
// download (GET /api/panel/left/file/stream, read with curl) through our tunnel against `scp -J` through
// the same jump host to the same server. Root only: a test user and two sshd of their own (the target and
// the jump host, `AllowTcpForwarding yes`). Medians of 5 (3 with BENCH_QUICK=1), ours and scp alternating.
// A last row uploads straight to the server, ours against plain scp, to show what the writer itself costs
// without the jump host. BENCH_JUMP_MB picks another size.
// Usage: VARNOLT_BIN=build/varnolt-webserver node bench/jump.mjs
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from '../tests/api/harness.mjs';
import { handOver, startSshd, testUser, userFolder } from '../tests/api/sshd.mjs';

const runs = process.env.BENCH_QUICK === '1' ? 3 : 5;
const SIZE = Number(process.env.BENCH_JUMP_MB ?? 50) * 1024 * 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const log = (...a) => console.error('bench:', ...a);
const clock = () => Number(process.hrtime.bigint()) / 1e6;

const u = testUser();
const target = await startSshd();
const jump = await startSshd('AllowTcpForwarding yes');
const dir = userFolder('jump');
const data = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i++) data[i] = (i * 31 + (i >> 12)) & 255;
const source = join(u.dir, 'jump-source.bin');
writeFileSync(source, data);
writeFileSync(join(dir, 'down.bin'), data);
handOver(dir);
const s = await startServer();

// scp's own settings, for the jump host too (-F goes along to the ssh that -J starts).
const config = join(u.dir, 'jump-ssh-config');
writeFileSync(config, ['Host *', `  IdentityFile ${u.key}`, '  StrictHostKeyChecking no', '  UserKnownHostsFile /dev/null',
  '  LogLevel ERROR', ''].join('\n'));
const scp = (from, to, viaJump = true) => () => {
  const t0 = clock();
  const jumpArgs = viaJump ? ['-J', `${u.name}@127.0.0.1:${jump.port}`] : [];
  execFileSync('scp', ['-q', '-F', config, ...jumpArgs, '-P', String(target.port), from, to], { stdio: 'ignore', timeout: 600000 });
  return clock() - t0;
};
const remote = (name) => `${u.name}@127.0.0.1:${join(dir, name)}`;
const sameSize = (path) => {
  if (statSync(path).size !== SIZE) throw new Error(`${path}: ${statSync(path).size} bytes`);
};

try {
  const direct = { name: 'direct', protocol: 'sftp', host: '127.0.0.1', port: target.port, user: u.name, key_path: u.key, remote_path: dir };
  const connection = { ...direct, name: 'jump', use_tunnel: true, tunnel_host: '127.0.0.1', tunnel_port: jump.port,
    tunnel_user: u.name, tunnel_auth_type: 'key', tunnel_key_path: u.key };
  const connect = async (c) => {
    const r = await s.postJson('/api/connect', { side: 'left', connection: c });
    if (r.status !== 200) throw new Error(`connect: ${await r.text()}`);
  };

  const upload = async () => {
    const t0 = clock();
    const res = await s.fetch(`/api/panel/left/upload?path=${encodeURIComponent(join(dir, 'up.bin'))}`, { method: 'POST', body: data });
    if (res.status !== 200) throw new Error(`upload: ${res.status} ${await res.text()}`);
    const ms = clock() - t0;
    sameSize(join(dir, 'up.bin'));
    return ms;
  };
  const download = () => {
    const t0 = clock();
    const url = `${s.base}/api/panel/left/file/stream?path=${encodeURIComponent(join(dir, 'down.bin'))}`;
    const p = spawnSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{size_download}', url]);
    const ms = clock() - t0;
    if (p.status !== 0 || String(p.stdout) !== String(SIZE)) throw new Error(`download: ${p.stdout} ${p.stderr}`);
    return ms;
  };
  const scpUp = scp(source, remote('scp-up.bin'));
  const scpDown = scp(remote('down.bin'), join(u.dir, 'scp-down.bin'));

  const rows = [];
  for (const [work, ours, peer, check, c] of [
    ['upload', upload, scpUp, () => sameSize(join(dir, 'scp-up.bin')), connection],
    ['download', download, scpDown, () => sameSize(join(u.dir, 'scp-down.bin')), connection],
    ['upload straight to the server (no jump host; scp without -J)', upload, scp(source, remote('scp-up.bin'), false),
      () => sameSize(join(dir, 'scp-up.bin')), direct],
  ]) {
    await connect(c);
    const a = [], b = [];
    for (let i = 0; i < runs; i++) {
      a.push(await ours());
      b.push(peer());
      check();
      log(work, i, `${a.at(-1).toFixed(0)} ms / scp ${b.at(-1).toFixed(0)} ms`);
    }
    rows.push([work, median(a), median(b)]);
  }
  const mb = (SIZE / 1024 / 1024).toFixed(0);
  console.log(`| through the jump host, ${mb} MiB | ours | scp -J | ours / scp | goal | met |`);
  console.log('| --- | --- | --- | --- | --- | --- |');
  for (const [work, ours, peer] of rows) {
    const ratio = ours / peer;
    const judged = work.startsWith('upload straight') ? '– | –' : `≤ 1.5× | ${ratio <= 1.5 ? 'yes' : '**no**'}`;
    console.log(`| ${work} | ${ours.toFixed(0)} ms | ${peer.toFixed(0)} ms | ${ratio.toFixed(2)} | ${judged} |`);
  }
  const status = readFileSync(`/proc/${s.pid}/status`, 'utf8');
  console.log(`\nserver peak resident memory: ${(Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024).toFixed(1)} MB`);
} finally {
  await s.stop();
  await target.stop();
  await jump.stop();
  rmSync(dir, { recursive: true, force: true });
  rmSync(source, { force: true });
}
