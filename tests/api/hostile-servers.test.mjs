// Remote servers that answer as an attacker would (small scripts started here on loopback): every reply
// and listing has a bound, the step past it fails with a clear text, and the server's resident memory
// stays within the bound.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { isSanitized, startServer } from './harness.mjs';
import { listen, panelUpdated, post, postOk, state } from './panel-helpers.mjs';
import { startHostile } from '../support/hostile-servers.mjs';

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

const MiB = 1 << 20;
// Resident memory of the server (kB figures of /proc, in bytes): now and its peak since the last reset.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]) * 1024;
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

// Connects the left panel to `connection` and gives the failure text; the peak resident memory may rise
// at most `allowed` bytes over what it was before (not measured under AddressSanitizer, which keeps
// freed memory resident).
async function refusedWithin(connection, allowed) {
  resetPeak(s.pid);
  const before = memory(s.pid);
  const [status, body] = await post(s, '/api/connect', { side: 'left', connection });
  assert.equal(status, 500, body);
  const after = memory(s.pid);
  if (!isSanitized()) {
    const rise = after.peak - before.rss;
    assert.ok(rise <= allowed, `peak resident memory rose by ${(rise / MiB).toFixed(0)} MiB`);
  }
  // The server is still there and answers.
  assert.equal((await s.fetch('/api/health')).status, 200);
  return JSON.parse(body).error;
}

test('an FTP greeting of endless 1 MB lines fails at the first line', async () => {
  const ftp = await startHostile('ftp-greeting');
  try {
    const error = await refusedWithin({ name: 'greet', protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: 'u', pass: 'p' }, 16 * MiB);
    assert.equal(error, 'Response too long: a line of more than 8192 bytes');
  } finally {
    await ftp.stop();
  }
});

test('an FTP listing that never ends stops at its bound', async () => {
  const ftp = await startHostile('ftp-listing');
  try {
    const error = await refusedWithin({ name: 'endless', protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: 'u', pass: 'p' }, 256 * MiB + 48 * MiB);
    assert.equal(error, 'Listing too large: more than 256 MiB');
  } finally {
    await ftp.stop();
  }
});

test('a WebDAV listing body that never ends stops at its bound', async () => {
  const dav = await startHostile('dav-listing');
  try {
    const error = await refusedWithin({ name: 'endless', protocol: 'WebDAV', host: `http://127.0.0.1:${dav.port}/dav`, port: 0, user: '' }, 256 * MiB + 48 * MiB);
    assert.equal(error, 'Failed to read XML body: the reply is larger than 256 MiB');
  } finally {
    await dav.stop();
  }
});

// Connects the left panel to an FTP server at "/" and gives the names listed there.
async function openFtp(port) {
  const mark = ws.mark();
  const [status, body] = await post(s, '/api/connect', { side: 'left', connection: { name: 'hostile', protocol: 'ftp', host: '127.0.0.1', port, user: 'u', pass: 'p', remote_path: '/' } });
  assert.equal(status, 200, body);
  await ws.next((e) => panelUpdated('left')(e) && e.state.path === '/', mark, 'listing of /');
  return (await state(s, 'left')).entries.map((e) => e.name).sort();
}

test('a delete in an FTP tree without a bottom stops at its bounds, and the server lives on', async () => {
  for (const [name, text] of [['d', 'The folder tree is deeper than 1024 levels'], ['n'.repeat(200), 'The path is longer than 4096 bytes']]) {
    const ftp = await startHostile('ftp-tree', { name });
    try {
      assert.deepEqual(await openFtp(ftp.port), [name]);
      resetPeak(s.pid);
      const before = memory(s.pid);
      const mark = ws.mark();
      await postOk(s, '/api/panel/left/delete', { paths: [`/${name}`] });
      const failed = await ws.next((e) => e.event === 'operation_failed' && e.operation === 'delete', mark, 'the delete\'s failure');
      assert.equal(failed.json.error, text);
      if (!isSanitized()) {
        const rise = memory(s.pid).peak - before.rss;
        assert.ok(rise <= 16 * MiB, `peak resident memory rose by ${(rise / MiB).toFixed(1)} MiB`);
      }
      assert.equal((await s.fetch('/api/health')).status, 200);
    } finally {
      await ftp.stop();
    }
  }
});

test('an FTP listed name holding "/" is not listed; a "/" after a folder\'s name is dropped', async () => {
  const ftp = await startHostile('ftp-slash-names');
  try {
    assert.deepEqual(await openFtp(ftp.port), ['plain.txt', 'sub']);
  } finally {
    await ftp.stop();
  }
});
