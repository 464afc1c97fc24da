// Acknowledged operations that fail: the 200 still comes first, and one "operation_failed" event on /api/ws
// names the side, the operation, the path and the error's display text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { startServer } from './harness.mjs';
import { listen, openSettled, panelUpdated, postOk, state } from './panel-helpers.mjs';

let s;
let ws;
let L;
let R;
before(async () => {
  // Unprivileged, so that a read-only folder refuses the server as it would refuse a user.
  s = await startServer({ unprivileged: true });
  L = `${s.root}/L`;
  R = `${s.root}/R`;
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  for (const d of [L, R]) if (d && existsSync(`${d}/ro`)) chmodSync(`${d}/ro`, 0o755);
  await s?.stop();
});

const DENIED = 'Permission denied (os error 13)';
const failed = (e) => e.event === 'operation_failed';

// Lays out a folder afresh (files: name -> content; names ending in "/" are folders) and hands it to the server.
function lay(dir, files = {}) {
  if (existsSync(`${dir}/ro`)) chmodSync(`${dir}/ro`, 0o755);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir);
  for (const [name, content] of Object.entries(files)) {
    if (name.endsWith('/')) mkdirSync(`${dir}/${name}`, { recursive: true });
    else writeFileSync(`${dir}/${name}`, content);
  }
  s.own(dir);
}

// Sends one command and collects the failure events it causes, in order; `settled` says when it is over.
async function failures(send, settled) {
  const mark = ws.mark();
  await send();
  await ws.next(settled, mark, 'end of the operation');
  return ws.since(mark).filter((f) => failed(f.json)).map((f) => f.json);
}
const failureOf = (op) => (e) => failed(e) && e.operation === op;

test('delete: a read-only file reports the OS error, one path or several', async () => {
  lay(L, { 'ro/': '', 'ro/keep.txt': 'keep', 'ro/also.txt': 'also' });
  chmodSync(`${L}/ro`, 0o555);
  await openSettled(s, ws, 'left', `${L}/ro`);
  const keep = `${L}/ro/keep.txt`;
  const also = `${L}/ro/also.txt`;
  let got = await failures(() => postOk(s, '/api/panel/left/delete', { paths: [keep] }), failureOf('delete'));
  assert.deepEqual(got, [{ event: 'operation_failed', side: 'left', operation: 'delete', path: keep, error: DENIED }]);
  // One call covers the whole list, so the event carries every path of it.
  got = await failures(() => postOk(s, '/api/panel/left/delete', { paths: [keep, also] }), failureOf('delete'));
  assert.deepEqual(got, [{ event: 'operation_failed', side: 'left', operation: 'delete', path: keep, paths: [keep, also], error: DENIED }]);
  assert.ok(existsSync(keep) && existsSync(also));
  // The raw frame has the style of the other events: compact, keys sorted.
  const raw = ws.frames.findLast((f) => failed(f.json)).raw;
  assert.ok(raw.startsWith('{"error":"Permission denied (os error 13)","event":"operation_failed","operation":"delete","path":'), raw);
});

test('mkdir onto an existing name and rename of a missing path report their errors', async () => {
  lay(R, { 'taken/': '', 'a.txt': 'A', 'b.txt': 'B' });
  await openSettled(s, ws, 'right', R);
  const cases = [
    ['mkdir', { name: 'taken' }, `${R}/taken`, 'File exists (os error 17)'],
    ['rename', { old_path: `${R}/missing`, new_name: 'other' }, `${R}/missing`, 'No such file or directory (os error 2)'],
  ];
  for (const [op, body, path, error] of cases) {
    const got = await failures(() => postOk(s, `/api/panel/right/${op}`, body), failureOf(op));
    assert.deepEqual(got, [{ event: 'operation_failed', side: 'right', operation: op, path, error }], op);
  }
  // A success reports nothing and still refreshes.
  const got = await failures(() => postOk(s, '/api/panel/right/rename', { old_path: `${R}/a.txt`, new_name: 'c.txt' }),
    (e) => panelUpdated('right')(e) && e.state.entries.some((x) => x.name === 'c.txt'));
  assert.deepEqual(got, []);
});

test('copy reports each item that is not copied and copies the rest', async () => {
  lay(L, { 'Projects/': '', 'Projects/x.txt': 'x', 'one.txt': 'first', 'ro/': '' });
  lay(R, { 'ro/': '' });
  chmodSync(`${R}/ro`, 0o555);
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', `${R}/ro`);
  const paths = [`${L}/Projects`, `${L}/missing.txt`, `${L}/one.txt`];
  const got = await failures(() => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths }), panelUpdated('right'));
  assert.deepEqual(got, [
    { event: 'operation_failed', side: 'right', operation: 'copy', path: `${L}/Projects`, error: 'Folders are not copied' },
    { event: 'operation_failed', side: 'right', operation: 'copy', path: `${L}/missing.txt`, error: 'No such file or directory (os error 2)' },
    { event: 'operation_failed', side: 'right', operation: 'copy', path: `${L}/one.txt`, error: DENIED },
  ]);
  assert.ok(!existsSync(`${R}/ro/one.txt`));
  // Into a writable folder the same request copies the file and reports only the others.
  chmodSync(`${R}/ro`, 0o755);
  await openSettled(s, ws, 'right', R);
  const again = await failures(() => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths }), panelUpdated('right'));
  assert.deepEqual(again.map((e) => e.path), [`${L}/Projects`, `${L}/missing.txt`]);
  assert.equal(readFileSync(`${R}/one.txt`, 'utf8'), 'first');
});

test('copy into an archive reports the archive as read-only', async () => {
  lay(L, { 'a.txt': 'A' });
  lay(R);
  execFileSync('python3', ['-c', `
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('in.txt', 'inside')
`, `${R}/box.zip`]);
  s.own(R);
  // The synchronous child held the event loop, maybe past the server's keep-alive limit: a turn of the
  // loop lets the client drop the connections the server closed meanwhile.
  await new Promise((ok) => setTimeout(ok, 100));
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', R);
  const mark = ws.mark();
  await postOk(s, '/api/panel/right/enter', { name: 'box.zip' });
  await ws.next((e) => panelUpdated('right')(e) && e.state.entries.some((x) => x.name === 'in.txt'), mark, 'archive listing');
  const got = await failures(() => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/a.txt`] }), panelUpdated('right'));
  assert.deepEqual(got, [{ event: 'operation_failed', side: 'right', operation: 'copy', path: `${L}/a.txt`, error: 'Archive filesystem is read-only' }]);
});

test('move: a failed write keeps the source; a disk move out of a read-only folder fails whole', async () => {
  lay(L, { 'ro/': '', 'ro/m.txt': 'moving', 'clash': 'stays' });
  lay(R, { 'clash/': '' }); // a folder where the file would be written
  chmodSync(`${L}/ro`, 0o555);
  await openSettled(s, ws, 'left', `${L}/ro`);
  await openSettled(s, ws, 'right', R);
  let got = await failures(() => postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/ro/m.txt`] }), panelUpdated('left'));
  // On one file system a move is a rename: it fails as a whole, leaving no copy behind.
  assert.deepEqual(got, [{ event: 'operation_failed', side: 'right', operation: 'move', path: `${L}/ro/m.txt`, error: DENIED }]);
  assert.equal(existsSync(`${R}/m.txt`), false);
  assert.equal(readFileSync(`${L}/ro/m.txt`, 'utf8'), 'moving');

  await openSettled(s, ws, 'left', L);
  got = await failures(() => postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/clash`] }), panelUpdated('left'));
  assert.equal(got.length, 1);
  assert.deepEqual({ ...got[0], error: undefined }, { event: 'operation_failed', side: 'right', operation: 'move', path: `${L}/clash`, error: undefined });
  assert.match(got[0].error, /\(os error \d+\)$/);
  assert.equal(readFileSync(`${L}/clash`, 'utf8'), 'stays');

  // A move onto itself is refused and said so; the file survives.
  await openSettled(s, ws, 'right', L);
  got = await failures(() => postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/clash`] }), panelUpdated('left'));
  assert.deepEqual(got.map((e) => e.error), ['The source and the target are the same file']);
  assert.equal(readFileSync(`${L}/clash`, 'utf8'), 'stays');
});

test('entering a broken archive reports the failed listing and the panel stays where it was', async () => {
  lay(L);
  writeFileSync(`${L}/broken.zip`, 'this is not a zip archive');
  s.own(L);
  await openSettled(s, ws, 'left', L);
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/enter', { name: 'broken.zip' });
  const ev = (await ws.next(failed, mark, 'listing failure')).json;
  assert.deepEqual({ ...ev, error: undefined }, { event: 'operation_failed', side: 'left', operation: 'list', path: `${L}/broken.zip`, error: undefined });
  assert.ok(ev.error.length > 0);
  // A folder is entered only once it listed: the panel shows its folder, the archive's name in it.
  await ws.next((e) => panelUpdated('left')(e) && e.state.path === L, mark, 'the panel back where it was');
  const st = await state(s, 'left');
  assert.equal(st.path, L);
  assert.ok(st.entries.some((e) => e.name === 'broken.zip'));
  assert.equal(ws.since(mark).filter((f) => failed(f.json)).length, 1);
});
