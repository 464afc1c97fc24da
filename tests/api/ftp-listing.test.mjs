// FTP listings read as the servers write them, against pyftpdlib and vsftpd: names keep their blanks,
// links list under their own names and are never followed by a delete, a date without a year never
// lies ahead, and a failed delete names the path that failed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { listen, panelUpdated, postOk, state } from './panel-helpers.mjs';
import { startFtp, startVsftpd, canRunVsftpd } from '../support/ftp-server.mjs';

let s;
let ws;
before(async () => {
  s = await startServer();
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await s?.stop();
});

const SERVERS = {
  pyftpdlib: { start: () => startFtp(), skip: false },
  vsftpd: { start: () => startVsftpd(), skip: canRunVsftpd() ? false : 'vsftpd needs root (it logs in a local user)' },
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
