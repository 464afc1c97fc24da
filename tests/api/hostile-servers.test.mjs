// Remote servers that answer as an attacker would (small scripts started here on loopback): every reply
// and listing has a bound, the step past it fails with a clear text, and the server's resident memory
// stays within the bound.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isSanitized, startServer } from './harness.mjs';
import { listen, names, openSettled, panelUpdated, post, postOk, serverForFile, state, waitState } from './panel-helpers.mjs';
import { startHostile, startHostileSftp } from '../support/hostile-servers.mjs';

let s;
let ws;
// The endless WebDAV replies must meet their byte bounds, however slowly a loaded machine sends them: the
// request's time limit is set past them (no test here waits for a WebDAV time limit).
serverForFile((server, events) => ([s, ws] = [server, events]), { env: { VARNOLT_WEBDAV_TIMEOUT_MS: '600000' } });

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
    // Its entries, held as they are scanned, pass their own bound before the reply passes its.
    assert.equal(error, 'Failed to read XML body: Listing too large: more than 128 MiB');
  } finally {
    await dav.stop();
  }
});

// A gzip transfer coding turns a few KiB on the wire into endless text: the decoded reply is what the bound
// counts, and a reply that holds no markup costs no more than one that does.
test('a WebDAV listing in a transfer coding that expands without end stops at its bound', async () => {
  const dav = await startHostile('dav-gzip-listing', { capMiB: 4096 });
  try {
    const error = await refusedWithin({ name: 'bomb', protocol: 'WebDAV', host: `http://127.0.0.1:${dav.port}/dav`, port: 0, user: '' }, 256 * MiB + 48 * MiB);
    assert.equal(error, 'Failed to read XML body: Listing too large: more than 256 MiB');
  } finally {
    await dav.stop();
  }
});

// A file listed as 10 bytes whose HEAD gives no length and whose GET never ends: the viewer and the stream
// read it to the listed size plus one byte and fail as for a changed file; memory stays flat.
test('a WebDAV file whose body never ends is read to its listed size, by the viewer and the stream', async () => {
  const dav = await startHostile('dav-endless-file', { capMiB: 1500 });
  try {
    const share = { name: 'endless-file', protocol: 'WebDAV', host: `http://127.0.0.1:${dav.port}`, port: 0, user: '' };
    const [status, body] = await post(s, '/api/connect', { side: 'left', connection: share });
    assert.equal(status, 200, body);
    await waitState(s, 'left', (st) => names(st).includes('big.bin'), 'share listed');
    for (const route of ['file', 'file/stream']) {
      resetPeak(s.pid);
      const before = memory(s.pid);
      const r = await s.fetch(`/api/panel/left/${route}?path=${encodeURIComponent('/big.bin')}`);
      const text = await r.text();
      assert.equal(r.status, 500, `${route}: ${text.slice(0, 200)}`);
      assert.equal(JSON.parse(text).error, 'the file changed on the server while it was read', route);
      if (!isSanitized()) {
        const rise = memory(s.pid).peak - before.rss;
        assert.ok(rise <= 16 * MiB, `${route}: peak resident memory rose by ${(rise / MiB).toFixed(0)} MiB`);
      }
    }
    assert.equal((await s.fetch('/api/health')).status, 200);
  } finally {
    await dav.stop();
  }
});

// A share whose replies redirect into this server's own API: a GET to the saved connections (passwords
// and all), a PUT or DELETE onto one of them. Nothing may follow such a redirect, and a share that names
// this server itself is refused when saved or opened.
test('a WebDAV share cannot steer requests into this server', async () => {
  const dav = await startHostile('dav-redirect', { target: s.base });
  const ws = await listen(s);
  try {
    const victim = { name: 'victim', protocol: 'FTP', host: '127.0.0.1', port: 21, user: 'v', pass: 'victim-secret' };
    const share = { name: 'evil', protocol: 'WebDAV', host: `http://127.0.0.1:${dav.port}/dav`, port: 0, user: 'u', pass: 'share-pass' };
    await postOk(s, '/api/connections', victim);
    await postOk(s, '/api/connections', share);
    await postOk(s, '/api/panel/left/activate', { key: 'net:evil' });
    await waitState(s, 'left', (st) => names(st).includes('a.txt'), 'share on the left');
    await postOk(s, '/api/panel/right/activate', { key: 'net:evil' });
    await waitState(s, 'right', (st) => names(st).includes('sub'), 'share on the right');
    await postOk(s, '/api/panel/right/enter', { name: 'sub' });
    await waitState(s, 'right', (st) => st.path === '/sub', 'sub folder');

    // The viewer and the stream route.
    let r = await s.fetch(`/api/panel/left/file?path=${encodeURIComponent('/a.txt')}`);
    let text = await r.text();
    assert.notEqual(r.status, 200, text);
    assert.ok(!text.includes('victim-secret'), text);
    assert.match(text, /the share redirected the request to another server \(http:\/\/127\.0\.0\.1:\d+\/api\/connections\); only its own scheme, host and port are followed/);
    r = await s.fetch(`/api/panel/left/file/stream?path=${encodeURIComponent('/a.txt')}`);
    text = await r.text();
    assert.notEqual(r.status, 200, text);
    assert.ok(!text.includes('victim-secret'), text);

    // A copy from the share to the share, and a delete answered with 307.
    const failure = async (op, send) => {
      const mark = ws.mark();
      await send();
      return (await ws.next((e) => e.event === 'operation_failed' && e.operation === op, mark, `${op} failure`)).json;
    };
    const copy = await failure('copy', () => postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: ['/a.txt'] }));
    assert.match(copy.error, /redirected the request to another server/);
    const del = await failure('delete', () => postOk(s, '/api/panel/left/delete', { paths: ['/a.txt'] }));
    assert.match(del.error, /^HTTP DELETE failed: error following redirect for url \(.*\): the share redirected the request to another server/);
    const saved = await (await s.fetch('/api/connections')).json();
    assert.deepEqual(saved.map((c) => c.name).sort(), ['evil', 'victim']);
    const seen = await (await fetch(`http://127.0.0.1:${dav.port}/log`)).json();
    assert.ok(!JSON.stringify(seen).includes('victim-secret'));

    // This server as a share, in the spellings a URL parser reads as it.
    for (const host of [`http://127.0.0.1:${s.port}/api/connections`, `http://LOCALHOST:${s.port}`, `http://127.1:${s.port}/api`]) {
      const [status, body] = await post(s, '/api/connections', { ...share, name: 'self', host });
      assert.equal(status, 400, body);
      assert.equal(JSON.parse(body).error, "a WebDAV share cannot be this program's own server");
      const [connected, reply] = await post(s, '/api/connect', { side: 'left', connection: { ...share, name: 'self', host } });
      assert.equal(connected, 500, reply);
      assert.equal(JSON.parse(reply).error, "a WebDAV share cannot be this program's own server");
    }
    assert.ok(!(await (await s.fetch('/api/connections')).json()).some((c) => c.name === 'self'));
  } finally {
    ws.close();
    await dav.stop();
  }
});

// An FTP server on this machine that names this server's port for its data connections: a stored file's
// bytes would reach the API as a request of the user's own. Neither the listing nor the store connects there.
test('an FTP server cannot aim its data connections at this server', async () => {
  const ftp = await startHostile('ftp-data-port', { target: s.base });
  try {
    mkdirSync(join(s.root, 'dst'), { recursive: true });
    let mark = ws.mark();
    await postOk(s, '/api/panel/right/activate', { key: '/C:/dst' });
    await ws.next((e) => panelUpdated('right')(e) && e.state.path === 'C:/dst', mark, 'the right panel at dst');
    const made = JSON.stringify({ name: 'made-through-ftp' });
    const request = `POST /api/panel/right/mkdir HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${made.length}\r\nConnection: close\r\n\r\n${made}`;
    const refusal = "Connection error: the server named this program's own port for its data connection; it was not connected";
    const [status, body] = await post(s, '/api/connect', { side: 'left', connection: { name: 'bounce', protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: 'u', pass: 'p' } });
    assert.deepEqual([status, JSON.parse(body).error], [500, refusal]);
    const put = await s.fetch('/api/panel/left/file', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: '/a.txt', content: request }) });
    assert.deepEqual([put.status, (await put.json()).error], [500, refusal]);
    // Anything the server was sent had its turn: a later change on the same panel lists after it.
    mark = ws.mark();
    await postOk(s, '/api/panel/right/mkdir', { name: 'settled' });
    await ws.next((e) => panelUpdated('right')(e) && names(e.state).includes('settled'), mark, 'the settling mkdir');
    assert.deepEqual(readdirSync(join(s.root, 'dst')), ['settled']);
  } finally {
    await ftp.stop();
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

// ------------------------------------------------------------------ SFTP

const sftpAt = (port, extra = {}) => ({ name: 'hostile', protocol: 'sftp', host: '127.0.0.1', port, user: 'u', pass: 'p', ...extra });

// Runs `body` with a hostile SFTP server of `mode` that notes its removals in a log of its own.
async function withSftp(mode, options, body) {
  const log = join(mkdtempSync(join(tmpdir(), 'varnolt-hostile-')), 'removed.log');
  const sftp = await startHostileSftp(mode, { ...options, log });
  try {
    await body(sftp, () => (existsSync(log) ? readFileSync(log, 'utf8') : ''));
  } finally {
    await sftp.stop();
  }
}

test('an SFTP listing that never ends stops at its bound and drops the connection', async () => {
  await withSftp('endless-listing', {}, async (sftp) => {
    const error = await refusedWithin(sftpAt(sftp.port), 320 * MiB);
    assert.equal(error, 'SFTP ReadDir: Listing too large: more than 1000000 entries');
  });
});

test('answers to requests never made end the SFTP session at its bound', async () => {
  await withSftp('flood', { cap: 2048 }, async (sftp) => {
    const error = await refusedWithin(sftpAt(sftp.port), 128 * MiB);
    assert.match(error, /the server sent more than 16 MiB that answers no request; the session was closed/);
  });
});

test('a server that never sends an SSH version line is given up within the connect limit, direct and as jump host', async () => {
  const text = await startHostileSftp('banner');
  try {
    const cases = [
      [sftpAt(text.port), 'SSH Handshake: the server did not finish the login within 10000 ms'],
      [sftpAt(1, { use_tunnel: true, tunnel_host: '127.0.0.1', tunnel_port: text.port, tunnel_user: 'u', tunnel_auth_type: 'password', tunnel_pass: 'p' }),
        'Tunnel SSH Handshake failed: the server did not finish the login within 10000 ms'],
    ];
    for (const [connection, expected] of cases) {
      const started = Date.now();
      const [status, body] = await post(s, '/api/connect', { side: 'left', connection });
      const took = Date.now() - started;
      assert.equal(status, 500, body);
      assert.equal(JSON.parse(body).error, expected);
      assert.ok(took < 14000, `gave up after ${took} ms`);
    }
  } finally {
    await text.stop();
  }
});

test('listed names that no folder can hold are dropped, the rest listed', async () => {
  await withSftp('odd-names', {}, async (sftp) => {
    const [status, body] = await post(s, '/api/connect', { side: 'left', connection: sftpAt(sftp.port) });
    assert.equal(status, 200, body);
    const st = await state(s, 'left');
    // The empty name ended the listing; "a/b.txt" and "/abs.txt" named entries elsewhere; "dir/" is "dir".
    assert.deepEqual(names(st).filter((n) => n !== '..').sort(), ['a.txt', 'b.txt', 'c.txt', 'dir']);
  });
});

test('SFTP reads that give other than the file: a size past all bounds, a READ answered too long, a file that grows', async () => {
  const ws = await listen(s);
  const local = mkdtempSync(join(tmpdir(), 'varnolt-hostile-local-'));
  try {
    // Stat says 2^64-1 bytes, the file holds 10: the move fails and the server's file stays.
    await withSftp('huge-size', {}, async (sftp, removed) => {
      await postOk(s, '/api/connect', { side: 'left', connection: sftpAt(sftp.port) });
      await openSettled(s, ws, 'right', local);
      const mark = ws.mark();
      await postOk(s, '/api/panel/right/move', { src_side: 'left', paths: ['/big.bin'] });
      const failure = await ws.next((e) => e.event === 'operation_failed' || (e.event === 'panel_updated' && e.side === 'left'), mark, 'end of the move');
      assert.equal(failure.json.event, 'operation_failed', JSON.stringify(failure.json));
      assert.doesNotMatch(removed(), /REMOVE \/big\.bin/);
      assert.ok(!existsSync(join(local, 'big.bin')) || readFileSync(join(local, 'big.bin')).length !== 0, 'no empty file left');
    });
    await withSftp('too-much', {}, async (sftp) => {
      await postOk(s, '/api/connect', { side: 'left', connection: sftpAt(sftp.port) });
      const r = await s.fetch('/api/panel/left/file?path=%2Ff.bin');
      const text = await r.text();
      assert.notEqual(r.status, 200, text);
      assert.match(text, /the server answered a read with more bytes than were asked/);
    });
    // The read that crosses the starting size comes back short and the ones in flight after it carry the
    // bytes that followed: the reader follows them without a library error, and the copy then fails as any
    // changed source does, leaving nothing at the target.
    // Not a multiple of the library's requests, so that one request crosses the starting size.
    const size = 1000000;
    const extra = 300000;
    await withSftp('growing', { size, extra }, async (sftp) => {
      await postOk(s, '/api/connect', { side: 'left', connection: sftpAt(sftp.port) });
      const mark = ws.mark();
      await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: ['/grow.bin'] });
      const copied = (e) => e.event === 'panel_updated' && e.side === 'right' && e.state.entries.some((x) => x.name === 'grow.bin');
      const end = await ws.next((e) => e.event === 'operation_failed' || copied(e), mark, 'end of the copy');
      assert.equal(end.json.event, 'operation_failed', JSON.stringify(end.json));
      assert.equal(end.json.error, 'the file changed on the server while it was read');
      assert.deepEqual(readdirSync(local).filter((n) => n.includes('grow')), []);
    });
  } finally {
    ws.close();
  }
});

test('an SFTP folder delete walks without recursion and stops at the depth and path bounds', async () => {
  const cases = [
    [{ nameLen: 1 }, 'The folder tree is deeper than 1024 levels'],
    [{ nameLen: 200 }, 'The path is longer than 4096 bytes'],
  ];
  const ws = await listen(s);
  try {
    for (const [options, expected] of cases) {
      await withSftp('deep-tree', options, async (sftp) => {
        await postOk(s, '/api/connect', { side: 'left', connection: sftpAt(sftp.port) });
        const mark = ws.mark();
        await postOk(s, '/api/panel/left/delete', { paths: ['/top'] });
        // A thousand levels from a Python server take long on a loaded machine: the bound is what is tested.
        const failure = await ws.next((e) => e.event === 'operation_failed', mark, 'the delete failure', 180000);
        assert.match(failure.json.error, new RegExp(expected));
        assert.equal((await s.fetch('/api/health')).status, 200);
      });
    }
  } finally {
    ws.close();
  }
});

test('an SFTP delete on a server gone silent fails once, within one time limit', async () => {
  const quick = await startServer({ env: { VARNOLT_SFTP_TIMEOUT_MS: '1500' } });
  const ws = await listen(quick);
  try {
    await withSftp('silent-delete', {}, async (sftp, removed) => {
      const [status, body] = await post(quick, '/api/connect', { side: 'left', connection: sftpAt(sftp.port) });
      assert.equal(status, 200, body);
      const mark = ws.mark();
      const started = Date.now();
      await postOk(quick, '/api/panel/left/delete', { paths: ['/tree'] });
      const failure = await ws.next((e) => e.event === 'operation_failed', mark, 'the delete failure');
      const took = Date.now() - started;
      assert.ok(took < 4000, `failed after ${took} ms`);
      assert.match(failure.json.error, /timeout|Timed out|Session\(-9\)/i);
      // One REMOVE went out; the walk stopped with it.
      assert.equal(removed().trim().split('\n').length, 1, removed());
    });
  } finally {
    ws.close();
    await quick.stop();
  }
});
