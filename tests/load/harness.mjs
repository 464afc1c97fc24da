// Process-level helpers for the load and fault tests: the server started by the API harness's rules
// (own HOME, XDG_CONFIG_HOME, VARNOLT_DRIVES, TZ) but with its pid at hand for /proc, a raw
// WebSocket client that can stop at any byte, and raw HTTP over a socket.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes, createHash } from 'node:crypto';
import { BIN, freePort } from '../api/harness.mjs';
import { EventLog } from '../support/event-log.mjs';

export { BIN };

export const LONG = process.env.CI === 'true' || process.env.VARNOLT_LONG === '1';
// Descriptors this test process may open (soft limit): the fault tests need more than the server's 1,024.
export const OWN_FD_LIMIT = (() => {
  const line = readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const soft = line?.split(/\s+/)[3];
  return soft === 'unlimited' ? Infinity : Number(soft ?? 0);
})();
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the server. `root` may be given to reuse a folder (HOME is root/home, settings root/config,
// drive C root/drive); `spawnOptions` passes e.g. uid/gid through; `bin` runs another executable;
// `wrap` is a command line put before it (e.g. prlimit with its options).
export async function startServer({ root, env = {}, spawnOptions = {}, bin = BIN, wrap = [] } = {}) {
  root ??= mkdtempSync(join(tmpdir(), 'varnolt-load-'));
  const home = join(root, 'home');
  const config = join(root, 'config');
  const drive = join(root, 'drive');
  for (const d of [home, config, drive]) mkdirSync(d, { recursive: true });
  const port = await freePort();
  const child = spawn(wrap[0] ?? bin, [...wrap.slice(1), ...(wrap.length ? [bin] : []), String(port)], {
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: config, VARNOLT_DRIVES: `C=${drive}`, TZ: 'UTC', SHELL: '/bin/sh', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    ...spawnOptions,
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
  await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no [API] line; output: ${output}`)), 15000);
    const check = () => output.includes('[API] REST API listening') && (clearTimeout(timer), ok());
    child.stdout.on('data', check);
    exited.then(({ code, signal }) => fail(new Error(`exited ${code ?? signal}; output: ${output}`)));
    check();
  });
  const base = `http://127.0.0.1:${port}`;
  const server = {
    port, pid: child.pid, base, root, home, config, drive, child, exited,
    output: () => output,
    alive: () => child.exitCode === null && child.signalCode === null,
    // One connection per request, closed after it, so the server's descriptor count shows only what it keeps.
    fetch: (path, init = {}) => fetch(base + path, { ...init, headers: { connection: 'close', ...init.headers } }),
    postJson: (path, body) => server.fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }),
    rssKiB: () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]),
    peakRssKiB: () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]),
    // Sets the resident peak (VmHWM) back to the present size, so a later peak is that of what came after.
    resetPeak: () => writeFileSync(`/proc/${child.pid}/clear_refs`, '5'),
    threads: () => Number(/Threads:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]),
    fdCount: () => readdirSync(`/proc/${child.pid}/fd`).length,
    // What each descriptor is ("socket:[123]", a path, "anon_inode:[eventfd]"), for failure messages.
    fds: () => readdirSync(`/proc/${child.pid}/fd`).map((fd) => {
      try { return `${fd}=${readlinkSync(`/proc/${child.pid}/fd/${fd}`)}`; } catch { return fd; }
    }),
    async kill(signal = 'SIGKILL') {
      if (server.alive()) child.kill(signal);
      await exited;
    },
    async stop({ keep = false } = {}) {
      await server.kill();
      if (!keep) rmSync(root, { recursive: true, force: true });
    },
  };
  return server;
}

// Waits until the server's descriptor count is at most `limit` (sockets close asynchronously).
// Warms until the allocator's peak has held (under 3 % growth) for two phases of five seconds running, for
// at most maxSeconds: which heaps the threads end up on varies from run to run, and a single quiet phase
// comes too early on a busy machine.
export async function warmUp(server, phase, maxSeconds) {
  let steady = 0;
  for (let spent = 0; spent < maxSeconds && steady < 2; spent += 5) {
    const peak = server.peakRssKiB();
    await phase(5);
    steady = server.peakRssKiB() > peak * 1.03 ? 0 : steady + 1;
  }
}

export async function settleFds(server, limit, ms = 5000) {
  const end = Date.now() + ms;
  let n = server.fdCount();
  while (n > limit && Date.now() < end) {
    await sleep(50);
    n = server.fdCount();
  }
  return n;
}

export async function expectOk(res, statuses = [200]) {
  const body = await res.arrayBuffer();
  if (!statuses.includes(res.status)) throw new Error(`status ${res.status}: ${Buffer.from(body).toString().slice(0, 200)}`);
  return Buffer.from(body);
}

// A raw TCP connection to the server.
export function rawSocket(port) {
  return new Promise((ok, fail) => {
    const s = connect(port, '127.0.0.1', () => ok(s));
    s.once('error', fail);
  });
}

// WebSocket client over a raw socket: text frames from the server land in `log` (an EventLog, which keeps
// a count per kind and the last few frames, so a long run's frames do not pile up in the test).
export async function openEvents(port, path = '/api/ws') {
  const socket = await rawSocket(port);
  const key = randomBytes(16).toString('base64');
  socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  const ws = { socket, log: new EventLog(), closed: false };
  let buf = Buffer.alloc(0);
  let upgraded = false;
  await new Promise((ok, fail) => {
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        if (!head.startsWith('HTTP/1.1 101') || !head.includes(accept)) return fail(new Error(`no upgrade: ${head}`));
        upgraded = true;
        buf = buf.subarray(end + 4);
        ok();
      }
      for (;;) {
        if (buf.length < 2) break;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); off = 4; }
        else if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); off = 10; }
        if (buf.length < off + len) break;
        const opcode = buf[0] & 0x0f;
        const text = opcode === 1 ? buf.subarray(off, off + len).toString() : undefined;
        buf = buf.subarray(off + len);
        if (text !== undefined) ws.log.add(text);
      }
    });
    socket.once('close', () => { ws.closed = true; fail(new Error('closed before upgrade')); ws.log.close(); });
    socket.once('error', () => {});
  });
  // Resolves with the first text frame numbered `from` or later that satisfies `pred` (rejects after `ms`).
  ws.mark = () => ws.log.mark();
  ws.count = (kind) => ws.log.count(kind);
  ws.waitFor = async (pred, from = 0, ms = 5000) => (await ws.log.next((f) => pred(f.raw), from, ms, 'matching event')).raw;
  // A masked client frame (text by default).
  ws.frame = (payload, opcode = 1) => {
    const data = Buffer.from(payload);
    const mask = randomBytes(4);
    const head = data.length < 126 ? Buffer.from([0x80 | opcode, 0x80 | data.length])
      : Buffer.from([0x80 | opcode, 0x80 | 126, data.length >> 8, data.length & 0xff]);
    const body = Buffer.from(data.map((b, i) => b ^ mask[i % 4]));
    return Buffer.concat([head, mask, body]);
  };
  ws.close = () => socket.destroy();
  return ws;
}
