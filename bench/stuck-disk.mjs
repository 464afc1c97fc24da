// How long one panel waits while the other waits on the disk: the other panel's activation of a 20-entry folder
// (from the request to its answer) alone, while this panel lists a folder of 400,000 files, and
// while this panel's steps (a listing, a save and 300 reads) wait on a FUSE mount that stopped answering; then
// how long SIGTERM takes to end the process with those steps still stuck. Target: the other panel within 50 ms,
// the end within 3 s.
//
// Usage: node bench/stuck-disk.mjs   (root, with bindfs and /dev/fuse)
//   VARNOLT_BIN=path   the binary (default build-test/varnolt-webserver)
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../tests/api/harness.mjs';
import { listen, names, panelUpdated } from '../tests/api/panel-helpers.mjs';

const ROUNDS = 20;
const log = (...a) => console.error('stuck-disk:', ...a);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mounted = (dir) => readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === dir);

const base = mkdtempSync(join(tmpdir(), 'varnolt-bench-stuck-'));
const c = join(base, 'c');
const big = join(base, 'big');
const d = join(base, 'd-src');
const mnt = join(base, 'd');
for (const dir of [c, big, d, mnt]) mkdirSync(dir);
for (let i = 0; i < 20; i++) writeFileSync(join(c, `f${i}`), 'x');
log('making 400,000 files');
execFileSync('sh', ['-c', `cd ${big} && seq 1 400000 | xargs touch`]);
writeFileSync(join(d, 'on-d'), 'd');
const fuse = spawn('bindfs', ['-f', d, mnt], { stdio: 'ignore' });
while (!mounted(mnt)) await new Promise((ok) => setTimeout(ok, 20));

const s = await startServer({ env: { VARNOLT_DRIVES: `C=${c};B=${big};D=${mnt}` } });
const ws = await listen(s);

// The right panel's activation of C:, from the request to its answer (sent once the folder is listed); ms.
// The event is waited for apart: on the one event socket it comes after the other panel's large ones.
async function otherPanel() {
  const mark = ws.mark();
  const start = performance.now();
  const r = await s.postJson('/api/panel/right/activate', { key: 'C:\\' });
  await r.text();
  const took = performance.now() - start;
  await ws.next((e) => panelUpdated('right')(e) && names(e.state).includes('f0'), mark, 'right listing');
  return took;
}
async function rounds(what, during = () => {}) {
  const times = [];
  for (let i = 0; i < ROUNDS; i++) {
    const held = during();
    times.push(await otherPanel());
    await held;
  }
  log(`${what}: median ${median(times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms`);
}

try {
  await rounds('alone');
  await rounds('while the left panel lists 400,000 files', () => s.postJson('/api/panel/left/activate', { key: 'B:\\' }));
  process.kill(fuse.pid, 'SIGSTOP');
  const q = (p) => `?path=${encodeURIComponent(p)}`;
  const stuck = [s.postJson('/api/panel/left/activate', { key: 'D:\\' })];
  stuck.push(s.fetch('/api/panel/left/file', {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: `${mnt}/on-d`, content: 'x' }),
  }));
  for (let i = 0; i < 300; i++) stuck.push(s.fetch(`/api/panel/left/file${q(`${mnt}/on-d`)}`));
  for (const p of stuck) p.catch(() => {});
  await rounds('while the left panel waits on a stopped mount');
  const start = performance.now();
  process.kill(s.pid, 'SIGTERM');
  const ended = await s.exited();
  log(`SIGTERM to exit with the mount stopped: ${(performance.now() - start).toFixed(0)} ms, ${JSON.stringify(ended)}`);
} finally {
  ws.close();
  process.kill(fuse.pid, 'SIGCONT');
  try { execFileSync('fusermount3', ['-u', '-z', mnt]); } catch { /* gone */ }
  fuse.kill('SIGTERM');
  await s.stop();
  rmSync(base, { recursive: true, force: true });
}
