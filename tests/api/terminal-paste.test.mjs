// A large paste into a side's terminal reaches the shell whole and in order, and output keeps flowing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

function openTerminal(s, side) {
  const ws = new WebSocket(`ws://127.0.0.1:${s.port}/api/panel/${side}/terminal/ws`);
  ws.binaryType = 'arraybuffer';
  let output = '';
  ws.onmessage = (m) => {
    output += typeof m.data === 'string' ? m.data : Buffer.from(m.data).toString('utf8');
    if (output.length > 1 << 20) output = output.slice(-4096);  // only the tail is checked
  };
  const opened = new Promise((ok, fail) => {
    ws.onopen = ok;
    ws.onerror = () => fail(new Error('terminal socket failed'));
  });
  return { ws, opened, output: () => output };
}

async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('a 200 KiB paste is fed to the shell whole and the terminal stays open', async () => {
  const s = await startServer({ env: { SHELL: '/bin/sh' } });
  try {
    const t = openTerminal(s, 'left');
    await t.opened;
    const target = join(s.root, 'paste.txt');
    t.ws.send(`stty -echo; cat > '${target}'\n`);
    await new Promise((r) => setTimeout(r, 500));
    const line = 'x'.repeat(98);
    let paste = '';
    for (let i = 0; paste.length < 200 * 1024; i++) paste += `${String(i).padStart(6, '0')} ${line}\n`;
    t.ws.send(paste);
    t.ws.send('\x04');
    await until('the pasted file', () => existsSync(target) && statSync(target).size === paste.length);
    assert.equal(readFileSync(target, 'utf8'), paste);
    t.ws.send('echo "done-$((40+2))"\n');
    await until('output after the paste', () => t.output().includes('done-42'));
    t.ws.close();
  } finally {
    await s.stop();
  }
});
