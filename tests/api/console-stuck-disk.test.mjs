// A mount that stops answering and special files at a target's name: neither may hold the other panel, the
// pool, or the end of the process.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { listen, names, panelUpdated, postOk } from './panel-helpers.mjs';
import { bindMount, fuseMissing } from '../support/bindfs.mjs';
import { missingPeer } from '../support/peers.mjs';

const q = (p) => `?path=${encodeURIComponent(p)}`;
// A condition wait, not a measurement: the limit only keeps a broken server from hanging the run.
const LIMIT_MS = 15000;
const limited = () => AbortSignal.timeout(LIMIT_MS);

const base = mkdtempSync(join(tmpdir(), 'varnolt-stuck-'));
after(() => rmSync(base, { recursive: true, force: true }));

const fuseSkip = missingPeer(fuseMissing());

test('a stopped mount holds only its own panel, and SIGTERM still ends the process', { skip: fuseSkip }, async (t) => {
  const c = join(base, 'c');
  const d = join(base, 'd-src');
  const mnt = join(base, 'd');
  for (const dir of [c, d, mnt]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(c, 'on-c.txt'), 'c');
  mkdirSync(join(c, 'sub'));
  writeFileSync(join(c, 'sub', 'in-sub.txt'), 's');
  writeFileSync(join(d, 'on-d.txt'), 'd');
  const fuse = await bindMount(d, mnt);
  t.after(() => fuse.end());
  const s = await startServer({ env: { VARNOLT_DRIVES: `C=${c};D=${mnt}` } });
  t.after(() => s.stop());
  const ws = await listen(s);
  t.after(() => ws.close());

  let mark = ws.mark();
  await postOk(s, '/api/panel/left/activate', { key: 'D:\\' });
  await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes('on-d.txt'), mark, 'listing of D:');

  fuse.stop();
  // Each of these waits on the stopped mount for good; none may hold the other panel.
  const held = new AbortController();
  const pending = [
    s.postJson('/api/panel/left/activate', { key: 'D:\\' }),
    s.fetch('/api/panel/left/file', {
      method: 'PUT', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ path: `${mnt}/on-d.txt`, content: 'new' }), signal: held.signal,
    }),
    s.fetch(`/api/panel/left/file${q(`${mnt}/on-d.txt`)}`, { signal: held.signal }),
  ].map((p) => p.catch(() => {}));
  // Many held disk steps: more than the pool's bound would let through if they kept their places.
  for (let i = 0; i < 300; i++) {
    pending.push(s.fetch(`/api/panel/left/file${q(`${mnt}/on-d.txt`)}`, { signal: held.signal }).catch(() => {}));
  }

  mark = ws.mark();
  const r = await s.fetch('/api/panel/right/activate', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ key: 'C:\\' }), signal: limited(),
  });
  assert.equal(await r.text(), '{"ok":true}');
  await ws.next((e) => panelUpdated('right')(e) && names(e.state).includes('on-c.txt'), mark, 'listing of C:');
  // The other panel goes on working: into a folder, a file read and a save on C:.
  await postOk(s, '/api/panel/right/enter', { name: 'sub' });
  const read = await s.fetch(`/api/panel/right/file${q(`${c}/sub/in-sub.txt`)}`, { signal: limited() });
  assert.equal(read.status, 200);
  const saved = await s.fetch('/api/panel/right/file', {
    method: 'PUT', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ path: `${c}/saved.txt`, content: 'kept' }), signal: limited(),
  });
  assert.equal(saved.status, 200, await saved.text());
  assert.equal(readFileSync(join(c, 'saved.txt'), 'utf8'), 'kept');

  process.kill(s.pid, 'SIGTERM');
  let timer;
  const ended = await Promise.race([s.exited(), new Promise((ok) => { timer = setTimeout(() => ok('still running'), LIMIT_MS); })]);
  clearTimeout(timer);
  assert.deepEqual(ended, { code: 0, signal: null });
  held.abort();
});

test('a terminal opened in a folder of a stopped mount holds neither panel', { skip: fuseSkip }, async (t) => {
  const c = join(base, 'tc');
  const d = join(base, 'td-src');
  const mnt = join(base, 'td');
  for (const dir of [c, join(d, 'sub', 'deeper'), mnt]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(c, 'on-c.txt'), 'c');
  writeFileSync(join(d, 'sub', 'deeper', 'in-deeper.txt'), 'd');
  const fuse = await bindMount(d, mnt);
  t.after(() => fuse.end());
  const s = await startServer({ env: { VARNOLT_DRIVES: `C=${c};D=${mnt}`, SHELL: '/bin/sh' } });
  t.after(() => s.stop());
  const ws = await listen(s);
  t.after(() => ws.close());

  let mark = ws.mark();
  await postOk(s, '/api/panel/left/activate', { key: 'D:\\' });
  await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes('sub'), mark, 'listing of D:');
  for (const [name, shows] of [['sub', 'deeper'], ['deeper', 'in-deeper.txt']]) {
    mark = ws.mark();
    await postOk(s, '/api/panel/left/enter', { name });
    await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes(shows), mark, `listing of ${name}`);
  }

  fuse.stop();
  // The shell's folder is found from a path whose "\\" may be part of a name: that looks at the stopped disk.
  const terminal = new WebSocket(`ws://127.0.0.1:${s.port}/api/panel/left/terminal/ws`);
  t.after(() => terminal.close());
  await new Promise((ok, fail) => {
    terminal.onopen = ok;
    terminal.onerror = () => fail(new Error('terminal socket failed'));
  });
  mark = ws.mark();
  const r = await s.fetch('/api/panel/right/activate', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ key: 'C:\\' }), signal: limited(),
  });
  assert.equal(await r.text(), '{"ok":true}');
  await ws.next((e) => panelUpdated('right')(e) && names(e.state).includes('on-c.txt'), mark, 'listing of C:');
});

test('a pipe, socket or device at the target name is refused and never opened for writing', async (t) => {
  const s = await startServer();
  t.after(() => s.stop());
  const ws = await listen(s);
  t.after(() => ws.close());
  const L = join(s.root, 'L');
  const R = join(s.root, 'R');
  mkdirSync(L);
  mkdirSync(R);
  writeFileSync(join(L, 'pipe'), 'copied');
  for (const dir of [L, R]) execFileSync('mkfifo', [join(dir, dir === L ? 'saved-pipe' : 'pipe')]);
  const fifo = join(L, 'saved-pipe');

  const save = await s.fetch('/api/panel/left/file', {
    method: 'PUT', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ path: fifo, content: 'x' }), signal: limited(),
  });
  assert.deepEqual([save.status, await save.json()], [500, { error: 'Not a regular file' }]);
  const upload = await s.fetch(`/api/panel/left/upload${q(fifo)}`, { method: 'POST', body: 'x', signal: limited() });
  assert.equal(upload.status, 500);
  assert.deepEqual(await upload.json(), { error: 'Not a regular file' });

  // A copy onto a pipe's name fails that item only.
  let mark = ws.mark();
  await postOk(s, '/api/panel/left/activate', { key: L });
  await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes('pipe'), mark, 'listing of L');
  mark = ws.mark();
  await postOk(s, '/api/panel/right/activate', { key: R });
  await ws.next((e) => panelUpdated('right')(e) && names(e.state).includes('pipe'), mark, 'listing of R');
  mark = ws.mark();
  await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [join(L, 'pipe')] });
  const failed = await ws.next((e) => e.event === 'operation_failed' && e.operation === 'copy', mark, 'copy failure');
  assert.equal(failed.json.error, 'Not a regular file');
  assert.ok(statSync(join(R, 'pipe')).isFIFO());
});
