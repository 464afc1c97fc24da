// Start-up of the console server: the port argument, the lines it prints, and a command loop that
// survives commands this server does not handle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { BIN, freePort, startServer } from './harness.mjs';

const LINE = /Varnolt console web-server → http:\/\/127\.0\.0\.1:(\d+)\n/;

// Runs the binary with the given arguments until it has printed its start-up line; returns all of stdout
// so far. Works whether or not the port could be bound (a bind failure ends only the server thread).
// Resolves with standard output once it holds the start-up line and standard error satisfies `errorReady`.
async function startupLine(args, errorReady = () => true, streams = {}) {
  const root = mkdtempSync(join(tmpdir(), 'varnolt-start-'));
  const child = spawn(BIN, args, {
    env: { PATH: process.env.PATH, HOME: root, XDG_CONFIG_HOME: join(root, 'config'), VARNOLT_DRIVES: `C=${root}`, TZ: 'UTC' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  try {
    await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`no start-up line; stdout: ${stdout} stderr: ${stderr}`)), 15000);
      const check = () => {
        if (LINE.test(stdout) && errorReady(stderr)) {
          clearTimeout(timer);
          ok();
        }
      };
      child.stdout.on('data', (d) => {
        stdout += d;
        check();
      });
      child.stderr.on('data', check);
      child.once('exit', (code) => fail(new Error(`exited ${code}; stderr: ${stderr}`)));
    });
  } finally {
    child.kill('SIGKILL');
    await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)));
    rmSync(root, { recursive: true, force: true });
  }
  streams.stderr = stderr;
  return stdout;
}

test('a malformed or missing port argument falls back to 8090', async () => {
  for (const args of [[], ['abc'], ['70000'], ['65536'], ['-1'], ['+'], [''], [' 80'], ['80a']]) {
    const out = await startupLine(args);
    assert.equal(out.match(LINE)[1], '8090', JSON.stringify(args));
  }
});

test('port 0 lets the system choose: every start-up line names the port taken, which is served and is this server', async () => {
  const s = await startServer({ args: ['0'] });
  try {
    await new Promise((ok) => {
      const check = () => (LINE.test(s.output().stdout) ? ok() : s.onOutput(check));
      check();
    });
    const { stdout } = s.output();
    const port = Number(stdout.match(LINE)[1]);
    assert.ok(port > 0, stdout);
    assert.equal(port, s.port);
    const lines = stdout.split('\n');
    assert.ok(lines.includes(`[API] Web UI available at http://127.0.0.1:${port}/`), stdout);
    assert.ok(lines.includes(`[API] REST API listening on http://127.0.0.1:${port}/api/`), stdout);
    assert.equal((await fetch(`http://127.0.0.1:${port}/api/health`)).status, 200);
    // The guard against a share that is this server knows the port taken, not the 0 asked for.
    const share = { name: 'self', protocol: 'WebDAV', host: `http://127.0.0.1:${port}/api`, port: 0, user: '', pass: '' };
    let r = await s.postJson('/api/connections', share);
    assert.equal(r.status, 400);
    assert.equal((await r.json()).error, "a WebDAV share cannot be this program's own server");
    r = await s.postJson('/api/connect', { side: 'left', connection: share });
    assert.equal(r.status, 500);
    assert.equal((await r.json()).error, "a WebDAV share cannot be this program's own server");
  } finally {
    await s.stop();
  }
});

test('a port that cannot be bound still gives the start-up line', async () => {
  const busy = createServer();
  await new Promise((ok) => busy.listen(0, '127.0.0.1', ok));
  try {
    const { port } = busy.address();
    const streams = {};
    const out = await startupLine([String(port)], (err) => err.includes('[API] Failed to bind port'), streams);
    assert.equal(out.match(LINE)[1], String(port));
    // Only the server thread ends, with one line naming the port and the system's reason.
    assert.match(streams.stderr, new RegExp(`^\\[API\\] Failed to bind port ${port}: Address already in use \\(os error 98\\)\\n$`));
    assert.ok(!out.includes('[API] REST API listening'), out);
  } finally {
    busy.close();
  }
});

test('"+", leading zeros and extra arguments: the first argument is the port', async () => {
  for (const form of [(p) => [`+${p}`], (p) => [`00${p}`], (p) => [String(p), 'extra']]) {
    const port = await freePort();
    const s = await startServer({ args: form(port) });
    try {
      // The start-up line follows the first listings, so it may come after the "[API]" lines.
      await new Promise((ok) => {
        const check = () => (LINE.test(s.output().stdout) ? ok() : s.onOutput(check));
        check();
      });
      const { stdout } = s.output();
      // The start-up line is one whole line, printed once; the server's own lines come around it.
      const lines = stdout.split('\n');
      assert.equal(lines.filter((l) => l.startsWith('Varnolt console web-server')).length, 1);
      assert.ok(lines.includes(`Varnolt console web-server → http://127.0.0.1:${port}`), stdout);
      assert.ok(lines.includes(`[API] Web UI available at http://127.0.0.1:${port}/`), stdout);
      assert.ok(lines.includes(`[API] REST API listening on http://127.0.0.1:${port}/api/`), stdout);
      const r = await fetch(`http://127.0.0.1:${port}/api/health`);
      assert.equal(r.status, 200);
    } finally {
      await s.stop();
    }
  }
});

test('commands the console does not handle answer 503 and the loop carries on', async () => {
  const s = await startServer();
  try {
    const cases = [
      ['POST', '/api/panel/left/sort', { column: 'name', descending: false }],
      ['POST', '/api/panel/right/view-mode', { mode: 'cards' }],
      ['POST', '/api/panel/left/open-native', { path: '/nothing' }],
      ['GET', '/api/windows'],
      ['POST', '/api/windows/close-extra'],
      ['POST', '/api/network/graph', { peers: [] }],
    ];
    for (const [method, path, body] of cases) {
      const init = body === undefined ? { method } : { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) };
      const r = await s.fetch(path, init);
      assert.equal(r.status, 503, path);
      assert.equal(await r.text(), '', path);
    }
    const st = await s.fetch('/api/panel/left/state');
    assert.equal(st.status, 200);
    assert.equal((await st.json()).path, '/');
  } finally {
    await s.stop();
  }
});
