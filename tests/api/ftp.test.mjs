// FTP connections through the API against a real pyftpdlib server started here: connecting, listing,
// changes, file content, and copies and moves between an FTP panel and a local one, byte for byte.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { isSanitized, startServer } from './harness.mjs';
import { listen, names, openSettled, post, postOk, state, waitState } from './panel-helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

let s;
let ws;
let ftp;
let L;
before(async () => {
  ftp = await startFtp();
  s = await startServer();
  L = `${s.root}/L`;
  mkdirSync(L);
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await s?.stop();
  await ftp?.stop();
});

const q = (p) => `?path=${encodeURIComponent(p)}`;
const conn = (extra = {}) => ({ name: 'box', protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass, ...extra });
const connect = (side, connection) => post(s, '/api/connect', { side, connection });
const fresh = (dir) => {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir);
};
async function waitFor(cond, what = 'condition') {
  const end = Date.now() + 20000;
  while (!cond()) {
    assert.ok(Date.now() < end, `${what} never met`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}
// Bytes a text transfer would damage: line ends of both kinds, NUL, and every other byte value.
const binary = (n) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = [0x0a, 0x0d, 0x00][i % 7] ?? (i * 31) & 0xff;
  return b;
};

test('connect lists folders first in server order, on ConnectTo and on the net: key alike', async () => {
  fresh(ftp.root);
  writeFileSync(`${ftp.root}/z.txt`, 'z');
  mkdirSync(`${ftp.root}/b`);
  writeFileSync(`${ftp.root}/a.txt`, 'aa');
  mkdirSync(`${ftp.root}/a`);
  mkdirSync(`${ftp.root}/a/inner`);
  assert.deepEqual(await connect('right', conn()), [200, '{"ok":true}']);
  let st = await state(s, 'right');
  assert.deepEqual(names(st), ['a', 'b', 'a.txt', 'z.txt']);
  assert.equal(st.path, '/');
  assert.deepEqual(st.entries.map((e) => e.path), ['/a', '/b', '/a.txt', '/z.txt']);
  assert.equal(st.entries[2].size, 2);

  await postOk(s, '/api/connections', conn({ name: 'saved ftp', protocol: 'FTP', remote_path: '/a' }));
  await postOk(s, '/api/panel/left/activate', { key: 'net:saved ftp' });
  st = await state(s, 'left');
  assert.equal(st.path, '/a');
  assert.deepEqual(names(st), ['inner']);
  const [status, body] = await post(s, '/api/panel/left/activate', { key: 'net:nobody' });
  assert.equal(status, 500);
  assert.equal(body, '{"error":"no saved connection named \\"nobody\\""}');
});

// A loopback port that refuses connections for as long as `close` is not called: bound and never listening,
// so no other test's server can take it meanwhile, as it could a port that was free a moment ago.
function refusingPort() {
  const child = spawn('/usr/bin/python3', ['-c',
    'import socket, sys\ns = socket.socket()\ns.bind(("127.0.0.1", 0))\nprint(s.getsockname()[1], flush=True)\nsys.stdin.read()'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((ok, bad) => {
    child.stdout.once('data', (d) => ok({ port: Number(String(d).trim()), close: () => child.kill() }));
    child.once('exit', (code) => bad(new Error(`the refusing port's holder exited ${code}`)));
  });
}

test('failures to connect give the client texts, and a silent server the time limit', async () => {
  const refusing = await refusingPort();
  try {
    for (const [connection, error] of [
      [conn({ pass: 'wrong' }), 'Invalid response: [530] 530 Authentication failed.'],
      [conn({ port: refusing.port }), 'Connection error: Connection refused (os error 111)'],
      [conn({ protocol: 'ftps' }), 'unknown protocol: FTPS'],
    ]) {
      const [status, body] = await connect('right', connection);
      assert.equal(status, 500, body);
      assert.equal(body, JSON.stringify({ error }));
      assert.ok(!body.includes('wrong'));
    }
  } finally {
    refusing.close();
  }
  // A server that accepts and never answers: the reply limit (lowered here to 1 s) ends the wait.
  const silent = await startFtp({ silent: true });
  const quick = await startServer({ env: { VARNOLT_FTP_TIMEOUT_MS: '1000' } });
  try {
    const t0 = Date.now();
    const [status, body] = await post(quick, '/api/connect', { side: 'left', connection: conn({ port: silent.port }) });
    assert.equal(status, 500);
    assert.equal(body, '{"error":"Connection error: Connection timed out (os error 110)"}');
    assert.ok(Date.now() - t0 < 5000, `took ${Date.now() - t0} ms`);
  } finally {
    await quick.stop();
    await silent.stop();
  }
});

test('mkdir, rename and delete of a folder tree; read, write, stream with a Range and upload', async () => {
  fresh(ftp.root);
  await connect('right', conn());
  await postOk(s, '/api/panel/right/mkdir', { name: 'made' });
  await waitFor(() => existsSync(`${ftp.root}/made`), 'mkdir');
  mkdirSync(`${ftp.root}/made/sub/deeper`, { recursive: true });
  writeFileSync(`${ftp.root}/made/sub/f.txt`, 'f');
  writeFileSync(`${ftp.root}/made/top.txt`, 't');
  await postOk(s, '/api/panel/right/rename', { old_path: '/made', new_name: 'tree' });
  await waitFor(() => existsSync(`${ftp.root}/tree/sub/f.txt`), 'rename');
  await postOk(s, '/api/panel/right/delete', { paths: ['/tree'] });
  await waitFor(() => !existsSync(`${ftp.root}/tree`), 'delete');
  await waitState(s, 'right', (st) => st.entries.length === 0, 'empty listing');

  const put = await s.fetch('/api/panel/right/file', {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: '/note.txt', content: 'héllo\r\nworld\n' }),
  });
  assert.equal(put.status, 200);
  assert.equal(readFileSync(`${ftp.root}/note.txt`, 'utf8'), 'héllo\r\nworld\n');
  const read = await s.fetch(`/api/panel/right/file${q('/note.txt')}`);
  assert.deepEqual(await read.json(), { path: '/note.txt', content: 'héllo\r\nworld\n', is_binary: false });

  const bytes = binary(300000);
  const up = await s.fetch(`/api/panel/right/upload${q('/blob.bin')}`, { method: 'POST', body: bytes });
  assert.equal(up.status, 200);
  assert.ok(readFileSync(`${ftp.root}/blob.bin`).equals(bytes));
  const ranged = await s.fetch(`/api/panel/right/file/stream${q('/blob.bin')}`, { headers: { range: 'bytes=1000-1999' } });
  assert.equal(ranged.status, 206);
  assert.equal(ranged.headers.get('content-range'), `bytes 1000-1999/${bytes.length}`);
  assert.ok(Buffer.from(await ranged.arrayBuffer()).equals(bytes.subarray(1000, 2000)));
  const whole = await s.fetch(`/api/panel/right/file/stream${q('/blob.bin')}`);
  assert.equal(whole.status, 200);
  assert.ok(Buffer.from(await whole.arrayBuffer()).equals(bytes));
  for (const route of ['file', 'file/stream']) {
    const missing = await s.fetch(`/api/panel/right/${route}${q('/missing.bin')}`);
    assert.equal(missing.status, 500, route);
    assert.equal(await missing.text(), '{"error":"Failed to start ftp RETR stream"}', route);
  }
});

test('large FTP streams pass through as they arrive, two at once, and a client that leaves stops one', async () => {
  fresh(ftp.root);
  const size = 50 << 20;
  const file = binary(size);
  writeFileSync(`${ftp.root}/large.bin`, file);
  // The synchronous writes held the event loop past the server's keep-alive limit: let the client see
  // the closed idle connections before it picks one.
  await new Promise((ok) => setTimeout(ok, 100));
  await connect('right', conn());
  const hwm = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${s.pid}/status`, 'utf8'))[1]);
  const before = hwm();
  const reads = [0, 1].map(async () => {
    const r = await s.fetch(`/api/panel/right/file/stream${q('/large.bin')}`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-length'), String(size));
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(file));
  });
  await Promise.all(reads);
  // The reads themselves hold 100 MB in this test process; the server holds a few chunks per stream.
  const grown = hwm() - before;
  if (!isSanitized()) assert.ok(grown < 48 * 1024, `server peak memory grew by ${grown} KiB`);
  const cut = new AbortController();
  const r = await s.fetch(`/api/panel/right/file/stream${q('/large.bin')}`, { signal: cut.signal });
  const reader = r.body.getReader();
  await reader.read();
  cut.abort();
  const after = await s.fetch(`/api/panel/right/file/stream${q('/blob.bin')}`);
  assert.equal(after.status, 500, 'the server goes on answering');
});

// Our connections to the FTP server that are open now.
const ftpConnections = () =>
  execFileSync('ss', ['-Htn', 'state', 'established', `( dport = :${ftp.port} )`], { encoding: 'utf8' }).split('\n').filter(Boolean).length;

test('a stream over the limit answers the limit text without a transfer; empty and small files still stream', async () => {
  fresh(ftp.root);
  const fd = openSync(`${ftp.root}/huge.bin`, 'w');
  ftruncateSync(fd, 104857601); // sparse: one byte over the limit
  closeSync(fd);
  writeFileSync(`${ftp.root}/empty.bin`, '');
  const small = binary(70000);
  writeFileSync(`${ftp.root}/small.bin`, small);
  await connect('right', conn());
  await waitState(s, 'right', (st) => names(st).includes('huge.bin'), 'listing');
  const idle = ftpConnections();
  for (let i = 0; i < 3; i++) {
    const r = await s.fetch(`/api/panel/right/file/stream${q('/huge.bin')}`);
    assert.equal(r.status, 500);
    assert.equal(await r.text(), '{"error":"file too large to stream (100 MB max)"}');
  }
  // The size was asked on a reader's connection, kept for the next read: no transfer stays behind, and the
  // three streams left one idle connection, not one each.
  await waitFor(() => ftpConnections() <= idle + 1, `connections back to ${idle} and one kept for reads`);
  const empty = await s.fetch(`/api/panel/right/file/stream${q('/empty.bin')}`);
  assert.equal(empty.status, 200);
  assert.equal((await empty.arrayBuffer()).byteLength, 0);
  const r = await s.fetch(`/api/panel/right/file/stream${q('/small.bin')}`);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-length'), String(small.length));
  assert.ok(Buffer.from(await r.arrayBuffer()).equals(small));
  await postOk(s, '/api/panel/right/mkdir', { name: 'after' });
  await waitFor(() => existsSync(`${ftp.root}/after`), 'mkdir after the refused stream');
});

test('copy and move between an FTP panel and a local panel keep every byte, both ways', async () => {
  fresh(ftp.root);
  fresh(L);
  const small = Buffer.from([0x0a, 0x0d, 0x00, 0x0d, 0x0a, 0x41, 0x0a, 0x00, 0xff]);
  const big = binary(5 * 1024 * 1024);
  writeFileSync(`${L}/small.bin`, small);
  writeFileSync(`${L}/big.bin`, big);
  writeFileSync(`${L}/moved.bin`, small);
  await openSettled(s, ws, 'left', L);
  await connect('right', conn());

  await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/small.bin`, `${L}/big.bin`] });
  await waitFor(() => existsSync(`${ftp.root}/big.bin`) && statSync(`${ftp.root}/big.bin`).size === big.length, 'copy to FTP');
  await waitState(s, 'right', (st) => names(st).includes('big.bin') && names(st).includes('small.bin'), 'FTP listing');
  assert.ok(readFileSync(`${ftp.root}/small.bin`).equals(small));
  assert.ok(readFileSync(`${ftp.root}/big.bin`).equals(big));
  await postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/moved.bin`] });
  await waitFor(() => !existsSync(`${L}/moved.bin`), 'move to FTP');
  assert.ok(readFileSync(`${ftp.root}/moved.bin`).equals(small));

  fresh(L);
  await openSettled(s, ws, 'left', L);
  await postOk(s, '/api/panel/left/copy', { src_side: 'right', paths: ['/big.bin', '/small.bin'] });
  // Both files: the copy takes them in order, so the large one being whole says nothing of the small one.
  const whole = (path, want) => existsSync(path) && statSync(path).size === want.length;
  await waitFor(() => whole(`${L}/big.bin`, big) && whole(`${L}/small.bin`, small), 'copy from FTP');
  assert.ok(readFileSync(`${L}/big.bin`).equals(big));
  assert.ok(readFileSync(`${L}/small.bin`).equals(small));
  await postOk(s, '/api/panel/left/move', { src_side: 'right', paths: ['/moved.bin'] });
  await waitFor(() => !existsSync(`${ftp.root}/moved.bin`), 'move from FTP');
  assert.ok(readFileSync(`${L}/moved.bin`).equals(small));
});

test('a move from FTP whose transfer the server cuts keeps the source', async () => {
  const cut = await startFtp({ cutRetr: true });
  fresh(L);
  try {
    writeFileSync(`${cut.root}/keep.bin`, binary(200000));
    await openSettled(s, ws, 'left', L);
    await connect('right', conn({ port: cut.port }));
    const mark = ws.mark();
    await postOk(s, '/api/panel/left/move', { src_side: 'right', paths: ['/keep.bin'] });
    // The move refreshes its target, then its source, once the item is done.
    await ws.next((e) => e.event === 'panel_updated' && e.side === 'right', mark, 'source refresh');
    assert.ok(existsSync(`${cut.root}/keep.bin`));
    assert.ok(!existsSync(`${L}/keep.bin`));
  } finally {
    await cut.stop();
  }
});

test('a session the server dropped is replaced by the next operation', async () => {
  const idle = await startFtp({ idle: 1 });
  try {
    await connect('right', conn({ port: idle.port }));
    await waitFor(() => idle.dropped(), 'the server dropping the idle session');
    await postOk(s, '/api/panel/right/mkdir', { name: 'after-drop' });
    await waitFor(() => existsSync(`${idle.root}/after-drop`), 'mkdir after the drop');
    await waitState(s, 'right', (st) => names(st).includes('after-drop'), 'listing after the drop');
  } finally {
    await idle.stop();
  }
});

test('a copy to the server reads the file that was checked, never a link put in its place', async () => {
  // The first STOR waits while the other items' files are swapped: they were looked at before it.
  const held = await startFtp({ hold: 'STOR:1' });
  const src = `${s.root}/checked`;
  fresh(src);
  try {
    writeFileSync(`${s.root}/root-only.txt`, 'only root may read this');
    chmodSync(`${s.root}/root-only.txt`, 0o600);
    writeFileSync(`${s.root}/elsewhere.txt`, 'a file the link names only now');
    writeFileSync(`${src}/first.txt`, 'first');
    writeFileSync(`${src}/plain.txt`, 'the file that was checked');
    writeFileSync(`${src}/named.txt`, 'the file the link names');
    // Links the user picked: what they name is sent, as long as it is the file they named when checked.
    symlinkSync(`${src}/named.txt`, `${src}/link.txt`);
    symlinkSync(`${src}/named.txt`, `${src}/repointed.txt`);
    await openSettled(s, ws, 'left', src);
    await connect('right', conn({ port: held.port }));
    const mark = ws.mark();
    const items = ['first.txt', 'plain.txt', 'link.txt', 'repointed.txt'].map((n) => `${src}/${n}`);
    await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: items });
    await held.held();
    rmSync(`${src}/plain.txt`);
    symlinkSync(`${s.root}/root-only.txt`, `${src}/plain.txt`);
    rmSync(`${src}/repointed.txt`);
    symlinkSync(`${s.root}/elsewhere.txt`, `${src}/repointed.txt`);
    held.release();
    // The panel is listed again once the last item is done.
    await ws.next((e) => e.event === 'panel_updated' && e.side === 'right' && names(e.state).includes('link.txt'), mark, 'the copy to the server');
    const failed = ws.since(mark).filter((f) => f.json?.event === 'operation_failed').map((f) => [f.json.path, f.json.error]);
    const replaced = 'The source was replaced by another file after it was checked; it was not copied';
    assert.deepEqual(failed, [[`${src}/plain.txt`, replaced], [`${src}/repointed.txt`, replaced]]);
    assert.equal(readFileSync(`${held.root}/first.txt`, 'utf8'), 'first');
    assert.equal(readFileSync(`${held.root}/link.txt`, 'utf8'), 'the file the link names');
    assert.ok(!existsSync(`${held.root}/plain.txt`));
    assert.ok(!existsSync(`${held.root}/repointed.txt`));
  } finally {
    await held.stop();
  }
});
