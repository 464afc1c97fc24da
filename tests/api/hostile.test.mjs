// The real binary against requests an attacker would write.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { gzipSync } from 'node:zlib';
import { connect } from 'node:net';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

let s;
before(async () => (s = await startServer()));
after(async () => s && (await s.stop()));

const q = encodeURIComponent;

// Sends raw bytes and gives everything the server wrote before it closed.
function rawExchange(port, bytes) {
  return new Promise((ok, fail) => {
    const sock = connect(port, '127.0.0.1');
    let got = '';
    sock.on('data', (d) => (got += d.toString('latin1')));
    sock.on('error', fail);
    sock.on('close', () => ok(got));
    sock.write(bytes);
    setTimeout(() => sock.destroy(), 10000).unref();
  });
}

test('a NUL in a path is refused, not cut', async () => {
  writeFileSync(join(s.root, 'notes.txt'), 'secret notes');
  const path = join(s.root, 'notes.txt');
  for (const route of ['file', 'file/stream']) {
    const r = await s.fetch(`/api/panel/left/${route}?path=${q(path)}%00.svg`);
    assert.equal(r.status, 400, route);
    assert.deepEqual(await r.json(), { error: 'invalid path: it holds a NUL character' });
  }
  const up = await s.fetch(`/api/panel/left/upload?path=${q(path)}%00.png`, { method: 'POST', body: 'overwritten' });
  assert.equal(up.status, 400);
  assert.equal(readFileSync(path, 'utf8'), 'secret notes');
});

test('file content carries the sandbox, pages refuse framing', async () => {
  writeFileSync(join(s.root, 'x.svg'), '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>');
  const r = await s.fetch(`/api/panel/left/file/stream?path=${q(join(s.root, 'x.svg'))}`);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'image/svg+xml');
  assert.equal(r.headers.get('content-security-policy'),
    "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'");
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(r.headers.get('cross-origin-resource-policy'), 'same-origin');
  const page = await s.fetch('/');
  assert.equal(page.headers.get('x-frame-options'), 'DENY');
  assert.equal(page.headers.get('content-security-policy'), "frame-ancestors 'none'");
});

test('hundreds of stacked gzip layers are refused and the process lives', async () => {
  let body = Buffer.from('{"name":"x"}');
  for (let i = 0; i < 700; i++) body = gzipSync(body);
  const r = await s.fetch('/api/panel/left/enter', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'content-encoding': Array(700).fill('gzip').join(', ') },
    body,
  });
  assert.equal(r.status, 400);
  assert.equal(await r.text(), 'Error that occur during reading payload: unsupported content encoding: too many codings');
  assert.equal((await s.fetch('/api/health')).status, 200);
});

test('unreadable request heads get 400 or 431 before the close', async () => {
  const host = `Host: 127.0.0.1:${s.port}\r\n`;
  const cases = [
    ['HELLO\r\n\r\n', 400],
    [`GET /api/health HTTP/1.1\r\n${host}X-A: a\0b\r\n\r\n`, 400],
    [`GET /api/health HTTP/1.1\r\n${host}X-Big: ${'a'.repeat(70000)}\r\n\r\n`, 431],
    [`POST /api/panel/left/enter HTTP/1.1\r\n${host}Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n`, 400],
  ];
  for (const [bytes, status] of cases) {
    const reply = await rawExchange(s.port, bytes);
    assert.match(reply, new RegExp(`^HTTP/1\\.1 ${status} `), JSON.stringify(bytes.slice(0, 60)));
  }
});

test('the soft descriptor limit is raised to the hard one at start-up', async () => {
  const limited = await startServer({ wrap: ['prlimit', '--nofile=256:4096', '--'] });
  try {
    const limits = readFileSync(`/proc/${limited.pid}/limits`, 'utf8');
    assert.match(limits, /Max open files\s+4096\s+4096/);
  } finally {
    await limited.stop();
  }
});

// Sends raw bytes and gives the reply head (or all that came before the close).
function rawHead(port, bytes) {
  return new Promise((ok, fail) => {
    const sock = connect(port, '127.0.0.1');
    let got = '';
    const done = () => (sock.destroy(), ok(got));
    sock.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n\r\n')) done();
    });
    sock.on('error', fail);
    sock.on('close', done);
    sock.write(bytes);
    setTimeout(done, 10000).unref();
  });
}

test('WebSocket handshakes: every refusal is a 400, and no reply names the server software', async () => {
  const key = 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
  const upgrade = 'Upgrade: websocket\r\nConnection: Upgrade\r\n';
  const cases = [
    ['version 13', 'GET', 'HTTP/1.1', upgrade + key + 'Sec-WebSocket-Version: 13\r\n', 101],
    ['version 8', 'GET', 'HTTP/1.1', upgrade + key + 'Sec-WebSocket-Version: 8\r\n', 400],
    ['no version', 'GET', 'HTTP/1.1', upgrade + key, 400],
    ['no key', 'GET', 'HTTP/1.1', upgrade + 'Sec-WebSocket-Version: 13\r\n', 400],
    ['an over-long key', 'GET', 'HTTP/1.1', upgrade + `Sec-WebSocket-Key: ${'A'.repeat(40)}\r\nSec-WebSocket-Version: 13\r\n`, 400],
    ['not an upgrade', 'GET', 'HTTP/1.1', key + 'Sec-WebSocket-Version: 13\r\n', 400],
    ['HTTP/1.0', 'GET', 'HTTP/1.0', upgrade + key + 'Sec-WebSocket-Version: 13\r\n', 400],
    ['no route for the method', 'POST', 'HTTP/1.1', upgrade + key + 'Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n', 404],
  ];
  for (const target of ['/api/ws', '/api/panel/left/terminal/ws']) {
    for (const [what, method, version, headers, status] of cases) {
      const reply = await rawHead(s.port, `${method} ${target} ${version}\r\nHost: 127.0.0.1:${s.port}\r\n${headers}\r\n`);
      const label = `${target}, ${what}: ${reply.slice(0, 300)}`;
      assert.match(reply, new RegExp(`^HTTP/1\\.[01] ${status} `), label);
      assert.doesNotMatch(reply, /\r\nServer:/i, label);
      if (what === 'version 8') assert.match(reply, /\r\nSec-WebSocket-Version: 13\r\n/i, label);
    }
  }
  // Nor does any other kind of reply.
  const replies = [
    await s.fetch('/api/health'),
    await s.fetch('/api/nothing'),
    await s.fetch('/'),
    await s.fetch('/api/panel/left/file'),
    await s.fetch('/api/panel/middle/state'),
    await s.fetch('/api/panel/left/enter', { method: 'POST', headers: { origin: 'http://evil.example' }, body: '{}' }),
  ];
  for (const r of replies) {
    await r.arrayBuffer();
    assert.equal(r.headers.get('server'), null, `${r.url} ${r.status}`);
  }
  assert.doesNotMatch(await rawExchange(s.port, 'HELLO\r\n\r\n'), /\r\nServer:/i);
});
