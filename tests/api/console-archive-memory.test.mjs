// Archives that inflate far beyond their size, and navigation in and out of a large archive: memory
// stays bounded (limits are checked from the declared sizes before anything is inflated, and history
// snapshots share one bounded copy of the archive data).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { startServer } from './harness.mjs';
import { listen, names, openSettled, panelUpdated, postOk } from './panel-helpers.mjs';

const BOMB = 1 << 30;
const BIG = 48 << 20;
let s;
let ws;
let A;
before(async () => {
  s = await startServer();
  A = `${s.root}/A`;
  mkdirSync(A);
  execFileSync('python3', [`${import.meta.dirname}/make-archives.py`, A, String(BOMB), String(BIG)]);
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await s?.stop();
});

const status = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${s.pid}/status`, 'utf8'))[1]);
const q = (p) => `?path=${encodeURIComponent(p)}`;

async function enterAndWait(side, name, member) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/enter`, { name });
  return (await ws.next((e) => panelUpdated(side)(e) && names(e.state).includes(member), mark, `entering ${name}`)).json.state;
}

test('a member far over the limits is refused from its declared size, several at once', async () => {
  await openSettled(s, ws, 'left', A);
  const before = status('VmHWM');
  for (const archive of ['bomb.zip', 'bomb.tar.gz']) {
    const path = `${A}/${archive}/bomb.txt`;
    await enterAndWait('left', archive, 'bomb.txt');
    const views = await Promise.all([0, 1, 2].map(() => s.fetch(`/api/panel/left/file${q(path)}`).then((r) => r.json())));
    for (const v of views) assert.deepEqual(v, { path, content: '', is_binary: true }, archive);
    const streams = await Promise.all([0, 1, 2].map(() => s.fetch(`/api/panel/left/file/stream${q(path)}`)));
    for (const r of streams) {
      assert.equal(r.status, 500, archive);
      assert.equal(await r.text(), '{"error":"file too large to stream (100 MB max)"}');
    }
    const tail = await s.fetch(`/api/panel/left/file/stream${q(path)}`, { headers: { range: 'bytes=0-9' } });
    assert.equal(tail.status, 500, 'no range of a member over the stream limit either');
    await openSettled(s, ws, 'left', A);
  }
  const grown = status('VmHWM') - before;
  assert.ok(grown < 200 * 1024, `peak memory grew by ${grown} KiB`);
  assert.equal((await s.fetch('/api/health')).status, 200);
});

test('going in and out of a large archive keeps one copy of it', async () => {
  await openSettled(s, ws, 'right', A);
  await enterAndWait('right', 'big.zip', 'big.bin');
  const start = status('VmRSS');
  for (let i = 0; i < 10; i++) {
    const mark = ws.mark();
    await postOk(s, '/api/panel/right/up');
    await ws.next((e) => panelUpdated('right')(e) && names(e.state).includes('big.zip'), mark, 'up');
    const st = await enterAndWait('right', 'big.zip', 'small.txt');
    assert.deepEqual(names(st), ['big.bin', 'small.txt']);
  }
  const r = await s.fetch(`/api/panel/right/file${q(`${A}/big.zip/small.txt`)}`);
  assert.deepEqual(await r.json(), { path: `${A}/big.zip/small.txt`, content: 'small\n', is_binary: false });
  const grown = status('VmRSS') - start;
  assert.ok(grown < BIG / 1024, `resident memory grew by ${grown} KiB over ten visits`);
});
