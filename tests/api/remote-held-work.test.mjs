// A copy the user started goes on whole while its FTP panel goes to the source list, to the disk and back
// to the server: the server holds the transfer until the panel has moved, so nothing depends on timing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { names, panelUpdated, postOk, serverForFile } from './panel-helpers.mjs';
import { startFtp } from '../support/ftp-server.mjs';

let s;
let ws;
serverForFile((server, events) => ([s, ws] = [server, events]));

// Waits until the FTP server says it holds a transfer (it writes the gate's note then).
async function held(gate) {
  const deadline = Date.now() + 30000;
  while (!existsSync(join(gate, 'held'))) {
    if (Date.now() > deadline) throw new Error('the server never held the transfer');
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

async function settled(side, path, go) {
  const mark = ws.mark();
  await go();
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === path, mark, `${side} at ${path}`);
}

const cases = [
  // The FTP panel is the target: its upload waits in STOR.
  { what: 'to', ftpSide: 'right', diskSide: 'left', hold: { holdStor: 'big.bin' } },
  // The FTP panel is the source: its download waits in RETR.
  { what: 'from', ftpSide: 'left', diskSide: 'right', hold: { holdRetr: 'big.bin' } },
];

for (const { what, ftpSide, diskSide, hold } of cases) {
  test(`a copy ${what} FTP ends whole while the FTP panel goes elsewhere and back`, async () => {
    const gate = mkdtempSync(join(tmpdir(), 'varnolt-gate-'));
    const disk = mkdtempSync(join(tmpdir(), 'varnolt-held-'));
    const ftp = await startFtp({ ...hold, gate });
    try {
      const data = randomBytes(3 << 20);
      writeFileSync(join(ftpSide === 'right' ? disk : ftp.root, 'big.bin'), data);
      const name = `held ${what}`;
      await postOk(s, '/api/connections', {
        protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass, name, remote_path: '/',
      });
      await settled(diskSide, disk, () => postOk(s, `/api/panel/${diskSide}/activate`, { key: disk }));
      await settled(ftpSide, '/', () => postOk(s, `/api/panel/${ftpSide}/activate`, { key: `net:${name}` }));
      const source = ftpSide === 'left' ? '/big.bin' : `${disk}/big.bin`;

      const mark = ws.mark();
      await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [source] });
      await held(gate);
      // The user leaves the server for the source list and the disk, then opens it again.
      const browsing = ws.mark();
      await postOk(s, `/api/panel/${ftpSide}/home`);
      await ws.next(panelUpdated(ftpSide), browsing, 'the source list');
      await settled(ftpSide, disk, () => postOk(s, `/api/panel/${ftpSide}/activate`, { key: disk }));
      await settled(ftpSide, '/', () => postOk(s, `/api/panel/${ftpSide}/activate`, { key: `net:${name}` }));
      writeFileSync(join(gate, 'go'), '');

      // The copy ends by listing its target again, with the file in it, or fails.
      const target = ftpSide === 'right' ? '/' : disk;
      const end = await ws.next((e) => e.event === 'operation_failed' ||
        (panelUpdated('right')(e) && e.state.path === target && names(e.state).includes('big.bin')), mark, 'end of the copy');
      assert.deepEqual(ws.since(mark).map((f) => f.json).filter((e) => e.event === 'operation_failed'), []);
      assert.equal(end.json.event, 'panel_updated');
      const copied = readFileSync(join(ftpSide === 'right' ? ftp.root : disk, 'big.bin'));
      assert.ok(copied.equals(data), 'the copy is whole');
      assert.deepEqual(readdirSync(ftp.root).filter((n) => n.startsWith('.')), [], 'no hidden name on the server');
      assert.deepEqual(readdirSync(disk).filter((n) => n.startsWith('.')), [], 'no hidden name on the disk');
    } finally {
      await ftp.stop();
      rmSync(gate, { recursive: true, force: true });
      rmSync(disk, { recursive: true, force: true });
    }
  });
}
