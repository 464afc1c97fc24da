// Only the user who runs the server gets in (and the users VARNOLT_ALLOWED_UIDS names): another account
// of the machine is closed out of the API and both WebSockets before its request is read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

const NOBODY = 65534;
const ROOT = process.getuid?.() === 0;

// The client, run as another user; handed over as text, since that user may not read this checkout.
const CLIENT = readFileSync(join(import.meta.dirname, 'other-user-client.mjs'), 'utf8');

function runAs(uid, port, secret, folder) {
  return new Promise((ok, fail) => {
    const child = spawn(process.execPath, ['--experimental-websocket', '--no-warnings', '--input-type=module', '-e', CLIENT, port, secret, folder], {
      uid, gid: uid, cwd: '/', stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', (code) => (code === 0 ? ok(JSON.parse(out)) : fail(new Error(`client exited ${code}: ${err}`))));
  });
}

test('another user is closed out of the API and both WebSockets; the server\'s own user and the listed ones are served',
  { skip: !ROOT && 'needs root to connect as another user' }, async () => {
    const cases = [
      { client: NOBODY, allowed: undefined, served: false, line: '[API] Only connections of uid 0 are served' },
      { client: 0, allowed: undefined, served: true, line: '[API] Only connections of uid 0 are served' },
      { client: NOBODY, allowed: `${NOBODY}, bob`, served: true, line: `[API] Only connections of uids 0, ${NOBODY} are served` },
    ];
    for (const c of cases) {
      const name = `uid ${c.client} with ${c.allowed ?? 'no setting'}`;
      const s = await startServer({ env: { SHELL: '/bin/sh', ...(c.allowed ? { VARNOLT_ALLOWED_UIDS: c.allowed } : {}) } });
      try {
        assert.ok(s.output().stdout.split('\n').includes(c.line), s.output().stdout);
        const secret = join(s.root, 'secret.txt');
        writeFileSync(secret, 'root only\n');
        chmodSync(secret, 0o600);
        const folder = `made-by-${c.client}`;
        const got = await runAs(c.client, s.port, secret, folder);
        if (c.served) {
          assert.deepEqual(got, {
            health: 'HTTP/1.1 200 OK {"status":"ok"}',
            secret: `HTTP/1.1 200 OK ${JSON.stringify({ path: secret, content: 'root only\n', is_binary: false })}`,
            mkdir: 'HTTP/1.1 200 OK {"ok":true}',
            events: 'HTTP/1.1 101 Switching Protocols',
            terminal: 'HTTP/1.1 101 Switching Protocols',
            shell: 0,
          }, name);
        } else {
          assert.deepEqual(got, { health: 'refused', secret: 'refused', mkdir: 'refused', events: 'refused', terminal: 'refused' }, name);
          assert.ok(!existsSync(join(s.root, folder)), name);
          // Said once on standard error, however many connections were refused.
          const told = s.output().stderr.split('\n').filter((l) => l.startsWith('[API] Refused'));
          assert.deepEqual(told, [`[API] Refused a connection of uid ${NOBODY}: only uid 0 is served`], name);
        }
        if (c.allowed?.includes('bob'))
          assert.ok(s.output().stderr.includes('varnolt: VARNOLT_ALLOWED_UIDS: the entry "bob" is ignored (expected a user\'s number, as in "1000")'));
      } finally {
        await s.stop();
      }
    }
  });
