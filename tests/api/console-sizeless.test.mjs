// Files that report size 0 yet have content (/proc, /sys, some FUSE file systems) are read to their end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { startServer } from './harness.mjs';
import { listen, openSettled, panelUpdated, postOk } from './panel-helpers.mjs';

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

const q = (p) => `?path=${encodeURIComponent(p)}`;

test('a byte range of a file that says it is empty is cut from what it holds', async () => {
  const whole = readFileSync('/proc/version');
  assert.ok(whole.length > 10);
  const r = await s.fetch(`/api/panel/left/file/stream${q('/proc/version')}`, { headers: { range: 'bytes=0-9' } });
  assert.equal(r.status, 206);
  assert.equal(r.headers.get('content-range'), `bytes 0-9/${whole.length}`);
  assert.deepEqual(Buffer.from(await r.arrayBuffer()), whole.subarray(0, 10));
});

test('a copy of a file that says it is empty carries its content', async () => {
  const dst = `${s.root}/copies`;
  mkdirSync(dst);
  await openSettled(s, ws, 'left', '/proc');
  await openSettled(s, ws, 'right', dst);
  const updated = ws.next(panelUpdated('right'), ws.mark(), 'target listing');
  await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: ['/proc/version'] });
  await updated;
  assert.ok(existsSync(`${dst}/version`));
  assert.deepEqual(readFileSync(`${dst}/version`), readFileSync('/proc/version'));
});
