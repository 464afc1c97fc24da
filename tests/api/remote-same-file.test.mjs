// One remote account open in both panels: a copy or a move of a file onto itself touches nothing and
// says so, whatever the saved connections are named; a copy to another folder of the same account works.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { listen, panelUpdated, postOk } from './panel-helpers.mjs';
import { KINDS, startRemote, unavailable } from './remote-servers.mjs';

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
