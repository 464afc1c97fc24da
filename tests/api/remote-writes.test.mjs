// Writes into remote folders against the real servers: an overwrite replaces the file whole or leaves it
// as it was (a temporary name beside it, then a rename), a server that stops part way fails the write
// once within its time limit and the next operation reconnects and tidies up, and copies and uploads
// of files far larger than a piece hold a few MiB whatever their size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { isSanitized } from './harness.mjs';
import { panelUpdated, postOk, serverForFile } from './panel-helpers.mjs';
import { KINDS, startRemote, unavailable } from './remote-servers.mjs';
import { startHostileSftp } from '../support/hostile-servers.mjs';

// How long a provider waits on a silent server, set the one way the server takes it.
const LIMIT_MS = 3000;
const q = (p) => `?path=${encodeURIComponent(p)}`;

let s;
let ws;
const limit = String(LIMIT_MS);
serverForFile((server, events) => ([s, ws] = [server, events]),
  { env: { VARNOLT_FTP_TIMEOUT_MS: limit, VARNOLT_SFTP_TIMEOUT_MS: limit, VARNOLT_WEBDAV_TIMEOUT_MS: limit } });

let count = 0;
const pattern = (size, seed) => {
  const unit = randomBytes(65536);
  unit[0] = seed;
  const out = Buffer.alloc(size);
  for (let at = 0; at < size; at += unit.length) unit.copy(out, at);
  return out;
};
const localFolder = () => {
  const dir = join(s.root, `local${count++}`);
  mkdirSync(dir);
  return dir;
};

// Saves a connection to `remote` and opens it in `side` at `path`.
async function open(side, remote, path) {
  const name = `${remote.kind} ${count++}`;
  await postOk(s, '/api/connections', { ...remote.fields, name, remote_path: path });
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: `net:${name}` });
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === path, mark, `${side} at ${path}`);
}

async function openLocal(side, folder) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: folder });
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === folder, mark, `${side} at ${folder}`);
}

// Waits for an event, longer than the helpers do: large copies on a loaded machine.
async function waitEvent(pred, mark, what, ms = 180000) {
  const end = Date.now() + ms;
  for (;;) {
    const hit = ws.since(mark).find((f) => pred(f.json));
    if (hit) return hit.json;
    if (Date.now() > end) {
      const seen = ws.since(mark).map((f) => f.json.event === 'operation_failed' ? `${f.json.operation}: ${f.json.error}` : f.json.event);
      assert.fail(`${what} never came; came instead: ${seen.join(', ').slice(-2000)}`);
    }
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

// Copies `path` of `from` into the folder of `to`; the failures once the target was listed again.
async function copy(from, to, path) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${to}/copy`, { src_side: from, paths: [path] });
  await waitEvent(panelUpdated(to), mark, `end of the copy of ${path}`);
  return ws.since(mark).map((f) => f.json).filter((e) => e.event === 'operation_failed').map((e) => e.error);
}

// The next operation on the server: a new folder, listed.
async function mkdirListed(side, name) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/mkdir`, { name });
  await ws.next((e) => panelUpdated(side)(e) && e.state.entries.some((x) => x.name === name), mark, `mkdir ${name}`);
}

const upload = (side, path, body) => s.fetch(`/api/panel/${side}/upload${q(path)}`, { method: 'POST', body });
const sorted = (dir) => readdirSync(dir).sort();

// Stops a remote server's processes (SIGSTOP) and lets them go on again; resuming twice is harmless.
function pauser(remote) {
  let stopped = [];
  return {
    pause() {
      // Parents first, then the tree again until it holds no process not yet stopped: a server that spawns
      // workers as it goes (Apache as Debian ships it) may have made one between the look and the stop.
      for (let fresh = remote.pids(); fresh.length > 0; fresh = remote.pids().filter((pid) => !stopped.includes(pid))) {
        for (const pid of fresh) try { process.kill(pid, 'SIGSTOP'); } catch {}
        stopped.push(...fresh);
      }
    },
    resume() {
      for (const pid of stopped) try { process.kill(pid, 'SIGCONT'); } catch {}
      stopped = [];
    },
  };
}

for (const kind of KINDS) {
  test(`an overwrite replaces the file whole, by copy, upload and save (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind);
    try {
      const { panel, disk } = remote.folder();
      writeFileSync(join(disk, 'f.bin'), pattern(30000, 1));
      if (remote.fields.protocol === 'sftp') chmodSync(join(disk, 'f.bin'), 0o640);
      remote.own(disk);
      const local = localFolder();
      const copied = pattern(300000, 2);
      writeFileSync(join(local, 'f.bin'), copied);
      writeFileSync(join(local, 'new.bin'), copied);
      await openLocal('left', local);
      await open('right', remote, panel);

      assert.deepEqual(await copy('left', 'right', join(local, 'f.bin')), []);
      assert.ok(readFileSync(join(disk, 'f.bin')).equals(copied));
      assert.deepEqual(await copy('left', 'right', join(local, 'new.bin')), [], 'a new file');
      assert.ok(readFileSync(join(disk, 'new.bin')).equals(copied));
      const uploaded = pattern(500000, 3);
      const up = await upload('right', `${panel}/f.bin`, uploaded);
      assert.equal(up.status, 200, await up.text());
      assert.ok(readFileSync(join(disk, 'f.bin')).equals(uploaded));
      const saved = await s.fetch('/api/panel/right/file', {
        method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: `${panel}/f.bin`, content: 'saved' }),
      });
      assert.equal(saved.status, 200, await saved.text());
      assert.equal(readFileSync(join(disk, 'f.bin'), 'utf8'), 'saved');
      assert.deepEqual(sorted(disk), ['f.bin', 'new.bin'], 'no temporary left beside');
      // The replaced file keeps its permission bits where the protocol carries them.
      if (remote.fields.protocol === 'sftp') assert.equal(statSync(join(disk, 'f.bin')).mode & 0o7777, 0o640);
    } finally {
      await remote.stop();
    }
  });

  test(`a save given the stamp it read writes only over that file (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind);
    try {
      const { panel, disk } = remote.folder();
      const file = join(disk, 's.txt');
      writeFileSync(file, 'first');
      remote.own(disk);
      await open('right', remote, panel);
      const put = (body) => s.fetch('/api/panel/right/file', { method: 'PUT', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ path: `${panel}/s.txt`, ...body }) });
      const read = await s.fetch(`/api/panel/right/file${q(`${panel}/s.txt`)}`);
      assert.equal(read.status, 200);
      const stamp = read.headers.get('x-varnolt-stamp');
      assert.ok(stamp);
      const saved = await put({ content: 'mine', stamp });
      assert.equal(saved.status, 200, await saved.text());
      const next = saved.headers.get('x-varnolt-stamp');
      assert.ok(next && next !== stamp);
      // Another program writes the file on the server: a save with the stamp read before writes nothing.
      writeFileSync(file, 'theirs, longer');
      remote.own(disk);
      for (const old of [stamp, next]) {
        const refused = await put({ content: 'stale', stamp: old });
        assert.equal(refused.status, 409, await refused.text());
      }
      assert.equal(readFileSync(file, 'utf8'), 'theirs, longer');
      assert.deepEqual(sorted(disk), ['s.txt'], 'no temporary left beside');
      assert.equal((await put({ content: 'plain' })).status, 200);
      assert.equal(readFileSync(file, 'utf8'), 'plain');
    } finally {
      await remote.stop();
    }
  });

  test(`a server stopped part way fails the write once within its limit and keeps the old file (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind);
    const server = pauser(remote);
    try {
      const { panel, disk } = remote.folder();
      const old = pattern(30000, 4);
      writeFileSync(join(disk, 'f.bin'), old);
      remote.own(disk);
      await open('right', remote, panel);

      // An upload whose body this test hands out: a first part, the server stopped, then the rest.
      const body = pattern(8 << 20, 5);
      const answer = new Promise((ok, fail) => {
        const req = request(`${s.base}/api/panel/right/upload${q(`${panel}/f.bin`)}`,
          // A connection of its own: one kept alive from the test before may be closed by the server's
          // idle limit just as this request goes out on it.
          { method: 'POST', agent: false, headers: { 'content-length': String(body.length) } }, (res) => {
            let text = '';
            res.on('data', (d) => (text += d));
            res.on('end', () => ok({ status: res.statusCode, text, at: Date.now() }));
          });
        req.on('error', fail);
        req.write(body.subarray(0, 1 << 20));
        setTimeout(() => {
          server.pause();
          answer.stoppedAt = Date.now();
          req.end(body.subarray(1 << 20));
        }, 1000);
      });
      const got = await answer;
      const took = got.at - answer.stoppedAt;
      assert.notEqual(got.status, 200, got.text);
      // One wait for the silent server, not one for the write and another for closing the file.
      assert.ok(took < 2 * LIMIT_MS - 500, `the write failed ${took} ms after the server stopped (limit ${LIMIT_MS} ms): ${got.text}`);
      server.resume();
      // A server that resumes first finishes the request that was cut (rclone writes what reached it).
      await new Promise((ok) => setTimeout(ok, 300));
      // The dropped session is not used again: the next operation connects anew and succeeds, and
      // the temporary the failed write left is gone once the server answers again.
      await mkdirListed('right', 'after');
      assert.ok(readFileSync(join(disk, 'f.bin')).equals(old), 'the old file is byte-identical');
      assert.deepEqual(sorted(disk), ['after', 'f.bin']);
    } finally {
      server.resume();
      await remote.stop();
    }
  });
}

// Some hosted SFTP services refuse SETSTAT and FSETSTAT: carrying the old file's mode over is best effort,
// and the overwrite itself succeeds.
test('an overwrite on an SFTP server that refuses to set attributes replaces the file and leaves no temporary', async () => {
  const disk = mkdtempSync(join(tmpdir(), 'varnolt-no-setstat-'));
  const sftp = await startHostileSftp('folder', { root: disk, noSetstat: true });
  try {
    writeFileSync(join(disk, 'f.bin'), pattern(30000, 12));
    const remote = { kind: 'no-setstat', fields: { protocol: 'sftp', host: '127.0.0.1', port: sftp.port, user: 'u', pass: 'p' } };
    const local = localFolder();
    const copied = pattern(300000, 13);
    writeFileSync(join(local, 'f.bin'), copied);
    await openLocal('left', local);
    await open('right', remote, '/');
    assert.deepEqual(await copy('left', 'right', join(local, 'f.bin')), []);
    assert.ok(readFileSync(join(disk, 'f.bin')).equals(copied));
    const uploaded = pattern(500000, 14);
    const up = await upload('right', '/f.bin', uploaded);
    assert.equal(up.status, 200, await up.text());
    assert.ok(readFileSync(join(disk, 'f.bin')).equals(uploaded));
    assert.deepEqual(sorted(disk), ['f.bin'], 'no temporary left beside');
  } finally {
    await sftp.stop();
    rmSync(disk, { recursive: true, force: true });
  }
});

// A copy into a panel that leaves the connection while the copy runs is stopped there: no part of the file
// stays under its name, and what the stopped write left beside is removed by the next session to the
// same account, although the provider that wrote it is gone.
// lighttpd takes the whole body into its spool before any of it shows there: the copy is done by then.
const caughtPartWay = (kind) => kind === 'lighttpd' && 'lighttpd shows no part of a body it takes';
for (const kind of KINDS) {
  test(`a copy stopped by leaving the connection leaves nothing once the account is used again (${kind})`, { skip: unavailable(kind) || caughtPartWay(kind) }, async () => {
    const remote = await startRemote(kind);
    const server = pauser(remote);
    try {
      const { panel, disk } = remote.folder();
      remote.own(disk);
      const local = localFolder();
      writeFileSync(join(local, 'big.bin'), pattern(64 << 20, 11));
      await openLocal('left', local);
      await open('right', remote, panel);
      const mark = ws.mark();
      await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [join(local, 'big.bin')] });
      // Part of the file reached the server (nginx holds a body elsewhere until it is whole): it stops
      // there, and the panel leaves the connection.
      const receiving = [disk, remote.server?.spool].filter(Boolean);
      const end = Date.now() + 30000;
      while (!receiving.some((dir) => readdirSync(dir).some((n) => statSync(join(dir, n)).size > 0))) {
        if (Date.now() > end) assert.fail('nothing of the copy reached the server');
        await new Promise((ok) => setTimeout(ok, 5));
      }
      server.pause();
      await openLocal('right', localFolder());
      // Past the 60 s a silent server is given: whatever step the stop missed, the copy has ended by then.
      await waitEvent((e) => e.event === 'operation_failed' && e.operation === 'copy', mark, 'the stopped copy', 90000);
      server.resume();
      await new Promise((ok) => setTimeout(ok, 300));
      assert.ok(!readdirSync(disk).includes('big.bin'), 'no part of the file under its name');
      await open('right', remote, panel);
      await mkdirListed('right', 'after');
      // On a slow machine the stopped write may still be ending on its own thread: what it leaves then
      // joins the account's list, and the next listing removes it. Each round lists the folder again.
      const until = Date.now() + 60000;
      while (sorted(disk).length !== 1 && Date.now() < until) {
        const mark = ws.mark();
        await postOk(s, '/api/panel/right/breadcrumb', { level: 99 });
        await ws.next(panelUpdated('right'), mark, 'the folder listed again');
      }
      assert.deepEqual(sorted(disk), ['after']);
    } finally {
      server.resume();
      await remote.stop();
    }
  });
}

// A file-size limit on the server (as a full disk or a quota would): the write fails part way.
for (const kind of ['pyftpdlib', 'vsftpd', 'sshd']) {
  test(`a file-size limit on the server fails the overwrite and keeps the old file (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind, { wrap: ['/usr/bin/prlimit', `--fsize=${1 << 20}`, '--'] });
    try {
      const { panel, disk } = remote.folder();
      const old = pattern(30000, 6);
      writeFileSync(join(disk, 'f.bin'), old);
      remote.own(disk);
      const local = localFolder();
      writeFileSync(join(local, 'f.bin'), pattern(3 << 20, 7));
      await openLocal('left', local);
      await open('right', remote, panel);
      const failures = await copy('left', 'right', join(local, 'f.bin'));
      assert.equal(failures.length, 1, JSON.stringify(failures));
      const up = await upload('right', `${panel}/f.bin`, pattern(3 << 20, 8));
      assert.notEqual(up.status, 200);
      await mkdirListed('right', 'after');
      assert.ok(readFileSync(join(disk, 'f.bin')).equals(old), 'the old file is byte-identical');
      assert.deepEqual(sorted(disk), ['after', 'f.bin']);
    } finally {
      await remote.stop();
    }
  });
}

const status = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${s.pid}/status`, 'utf8'))[1]);

test('copies and uploads between the disk, FTP and SFTP hold a few MiB whatever the size', { skip: unavailable('sshd') || (isSanitized() && 'the sanitizer keeps freed memory resident') }, async () => {
  const BIG = 192 << 20;
  const ftp = await startRemote('pyftpdlib');
  const sftp = await startRemote('sshd').catch(async (e) => { await ftp.stop(); throw e; });
  try {
    const local = localFolder();
    const back = localFolder();
    const big = pattern(BIG, 9);
    writeFileSync(join(local, 'big.bin'), big);
    const f = ftp.folder();
    const t = sftp.folder();
    // Every direction once before measuring, with a small file: connections and buffers made.
    writeFileSync(join(local, 'small.bin'), pattern(1 << 20, 10));
    await openLocal('left', local);
    await open('right', ftp, f.panel);
    assert.deepEqual(await copy('left', 'right', join(local, 'small.bin')), []);
    const before = status('VmHWM');

    assert.deepEqual(await copy('left', 'right', join(local, 'big.bin')), [], 'disk to FTP');
    assert.equal(statSync(join(f.disk, 'big.bin')).size, BIG);
    await openLocal('left', back);
    assert.deepEqual(await copy('right', 'left', `${f.panel}/big.bin`), [], 'FTP to disk');
    assert.ok(readFileSync(join(back, 'big.bin')).equals(big));
    await open('left', sftp, t.panel);
    assert.deepEqual(await copy('right', 'left', `${f.panel}/big.bin`), [], 'FTP to SFTP');
    assert.equal(statSync(join(t.disk, 'big.bin')).size, BIG);
    const up = await upload('left', `${t.panel}/up.bin`, big);
    assert.equal(up.status, 200, 'upload into SFTP');
    assert.ok(readFileSync(join(t.disk, 'up.bin')).equals(big));

    const grown = status('VmHWM') - before;
    console.log(`peak resident memory grew by ${grown} KiB (before: ${before} KiB)`);
    assert.ok(grown < 64 * 1024, `peak resident memory grew by ${grown} KiB over copies of ${BIG >> 20} MiB`);
  } finally {
    await ftp.stop();
    await sftp.stop();
  }
});
