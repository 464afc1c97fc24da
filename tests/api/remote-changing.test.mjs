// A remote file that another program changes while it is read: appended to, cut short, or rewritten at
// the same size. The copy and the move fail saying so, nothing stays at the target, and a move keeps its
// source with whatever the other program wrote.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHash, randomBytes } from 'node:crypto';
import { request } from 'node:http';
import { fileURLToPath } from 'node:url';
import { panelUpdated, postOk, serverForFile } from './panel-helpers.mjs';
import { KINDS, startRemote, unavailable } from './remote-servers.mjs';

const HELPER = fileURLToPath(new URL('../support/changing_file.py', import.meta.url));
const CHANGED = 'the file changed on the server while it was read';
const SOURCE_CHANGED = 'The source changed while it was moved; it was kept where it was';
// Mostly a hole: long enough to read that the change lands while it is read, without filling the disk.
// Through the jump host a read is slower, and a smaller file is as long to read.
const sizeFor = (kind) => (kind.includes('jump host') ? 32 << 20 : 200 << 20);

let s;
let ws;
serverForFile((server, events) => ([s, ws] = [server, events]));

let count = 0;

async function openAt(side, key, path) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key });
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === path, mark, `${side} at ${path}`);
}

// Starts the helper on `file` and waits until it watches it (for `event`, "open" or "access"); `done`
// settles once it changed the file, or fails when it ended without doing so.
async function changeOnRead(file, action, event) {
  const child = spawn('python3', [HELPER, file, action, event], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const said = (word) => new Promise((ok, fail) => {
    lines.on('line', (l) => l === word && ok());
    child.on('exit', (code) => fail(new Error(`the helper ended (${code}) before it said ${word}`)));
  });
  const done = said('done');
  done.catch(() => {});
  await said('ready');
  return { done, stop: () => child.kill() };
}

// What shows the server reading the file: FTP and SFTP servers open it only to send it, a WebDAV server for
// a HEAD too, so its first read is watched for; Debian's apache2 maps the file into memory (EnableMMAP On)
// and no read of it shows, so the change comes as it opens the file.
const seenReading = (remote) => (remote.fields.protocol === 'webdav' && remote.kind !== "Debian's apache2" ? 'access' : 'open');

// Waits for an event, longer than the helpers do: a whole file may be read before the change shows.
async function untilEvent(pred, mark, what, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    if (ws.since(mark).some((f) => pred(f.json))) return;
    if (Date.now() > end) assert.fail(`${what} never came`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

for (const kind of KINDS) {
  test(`a file changed on the server while it is read is not copied or moved (${kind})`, { skip: unavailable(kind), timeout: 300000 }, async () => {
    const remote = await startRemote(kind);
    const SIZE = sizeFor(kind);
    try {
      const { panel, disk } = remote.folder();
      const name = `${kind} ${count++}`;
      await postOk(s, '/api/connections', { ...remote.fields, name, remote_path: panel });
      const local = join(s.root, `target${count++}`);
      mkdirSync(local);
      const content = randomBytes(1 << 20);
      for (const [action, op] of [['append', 'move'], ['truncate', 'copy'], ['rewrite', 'move']]) {
        const file = join(disk, `${action}.bin`);
        writeFileSync(file, content);
        truncateSync(file, SIZE);
        // An old time, so a rewrite within the same second still shows.
        utimesSync(file, new Date('2020-01-01'), new Date('2020-01-01'));
        remote.own(disk);
        await openAt('left', `net:${name}`, panel);
        await openAt('right', local, local);
        const helper = await changeOnRead(file, action, seenReading(remote));
        try {
          const mark = ws.mark();
          await postOk(s, `/api/panel/right/${op}`, { src_side: 'left', paths: [`${panel}/${action}.bin`] });
          await untilEvent(panelUpdated(op === 'move' ? 'left' : 'right'), mark, `end of the ${op}`);
          await helper.done;
          const failures = ws.since(mark).map((f) => f.json).filter((e) => e.event === 'operation_failed');
          if (op === 'move' && failures.length === 1 && failures[0].error === SOURCE_CHANGED) {
            // A server that keeps a file's size and time from when it opened it (rclone) sends the file as it
            // was and says so when asked at the end of the read: the change shows only before the delete.
            assert.equal(kind, 'rclone', `${action}: only a server holding the old size and time gets this far`);
            assert.deepEqual(readdirSync(local), [`${action}.bin`]);
            rmSync(join(local, `${action}.bin`));
          } else {
            assert.deepEqual(failures.map((e) => [e.operation, e.error]), [[op, CHANGED]], action);
            assert.deepEqual(readdirSync(local), [], `${action}: nothing at the target`);
          }
          const expected = { append: SIZE + (1 << 20), truncate: SIZE / 2, rewrite: SIZE }[action];
          assert.equal(statSync(file).size, expected, `${action}: the source is kept as the other program left it`);
        } finally {
          helper.stop();
        }
      }
    } finally {
      await remote.stop();
    }
  });
}

// The stream route's body as it came: bytes, their hash, and whether it ended whole.
function streamOf(path, range) {
  return new Promise((ok, fail) => {
    const headers = range ? { range } : {};
    const req = request(`${s.base}/api/panel/left/file/stream?path=${encodeURIComponent(path)}`, { headers }, (res) => {
      const h = createHash('sha256');
      let n = 0;
      let ended = false;
      const done = (complete) => {
        if (ended) return;
        ended = true;
        ok({ status: res.statusCode, length: Number(res.headers['content-length']), n, complete, hash: h.digest('hex') });
      };
      res.on('data', (d) => {
        h.update(d);
        n += d.length;
      });
      res.on('end', () => done(res.complete));
      res.on('error', () => done(false));
      res.on('aborted', () => done(false));
    });
    req.on('error', fail);
    req.end();
  });
}

const sha = (buf) => createHash('sha256').update(buf).digest('hex');

// The servers whose stamp tells a rewrite of the same size within the same second: a WebDAV ETag made of
// the time to less than a second. nginx's ETag, FTP's MDTM and SFTP's times hold whole seconds only.
const TELLS_WITHIN_SECOND = new Set(['apache2', "Debian's apache2", 'rclone']);

// A stream whose file changes on the server while it is sent may end cut or with an error, or whole with
// the bytes of the file before or after the change; never whole with both mixed. A whole file, a range
// read on the panel's session and a range long enough to stream.
for (const kind of KINDS) {
  test(`a stream of a file changed on the server while it is sent is never whole with mixed bytes (${kind})`, { skip: unavailable(kind), timeout: 300000 }, async () => {
    const remote = await startRemote(kind);
    const SIZE = Math.min(sizeFor(kind), 64 << 20);
    try {
      const { panel, disk } = remote.folder();
      const name = `${kind} ${count++}`;
      await postOk(s, '/api/connections', { ...remote.fields, name, remote_path: panel });
      const content = randomBytes(1 << 20);
      const cases = [
        ['rewrite', undefined],
        ['append', undefined],
        ['truncate', undefined],
        ['rewrite', 'bytes=0-4194303'],
        ['rewrite', 'bytes=65536-131071'],
        ['rewrite-in-second', undefined],
        ['rewrite-in-second', 'bytes=0-4194303'],
      ].filter(([action]) => action !== 'rewrite-in-second' || TELLS_WITHIN_SECOND.has(kind));
      for (const [action, range] of cases) {
        const what = `${action} ${range ?? 'whole'}`;
        const file = join(disk, `stream-${count++}.bin`);
        writeFileSync(file, content);
        truncateSync(file, SIZE);
        utimesSync(file, new Date('2020-01-01'), new Date('2020-01-01'));
        remote.own(disk);
        const [from, to] = range ? range.slice(6).split('-').map(Number) : [0, SIZE - 1];
        const slice = (buf) => sha(buf.subarray(from, to + 1));
        const old = slice(readFileSync(file));
        await openAt('left', `net:${name}`, panel);
        const helper = await changeOnRead(file, action, seenReading(remote));
        try {
          const got = await streamOf(`${panel}/${file.slice(disk.length + 1)}`, range);
          await helper.done;
          if (got.status < 300 && got.complete && got.n === got.length) {
            // The file as it is now, whole when the change came before the server began to send it.
            const now = readFileSync(file);
            const after = range ? (now.length === SIZE ? slice(now) : '') : sha(now);
            assert.ok([old, after].includes(got.hash), `${what}: a whole body of mixed bytes`);
          }
        } finally {
          helper.stop();
        }
      }
    } finally {
      await remote.stop();
    }
  });
}
