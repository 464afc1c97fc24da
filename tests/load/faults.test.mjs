// Clients that misbehave, and a settings folder the process cannot trust: the server must keep
// serving, free what the client held, and never leave a half-written file behind.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { BIN, LONG, OWN_FD_LIMIT, openEvents, rawSocket, settleFds, sleep, startServer } from './harness.mjs';

const q = encodeURIComponent;

async function healthy(s) {
  const r = await s.fetch('/api/health', { headers: { connection: 'close' } });
  assert.equal(r.status, 200);
  assert.equal(await r.text(), '{"status":"ok"}');
}

// The server answers, and holds no more descriptors than it did before the client came.
async function recovered(s, fdBefore) {
  assert.ok(s.alive(), `server died: ${s.output().slice(-1500)}`);
  await healthy(s);
  const n = await settleFds(s, fdBefore);
  assert.ok(n <= fdBefore, `descriptors still held: ${n} after, ${fdBefore} before`);
}

// Runs `fault` once to warm up what the server creates lazily (one reactor per worker, pool threads),
// then `times` more: the descriptor count must come back to where it was after the first.
async function leakFree(s, fault, times = 3) {
  await fault();
  for (let i = 0; i < 16; i++) await healthy(s);
  await sleep(200);
  const fdBefore = s.fdCount();
  for (let i = 0; i < times; i++) await fault();
  await recovered(s, fdBefore);
}

function head(method, path, port, headers = {}) {
  const lines = [`${method} ${path} HTTP/1.1`, `Host: 127.0.0.1:${port}`, ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`)];
  return lines.join('\r\n') + '\r\n\r\n';
}

describe('clients that go away', () => {
  let s;
  before(async () => {
    s = await startServer();
    writeFileSync(join(s.drive, 'big.bin'), Buffer.alloc(32 << 20, 1));
    mkdirSync(join(s.drive, 'up'));
    for (const d of ['a', 'b']) mkdirSync(join(s.drive, d));
  });
  after(() => s.stop());

  test('a client that disconnects in the middle of an upload leaves no file', async () => {
    const target = join(s.drive, 'up', 'half.bin');
    await leakFree(s, async () => {
      const sock = await rawSocket(s.port);
      sock.write(head('POST', `/api/panel/left/upload?path=${q(target)}`, s.port,
        { 'Content-Type': 'application/octet-stream', 'Content-Length': 8 << 20 }));
      await new Promise((r) => sock.write(Buffer.alloc(1 << 20, 2), r));
      await sleep(100);
      sock.destroy();
    });
    assert.deepEqual(readdirSync(join(s.drive, 'up')), []);
  });

  test('a client that disconnects in the middle of a stream', async () => {
    const path = `/api/panel/left/file/stream?path=${q(join(s.drive, 'big.bin'))}`;
    await leakFree(s, async () => {
      const sock = await rawSocket(s.port);
      sock.write(head('GET', path, s.port));
      await new Promise((r) => sock.once('data', r));
      sock.destroy();
      // And one that asked for the stream and never read a byte of it.
      const idle = await rawSocket(s.port);
      idle.pause();
      idle.write(head('GET', path, s.port, { Range: 'bytes=0-' }));
      await sleep(300);
      idle.destroy();
    });
  });

  test('event clients that drop mid-socket do not stop the others', async () => {
    let turn = 0;
    await leakFree(s, async () => {
      const watcher = await openEvents(s.port);
      const dropped = await openEvents(s.port);
      dropped.close();
      const halfFrame = await openEvents(s.port);
      halfFrame.socket.write(halfFrame.frame('x'.repeat(100)).subarray(0, 20));
      await sleep(50);
      halfFrame.close();
      // A client that stops reading while events are pushed to it, then goes.
      const stalled = await openEvents(s.port);
      stalled.socket.pause();
      const from = watcher.mark();
      for (let i = 0; i < 4; i++) {
        const r = await s.postJson('/api/panel/left/activate', { key: join(s.drive, ++turn % 2 ? 'a' : 'b') });
        assert.equal(r.status, 200);
      }
      await watcher.waitFor((m) => m.includes('"panel_updated"'), from);
      stalled.close();
      // A handshake that stops half way.
      const sock = await rawSocket(s.port);
      sock.write(`GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nUpgrade: websocket\r\n`);
      await sleep(50);
      sock.destroy();
      watcher.close();
    });
  });

  test('a request body that stops arriving holds only its own connection', async () => {
    await leakFree(s, async () => {
      const sock = await rawSocket(s.port);
      sock.write(head('POST', '/api/panel/left/activate', s.port, { 'Content-Type': 'application/json', 'Content-Length': 100 }));
      sock.write('{"key":"');
      const big = await rawSocket(s.port);
      big.write(head('POST', `/api/panel/left/upload?path=${q(join(s.drive, 'up', 'slow.bin'))}`, s.port, { 'Content-Length': 1 << 20 }));
      big.write(Buffer.alloc(1000));
      await sleep(200);
      // Routes that go through the panels' command queue still answer.
      const r = await s.postJson('/api/panel/left/activate', { key: s.drive });
      assert.equal(r.status, 200);
      const st = await s.fetch('/api/panel/left/state');
      assert.equal(st.status, 200);
      assert.equal((await st.json()).path, s.drive);
      sock.destroy();
      big.destroy();
    });
    assert.equal(existsSync(join(s.drive, 'up', 'slow.bin')), false);
  });

  test('1,000 connections opened and dropped', async () => {
    await leakFree(s, async () => {
      const socks = [];
      for (let i = 0; i < 1000; i += 100) socks.push(...(await Promise.all(Array.from({ length: 100 }, () => rawSocket(s.port)))));
      socks.forEach((sock, i) => {
        // A third send nothing, a third half a request line, a third a whole request they never read.
        if (i % 3 === 1) sock.write('GET /api/hea');
        if (i % 3 === 2) sock.write(head('GET', '/api/panel/left/state', s.port));
      });
      await sleep(200);
      await healthy(s);
      for (const sock of socks) sock.destroy();
    }, 1);
  });
});

describe('silent, slow and foreign clients', () => {
  // The usual descriptor limit, which the server cannot raise here: silent clients must not use it up. This
  // process must hold more sockets than that; where it may not, the server gets a quarter of its limit.
  const serverFds = OWN_FD_LIMIT >= 4096 ? 1024 : Math.max(64, Math.floor(OWN_FD_LIMIT / 4));
  const cap = serverFds - Math.floor(serverFds / 4);
  let s;
  before(async () => {
    s = await startServer({ wrap: ['prlimit', `--nofile=${serverFds}:${serverFds}`, '--'] });
    writeFileSync(join(s.drive, 'big.bin'), Buffer.alloc(32 << 20, 1));
    writeFileSync(join(s.drive, 'x.svg'), '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>');
  });
  after(() => s.stop());

  test('more silent connections than descriptors: new clients are served within the head time limit', async () => {
    const socks = [];
    for (let i = 0; i < serverFds + 76; i += 100) {
      socks.push(...(await Promise.all(Array.from({ length: Math.min(100, serverFds + 76 - i) }, () => rawSocket(s.port)))));
    }
    socks.forEach((sock) => sock.on('error', () => {}));
    const start = Date.now();
    const r = await s.fetch('/api/health', { signal: AbortSignal.timeout(15000) });
    assert.equal(r.status, 200);
    assert.ok(Date.now() - start < 12000, `waited ${Date.now() - start} ms`);
    const closed = socks.filter((sock) => sock.destroyed || sock.readableEnded).length;
    for (const sock of socks) sock.destroy();
    // The server lets go of the closed connections as it hears of them.
    for (const end = Date.now() + 15000; s.fdCount() >= 200 && Date.now() < end;) await sleep(100);
    assert.ok(s.alive());
    assert.ok(s.fdCount() < 200, `descriptors held: ${s.fdCount()} (${closed} closed by the server)`);
  });

  test('a flood of WebSocket clients stays within the connection cap', async () => {
    const hello = (path) => `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`;
    let upgraded = 0;
    const socks = [];
    const n = serverFds + 76;
    for (let i = 0; i < n; i += 100) {
      socks.push(...(await Promise.all(Array.from({ length: Math.min(100, n - i) }, async (_, j) => {
        const sock = await rawSocket(s.port);
        sock.on('error', () => {});
        sock.once('data', (d) => d.toString('latin1').startsWith('HTTP/1.1 101') && upgraded++);
        // Event sockets, and now and then a terminal socket.
        sock.write(hello((i + j) % 50 === 0 ? '/api/panel/left/terminal/ws' : '/api/ws'));
        return sock;
      }))));
    }
    let last = -1;
    for (let t = 0; t < 40 && upgraded !== last; t++) {
      last = upgraded;
      await sleep(500);
    }
    const held = s.fdCount();
    assert.ok(s.alive(), `server died: ${s.output().slice(-1500)}`);
    // Sessions take connection places: past the cap the rest wait, and descriptors stay free for files.
    assert.ok(upgraded > cap / 2 && upgraded <= cap, `${upgraded} sockets upgraded, cap ${cap}`);
    assert.ok(held < cap + (serverFds - cap) / 2, `descriptors held: ${held} of ${serverFds}`);
    for (const sock of socks) sock.destroy();
    const start = Date.now();
    const r = await s.fetch('/api/health', { signal: AbortSignal.timeout(15000) });
    assert.equal(r.status, 200);
    assert.ok(Date.now() - start < 12000, `waited ${Date.now() - start} ms`);
    assert.ok((await settleFds(s, 200, 10000)) < 200, `descriptors held after: ${s.fdCount()}`);
  });

  test('slow bodies are dropped once they stall, and their memory with them', async () => {
    const n = Math.round((LONG ? 2000 : 500) * serverFds / 1024);
    const rssBefore = s.rssKiB();
    const socks = [];
    for (let i = 0; i < n; i += 100) {
      socks.push(...(await Promise.all(Array.from({ length: Math.min(100, n - i) }, async () => {
        const sock = await rawSocket(s.port);
        sock.on('error', () => {});
        sock.write(head('POST', `/api/panel/left/upload?path=${q(join(s.drive, 'slow.bin'))}`, s.port, { 'Content-Length': 1 << 20 }));
        sock.write(Buffer.alloc(2000, 7));
        return sock;
      }))));
    }
    // Past the connection cap (3/4 of the descriptors) the rest wait to be accepted, so they are dropped
    // in waves, one body time limit apart.
    const waves = Math.ceil(n / cap);
    const stillOpen = () => socks.filter((sock) => !sock.destroyed && !sock.readableEnded).length;
    for (let t = 0; t < waves * 5500 + 1500 && stillOpen() > 0; t += 250) await sleep(250);
    const open = stillOpen();
    assert.equal(open, 0, `${open} stalled bodies still held`);
    for (const sock of socks) sock.destroy();
    assert.ok(s.rssKiB() - rssBefore < 64 * 1024, `resident memory grew ${s.rssKiB() - rssBefore} KiB`);
    assert.ok(!existsSync(join(s.drive, 'slow.bin')));
    await healthy(s);
  });

  test('clients that never read a large reply are dropped', async () => {
    const path = `/api/panel/left/file/stream?path=${q(join(s.drive, 'big.bin'))}`;
    const sockets = () => s.fds().filter((f) => f.includes('socket:')).length;
    const baseline = sockets();
    const socks = await Promise.all(Array.from({ length: LONG ? 40 : 10 }, async () => {
      const sock = await rawSocket(s.port);
      sock.on('error', () => {});
      sock.pause();
      sock.write(head('GET', path, s.port));
      return sock;
    }));
    // The server takes the connections first: on a busy machine it may not have yet, and the count
    // would match the baseline before any of them was held.
    for (let i = 0; i < 100 && sockets() <= baseline; i++) await sleep(100);
    // Replies are read from disk one after another; each then stalls for the write time limit. A slow or
    // busy machine takes longer to get through them all; a socket the server keeps never comes back.
    for (let i = 0; i < 240 && sockets() > baseline; i++) await sleep(500);
    const held = sockets() - baseline;
    for (const sock of socks) sock.destroy();
    assert.ok(held <= 0, `${held} more sockets open than before`);
    await healthy(s);
  });

  test('a foreign origin reads no file as a live page and changes nothing', async () => {
    for (let i = 0; i < 50; i++) {
      const r = await s.fetch('/api/panel/left/file', {
        method: 'PUT', headers: { origin: 'http://evil.example', 'content-type': 'application/json' },
        body: JSON.stringify({ path: join(s.drive, 'owned.txt'), content: 'x' }),
      });
      assert.equal(r.status, 403);
    }
    const svg = await s.fetch(`/api/panel/left/file/stream?path=${q(join(s.drive, 'x.svg'))}`);
    assert.match(svg.headers.get('content-security-policy'), /^sandbox;/);
    assert.ok(!existsSync(join(s.drive, 'owned.txt')));
  });
});

describe('settings', () => {
  const connection = (name, extra = {}) => ({ name, protocol: 'SFTP', host: 'example.invalid', port: 22, user: 'u', ...extra });

  test('a read-only settings folder: saves fail and say so, nothing is kept as if saved, the process lives', async () => {
    // Root passes any permission check, so then the server runs as nobody.
    const asRoot = process.getuid() === 0;
    const s0 = await startServer();
    await s0.stop({ keep: true });
    const folder = join(s0.config, 'varnolt');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'config.json'), '{}');
    // A copy of the executable inside the test folder, which nobody can reach whatever the checkout's modes.
    const bin = join(s0.root, 'varnolt-webserver');
    copyFileSync(BIN, bin);
    chmodSync(bin, 0o755);
    if (asRoot) for (const p of [s0.root, s0.home, s0.config, s0.drive, folder, join(folder, 'config.json')]) chownSync(p, 65534, 65534);
    chmodSync(folder, 0o500);
    const s = await startServer({ root: s0.root, bin, spawnOptions: asRoot ? { uid: 65534, gid: 65534 } : {}, env: asRoot ? { VARNOLT_ALLOWED_UIDS: '0' } : {} });
    try {
      const r = await s.postJson('/api/connections', connection('kept'));
      assert.equal(r.status, 500);
      assert.match((await r.json()).error, /^could not save the settings to ".*config\.json": /);
      // What is listed is what the next start will find.
      const list = await (await s.fetch('/api/connections')).json();
      assert.deepEqual(list, []);
      assert.equal(readFileSync(join(folder, 'config.json'), 'utf8'), '{}');
      assert.deepEqual(readdirSync(folder), ['config.json']);
      await healthy(s);
      assert.ok(s.alive());
    } finally {
      chmodSync(folder, 0o700);
      await s.stop();
    }
  });

  test('killed during a save, config.json holds one whole save', async () => {
    // Each save writes the whole list, so a good file is the earlier list plus some of this round's.
    const pad = 'p'.repeat(4000); // a field holds at most 4096 bytes
    const s0 = await startServer();
    await s0.stop({ keep: true });
    const file = join(s0.config, 'varnolt', 'config.json');
    let seen = 0;
    let prev = [];
    try {
      for (let round = 0; round < 8; round++) {
        const s = await startServer({ root: s0.root });
        const saves = [];
        for (let i = 0; i < 30; i++) {
          const name = `r${round}c${i}`;
          saves.push(s.postJson('/api/connections', connection(name, { remote_path: pad })).then((r) => (r.status === 200 ? name : null), () => null));
        }
        await sleep(5 + round * 20);
        await s.kill('SIGKILL');
        const answered = (await Promise.all(saves)).filter(Boolean);
        if (!existsSync(file)) {
          assert.deepEqual(answered, [], `round ${round}: answered saves but no file`);
          continue;
        }
        const text = readFileSync(file, 'utf8');
        let parsed;
        assert.doesNotThrow(() => (parsed = JSON.parse(text)), `round ${round}: config.json is not whole JSON (${text.length} bytes)`);
        const names = (parsed['ui.ftp_connections'] ?? []).map((c) => c.name);
        // What earlier rounds saved is all there, then this round's, each once; every answered save is kept.
        assert.deepEqual(names.slice(0, prev.length), prev, `round ${round}`);
        const ours = names.slice(prev.length);
        assert.ok(ours.every((n) => n.startsWith(`r${round}c`)) && new Set(ours).size === ours.length, `round ${round}: ${names}`);
        for (const n of answered) assert.ok(ours.includes(n), `round ${round}: answered save ${n} is missing`);
        seen += ours.length;
        prev = names;
      }
      assert.ok(seen > 0, 'no save completed in any round');
    } finally {
      const { rmSync } = await import('node:fs');
      rmSync(s0.root, { recursive: true, force: true });
    }
  });
});
