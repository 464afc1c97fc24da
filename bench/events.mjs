// A bare /api/ws client for the benchmarks: no flags, no parsing on arrival. Each text frame is handed to
// `onText(text, arrivedAt)` with the time its last byte came, so a 1.3 MB event is timed before it is parsed.
import { randomBytes } from 'node:crypto';
import { connect } from 'node:net';
import { startServer } from '../tests/api/harness.mjs';

export async function openEvents(port) {
  const socket = await new Promise((ok, fail) => {
    const s = connect(port, '127.0.0.1', () => ok(s));
    s.once('error', fail);
  });
  socket.setNoDelay(true);
  const key = randomBytes(16).toString('base64');
  socket.write(`GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  const ws = { socket, onText: () => {} };
  // Pieces of the frame being read are kept apart and joined once it is whole.
  let pieces = [];
  let have = 0;
  const take = (n) => {
    const all = pieces.length === 1 ? pieces[0] : Buffer.concat(pieces, have);
    pieces = all.length > n ? [all.subarray(n)] : [];
    have = all.length - n;
    return all.subarray(0, n);
  };
  const peek = (n) => {
    if (pieces.length > 1 && pieces[0].length < n) pieces = [Buffer.concat(pieces, have)];
    return pieces[0];
  };
  let upgraded = false;
  let need = 2;  // bytes needed before the next step can be taken
  await new Promise((ok, fail) => {
    socket.on('data', (d) => {
      pieces.push(d);
      have += d.length;
      if (!upgraded) {
        const head = peek(have);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!head.subarray(0, 12).toString().startsWith('HTTP/1.1 101')) return fail(new Error('no upgrade'));
        upgraded = true;
        take(end + 4);
        ok();
      }
      while (have >= need) {
        const b = peek(Math.min(have, 10));
        let len = b[1] & 0x7f;
        let off = 2;
        if (len === 126) { if (have < 4) { need = 4; break; } len = peek(4).readUInt16BE(2); off = 4; }
        else if (len === 127) { if (have < 10) { need = 10; break; } len = Number(peek(10).readBigUInt64BE(2)); off = 10; }
        if (have < off + len) { need = off + len; break; }
        const frame = take(off + len);
        need = 2;
        if ((frame[0] & 0x0f) === 1) ws.onText(frame.subarray(off).toString(), performance.now());
      }
    });
    socket.once('error', fail);
    socket.once('close', () => fail(new Error('closed')));
  });
  return ws;
}

// The kind and side of an event, read from its first bytes (the keys are sorted: error, event, ..., side).
export function headOf(text) {
  const head = text.length > 4096 ? text.slice(0, 4096) : text;
  return { event: /"event":"([^"]*)"/.exec(head)?.[1] ?? '', side: /"side":"([^"]*)"/.exec(head)?.[1] ?? '' };
}

// One server of ours for a benchmark, with its event socket: `post` (fails on anything but 200), `event(side)`
// (the time of that side's next panel_updated; with `failuresEnd` an operation_failed event ends the wait too),
// `open` and `connect` a panel and wait for its listing, and the operation_failed texts in `failures`.
export async function benchServer(bin, tag, { log, failuresEnd = false, waitMs = 600000 }) {
  const s = await startServer({ bin });
  log(`${tag}: ${bin}, pid ${s.pid}`);
  const ws = await openEvents(s.port);
  const waiters = [];
  const failures = [];
  ws.onText = (text, at) => {
    const h = headOf(text);
    if (h.event === 'operation_failed') failures.push(text.slice(0, 300));
    for (const w of [...waiters]) if (w.test(h)) { waiters.splice(waiters.indexOf(w), 1); w.ok(at); }
  };
  const post = async (path, body) => {
    const r = await s.postJson(path, body);
    const text = await r.text();
    if (r.status !== 200) throw new Error(`${tag} ${path}: ${r.status} ${text}`);
  };
  const event = (side) => new Promise((ok, fail) => {
    const w = { test: (h) => (h.event === 'panel_updated' && h.side === side) || (failuresEnd && h.event === 'operation_failed'), ok };
    waiters.push(w);
    setTimeout(() => fail(new Error(`${tag}: no panel_updated for ${side}`)), waitMs).unref();
  });
  return {
    tag, s, failures, post, event,
    async open(side, folder) {
      const done = event(side);
      await post(`/api/panel/${side}/activate`, { key: folder });
      await done;
    },
    async connect(side, connection) {
      const done = event(side);
      await post('/api/connect', { side, connection });
      await done;
    },
    stop: async () => { ws.socket.destroy(); await s.stop(); },
  };
}
