// Pastes into terminals whose command does not read: the input a session holds stays bounded (a paste past
// it is refused and the client told), Ctrl+C is never stuck behind a paste, and the memory comes back.
// Run with node --experimental-websocket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startServer } from './harness.mjs';

const MiB = 1 << 20;
const REFUSED = '[the paste was refused: ';

function openTerminal(s, side) {
  const ws = new WebSocket(`ws://127.0.0.1:${s.port}/api/panel/${side}/terminal/ws`);
  ws.binaryType = 'arraybuffer';
  const t = { ws, tail: '', refused: 0 };
  ws.onmessage = (m) => {
    // Only the tail is kept, with the notices counted as they pass (one may straddle two frames).
    t.tail += typeof m.data === 'string' ? m.data : Buffer.from(m.data).toString('latin1');
    for (let at = t.tail.indexOf(REFUSED); at >= 0; at = t.tail.indexOf(REFUSED)) {
      t.refused++;
      t.tail = t.tail.slice(at + REFUSED.length);
    }
    if (t.tail.length > 8192) t.tail = t.tail.slice(-4096);
  };
  t.opened = new Promise((ok, fail) => {
    ws.onopen = ok;
    ws.onerror = () => fail(new Error('terminal socket failed'));
  });
  return t;
}

async function until(what, check, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('pastes into a command that does not read stay bounded and Ctrl+C gets through', { timeout: 300000 }, async (t) => {
  const s = await startServer();
  try {
    const raw = openTerminal(s, 'left');
    const cooked = openTerminal(s, 'right');
    await Promise.all([raw.opened, cooked.opened]);
    // Left: nothing drains the terminal at all. Right: the shell's own line editing, echo on.
    raw.ws.send('stty raw -echo; sleep 600\r');
    cooked.ws.send('sleep 600\r');
    await sleep(1000);
    const before = s.rssKiB();

    const paste = Buffer.alloc(8 * MiB, 'x');
    const PASTES = 40;
    for (let i = 0; i < PASTES; i++) raw.ws.send(paste);
    // At most 16 MiB wait: two pastes are taken, the others refused, each with a notice to this client.
    await until('the refusals', () => raw.refused >= PASTES - 2, 120000);
    await sleep(500);
    const held = s.rssKiB();
    t.diagnostic(`RSS ${before} KiB, ${held} KiB with ${PASTES} pastes of 8 MiB sent; ${raw.refused} refused`);
    assert.ok(raw.refused <= PASTES - 2, `${raw.refused} pastes refused`);
    assert.ok(held - before < 64 * 1024, `resident memory grew from ${before} KiB to ${held} KiB`);

    // Ctrl+C drops what the session still held; with the client gone the memory comes back.
    raw.ws.send('\x03');
    await sleep(500);
    raw.ws.close();
    await sleep(1500);
    const after = s.rssKiB();
    t.diagnostic(`RSS ${after} KiB after Ctrl+C and with the client closed`);
    assert.ok(after - before < 16 * 1024, `resident memory stayed at ${after} KiB (from ${before} KiB)`);

    // Ctrl+C ahead of ten pastes that the shell's line editing takes slowly (it echoes them): the sleep ends
    // at once and the shell answers again.
    for (let i = 0; i < 10; i++) cooked.ws.send(paste);
    await sleep(200);
    cooked.ws.send('\x03');
    await sleep(200);
    cooked.ws.send('\r');
    cooked.ws.send('echo "done-$((40+2))"\r');
    await until('the shell after Ctrl+C', () => cooked.tail.includes('done-42'), 20000);
    cooked.ws.close();
    assert.ok(s.alive());
  } finally {
    await s.stop();
  }
});
