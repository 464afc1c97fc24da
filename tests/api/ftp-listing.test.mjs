// FTP listings read as the servers write them, against pyftpdlib and vsftpd: names keep their blanks,
// links list under their own names and are never followed by a delete, a date without a year never
// lies ahead, and a failed delete names the path that failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { panelUpdated, postOk, serverForFile, state } from './panel-helpers.mjs';
import { startFtp, startVsftpd, canRunVsftpd } from '../support/ftp-server.mjs';
import { missingPeer } from '../support/peers.mjs';

let s;
let ws;
serverForFile((server, events) => ([s, ws] = [server, events]));

const SERVERS = {
  pyftpdlib: { start: () => startFtp(), skip: false },
  vsftpd: { start: () => startVsftpd(), skip: missingPeer(!canRunVsftpd() && 'vsftpd needs root (it logs in a local user)') },
};
const q = (p) => `?path=${encodeURIComponent(p)}`;
const conn = (ftp, extra = {}) => ({ name: 'ftp', protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass, ...extra });

// Connects the left panel at `path` and gives its state once listed.
async function openAt(ftp, path) {
  const mark = ws.mark();
  const r = await s.postJson('/api/connect', { side: 'left', connection: conn(ftp, { remote_path: path }) });
  assert.equal(r.status, 200, await r.text());
  await ws.next((e) => panelUpdated('left')(e) && e.state.path === path, mark, `listing of ${path}`);
  return state(s, 'left');
}

// Runs a change on the left panel and gives its failure events once the panel is listed again (or failed).
async function change(op, body) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/left/${op}`, body);
  await ws.next((e) => panelUpdated('left')(e) || (e.event === 'operation_failed' && e.operation === op), mark, `end of ${op}`);
  return ws.since(mark).map((f) => f.json).filter((e) => e.event === 'operation_failed');
}

const read = async (path) => {
  const r = await s.fetch(`/api/panel/left/file${q(path)}`);
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return body.content;
};

for (const [kind, server] of Object.entries(SERVERS)) {
  test(`names with blanks and tabs are read and deleted exactly (${kind})`, { skip: server.skip }, async () => {
    const ftp = await server.start();
    try {
      const dir = join(ftp.root, 'names');
      mkdirSync(dir);
      const list = ['dup  x.txt', 'dup x.txt', ' lead.txt', 'trail.txt  ', 'tab\tname.txt', '  both  '];
      for (const n of list) writeFileSync(join(dir, n), `content of ${JSON.stringify(n)}`);
      ftp.own?.();
      let st = await openAt(ftp, '/names');
      assert.deepEqual(st.entries.map((e) => e.name).sort(), [...list].sort());
      for (const n of list) {
        const entry = st.entries.find((e) => e.name === n);
        assert.equal(entry.size, Buffer.byteLength(`content of ${JSON.stringify(n)}`), JSON.stringify(n));
        assert.equal(await read(`/names/${n}`), `content of ${JSON.stringify(n)}`, JSON.stringify(n));
      }
      for (const [i, n] of list.entries()) {
        assert.deepEqual(await change('delete', { paths: [`/names/${n}`] }), [], JSON.stringify(n));
        assert.ok(!existsSync(join(dir, n)), `${JSON.stringify(n)} is gone`);
        for (const other of list.slice(i + 1)) assert.ok(existsSync(join(dir, other)), `${JSON.stringify(other)} is kept`);
      }
    } finally {
      await ftp.stop();
    }
  });

  test(`links list under their own names and a tree delete keeps their targets (${kind})`, { skip: server.skip }, async () => {
    const ftp = await server.start();
    try {
      const r = ftp.root;
      mkdirSync(join(r, 'keep/inside'), { recursive: true });
      writeFileSync(join(r, 'keep/k.txt'), 'kept file');
      mkdirSync(join(r, 't/sub'), { recursive: true });
      writeFileSync(join(r, 't/f.txt'), 'f');
      writeFileSync(join(r, 't/sub/g.txt'), 'g');
      symlinkSync('../keep', join(r, 't/dlink'));
      symlinkSync('../keep/k.txt', join(r, 't/flink'));
      symlinkSync('nowhere', join(r, 't/dangling'));
      symlinkSync('../../keep', join(r, 't/sub/deep'));
      ftp.own?.();
      const st = await openAt(ftp, '/t');
      const byName = Object.fromEntries(st.entries.map((e) => [e.name, e]));
      assert.deepEqual(Object.keys(byName).sort(), ['dangling', 'dlink', 'f.txt', 'flink', 'sub']);
      assert.equal(byName.dlink.is_dir, true, 'a link to a folder is entered as one');
      assert.equal(byName.flink.is_dir, false);
      assert.equal(byName.flink.size, 'kept file'.length, 'a link to a file has its size');
      assert.equal(byName.dangling.is_dir, false);
      assert.equal(await read('/t/flink'), 'kept file');
      const mark = ws.mark();
      await postOk(s, '/api/panel/left/enter', { name: 'dlink' });
      const inside = await ws.next((e) => panelUpdated('left')(e) && e.state.path === '/t/dlink', mark, 'entering the link');
      assert.deepEqual(inside.json.state.entries.map((e) => e.name).sort(), ['inside', 'k.txt']);

      await openAt(ftp, '/');
      assert.deepEqual(await change('delete', { paths: ['/t'] }), []);
      assert.ok(!existsSync(join(r, 't')), 'the whole tree is gone');
      assert.equal(readFileSync(join(r, 'keep/k.txt'), 'utf8'), 'kept file');
      assert.ok(existsSync(join(r, 'keep/inside')));
    } finally {
      await ftp.stop();
    }
  });

  test(`a name that is not UTF-8 reaches its own entry, or is refused when two read alike (${kind})`, { skip: server.skip }, async () => {
    const ftp = await server.start();
    try {
      const dir = join(ftp.root, 'raw');
      const bytes = (name) => Buffer.from(join(dir, name), 'latin1');
      mkdirSync(dir);
      writeFileSync(bytes('caf\xe9.txt'), 'latin bytes');
      writeFileSync(join(dir, 'caf\uFFFD.txt'), 'a real U+FFFD name');
      mkdirSync(bytes('d\xff'));
      writeFileSync(bytes('d\xff/x.txt'), 'x');
      ftp.own?.();
      const listed = '/raw/caf\uFFFD.txt';
      const st = await openAt(ftp, '/raw');
      assert.deepEqual(st.entries.map((e) => e.name).sort(), ['caf\uFFFD.txt', 'caf\uFFFD.txt', 'd\uFFFD']);

      let r = await s.fetch(`/api/panel/left/file${q(listed)}`);
      assert.equal(r.status, 500);
      assert.equal((await r.json()).error, '"caf\uFFFD.txt" could name more than one entry of /raw (a name that is not UTF-8 shows like another): rename one of them');
      const refused = await change('delete', { paths: [listed] });
      assert.equal(refused.length, 1);
      assert.equal(readFileSync(bytes('caf\xe9.txt'), 'utf8'), 'latin bytes', 'neither file is touched');
      assert.equal(readFileSync(join(dir, 'caf\uFFFD.txt'), 'utf8'), 'a real U+FFFD name');

      rmSync(join(dir, 'caf\uFFFD.txt'));
      assert.equal(await read(listed), 'latin bytes');
      // Streamed whole too: the stamps before and after the transfer ask for the same entry.
      r = await s.fetch(`/api/panel/left/file/stream${q(listed)}`);
      assert.equal(r.status, 200);
      assert.equal(await r.text(), 'latin bytes');
      assert.deepEqual(await change('rename', { old_path: listed, new_name: 'moved.txt' }), []);
      assert.equal(readFileSync(join(dir, 'moved.txt'), 'utf8'), 'latin bytes');
      assert.equal(await read('/raw/d\uFFFD/x.txt'), 'x');
      assert.deepEqual(await change('delete', { paths: ['/raw/d\uFFFD'] }), []);
      assert.deepEqual(readdirSync(dir), ['moved.txt']);
    } finally {
      await ftp.stop();
    }
  });

  test(`a delete of several paths names the one that failed (${kind})`, { skip: server.skip }, async () => {
    const ftp = await server.start();
    try {
      writeFileSync(join(ftp.root, 'a'), 'a');
      writeFileSync(join(ftp.root, 'b'), 'b');
      ftp.own?.();
      await openAt(ftp, '/');
      const failures = await change('delete', { paths: ['/a', '/missing', '/b'] });
      assert.equal(failures.length, 1, JSON.stringify(failures));
      assert.equal(failures[0].path, '/missing');
      assert.deepEqual(failures[0].paths, ['/a', '/missing', '/b']);
      assert.match(failures[0].error, /^Invalid response: \[550\] /);
      assert.ok(!existsSync(join(ftp.root, 'a')));
      assert.ok(existsSync(join(ftp.root, 'b')), 'the paths after the failure are not tried');
    } finally {
      await ftp.stop();
    }
  });
}

// libfaketime, loaded into the program itself (the faketime command would run it as a child of its own).
const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';

test('a date without a year is never put ahead of the clock', { skip: existsSync(FAKETIME) ? false : 'needs faketime' }, async () => {
  // This server's clock says early January; the FTP server lists a file of last November without its year.
  // A sanitized build lets the preloaded library come before its runtime.
  const asan = `${process.env.ASAN_OPTIONS ?? ''}:verify_asan_link_order=0`;
  const late = await startServer({ env: { LD_PRELOAD: FAKETIME, FAKETIME: '@2027-01-10 12:00:00', ASAN_OPTIONS: asan } });
  const ftp = await startFtp();
  try {
    const when = new Date('2026-11-20T08:30:00Z');
    writeFileSync(join(ftp.root, 'old.txt'), 'old');
    utimesSync(join(ftp.root, 'old.txt'), when, when);
    const r = await late.postJson('/api/connect', { side: 'left', connection: conn(ftp) });
    assert.equal(r.status, 200, await r.text());
    const st = await (await late.fetch('/api/panel/left/state')).json();
    assert.equal(st.entries.find((e) => e.name === 'old.txt').modified, '2026-11-20 08:30:00');
  } finally {
    await ftp.stop();
    await late.stop();
  }
});
