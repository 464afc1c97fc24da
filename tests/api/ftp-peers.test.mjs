// FTP and SFTP servers as distributions ship them: a server that stores another name than it was sent
// fails the store, names starting with "." are listed, sessions no panel holds are closed, and copies of
// many files log in once rather than once a file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { panelUpdated, postOk, serverForFile } from './panel-helpers.mjs';
import { startRemote, unavailable } from './remote-servers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

let s;
let ws;
serverForFile((server, events) => ([s, ws] = [server, events]));

let count = 0;
const localFolder = () => {
  const dir = join(s.root, `local${count++}`);
  mkdirSync(dir);
  return dir;
};

// Saves a connection and opens it in `side` at `path`; the panel's entries.
async function open(side, fields, path, name = `peer ${count++}`) {
  await postOk(s, '/api/connections', { ...fields, name, remote_path: path });
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: `net:${name}` });
  const { json } = await ws.next((x) => panelUpdated(side)(x) && x.state.path === path, mark, `${side} at ${path}`);
  return json.state.entries.map((x) => x.name);
}

async function openLocal(side, folder) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: folder });
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === folder, mark, `${side} at ${folder}`);
}

// Runs a change on `side` and waits for `end` (the listing after it); the failures it pushed.
async function change(side, route, body, end = panelUpdated(side)) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/${route}`, body);
  await ws.next(end, mark, `the end of ${route}`, 60000);
  return ws.since(mark).map((f) => f.json).filter((e) => e.event === 'operation_failed').map((e) => e.error);
}

test('a server that stores another name fails the copy, move, overwrite, mkdir and rename and keeps the source (pure-ftpd)', { skip: unavailable('pure-ftpd') }, async () => {
  const remote = await startRemote('pure-ftpd');
  try {
    const { panel, disk } = remote.folder();
    writeFileSync(join(disk, 'old\tname.txt'), 'OLD!');
    for (const name of ['taken_name.txt', 'one.txt', 'two.txt']) writeFileSync(join(disk, name), name);
    remote.own(disk);
    const local = localFolder();
    for (const name of ['a\tb.txt', 'moved\tfile.txt', 'old\tname.txt']) writeFileSync(join(local, name), 'new!');
    await openLocal('left', local);
    await open('right', remote.fields, panel);

    const cases = [
      { what: 'a copy to a new name', route: 'copy', name: 'a\tb.txt' },
      { what: 'a move', route: 'move', name: 'moved\tfile.txt' },
      { what: 'an overwrite of a file of the same size', route: 'copy', name: 'old\tname.txt' },
    ];
    for (const c of cases) {
      const failures = await change('right', c.route, { src_side: 'left', paths: [join(local, c.name)] });
      assert.equal(failures.length, 1, `${c.what}: ${failures}`);
      assert.match(failures[0], /the server stored the file under another name/, c.what);
      assert.ok(existsSync(join(local, c.name)), `${c.what}: the source is kept`);
    }
    assert.equal(readFileSync(join(disk, 'old\tname.txt'), 'utf8'), 'OLD!', 'the overwritten file keeps its bytes');

    const made = await change('right', 'mkdir', { name: '  lead and trail  ' }, (e) => e.event === 'operation_failed');
    assert.equal(made.length, 1, String(made));
    assert.match(made[0], /the server made the folder under another name/);

    // A rename never replaces the file the server reads the new name as, and one it did under another name is
    // taken back.
    const renames = [
      { from: 'one.txt', to: 'taken\tname.txt', error: /the server reads "taken\tname.txt" as the name of another file/ },
      { from: 'two.txt', to: 'free\tname.txt', error: /the server renamed the entry under another name/ },
    ];
    for (const r of renames) {
      const ended = (e) => e.event === 'operation_failed' || panelUpdated('right')(e);
      const failures = await change('right', 'rename', { old_path: `${panel}/${r.from}`, new_name: r.to }, ended);
      assert.equal(failures.length, 1, `${r.to}: ${failures}`);
      assert.match(failures[0], r.error);
    }
    for (const name of ['taken_name.txt', 'one.txt', 'two.txt']) assert.equal(readFileSync(join(disk, name), 'utf8'), name);
    assert.ok(!existsSync(join(disk, 'free_name.txt')), 'nothing is left under the name the server made');
    assert.deepEqual(readdirSync(disk).filter((n) => n.startsWith('.')), [], 'no temporary is left');
  } finally {
    await remote.stop();
  }
});

for (const kind of ['proftpd', 'pure-ftpd']) {
  test(`names starting with "." are listed, and a folder holding them is deleted (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind);
    try {
      const { panel, disk } = remote.folder();
      writeFileSync(join(disk, '.profile'), 'x');
      mkdirSync(join(disk, 'tree'));
      writeFileSync(join(disk, 'tree', '.hidden'), 'y');
      remote.own(disk);
      assert.deepEqual((await open('right', remote.fields, panel)).sort(), ['.profile', 'tree']);
      assert.deepEqual(await change('right', 'delete', { paths: [`${panel}/tree`] }), []);
      assert.deepEqual(readdirSync(disk), ['.profile']);
    } finally {
      await remote.stop();
    }
  });
}

// ProFTPD allows 30 sessions at once as shipped: a login kept for each opening would fail from the 31st on.
// Each opening, from the panel's folder on the server, makes a provider of its own; the history keeps the
// ones before.
test('opening a saved connection again and again keeps no session open that no panel holds (proftpd)', { skip: unavailable('proftpd') }, async () => {
  const remote = await startRemote('proftpd');
  try {
    const { panel } = remote.folder();
    const local = localFolder();
    const sessions = () => remote.pids().length - 1;
    await postOk(s, '/api/connections', { ...remote.fields, name: 'proftpd again', remote_path: panel });
    for (let i = 0; i < 50; i++) {
      const mark = ws.mark();
      await postOk(s, '/api/panel/right/activate', { key: 'net:proftpd again' });
      const { json: e } = await ws.next((x) => (panelUpdated('right')(x) && x.state.path === panel) || x.event === 'operation_failed', mark, `opening ${i}`);
      assert.equal(e.event, 'panel_updated', `opening ${i}: ${JSON.stringify(e)}`);
    }
    await openLocal('right', local);
    const end = Date.now() + 30000;
    while (sessions() > 0 && Date.now() < end) await new Promise((ok) => setTimeout(ok, 20));
    assert.equal(sessions(), 0, 'every session closed');
  } finally {
    await remote.stop();
  }
});

// Logins the server took: pyftpdlib's USER commands, sshd's accepted passwords.
const LOGINS = {
  ftp: async () => {
    const ftp = await startFtp({ trace: true });
    return {
      fields: { protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass },
      panel: '/', disk: ftp.root, logins: () => ftp.done().filter(([verb]) => verb === 'USER').length,
      commands: () => ftp.done(), stop: () => ftp.stop(),
    };
  },
  sftp: async () => {
    const remote = await startRemote('sshd');
    const { panel, disk } = remote.folder();
    return {
      fields: remote.fields, panel, disk, own: () => remote.own(disk), stop: () => remote.stop(),
      logins: () => (remote.log().match(/Accepted password/g) ?? []).length,
    };
  },
};

for (const protocol of ['ftp', 'sftp']) {
  test(`a copy of many files from ${protocol} logs in once for them all, not once a file`, { skip: protocol === 'sftp' && unavailable('sshd') }, async () => {
    const server = await LOGINS[protocol]();
    try {
      for (let i = 0; i < 12; i++) writeFileSync(join(server.disk, `f${i}.txt`), `file ${i}\n`.repeat(200));
      server.own?.();
      const names = (await open('left', server.fields, server.panel)).filter((n) => n.startsWith('f'));
      assert.equal(names.length, 12);
      const local = localFolder();
      await openLocal('right', local);
      const before = server.logins();
      assert.deepEqual(await change('right', 'copy', { src_side: 'left', paths: names.map((n) => `${server.panel.replace(/\/$/, '')}/${n}`) }), []);
      assert.equal(readdirSync(local).length, 12);
      assert.ok(server.logins() - before <= 1, `${server.logins() - before} logins for 12 files`);
    } finally {
      await server.stop();
    }
  });
}

test('a ranged FTP read stamps once before and once after, within the size, and aborts the transfer', async () => {
  const server = await LOGINS.ftp();
  try {
    writeFileSync(join(server.disk, 'big.bin'), Buffer.alloc(1 << 20, 7));
    await open('right', server.fields, '/');
    const from = server.commands().length;
    const r = await s.fetch(`/api/panel/right/file/stream?path=${encodeURIComponent('/big.bin')}`, { headers: { range: 'bytes=1000-1999' } });
    assert.equal(r.status, 206);
    assert.equal((await r.arrayBuffer()).byteLength, 1000);
    const verbs = server.commands().slice(from).map(([verb]) => verb);
    const times = (verb) => verbs.filter((v) => v === verb).length;
    // The route's own SIZE, then a stamp (SIZE, MDTM) on each side of the read.
    assert.deepEqual([times('SIZE'), times('MDTM'), times('RETR'), times('ABOR')], [3, 2, 1, 1], verbs.join(' '));
  } finally {
    await server.stop();
  }
});
