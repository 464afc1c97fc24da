// One remote account open in both panels: a copy or a move of a file onto itself touches nothing and
// says so, whatever the saved connections are named; a copy to another folder of the same account works.
// A move whose two folders are one folder reached another way (two names of the server, a folder link on
// it, the server serving this disk) is caught the same way before anything is written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { panelUpdated, postOk, serverForFile } from './panel-helpers.mjs';
import { KINDS, startRemote, unavailable } from './remote-servers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

let s;
let ws;
serverForFile((server, events) => ([s, ws] = [server, events]));

const SAME = 'The source and the target are the same file';

// Opens a saved connection in a panel and waits for its listing.
async function open(side, name, path) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: `net:${name}` });
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === path, mark, `${side} at ${path}`);
}

// Runs a copy or move from left to right and gives its failure events once both panels are listed again.
async function transfer(op, path) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/right/${op}`, { src_side: 'left', paths: [path] });
  // A move lists its target and then its source; a copy only its target.
  const last = op === 'move' ? 'left' : 'right';
  await ws.next(panelUpdated(last), mark, `end of the ${op}`);
  return ws.since(mark).map((f) => f.json).filter((e) => e.event === 'operation_failed');
}

for (const kind of KINDS) {
  test(`a copy or a move onto itself keeps the file (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind);
    try {
      const { panel, disk } = remote.folder();
      writeFileSync(join(disk, 'f.txt'), 'keep me');
      mkdirSync(join(disk, 'other'));
      remote.own(disk);
      const file = `${panel}/f.txt`;
      // Two saved connections to one account; for WebDAV the second base URL ends in "/".
      const second = remote.fields.protocol === 'webdav' ? { host: `${remote.fields.host}/` } : {};
      await postOk(s, '/api/connections', { ...remote.fields, name: `${kind} one`, remote_path: panel });
      await postOk(s, '/api/connections', { ...remote.fields, ...second, name: `${kind} two`, remote_path: panel });
      for (const [left, right] of [[`${kind} one`, `${kind} one`], [`${kind} one`, `${kind} two`]]) {
        await open('left', left, panel);
        await open('right', right, panel);
        for (const op of ['move', 'copy']) {
          const failures = await transfer(op, file);
          assert.deepEqual(failures, [{ event: 'operation_failed', side: 'right', operation: op, path: file, error: SAME }],
            `${op} from ${left} to ${right}`);
          assert.equal(readFileSync(join(disk, 'f.txt'), 'utf8'), 'keep me', `${op} from ${left} to ${right}`);
        }
      }
      // Another folder of the same account is no longer the same file.
      await open('right', `${kind} two`, panel);
      const mark = ws.mark();
      await postOk(s, '/api/panel/right/enter', { name: 'other' });
      await ws.next((e) => panelUpdated('right')(e) && e.state.path === `${panel}/other`, mark, 'right in other');
      assert.deepEqual(await transfer('copy', file), []);
      assert.equal(readFileSync(join(disk, 'other/f.txt'), 'utf8'), 'keep me');
      assert.ok(existsSync(join(disk, 'f.txt')));
    } finally {
      await remote.stop();
    }
  });
}

// Opens a native folder in a panel and waits for its listing.
async function openDisk(side, folder) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: folder });
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === folder, mark, `${side} at ${folder}`);
}

for (const kind of KINDS) {
  test(`a move between two ways to one folder keeps the file (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind);
    try {
      const { panel, disk } = remote.folder();
      writeFileSync(join(disk, 'f.txt'), 'keep me');
      mkdirSync(join(disk, 'real'));
      writeFileSync(join(disk, 'real/g.txt'), 'keep me too');
      symlinkSync('real', join(disk, 'link'));
      remote.own(disk);
      const webdav = remote.fields.protocol === 'webdav';
      const localhost = webdav ? { host: remote.fields.host.replace('127.0.0.1', 'localhost') } : { host: 'localhost' };
      const save = (name, path, more = {}) =>
        postOk(s, '/api/connections', { ...remote.fields, ...more, name: `${kind} ${name}`, remote_path: path });
      await save('ip', panel);
      await save('localhost', panel, localhost);
      await save('real', `${panel}/real`);
      await save('link', `${panel}/link`);
      const cases = [
        { what: 'two names of the server', left: ['ip', panel], right: ['localhost', panel], file: 'f.txt' },
        // rclone serves no links unless told to follow them.
        { what: 'a folder link on the server', left: ['real', `${panel}/real`], right: ['link', `${panel}/link`], file: 'real/g.txt', skip: kind === 'rclone' },
        { what: 'the server serving this disk', left: ['ip', panel], right: null, file: 'f.txt' },
      ];
      for (const c of cases) {
        if (c.skip) continue;
        const before = readdirSync(join(disk, c.file, '..')).sort();
        const content = readFileSync(join(disk, c.file), 'utf8');
        await open('left', `${kind} ${c.left[0]}`, c.left[1]);
        if (c.right) await open('right', `${kind} ${c.right[0]}`, c.right[1]);
        else await openDisk('right', disk);
        const path = `${c.left[1]}/${c.file.split('/').pop()}`;
        const failures = await transfer('move', path);
        assert.deepEqual(failures, [{ event: 'operation_failed', side: 'right', operation: 'move', path, error: SAME }], c.what);
        assert.equal(readFileSync(join(disk, c.file), 'utf8'), content, c.what);
        assert.deepEqual(readdirSync(join(disk, c.file, '..')).sort(), before, `${c.what}: nothing left beside`);
      }
    } finally {
      await remote.stop();
    }
  });
}

// A server that hides dot names from LIST, SIZE and MDTM sees no probe, and a copy over the file itself
// may keep its stamp: only the target vanishing with its source tells the two names apart.
test('a move between two ways to one folder of a server hiding dot names keeps the file', async () => {
  const ftp = await startFtp({ hideDot: true });
  try {
    const disk = join(ftp.root, 'f');
    mkdirSync(disk);
    const fields = { protocol: 'ftp', port: ftp.port, user: ftp.user, pass: ftp.pass, remote_path: '/f' };
    await postOk(s, '/api/connections', { ...fields, name: 'hiding ip', host: '127.0.0.1' });
    await postOk(s, '/api/connections', { ...fields, name: 'hiding localhost', host: 'localhost' });
    const cases = [
      { what: 'two names of the server', left: () => open('left', 'hiding ip', '/f'), right: () => open('right', 'hiding localhost', '/f'), path: '/f/f.txt' },
      { what: 'from the server to the disk it serves', left: () => open('left', 'hiding ip', '/f'), right: () => openDisk('right', disk), path: '/f/f.txt' },
      { what: 'from the disk to the server serving it', left: () => openDisk('left', disk), right: () => open('right', 'hiding ip', '/f'), path: join(disk, 'f.txt') },
    ];
    for (const c of cases) {
      writeFileSync(join(disk, 'f.txt'), 'keep me');
      await c.left();
      await c.right();
      const failures = await transfer('move', c.path);
      assert.deepEqual(failures.map((f) => f.error), [SAME], c.what);
      assert.equal(readFileSync(join(disk, 'f.txt'), 'utf8'), 'keep me', c.what);
      assert.deepEqual(readdirSync(disk), ['f.txt'], `${c.what}: nothing left beside`);
    }
  } finally {
    await ftp.stop();
  }
});
