// Files that report size 0 yet have content (/proc, /sys, some FUSE file systems) are read to their end;
// entries with no content to read (FIFOs) are refused at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { openSettled, panelUpdated, postOk, serverForFile } from './panel-helpers.mjs';

let s;
let ws;
serverForFile((server, events) => ([s, ws] = [server, events]));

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

test('a FIFO is refused at once on read, stream, copy and move, and holds no thread', async () => {
  const src = `${s.root}/fifo`;
  const dst = `${s.root}/fifo-dst`;
  mkdirSync(src);
  mkdirSync(dst);
  execFileSync('mkfifo', [`${src}/pipe`]);
  writeFileSync(`${src}/plain.txt`, 'plain');
  await openSettled(s, ws, 'left', src);
  await openSettled(s, ws, 'right', dst);
  const threads = () => Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${s.pid}/status`, 'utf8'))[1]);
  const TEXT = 'Not a regular file (a pipe, socket or device is not read)';

  const reads = [['file', {}], ['file/stream', {}], ['file/stream', { headers: { range: 'bytes=0-9' } }]];
  const attempt = async (name) => {
    for (const [route, init] of reads) {
      const r = await s.fetch(`/api/panel/left/${route}${q(`${src}/${name}`)}`, { ...init, signal: AbortSignal.timeout(3000) });
      await r.arrayBuffer();
      if (name === 'pipe') assert.equal(r.status, 500, route);
    }
  };
  // The same requests on a plain file first, so that the threads they need exist already.
  await attempt('plain.txt');
  const before = threads();
  for (const [route, init] of reads) {
    const r = await s.fetch(`/api/panel/left/${route}${q(`${src}/pipe`)}`, { ...init, signal: AbortSignal.timeout(3000) });
    assert.equal(r.status, 500, route);
    assert.deepEqual(await r.json(), { error: TEXT }, route);
  }
  for (const op of ['copy', 'move']) {
    const mark = ws.mark();
    await postOk(s, `/api/panel/right/${op}`, { src_side: 'left', paths: [`${src}/pipe`] });
    const failure = await ws.next((e) => e.event === 'operation_failed' && e.operation === op, mark, `${op} failure`);
    assert.equal(failure.json.error, TEXT, op);
  }
  assert.ok(existsSync(`${src}/pipe`));
  assert.ok(!existsSync(`${dst}/pipe`));
  // A blocked open would hold a thread for each of the five refused requests; the pool may still start one
  // worker of its own (seen under the sanitizer), which is no thread held by a FIFO.
  assert.ok(threads() <= before + 1, `threads ${before} -> ${threads()}`);
});
