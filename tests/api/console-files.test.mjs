// Entry operations (delete, mkdir, rename, copy, move) and file content (read, stream, write, upload)
// against real folders, observed through the panel events and the disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { startServer } from './harness.mjs';
import { listen, names, openSettled, panelUpdated, post, postOk, state } from './panel-helpers.mjs';

let s;
let ws;
let L;
let R;
before(async () => {
  s = await startServer();
  L = `${s.root}/L`;
  R = `${s.root}/R`;
  mkdirSync(L);
  mkdirSync(R);
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await s?.stop();
});

const q = (p) => `?path=${encodeURIComponent(p)}`;
const fresh = (dir) => {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir);
};
// Sends a command and waits for the first event of `side` after it whose state satisfies pred.
async function andEvent(side, send, pred = () => true, what = 'event') {
  const mark = ws.mark();
  await send();
  return (await ws.next((e) => panelUpdated(side)(e) && pred(e.state), mark, what)).json.state;
}
async function waitFor(cond) {
  const end = Date.now() + 15000;
  while (!cond()) {
    assert.ok(Date.now() < end, 'condition never met');
    await new Promise((ok) => setTimeout(ok, 20));
  }
}
const has = (name) => (st) => st.entries.some((e) => e.name === name);

test('delete removes every listed path and refreshes the panel', async () => {
  fresh(L);
  for (const n of ['x', 'y', 'z']) writeFileSync(`${L}/${n}`, n);
  mkdirSync(`${L}/sub/deeper`, { recursive: true });
  await openSettled(s, ws, 'left', L);
  const st = await andEvent('left', () => postOk(s, '/api/panel/left/delete', { paths: [`${L}/x`, `${L}/sub`, `${L}/z`] }), (x) => !has('x')(x));
  assert.deepEqual(names(st), ['y']);
  assert.ok(!existsSync(`${L}/sub`));
});

test('mkdir creates in the active folder; rename keeps the parent', async () => {
  fresh(L);
  writeFileSync(`${L}/a.txt`, 'A');
  await openSettled(s, ws, 'left', L);
  await andEvent('left', () => postOk(s, '/api/panel/left/mkdir', { name: 'made' }), has('made'));
  assert.ok(existsSync(`${L}/made`));
  const st = await andEvent('left', () => postOk(s, '/api/panel/left/rename', { old_path: `${L}/a.txt`, new_name: 'b.txt' }), has('b.txt'));
  assert.ok(!has('a.txt')(st));
  assert.equal(readFileSync(`${L}/b.txt`, 'utf8'), 'A');
  // Names are kept as sent: blanks at either end are part of them.
  await andEvent('left', () => postOk(s, '/api/panel/left/mkdir', { name: '  spaced  ' }), has('  spaced  '));
  await andEvent('left', () => postOk(s, '/api/panel/left/rename', { old_path: `${L}/b.txt`, new_name: ' b.txt\t' }), has(' b.txt\t'));
  assert.deepEqual(readdirSync(L).sort(), ['  spaced  ', ' b.txt\t', 'made']);
});

test('failed entry operations answer success and refresh nothing', async () => {
  fresh(L);
  for (const n of ['x', 'z']) writeFileSync(`${L}/${n}`, n);
  mkdirSync(`${L}/taken`);
  await openSettled(s, ws, 'left', L);
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/delete', { paths: [`${L}/x`, `${L}/missing`, `${L}/z`] });
  await postOk(s, '/api/panel/left/mkdir', { name: 'taken' });
  await postOk(s, '/api/panel/left/rename', { old_path: `${L}/missing`, new_name: 'other' });
  // The delete stops at the first failure: what went before it stays gone.
  await waitFor(() => !existsSync(`${L}/x`));
  assert.ok(existsSync(`${L}/z`));
  // An empty delete succeeds and refreshes: its event is the first after the failures.
  await postOk(s, '/api/panel/left/delete', { paths: [] });
  const first = await ws.next(panelUpdated('left'), mark, 'refresh of the empty delete');
  assert.deepEqual(names(first.json.state).sort(), ['taken', 'z']);
  assert.equal(ws.since(mark).filter((f) => panelUpdated('left')(f.json)).length, 1);
});

test('copy copies files, skips folders and failed items, and always refreshes the target', async () => {
  fresh(L);
  fresh(R);
  writeFileSync(`${L}/one.txt`, 'first');
  writeFileSync(`${L}/two.bin`, Buffer.from([0, 255, 1, 254]));
  mkdirSync(`${L}/folder`);
  writeFileSync(`${L}/folder/inner.txt`, 'inner');
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', R);
  // A folder alone: nothing is created, the target is still refreshed.
  let st = await andEvent('right', () => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/folder`] }));
  assert.deepEqual(st.entries, []);
  assert.deepEqual(execFileSync('ls', ['-A', R], { encoding: 'utf8' }), '');
  // A folder and a missing path among files: the files after them still go.
  const paths = [`${L}/folder`, `${L}/missing`, `${L}/one.txt`, `${L}/two.bin`];
  st = await andEvent('right', () => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths }), has('two.bin'));
  assert.deepEqual(names(st).sort(), ['one.txt', 'two.bin']);
  assert.equal(readFileSync(`${R}/one.txt`, 'utf8'), 'first');
  assert.deepEqual([...readFileSync(`${R}/two.bin`)], [0, 255, 1, 254]);
  assert.ok(existsSync(`${L}/one.txt`));
  // Copying again replaces the target's content.
  writeFileSync(`${L}/one.txt`, 'second');
  await andEvent('right', () => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/one.txt`] }));
  assert.equal(readFileSync(`${R}/one.txt`, 'utf8'), 'second');
});

test('copy and move named with the target folder go there, or are refused once the panel moved', async () => {
  fresh(L);
  fresh(R);
  writeFileSync(`${L}/f.txt`, 'file');
  mkdirSync(`${R}/scratch`);
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', R);
  const asked = (await state(s, 'right')).levels.map((l) => l.name);
  // Another page takes the right panel into a subfolder meanwhile.
  await openSettled(s, ws, 'right', `${R}/scratch`);
  for (const op of ['copy', 'move']) {
    const [status, text] = await post(s, `/api/panel/right/${op}`, { src_side: 'left', paths: [`${L}/f.txt`], dst_levels: asked });
    assert.equal(status, 409, op);
    assert.match(JSON.parse(text).error, new RegExp(`right panel shows another folder now; nothing was ${op === 'copy' ? 'copied' : 'moved'}`));
  }
  assert.deepEqual(readdirSync(`${R}/scratch`), []);
  assert.ok(existsSync(`${L}/f.txt`));
  // The folder it shows now is taken; so is a request without the field, as before.
  const now = (await state(s, 'right')).levels.map((l) => l.name);
  await andEvent('right', () => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/f.txt`], dst_levels: now }), has('f.txt'));
  assert.equal(readFileSync(`${R}/scratch/f.txt`, 'utf8'), 'file');
  await openSettled(s, ws, 'right', R);
  await andEvent('right', () => postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/f.txt`], dst_levels: null }), has('f.txt'));
  assert.ok(!existsSync(`${L}/f.txt`));
  // A target showing the source list is no folder at all.
  writeFileSync(`${L}/g.txt`, 'g');
  await postOk(s, '/api/panel/right/home');
  assert.equal((await post(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/g.txt`], dst_levels: asked }))[0], 409);
});

test('delete, rename and the sources of a copy or a move named with their folder act there, or are refused once the panel moved', async () => {
  fresh(L);
  fresh(R);
  mkdirSync(`${L}/inner`);
  writeFileSync(`${L}/f.txt`, 'file');
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', R);
  const asked = (await state(s, 'left')).levels.map((l) => l.name);
  // Another page takes the left panel into a subfolder while the question is open.
  await openSettled(s, ws, 'left', `${L}/inner`);
  const f = `${L}/f.txt`;
  const cases = [
    ['left', 'delete', { paths: [f], levels: asked }, 'deleted'],
    ['left', 'rename', { old_path: f, new_name: 'g.txt', levels: asked }, 'renamed'],
    ['right', 'copy', { src_side: 'left', paths: [f], src_levels: asked }, 'copied'],
    ['right', 'move', { src_side: 'left', paths: [f], src_levels: asked, dst_levels: null }, 'moved'],
  ];
  for (const [side, op, body, done] of cases) {
    const [status, text] = await post(s, `/api/panel/${side}/${op}`, body);
    assert.equal(status, 409, op);
    assert.equal(JSON.parse(text).error, `The left panel shows another folder now; nothing was ${done}. Look at it and try again.`);
  }
  assert.deepEqual(readdirSync(L).sort(), ['f.txt', 'inner']);
  assert.deepEqual(readdirSync(R), []);
  // Named with the folder the panel shows, the work is done.
  await openSettled(s, ws, 'left', L);
  await andEvent('right', () => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [f], src_levels: asked }), has('f.txt'));
  await andEvent('left', () => postOk(s, '/api/panel/left/rename', { old_path: f, new_name: 'g.txt', levels: asked }), has('g.txt'));
  await andEvent('left', () => postOk(s, '/api/panel/left/delete', { paths: [`${L}/g.txt`], levels: asked }), (st) => !has('g.txt')(st));
  assert.deepEqual(readdirSync(L), ['inner']);
  assert.deepEqual(readdirSync(R), ['f.txt']);
});

test('mkdir named with its folder makes it there, or is refused once the panel moved', async () => {
  fresh(L);
  mkdirSync(`${L}/inner`);
  await openSettled(s, ws, 'left', L);
  const asked = (await state(s, 'left')).levels.map((l) => l.name);
  // Another page takes the panel into a subfolder while the dialog is open.
  await openSettled(s, ws, 'left', `${L}/inner`);
  for (const levels of [asked, asked.slice(0, -1), [...asked, 'inner', 'deeper']]) {
    const [status, text] = await post(s, '/api/panel/left/mkdir', { name: 'refused', levels });
    assert.equal(status, 409, levels.join('/'));
    assert.equal(JSON.parse(text).error, 'The left panel shows another folder now; nothing was created. Look at it and try again.');
  }
  // The folder it shows now is taken, and so is a request without the field (or null), as before; every
  // command runs in order, so the refused ones were never made.
  const now = [...asked, 'inner'];
  await andEvent('left', () => postOk(s, '/api/panel/left/mkdir', { name: 'here', levels: now }), has('here'));
  await andEvent('left', () => postOk(s, '/api/panel/left/mkdir', { name: 'plain' }), has('plain'));
  await andEvent('left', () => postOk(s, '/api/panel/left/mkdir', { name: 'null', levels: null }), has('null'));
  assert.deepEqual(readdirSync(`${L}/inner`).sort(), ['here', 'null', 'plain']);
  assert.deepEqual(readdirSync(L), ['inner']);
  // The source list is no folder at all.
  await postOk(s, '/api/panel/left/home');
  assert.equal((await post(s, '/api/panel/left/mkdir', { name: 'refused', levels: now }))[0], 409);
});

test('a save given the stamp it read writes only over that file; each read and save answers the stamp', async () => {
  fresh(L);
  const path = `${L}/s.txt`;
  writeFileSync(path, 'first');
  const read = async () => {
    const r = await s.fetch(`/api/panel/left/file${q(path)}`);
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(await r.json()), ['path', 'content', 'is_binary']);
    return r.headers.get('x-varnolt-stamp');
  };
  const put = (body) => s.fetch('/api/panel/left/file', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const read1 = await read();
  assert.match(read1, /\S/);
  const saved = await put({ path, content: 'mine', stamp: read1 });
  assert.equal(saved.status, 200);
  assert.equal(await saved.text(), '{"ok":true}');
  const stamp = saved.headers.get('x-varnolt-stamp');
  assert.ok(stamp && stamp !== read1);
  assert.equal(await read(), stamp, 'the stamp a save answers is the one a read gives');
  // Another program writes the file: a save with the stamp read before is refused and changes nothing.
  writeFileSync(`${L}/t`, 'theirs');
  execFileSync('mv', [`${L}/t`, path]);
  for (const old of [read1, stamp]) {
    const refused = await put({ path, content: 'stale', stamp: old });
    assert.equal(refused.status, 409);
    assert.deepEqual(await refused.json(), { error: 'The file changed since it was read; nothing was written' });
    assert.equal(readFileSync(path, 'utf8'), 'theirs');
  }
  // Gone meanwhile: nothing is made in its place.
  const last = await read();
  rmSync(path);
  assert.equal((await put({ path, content: 'stale', stamp: last })).status, 409);
  assert.ok(!existsSync(path));
  // Without the field (or null) a save writes as before.
  for (const body of [{ path, content: 'plain' }, { path, content: 'null', stamp: null }]) {
    const r = await put(body);
    assert.equal(r.status, 200);
    assert.equal(readFileSync(path, 'utf8'), body.content);
  }
  assert.deepEqual(readdirSync(L), ['s.txt']);
});

test('move refreshes the target before the source; a failed write keeps the source', async () => {
  fresh(L);
  fresh(R);
  writeFileSync(`${L}/m.txt`, 'moving');
  writeFileSync(`${L}/clash`, 'stays');
  mkdirSync(`${R}/clash`); // a folder where the file would be written
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', R);
  const mark = ws.mark();
  await postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/m.txt`, `${L}/clash`] });
  const src = await ws.next((e) => panelUpdated('left')(e) && !has('m.txt')(e.state), mark, 'source refresh');
  const dst = await ws.next((e) => panelUpdated('right')(e) && has('m.txt')(e.state), mark, 'target refresh');
  assert.ok(dst.seq < src.seq, 'target first');
  assert.equal(readFileSync(`${R}/m.txt`, 'utf8'), 'moving');
  assert.ok(!existsSync(`${L}/m.txt`));
  assert.equal(readFileSync(`${L}/clash`, 'utf8'), 'stays');
  assert.deepEqual(names(src.json.state), ['clash']);
});

test('a move onto its own source keeps the file', async () => {
  fresh(L);
  writeFileSync(`${L}/keep.txt`, 'precious');
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', L);
  for (const [dst, src] of [['right', 'left'], ['left', 'left']]) {
    const st = await andEvent(src, () => postOk(s, `/api/panel/${dst}/move`, { src_side: src, paths: [`${L}/keep.txt`] }));
    assert.deepEqual(names(st), ['keep.txt'], `${src} -> ${dst}`);
    assert.equal(readFileSync(`${L}/keep.txt`, 'utf8'), 'precious', `${src} -> ${dst}`);
  }
  // The same folder reached through the drive form of the path is the same file too.
  await postOk(s, '/api/panel/right/breadcrumb', { level: 0 });
  await postOk(s, '/api/panel/right/enter', { name: 'C:\\' });
  const there = await andEvent('right', () => postOk(s, '/api/panel/right/enter', { name: 'L' }), (x) => x.path === '/C:\\/L');
  assert.deepEqual(names(there), ['keep.txt']);
  const st = await andEvent('left', () => postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/keep.txt`] }));
  assert.deepEqual(names(st), ['keep.txt']);
  assert.equal(readFileSync(`${L}/keep.txt`, 'utf8'), 'precious');
});

test('read: text up to 2 MiB, binary above it or when not UTF-8', async () => {
  fresh(L);
  const LIMIT = 2097152;
  const files = [
    ['empty.txt', Buffer.alloc(0), false],
    ['utf8.txt', Buffer.from('grüße\n'), false],
    ['exact.txt', Buffer.alloc(LIMIT, 'a'), false],
    ['over.txt', Buffer.alloc(LIMIT + 1, 'a'), true],
    ['image.png', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe]), true],
  ];
  for (const [name, bytes] of files) writeFileSync(`${L}/${name}`, bytes);
  for (const [name, bytes, binary] of files) {
    const path = `${L}/${name}`;
    const r = await s.fetch(`/api/panel/left/file${q(path)}`);
    assert.equal(r.status, 200, name);
    const body = await r.json();
    assert.deepEqual(body, { path, content: binary ? '' : bytes.toString('utf8'), is_binary: binary }, name);
  }
  for (const [path, error] of [[`${L}/missing.txt`, 'No such file or directory (os error 2)'], [L, 'Is a directory (os error 21)']]) {
    for (const route of ['file', 'file/stream']) {
      const r = await s.fetch(`/api/panel/left/${route}${q(path)}`);
      assert.equal(r.status, 500, `${route} ${path}`);
      assert.equal(await r.text(), JSON.stringify({ error }), `${route} ${path}`);
    }
  }
});

test('stream: 100 MiB streams, one byte more is refused, with or without a Range', async () => {
  fresh(L);
  const LIMIT = 104857600;
  // Sparse files keep this cheap.
  execFileSync('truncate', ['-s', String(LIMIT), `${L}/exact.bin`]);
  execFileSync('truncate', ['-s', String(LIMIT + 1), `${L}/over.bin`]);
  const exact = await s.fetch(`/api/panel/left/file/stream${q(`${L}/exact.bin`)}`);
  assert.equal(exact.status, 200);
  assert.equal(exact.headers.get('content-length'), String(LIMIT));
  assert.equal((await exact.arrayBuffer()).byteLength, LIMIT);
  const tail = await s.fetch(`/api/panel/left/file/stream${q(`${L}/exact.bin`)}`, { headers: { range: 'bytes=-2' } });
  assert.equal(tail.status, 206);
  assert.equal(tail.headers.get('content-range'), `bytes ${LIMIT - 2}-${LIMIT - 1}/${LIMIT}`);
  assert.deepEqual([...new Uint8Array(await tail.arrayBuffer())], [0, 0]);
  for (const headers of [{}, { range: 'bytes=0-0' }, { range: 'bytes=999999999999-' }]) {
    const r = await s.fetch(`/api/panel/left/file/stream${q(`${L}/over.bin`)}`, { headers });
    assert.equal(r.status, 500, JSON.stringify(headers));
    assert.equal(await r.text(), '{"error":"file too large to stream (100 MB max)"}');
  }
});

test('stream ranges', async () => {
  fresh(L);
  writeFileSync(`${L}/ten.mp4`, '0123456789');
  writeFileSync(`${L}/empty.bin`, '');
  const cases = [
    // [file, Range, status, Content-Range, body]
    ['ten.mp4', null, 200, null, '0123456789'],
    ['ten.mp4', 'bytes=2-5', 206, 'bytes 2-5/10', '2345'],
    ['ten.mp4', 'bytes=7-', 206, 'bytes 7-9/10', '789'],
    ['ten.mp4', 'bytes=-3', 206, 'bytes 7-9/10', '789'],
    ['ten.mp4', 'bytes=-30', 206, 'bytes 0-9/10', '0123456789'],
    ['ten.mp4', 'bytes=8-100', 206, 'bytes 8-9/10', '89'],
    ['ten.mp4', 'bytes=10-', 416, 'bytes */10', ''],
    ['ten.mp4', 'bytes=5-2', 416, 'bytes */10', ''],
    ['ten.mp4', 'items=0-1', 416, 'bytes */10', ''],
    ['empty.bin', 'bytes=0-', 416, 'bytes */0', ''],
    ['empty.bin', null, 200, null, ''],
  ];
  for (const [file, range, status, contentRange, body] of cases) {
    const r = await s.fetch(`/api/panel/left/file/stream${q(`${L}/${file}`)}`, { headers: range ? { range } : {} });
    const what = `${file} ${range}`;
    assert.equal(r.status, status, what);
    assert.equal(r.headers.get('content-range'), contentRange, what);
    assert.equal(await r.text(), body, what);
    if (status !== 416) {
      assert.equal(r.headers.get('accept-ranges'), 'bytes', what);
      assert.equal(r.headers.get('content-type'), file.endsWith('.mp4') ? 'video/mp4' : 'application/octet-stream', what);
    }
  }
  const missing = await s.fetch(`/api/panel/left/file/stream${q(`${L}/none`)}`, { headers: { range: 'bytes=0-1' } });
  assert.equal(missing.status, 500);
  assert.equal(await missing.text(), '{"error":"No such file or directory (os error 2)"}');
});

test('a write refreshes the panel and its event carries the new file, keys sorted', async () => {
  fresh(L);
  await openSettled(s, ws, 'left', L);
  const path = `${L}/new.txt`;
  const mark = ws.mark();
  const r = await s.fetch('/api/panel/left/file', {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path, content: 'hé\n' }),
  });
  assert.equal(r.status, 200);
  assert.equal(await r.text(), '{"ok":true}');
  assert.equal(readFileSync(path, 'utf8'), 'hé\n');
  const ev = await ws.next((e) => panelUpdated('left')(e) && has('new.txt')(e.state), mark, 'write refresh');
  // Every object of the event has its keys sorted.
  const sorted = (v) => Array.isArray(v) ? v.map(sorted)
    : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
  assert.equal(ev.raw, JSON.stringify(sorted(ev.json)));
  assert.ok(ev.raw.startsWith('{"event":"panel_updated","side":"left","state":{"active_tab":0,"entries":[{"is_dir":false,'), ev.raw);
  // The pushed state is the state a GET gives.
  assert.deepEqual(ev.json.state, await state(s, 'left'));
  assert.deepEqual(ev.json.state.entries[0], { is_dir: false, modified: ev.json.state.entries[0].modified, name: 'new.txt', path, size: 4 });
});

test('an upload writes the bytes as sent; a failed write answers the OS error and refreshes nothing', async () => {
  fresh(L);
  await openSettled(s, ws, 'left', L);
  const bytes = Buffer.from([0, 1, 2, 0xc3, 0x28, 0xff]);
  const mark = ws.mark();
  const up = await s.fetch(`/api/panel/left/upload${q(`${L}/blob.bin`)}`, { method: 'POST', body: bytes });
  assert.equal(up.status, 200);
  assert.deepEqual(readFileSync(`${L}/blob.bin`), bytes);
  await ws.next((e) => panelUpdated('left')(e) && has('blob.bin')(e.state), mark, 'upload refresh');

  const failed = ws.mark();
  for (const path of [`${L}/no/such/dir/x.txt`, L]) {
    const r = await s.fetch('/api/panel/left/file', {
      method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path, content: 'x' }),
    });
    assert.equal(r.status, 500, path);
    assert.match(await r.text(), /^\{"error":"[^"]+ \(os error \d+\)"\}$/, path);
  }
  assert.ok(!existsSync(`${L}/no`));
  // The next event is the one of this mkdir: the failed writes pushed none.
  await postOk(s, '/api/panel/left/mkdir', { name: 'marker' });
  const next = await ws.next(panelUpdated('left'), failed, 'mkdir refresh');
  assert.ok(has('marker')(next.json.state));
});

test('copies out of a tar made by tar give what extracting it gives, or a refusal, never an empty file', async () => {
  fresh(L);
  fresh(R);
  const src = `${s.root}/tar-src`;
  fresh(src);
  writeFileSync(`${src}/a.txt`, 'alpha content\n');
  writeFileSync(`${src}/u.txt`, 'old content\n');
  execFileSync('sh', ['-c', 'ln a.txt hard.txt && ln -s a.txt soft.txt && ln -s ../gone.txt out.txt && tar -cf "$1" a.txt hard.txt soft.txt out.txt u.txt', 'sh', `${L}/t.tar`], { cwd: src });
  writeFileSync(`${src}/u.txt`, 'new content, longer than before!\n');
  execFileSync('tar', ['-rf', `${L}/t.tar`, 'u.txt'], { cwd: src });
  await openSettled(s, ws, 'left', L);
  await postOk(s, '/api/panel/left/enter', { name: 't.tar' });
  const inside = await state(s, 'left');
  const size = (name) => inside.entries.find((e) => e.name === name).size;
  assert.deepEqual([size('hard.txt'), size('soft.txt'), size('u.txt')], [14, 14, 33]);
  await openSettled(s, ws, 'right', R);
  const paths = ['hard.txt', 'soft.txt', 'u.txt', 'out.txt'].map((n) => `${L}/t.tar/${n}`);
  const mark = ws.mark();
  await andEvent('right', () => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths }), (st) => names(st).includes('u.txt'));
  assert.equal(readFileSync(`${R}/hard.txt`, 'utf8'), 'alpha content\n');
  assert.equal(readFileSync(`${R}/soft.txt`, 'utf8'), 'alpha content\n');
  assert.equal(readFileSync(`${R}/u.txt`, 'utf8'), 'new content, longer than before!\n');
  assert.ok(!existsSync(`${R}/out.txt`));
  const failure = await ws.next((e) => JSON.stringify(e).includes('Link target not in the archive: ../gone.txt'), mark, 'the refusal');
  assert.ok(failure);
});
