// The server killed (SIGKILL) at each step of an overwrite or a move into an FTP or SFTP folder, on servers
// that make those steps risky, then started again on the same state folder: once it has reconnected, every
// folder holds the file whole under its name (old or new, the source or the copy), or where the new file took
// the name unchecked and short, the old one kept beside it; no hidden name is left.
// The test server holds the chosen request (before it is carried out, or after with its answer held back),
// so the kill lands at a known step; the steps are the requests a run without a kill sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { listen, panelUpdated, postOk } from './panel-helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';
import { startHostileSftp } from '../support/hostile-servers.mjs';

const OLD = 'the old file, whole';
const NEW = 'the new file, whole and longer than the old one';
// The requests a step can stop at (FTP, then SFTP); RNFR alone changes nothing, so holding it stands for
// "after the one before".
const STEPS = new Set(['STOR', 'RNFR', 'RNTO', 'DELE', 'SIZE', 'MDTM', 'OPEN', 'CLOSE', 'STAT', 'LSTAT', 'RENAME', 'POSIX-RENAME', 'REMOVE']);
// Those that change the folder: a kill also lands after them, their answer held back.
const AFTER = new Set(['RNTO', 'DELE', 'CLOSE', 'RENAME', 'POSIX-RENAME', 'REMOVE']);

// The test servers, each over a folder of its own: `root`, the fields of a saved connection, and the
// held-step controls (held, done).
const SERVERS = {
  async ftp(options) {
    const ftp = await startFtp(options);
    return { ...ftp, fields: { protocol: 'ftp', port: ftp.port, user: ftp.user, pass: ftp.pass } };
  },
  async sftp(options) {
    const root = mkdtempSync(join(tmpdir(), 'varnolt-sftp-'));
    const sftp = await startHostileSftp('folder', { root, ...options });
    return {
      ...sftp,
      root,
      fields: { protocol: 'sftp', port: sftp.port, user: 'u', pass: 'p' },
      async stop() {
        await sftp.stop();
        rmSync(root, { recursive: true, force: true });
      },
    };
  },
};

// `from`: the source panel, "disk" or a connection name; `to` the target's. Both connection names reach one
// folder of one server ("ip" and "localhost"), so a move between them is one folder under two host names.
const SCENARIOS = [
  { what: 'an overwrite on a server that cannot rename over a file', server: { noRenameOver: true }, op: 'copy', from: 'disk', to: 'ip' },
  { what: 'a move onto a file of a server that cannot rename over a file', server: { noRenameOver: true }, op: 'move', from: 'disk', to: 'ip' },
  { what: 'a move onto the same folder under another host name, dot names hidden', server: { hideDot: true }, op: 'move', from: 'ip', to: 'localhost', same: true },
  { what: 'a move from a server hiding dot names onto the disk it serves', server: { hideDot: true }, op: 'move', from: 'ip', to: 'served', same: true },
  { what: 'an overwrite on a server that keeps less than it was sent', server: { keepLess: true }, op: 'copy', from: 'disk', to: 'ip' },
  { what: 'a move onto a file of a server that keeps less than it was sent', server: { keepLess: true }, op: 'move', from: 'disk', to: 'ip' },
  // The temporary's size cannot be asked: the old file steps aside before the new one is checked under the name.
  { what: 'an overwrite on a server that hides dot names and keeps less than it was sent', server: { hideDot: true, keepLess: true }, op: 'copy', from: 'disk', to: 'ip', keptBeside: true },
  { what: 'an overwrite on an SFTP server without posix-rename', sftp: true, server: { noPosixRename: true }, op: 'copy', from: 'disk', to: 'ip' },
  { what: 'a move onto a file of an SFTP server without posix-rename', sftp: true, server: { noPosixRename: true }, op: 'move', from: 'disk', to: 'ip' },
  { what: 'an overwrite on an SFTP server that keeps less than it was sent', sftp: true, server: { keepLess: true }, op: 'copy', from: 'disk', to: 'ip' },
  // The source's reads and the target's writes go on two connections at once: a step is known by its verb and
  // its path, whose order is fixed, not by its verb alone.
  { what: 'an SFTP move onto the same folder under another host name', sftp: true, server: {}, op: 'move', from: 'ip', to: 'localhost', same: true, byPath: true },
].map((c) => ({ ...c, what: c.sftp ? c.what : `${c.what} (FTP)` }));

const hidden = (dir) => readdirSync(dir).filter((n) => n.startsWith('.'));

// One run of a scenario: the server's folder holds f.bin (OLD), the source NEW (for a move onto the same folder,
// the source is the folder's own f.bin). With `hold`, the server is killed at that step and started again.
// Checks the folders at the end; gives the requests the test server carried out (with `trace`).
async function run(c, { hold = '', trace = false } = {}) {
  const state = mkdtempSync(join(tmpdir(), 'varnolt-state-'));
  const server = await SERVERS[c.sftp ? 'sftp' : 'ftp']({ ...c.server, hold, trace });
  const disk = join(server.root, 'f');
  mkdirSync(disk);
  const local = c.same ? disk : mkdtempSync(join(tmpdir(), 'varnolt-kill-src-'));
  writeFileSync(join(disk, 'f.bin'), c.same ? NEW : OLD);
  if (!c.same) writeFileSync(join(local, 'f.bin'), NEW);
  const fields = { ...server.fields, remote_path: '/f' };
  const HOSTS = { ip: '127.0.0.1', localhost: 'localhost' };
  const panel = (name) => (name === 'disk' ? local : name === 'served' ? disk : '/f');
  let s;
  let ws;
  const start = async () => {
    s = await startServer({ env: { XDG_STATE_HOME: state } });
    ws = await listen(s);
    for (const [name, host] of Object.entries(HOSTS)) await postOk(s, '/api/connections', { ...fields, name, host });
  };
  const open = async (side, name) => {
    const mark = ws.mark();
    await postOk(s, `/api/panel/${side}/activate`, { key: HOSTS[name] ? `net:${name}` : panel(name) });
    await ws.next((e) => panelUpdated(side)(e) && e.state.path === panel(name), mark, `${side} at ${name}`);
  };
  const stop = async () => {
    ws.close();
    await s.stop();
  };
  try {
    await start();
    await open('left', c.from);
    await open('right', c.to);
    const mark = ws.mark();
    await postOk(s, `/api/panel/right/${c.op}`, { src_side: 'left', paths: [join(panel(c.from), 'f.bin')] });
    if (hold) {
      let timer;
      const late = new Promise((_, bad) => (timer = setTimeout(() => bad(new Error(`${hold} never came`)), 30000)));
      await Promise.race([server.held(), late]).finally(() => clearTimeout(timer));
      process.kill(s.pid, 'SIGKILL');
      await s.exited();
      await stop();
      // Started again, the server finds what the killed one left; the sessions to the accounts clean it.
      await start();
      await open('left', c.from);
      await open('right', c.to);
    } else {
      // A move lists its target and then its source; a copy only its target.
      await ws.next(panelUpdated(c.op === 'move' ? 'left' : 'right'), mark, `end of the ${c.op}`);
    }
    assertWhole(c, { disk, local: c.same ? null : local }, hold ? `killed at ${hold}` : 'with no kill');
    return server.done();
  } finally {
    await stop();
    await server.stop();
    if (!c.same) rmSync(local, { recursive: true, force: true });
    rmSync(state, { recursive: true, force: true });
  }
}

// The folder as a user expects it: the file whole under its name, old or new, and nothing hidden.
function assertWhole(c, { disk, local }, at) {
  const where = `${c.what}, ${at}`;
  assert.deepEqual(hidden(disk), [], `${where}: hidden names in the server's folder`);
  const content = readFileSync(join(disk, 'f.bin'), 'utf8');
  const kept = readdirSync(disk).filter((n) => n.startsWith('f.bin (kept '));
  if (kept.length && c.keptBeside) {
    assert.deepEqual([kept.length, readFileSync(join(disk, kept[0]), 'utf8')], [1, OLD], `${where}: the old file kept`);
  } else {
    assert.deepEqual(kept, [], `${where}: a file kept beside`);
    assert.ok(content === OLD || content === NEW, `${where}: f.bin holds ${JSON.stringify(content)}`);
  }
  if (local) {
    const source = readdirSync(local).sort();
    assert.deepEqual(hidden(local), [], `${where}: hidden names in the source folder`);
    if (c.op === 'copy' || content !== NEW) assert.deepEqual(source, ['f.bin'], `${where}: the source is gone`);
    if (source.length) assert.equal(readFileSync(join(local, 'f.bin'), 'utf8'), NEW, `${where}: the source`);
  } else {
    assert.equal(content, NEW, `${where}: the file moved onto itself`);
  }
}

for (const c of SCENARIOS) {
  test(`killed at each step of ${c.what}, the folder ends whole once restarted`, async (t) => {
    const steps = await run(c, { trace: true });
    const counts = {};
    const holds = [];
    for (const [verb, path] of steps) {
      if (!STEPS.has(verb)) continue;
      // A hidden temporary's random letters, as the test server writes them in a step.
      const step = c.byPath ? `${verb}@${path.replace(/(\/\.[^/]+\.)[A-Za-z0-9]{6}$/, '$1*')}` : verb;
      counts[step] = (counts[step] ?? 0) + 1;
      holds.push(`${step}:${counts[step]}`);
      if (AFTER.has(verb)) holds.push(`${step}:${counts[step]}:after`);
    }
    assert.ok(holds.length >= 3, `${c.what}: steps ${JSON.stringify(steps)}`);
    t.diagnostic(`steps: ${holds.join(' ')}`);
    for (const hold of holds) {
      await run(c, { hold }).catch((e) => {
        e.message = `killed at ${hold}: ${e.message}`;
        throw e;
      });
    }
  });
}
