// A WebDAV share through the API, against real servers the test starts: save, connect, list, change,
// read, write, stream, upload, copy and move both ways, names that need encoding, and the failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, startServer } from './harness.mjs';
import { listen, names, openSettled, panelUpdated, post, postOk, state, waitState } from './panel-helpers.mjs';
import { openUp, startWebDav } from './webdav-server.mjs';

let s;
let ws;
let dav;
let apache;
before(async () => {
  [s, dav, apache] = await Promise.all([startServer(), startWebDav('rclone'), startWebDav('apache')]);
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await Promise.all([s?.stop(), dav?.stop(), apache?.stop()]);
});

const q = (p) => `?path=${encodeURIComponent(p)}`;
const conn = (server, extra = {}) => ({ name: `dav-${server.kind}`, protocol: 'WebDAV', host: server.base, port: 0, user: server.user, pass: server.pass, ...extra });
const bytes = (n, seed = 1) => {
  const b = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
};
const has = (name) => (st) => names(st).includes(name);
const hasNot = (name) => (st) => !names(st).includes(name);

// Opens the saved share on the left and enters `folder` (a top-level folder of the share) when given.
async function openShare(server, folder) {
  await postOk(s, '/api/connections', conn(server));
  await postOk(s, '/api/panel/left/activate', { key: `net:dav-${server.kind}` });
  await waitState(s, 'left', (st) => st.path === '/' && has(folder)(st), 'share root');
  await postOk(s, '/api/panel/left/enter', { name: folder });
  return waitState(s, 'left', (st) => st.path === `/${folder}`, `folder ${folder}`);
}

// apache2 as Debian ships it answers a folder asked for without its "/" with a redirect (mod_dir).
for (const kind of ['rclone', 'apache']) {
  test(`a saved share works like a local folder: list, enter, up, read, write, rename, delete, copies both ways (${kind})`, async () => {
    const server = kind === 'apache' ? apache : dav;
    const W = join(server.data, 'work');
    const R = join(s.root, `R-${kind}`);
    mkdirSync(R);
    mkdirSync(join(W, 'tree/inner'), { recursive: true });
    writeFileSync(join(W, 'tree/inner/deep.txt'), 'deep');
    writeFileSync(join(W, 'a.txt'), 'hello');
    const big = bytes(3 * 1024 * 1024 + 5);
    writeFileSync(join(W, 'big.bin'), big);
    openUp(server.data);
    let st = await openShare(server, 'work');
    assert.deepEqual(names(st), ['tree', 'a.txt', 'big.bin']);
    assert.deepEqual(st.entries.find((e) => e.name === 'big.bin'), { ...st.entries.find((e) => e.name === 'big.bin'), is_dir: false, path: '/work/big.bin', size: big.length });

    await postOk(s, '/api/panel/left/mkdir', { name: 'made' });
    await waitState(s, 'left', has('made'), 'mkdir');
    assert.ok(existsSync(join(W, 'made')));
    await postOk(s, '/api/panel/left/rename', { old_path: '/work/a.txt', new_name: 'b.txt' });
    await waitState(s, 'left', (x) => has('b.txt')(x) && hasNot('a.txt')(x), 'rename');
    await postOk(s, '/api/panel/left/rename', { old_path: '/work/made', new_name: 'made2' });
    await waitState(s, 'left', (x) => has('made2')(x) && hasNot('made')(x), 'rename of a folder');
    assert.ok(existsSync(join(W, 'made2')));
    await postOk(s, '/api/panel/left/delete', { paths: ['/work/tree'] });
    await waitState(s, 'left', hasNot('tree'), 'delete');
    assert.ok(!existsSync(join(W, 'tree')));

    // Text read and write.
    let r = await s.fetch(`/api/panel/left/file${q('/work/b.txt')}`);
    assert.equal(r.status, 200);
    assert.equal((await r.json()).content, 'hello');
    r = await s.fetch('/api/panel/left/file', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: '/work/w.txt', content: 'hé\n' }) });
    assert.equal(r.status, 200);
    assert.equal(readFileSync(join(W, 'w.txt'), 'utf8'), 'hé\n');

    // Streams, whole and by range.
    r = await s.fetch(`/api/panel/left/file/stream${q('/work/big.bin')}`, { headers: { range: 'bytes=1000-70999' } });
    assert.equal(r.status, 206);
    assert.equal(r.headers.get('content-range'), `bytes 1000-70999/${big.length}`);
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(big.subarray(1000, 71000)));
    r = await s.fetch(`/api/panel/left/file/stream${q('/work/big.bin')}`);
    assert.equal(r.status, 200);
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(big));

    // Upload of bytes that are no text.
    const blob = bytes(70000, 7);
    r = await s.fetch(`/api/panel/left/upload${q('/work/up.bin')}`, { method: 'POST', body: blob });
    assert.equal(r.status, 200);
    assert.ok(readFileSync(join(W, 'up.bin')).equals(blob));

    // Copy and move both ways between the share (left) and a local folder (right).
    await openSettled(s, ws, 'right', R);
    await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: ['/work/big.bin'] });
    await waitState(s, 'right', has('big.bin'), 'copy to local');
    assert.ok(readFileSync(join(R, 'big.bin')).equals(big));
    const local = bytes(200000, 3);
    writeFileSync(join(R, 'local.bin'), local);
    await postOk(s, '/api/panel/left/copy', { src_side: 'right', paths: [join(R, 'local.bin')] });
    await waitState(s, 'left', has('local.bin'), 'copy to share');
    assert.ok(readFileSync(join(W, 'local.bin')).equals(local));
    await postOk(s, '/api/panel/right/move', { src_side: 'left', paths: ['/work/up.bin'] });
    await waitState(s, 'left', hasNot('up.bin'), 'move from share');
    assert.ok(readFileSync(join(R, 'up.bin')).equals(blob));
    assert.ok(!existsSync(join(W, 'up.bin')));
    await postOk(s, '/api/panel/left/move', { src_side: 'right', paths: [join(R, 'local.bin')] });
    st = await waitState(s, 'left', (x) => has('local.bin')(x) && !existsSync(join(R, 'local.bin')), 'move to share');
    assert.ok(readFileSync(join(W, 'local.bin')).equals(local));

    // Up to the share's root, and into the folder again.
    await postOk(s, '/api/panel/left/up');
    st = await waitState(s, 'left', (x) => x.path === '/' && has('work')(x), 'up to the root');
    await postOk(s, '/api/panel/left/enter', { name: 'work' });
    st = await waitState(s, 'left', (x) => x.path === '/work', 'work again');
    assert.deepEqual([...names(st)].sort(), ['b.txt', 'big.bin', 'local.bin', 'made2', 'w.txt']);
  });
}

for (const kind of ['rclone', 'apache']) {
  test(`names with blanks, "#", "%", "?" and other letters round-trip (${kind})`, async () => {
    const server = kind === 'apache' ? apache : dav;
    const N = join(server.data, 'names');
    mkdirSync(N);
    const list = ['with blank.txt', 'a#b.txt', '50%.txt', 'x?y', 'Grüße €.txt', '%41.txt', 'Tom & Jerry.txt'];
    for (const n of list) writeFileSync(join(N, n), `content of ${n}`);
    openUp(server.data);
    const st = await openShare(server, 'names');
    assert.deepEqual([...names(st)].sort(), [...list].sort());
    for (const n of list) {
      const entry = st.entries.find((e) => e.name === n);
      assert.equal(entry.path, `/names/${n}`);
      assert.equal(entry.size, Buffer.byteLength(`content of ${n}`), n);
      const r = await s.fetch(`/api/panel/left/file${q(entry.path)}`);
      assert.equal((await r.json()).content, `content of ${n}`, n);
      await postOk(s, '/api/panel/left/rename', { old_path: entry.path, new_name: `new ${n}` });
      await waitState(s, 'left', has(`new ${n}`), `rename of ${n}`);
      assert.equal(readFileSync(join(N, `new ${n}`), 'utf8'), `content of ${n}`);
      await postOk(s, '/api/panel/left/delete', { paths: [`/names/new ${n}`] });
      await waitState(s, 'left', hasNot(`new ${n}`), `delete of ${n}`);
    }
    assert.deepEqual(names(await state(s, 'left')), []);
  });
}

for (const kind of ['rclone', 'apache']) {
  test(`streams over the limit, missing or empty answer as before, and the share goes on (${kind})`, async () => {
    const server = kind === 'apache' ? apache : dav;
    const D = join(server.data, 'limits');
    mkdirSync(D);
    const fd = openSync(join(D, 'huge.bin'), 'w');
    ftruncateSync(fd, 104857601); // sparse: one byte over the limit
    closeSync(fd);
    writeFileSync(join(D, 'empty.bin'), '');
    const small = bytes(70000, 5);
    writeFileSync(join(D, 'small.bin'), small);
    openUp(server.data);
    await openShare(server, 'limits');
    for (let i = 0; i < 3; i++) {
      const r = await s.fetch(`/api/panel/left/file/stream${q('/limits/huge.bin')}`);
      assert.equal(r.status, 500);
      assert.equal(await r.text(), '{"error":"file too large to stream (100 MB max)"}');
    }
    let r = await s.fetch(`/api/panel/left/file/stream${q('/limits/missing.bin')}`);
    assert.equal(r.status, 500);
    assert.equal(await r.text(), '{"error":"WebDAV GET returned error status: 404 Not Found"}');
    r = await s.fetch(`/api/panel/left/file/stream${q('/limits/empty.bin')}`);
    assert.equal(r.status, 200);
    assert.equal((await r.arrayBuffer()).byteLength, 0);
    r = await s.fetch(`/api/panel/left/file/stream${q('/limits/small.bin')}`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-length'), String(small.length));
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(small));
    await postOk(s, '/api/panel/left/mkdir', { name: 'after' });
    await waitState(s, 'left', has('after'), 'mkdir after the refused streams');
    assert.ok(existsSync(join(D, 'after')));
  });
}

test('wrong credentials give the 401 text; an unreachable share gives the transport text', async () => {
  let [status, text] = await post(s, '/api/connect', { side: 'right', connection: conn(apache, { pass: 'wrong' }) });
  assert.equal(status, 500);
  assert.equal(text, '{"error":"WebDAV returned error status: 401 Unauthorized"}');
  [status, text] = await post(s, '/api/connect', { side: 'right', connection: conn(dav, { pass: 'wrong' }) });
  assert.equal(text, '{"error":"WebDAV returned error status: 401 Unauthorized"}');

  const closed = await freePort();
  [status, text] = await post(s, '/api/connect', { side: 'right', connection: conn(dav, { host: `http://bob:hunter2@127.0.0.1:${closed}/dav` }) });
  assert.equal(status, 500);
  const error = JSON.parse(text).error;
  assert.ok(error.startsWith(`HTTP PROPFIND failed: error sending request for url (http://127.0.0.1:${closed}/dav/): `), error);
  assert.ok(!error.includes('hunter2'));
  // The panel shows the share by its URL, never with the password in it.
  const st = await state(s, 'right');
  assert.ok(!JSON.stringify(st).includes('hunter2'), JSON.stringify(st));
});

// apache keeps a name's bytes as they are and sends them percent-encoded: one that is not UTF-8 is listed
// with U+FFFD in its place, like a file whose name really holds U+FFFD. Each must reach its own file, or
// be refused where either could be meant; never the other one.
test('names that are not UTF-8 reach exactly their own entry (apache)', async () => {
  const N = join(apache.data, 'bytes');
  mkdirSync(N);
  const at = (name) => Buffer.concat([Buffer.from(`${N}/`), Buffer.from(name, 'latin1')]);
  const lone = 'lone\xe9.txt';
  const latin = 'caf\xe9.txt';
  const replaced = Buffer.from('caf\uFFFD.txt').toString('latin1');
  writeFileSync(at(lone), 'lone bytes');
  writeFileSync(at(latin), 'latin-1 name');
  writeFileSync(at(replaced), 'replacement character');
  mkdirSync(at('dir\xff'));
  writeFileSync(Buffer.concat([at('dir\xff'), Buffer.from('/inner.txt')]), 'inner');
  // openUp reads names as text: these are opened one by one.
  chmodSync(N, 0o777);
  for (const name of [lone, latin, replaced]) chmodSync(at(name), 0o666);
  chmodSync(at('dir\xff'), 0o777);
  chmodSync(Buffer.concat([at('dir\xff'), Buffer.from('/inner.txt')]), 0o666);
  const st = await openShare(apache, 'bytes');
  assert.deepEqual([...names(st)].sort(), ['caf\uFFFD.txt', 'caf\uFFFD.txt', 'dir\uFFFD', 'lone\uFFFD.txt']);

  let r = await s.fetch(`/api/panel/left/file${q('/bytes/lone\uFFFD.txt')}`);
  assert.equal((await r.json()).content, 'lone bytes');
  r = await s.fetch(`/api/panel/left/file${q('/bytes/caf\uFFFD.txt')}`);
  assert.equal(r.status, 500);
  assert.deepEqual(await r.json(), { error: '"caf\uFFFD.txt" could name more than one entry of /bytes (a name that is not UTF-8 shows like another): rename one of them' });
  r = await s.fetch(`/api/panel/left/file/stream${q('/bytes/caf\uFFFD.txt')}`);
  assert.equal(r.status, 500);

  const mark = ws.mark();
  await postOk(s, '/api/panel/left/delete', { paths: ['/bytes/caf\uFFFD.txt'] });
  const refused = await ws.next((e) => e.event === 'operation_failed' && e.operation === 'delete', mark, 'refused delete');
  assert.equal(refused.json.error, '"caf\uFFFD.txt" could name more than one entry of /bytes (a name that is not UTF-8 shows like another): rename one of them');
  assert.ok(existsSync(at(latin)) && existsSync(at(replaced)));

  await postOk(s, '/api/panel/left/rename', { old_path: '/bytes/lone\uFFFD.txt', new_name: 'renamed.txt' });
  await waitState(s, 'left', has('renamed.txt'), 'rename of a name that is not UTF-8');
  assert.equal(readFileSync(join(N, 'renamed.txt'), 'utf8'), 'lone bytes');
  assert.ok(!existsSync(at(lone)));

  await postOk(s, '/api/panel/left/enter', { name: 'dir\uFFFD' });
  const inside = await waitState(s, 'left', (x) => x.path === '/bytes/dir\uFFFD', 'folder that is not UTF-8');
  assert.deepEqual(names(inside), ['inner.txt']);
  await postOk(s, '/api/panel/left/delete', { paths: ['/bytes/dir\uFFFD/inner.txt'] });
  await waitState(s, 'left', hasNot('inner.txt'), 'delete inside it');
  assert.ok(!existsSync(Buffer.concat([at('dir\xff'), Buffer.from('/inner.txt')])));
  assert.ok(existsSync(at(latin)) && existsSync(at(replaced)));
});
