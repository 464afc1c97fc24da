// Whole files go out and uploads come in as streams: the server's peak memory stays far below the bytes
// it moves, a client that leaves mid-body frees what it held, and a cut or refused upload leaves neither a
// temporary file nor a changed target.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeSync, ftruncateSync, mkdirSync, openSync, readdirSync, readFileSync, readlinkSync, utimesSync, writeFileSync, writeSync } from 'node:fs';
import { request } from 'node:http';
import { gzipSync } from 'node:zlib';
import { startServer } from './harness.mjs';

const LIMIT = 104857600; // the largest file the stream route sends
let s;
let D;
let big;
before(async () => {
  s = await startServer();
  D = `${s.root}/D`;
  mkdirSync(D);
  // A patterned file of exactly the limit, so a shifted or repeated piece shows in its hash.
  big = `${D}/big.bin`;
  const fd = openSync(big, 'w');
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < LIMIT >> 20; i++) {
    block.fill(i & 0xff);
    block.writeUInt32BE(i, 0);
    writeSync(fd, block);
  }
  closeSync(fd);
});
after(async () => {
  await s?.stop();
});

const q = (p) => `?path=${encodeURIComponent(p)}`;
const proc = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${s.pid}/status`, 'utf8'))[1]);
// Sockets and files the server holds (the pool's threads bring their own event descriptors).
const openFds = () =>
  readdirSync(`/proc/${s.pid}/fd`).filter((f) => {
    try {
      return !readlinkSync(`/proc/${s.pid}/fd/${f}`).startsWith('anon_inode:');
    } catch {
      return false;
    }
  }).length;
const sha = (buf) => createHash('sha256').update(buf).digest('hex');

async function drained(res) {
  const h = createHash('sha256');
  let n = 0;
  for await (const piece of res.body) {
    h.update(piece);
    n += piece.length;
  }
  return { n, hash: h.digest('hex') };
}

async function waitFor(cond, what) {
  const end = Date.now() + 20000;
  while (!cond()) {
    assert.ok(Date.now() < end, `${what} never happened`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

test('whole files and open ranges stream at the limit, several at once, without being held', async () => {
  const want = sha(readFileSync(big));
  const before = proc('VmHWM');
  const cases = [
    { range: undefined, status: 200, length: LIMIT, hash: want },
    { range: 'bytes=0-', status: 206, length: LIMIT, hash: want },
    { range: `bytes=${LIMIT - 5000000}-`, status: 206, length: 5000000, hash: sha(readFileSync(big).subarray(LIMIT - 5000000)) },
  ];
  const runs = [...cases, cases[0]].map(async (c) => {
    const r = await s.fetch(`/api/panel/left/file/stream${q(big)}`, c.range ? { headers: { range: c.range } } : undefined);
    assert.equal(r.status, c.status, c.range);
    assert.equal(r.headers.get('content-length'), String(c.length), c.range);
    assert.equal(r.headers.get('content-type'), 'application/octet-stream');
    assert.equal(r.headers.get('accept-ranges'), 'bytes');
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
    const got = await drained(r);
    assert.equal(got.n, c.length, c.range);
    assert.equal(got.hash, c.hash, c.range);
  });
  await Promise.all(runs);
  const grown = proc('VmHWM') - before;
  assert.ok(grown < 48 * 1024, `peak memory grew by ${grown} KiB while sending 315 MB`);
});

test('a client that leaves mid-body frees the file and the connection', async () => {
  const baseline = openFds();
  for (let i = 0; i < 3; i++) {
    await new Promise((ok, fail) => {
      const req = request(`${s.base}/api/panel/left/file/stream${q(big)}`, (res) => {
        assert.equal(res.statusCode, 200);
        res.once('data', () => {
          req.destroy();
          ok();
        });
      });
      req.on('error', (e) => (e.code === 'ECONNRESET' ? ok() : fail(e)));
      req.end();
    });
  }
  await waitFor(() => openFds() <= baseline, `descriptors back to ${baseline} (now ${openFds()})`);
  const r = await s.fetch(`/api/panel/left/file/stream${q(big)}`, { headers: { range: 'bytes=0-3' } });
  assert.equal(r.status, 206);
  assert.deepEqual([...Buffer.from(await r.arrayBuffer())], [0, 0, 0, 0]);
});

test('a file that shrinks under a stream ends in a cut body, never a short one passed as whole', async () => {
  const path = `${D}/shrinking.bin`;
  writeFileSync(path, Buffer.alloc(64 << 20, 7));
  const got = await new Promise((ok, fail) => {
    const req = request(`${s.base}/api/panel/left/file/stream${q(path)}`, (res) => {
      let n = 0;
      res.once('data', () => ftruncateSync(openSync(path, 'r+'), 1 << 20));
      res.on('data', (d) => (n += d.length));
      res.on('end', () => ok({ n, complete: res.complete, length: Number(res.headers['content-length']) }));
      res.on('error', () => ok({ n, complete: false, length: Number(res.headers['content-length']) }));
      res.on('aborted', () => ok({ n, complete: false, length: Number(res.headers['content-length']) }));
    });
    req.on('error', fail);
    req.end();
  });
  assert.equal(got.length, 64 << 20);
  assert.ok(got.n < got.length, `${got.n} bytes`);
  assert.equal(got.complete, false);
});

// Rewritten at the same size while it is sent: the bytes already sent and those still to come alike.
// The stream must end cut, never whole with old and new bytes mixed. The file is far larger than the
// socket buffers, so the change lands while the body is under way.
test('a file rewritten under a stream ends in a cut body, never a whole one of mixed bytes', async () => {
  const SIZE = 48 << 20;
  const cases = [
    { range: undefined, status: 200, length: SIZE, at: 0 },
    { range: undefined, status: 200, length: SIZE, at: SIZE - 10 },
    { range: 'bytes=0-33554431', status: 206, length: 32 << 20, at: (32 << 20) - 1 },
    { range: `bytes=${1 << 20}-`, status: 206, length: SIZE - (1 << 20), at: (1 << 20) + 5 },
  ];
  for (const c of cases) {
    const what = `${c.range ?? 'whole'}, written at ${c.at}`;
    const path = `${D}/rewritten.bin`;
    writeFileSync(path, Buffer.alloc(SIZE, 7));
    // An old time, so a rewrite within the clock's tick still shows.
    utimesSync(path, new Date('2020-01-01'), new Date('2020-01-01'));
    const got = await new Promise((ok, fail) => {
      const headers = c.range ? { range: c.range } : {};
      const req = request(`${s.base}/api/panel/left/file/stream${q(path)}`, { headers }, (res) => {
        let n = 0;
        const done = (complete) => ok({ n, complete, status: res.statusCode, length: Number(res.headers['content-length']) });
        res.once('data', () => {
          const fd = openSync(path, 'r+');
          writeSync(fd, Buffer.alloc(10, 9), 0, 10, c.at);
          closeSync(fd);
        });
        res.on('data', (d) => (n += d.length));
        res.on('end', () => done(res.complete));
        res.on('error', () => done(false));
        res.on('aborted', () => done(false));
      });
      req.on('error', fail);
      req.end();
    });
    assert.equal(got.status, c.status, what);
    assert.equal(got.length, c.length, what);
    assert.ok(got.n < got.length, `${what}: ${got.n} bytes`);
    assert.equal(got.complete, false, what);
  }
  // Unchanged, the same file streams whole.
  const r = await s.fetch(`/api/panel/left/file/stream${q(`${D}/rewritten.bin`)}`);
  assert.equal((await drained(r)).n, SIZE);
});

// Concatenated gzip members of zeros: `mib` MiB decoded from about a kilobyte per MiB.
const zeros = (mib) => {
  const member = gzipSync(Buffer.alloc(1 << 20));
  return Buffer.concat(Array.from({ length: mib }, () => member));
};
const temporaries = (dir) => readdirSync(dir).filter((n) => n.startsWith('.'));
// Building a body synchronously may hold the event loop past the server's keep-alive limit: a turn of the
// loop lets the client drop the connections the server closed meanwhile.
const upload = async (path, body, headers = {}) => {
  await new Promise((ok) => setTimeout(ok, 100));
  return s.fetch(`/api/panel/left/upload${q(path)}`, { method: 'POST', body, headers });
};

test('uploads are decoded into a temporary file and renamed into place, at constant memory', async () => {
  const dir = `${D}/up`;
  mkdirSync(dir);
  const target = `${dir}/t.bin`;
  writeFileSync(target, 'old');
  const before = proc('VmHWM');
  const cases = [
    { what: 'a gzip body of 300 MiB decoded', body: zeros(300), headers: { 'content-encoding': 'gzip' }, status: 200, size: 300 << 20 },
    { what: 'a gzip bomb past the body limit', body: zeros(600), headers: { 'content-encoding': 'gzip' }, status: 413, text: 'payload reached size limit', size: 300 << 20 },
    { what: 'a body that is not the gzip it claims', body: Buffer.from('not gzip at all'), headers: { 'content-encoding': 'gzip' }, status: 400, text: 'Error that occur during reading payload: the body does not decode as its content encoding', size: 300 << 20 },
    { what: 'a plain body', body: Buffer.from('new bytes\0\r\n'), headers: {}, status: 200, size: 12 },
  ];
  for (const c of cases) {
    const r = await upload(target, c.body, c.headers);
    assert.equal(r.status, c.status, c.what);
    if (c.text) assert.equal(await r.text(), c.text, c.what);
    else assert.equal(await r.text(), '{"ok":true}', c.what);
    const kept = readFileSync(target);
    assert.equal(kept.length, c.size, c.what);
    assert.deepEqual(temporaries(dir), [], c.what);
  }
  assert.equal(readFileSync(target, 'latin1'), 'new bytes\0\r\n');
  const grown = proc('VmHWM') - before;
  assert.ok(grown < 48 * 1024, `peak memory grew by ${grown} KiB over the uploads`);
  const missing = await upload(`${D}/no-such-folder/x.bin`, zeros(2), { 'content-encoding': 'gzip' });
  assert.equal(missing.status, 500);
  assert.match((await missing.json()).error, /No such file or directory/);
});

test('an upload cut mid-body leaves the old target and no temporary file', async () => {
  const dir = `${D}/cut`;
  mkdirSync(dir);
  const target = `${dir}/t.bin`;
  writeFileSync(target, 'old');
  await new Promise((ok) => {
    const req = request(`${s.base}/api/panel/left/upload${q(target)}`, { method: 'POST', headers: { 'content-length': String(50 << 20) } });
    req.on('error', () => ok());
    req.write(Buffer.alloc(4 << 20, 1), () => setTimeout(() => {
      req.destroy();
      ok();
    }, 300));
  });
  await waitFor(() => temporaries(dir).length === 0, 'the temporary file removed');
  assert.equal(readFileSync(target, 'utf8'), 'old');
  assert.equal((await s.fetch('/api/health')).status, 200);
});
