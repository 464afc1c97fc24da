// WebDAV side by side, in one run against the same servers and folders (rclone serve webdav and apache2
// with mod_dav_fs, each started here on a free loopback port): listing a 10,000-file folder through our
// API vs `curl -X PROPFIND` of the same folder (the floor: the reply alone) and `rclone lsjson`, the other
// panel's state route while that listing runs (its slowest answer per listing) and alone, and reading a
// 50 MB file through our stream route vs `curl`.
// Usage: node bench/webdav.mjs   (VARNOLT_BIN picks the binary; BENCH_QUICK=1 for fewer runs)
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from '../tests/api/harness.mjs';
import { openUp, startWebDav } from '../tests/api/webdav-server.mjs';

const runs = process.env.BENCH_QUICK ? 3 : 7;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

function seed(data) {
  const files = join(data, 'files10k');
  mkdirSync(files, { recursive: true });
  for (let i = 0; i < 10000; i++) writeFileSync(join(files, `f${String(i).padStart(5, '0')}.txt`), `file ${i}\n`.repeat(1 + (i % 20)));
  const block = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < block.length; i++) block[i] = i & 255;
  writeFileSync(join(data, 'big50m.bin'), Buffer.concat(Array(50).fill(block)));
  openUp(data);
}

async function measure(dav, s) {
  const name = `bench-${dav.kind}`;
  const post = (path, body) => s.postJson(path, body);
  let r = await post('/api/connections', { name, protocol: 'WebDAV', host: dav.base, port: 0, user: dav.user, pass: dav.pass, remote_path: '/files10k' });
  if (r.status !== 200) throw new Error(`save: ${await r.text()}`);

  // The other panel's state, asked again and again: the slowest answer while `busy` runs.
  const probe = async (busy) => {
    let done = false;
    let slowest = 0;
    const running = busy().finally(() => (done = true));
    while (!done) {
      const t0 = process.hrtime.bigint();
      await (await s.fetch('/api/panel/right/state')).arrayBuffer();
      slowest = Math.max(slowest, ms(t0));
    }
    await running;
    return slowest;
  };
  const ours = [];
  const during = [];
  for (let i = 0; i < runs; i++) {
    let took = 0;
    during.push(await probe(async () => {
      const t0 = process.hrtime.bigint();
      r = await post('/api/panel/left/activate', { key: `net:${name}` });
      if (r.status !== 200) throw new Error(`activate: ${await r.text()}`);
      const st = await (await s.fetch('/api/panel/left/state')).json();
      took = ms(t0);
      if (st.entries.length !== 10000) throw new Error(`listed ${st.entries.length}`);
    }));
    ours.push(took);
  }
  const alone = [];
  for (let i = 0; i < runs * 20; i++) {
    const t0 = process.hrtime.bigint();
    await (await s.fetch('/api/panel/right/state')).arrayBuffer();
    alone.push(ms(t0));
  }
  const propfind = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const p = spawnSync('curl', ['-sS', '-o', '/dev/null', '-u', `${dav.user}:${dav.pass}`, '-X', 'PROPFIND', '-H', 'Depth: 1', `${dav.base}/files10k`]);
    propfind.push(ms(t0));
    if (p.status !== 0) throw new Error(`curl PROPFIND: ${p.stderr}`);
  }
  const obscured = execFileSync('rclone', ['obscure', dav.pass]).toString().trim();
  const remote = `:webdav,url='${dav.base}',user=${dav.user},pass=${obscured}:files10k`;
  const rclone = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const p = spawnSync('rclone', ['lsjson', '--config', '/dev/null', remote], { maxBuffer: 64 << 20 });
    rclone.push(ms(t0));
    if (p.status !== 0 || JSON.parse(p.stdout).length !== 10000) throw new Error(`rclone lsjson: ${p.stderr}`);
  }

  // The read: the share's root, then the whole 50 MB file through the stream route.
  await post('/api/panel/left/activate', { key: `net:${name}` });
  const read = [];
  for (let i = 0; i < runs; i++) {
    // Both reads go through the same client, curl, so only the servers' paths differ.
    const t0 = process.hrtime.bigint();
    const p = spawnSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{size_download}', `${s.base}/api/panel/left/file/stream?path=${encodeURIComponent('/big50m.bin')}`]);
    read.push(ms(t0));
    if (String(p.stdout) !== String(50 * 1024 * 1024)) throw new Error(`read ${p.stdout} ${p.stderr}`);
  }
  const curl = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const p = spawnSync('curl', ['-sS', '-o', '/dev/null', '-u', `${dav.user}:${dav.pass}`, `${dav.base}/big50m.bin`]);
    curl.push(ms(t0));
    if (p.status !== 0) throw new Error(`curl: ${p.stderr}`);
  }
  return {
    list: [median(ours), median(rclone)],
    floor: median(propfind),
    state: [median(during), Math.max(...alone)],
    read: [median(read), median(curl)],
  };
}

const servers = [];
let s;
try {
  const rows = [];
  for (const kind of ['rclone', 'apache']) {
    const dav = await startWebDav(kind, { dirCacheTime: null });
    servers.push(dav);
    seed(dav.data);
  }
  s = await startServer();
  for (const dav of servers) {
    const m = await measure(dav, s);
    const f = (x) => x.toFixed(0);
    rows.push(`| list 10,000 files (${dav.kind}) | ${f(m.list[0])} ms | curl PROPFIND ${f(m.floor)} ms | ${(m.list[0] / m.floor).toFixed(2)} |`);
    rows.push(`| list 10,000 files (${dav.kind}) | ${f(m.list[0])} ms | rclone lsjson ${f(m.list[1])} ms | ${(m.list[0] / m.list[1]).toFixed(2)} |`);
    rows.push(`| other panel's state, slowest during that listing (${dav.kind}) | ${f(m.state[0])} ms | slowest alone ${f(m.state[1])} ms | |`);
    rows.push(`| read 50 MB (${dav.kind}) | ${f(m.read[0])} ms | curl ${f(m.read[1])} ms | ${(m.read[0] / m.read[1]).toFixed(2)} |`);
  }
  console.log(['| WebDAV | ours | peer | ours / peer |', '| --- | --- | --- | --- |', ...rows].join('\n'));
} finally {
  await s?.stop();
  for (const dav of servers) await dav.stop();
}
