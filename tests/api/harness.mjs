// Starts build/varnolt-webserver on a free port with its own HOME, XDG_CONFIG_HOME, VARNOLT_DRIVES and TZ,
// waits for its "[API]" line, and gives a small fetch helper. Set VARNOLT_BIN to test another build.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const BIN = process.env.VARNOLT_BIN ?? resolve(import.meta.dirname, '../../build-test/varnolt-webserver');

// True for a build under AddressSanitizer, whose quarantine keeps freed memory resident: peak-memory
// bounds mean nothing there.
let sanitized;
export function isSanitized() {
  sanitized ??= readFileSync(BIN).includes('__asan_init');
  return sanitized;
}

// Whether process `pid` holds a socket listening on IPv4 `port`. Tests run side by side, so a port free a
// moment ago may have been taken by another test's server (and ours then failed to bind): a connect that
// succeeds does not say whose listener answered.
export function listens(pid, port) {
  const sockets = new Set();
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const [, local, , state, , , , , , inode] = line.trim().split(/\s+/);
    if (state === '0A' && local && parseInt(local.split(':')[1], 16) === port) sockets.add(`socket:[${inode}]`);
  }
  if (sockets.size === 0) return false;
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try { return sockets.has(readlinkSync(`/proc/${pid}/fd/${fd}`)); } catch { return false; }
    });
  } catch {
    return false;
  }
}

// The process ids of `pid` and everything it started, parents first.
export function processTree(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

// Waits until `child` listens on `port`: true then; false when it exits first or after `ms`.
export async function waitListening(child, port, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (listens(child.pid, port)) return true;
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > end) return false;
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

// A port is handed out once per process: servers a test stopped left records under theirs (known host keys,
// saved connections) that a new server on the same port would meet.
const handedOut = new Set();
export async function freePort() {
  for (;;) {
    const port = await new Promise((ok, fail) => {
      const s = createServer();
      s.once('error', fail);
      s.listen(0, '127.0.0.1', () => {
        const { port } = s.address();
        s.close(() => ok(port));
      });
    });
    if (handedOut.has(port)) continue;
    handedOut.add(port);
    return port;
  }
}

// Permissions do not bind root: with `unprivileged`, a test run as root starts the server as "nobody" and
// hands it the temporary folder; `own(path)` hands over what the test made there since.
// `wrap` runs the binary under another command (e.g. ['prlimit', '--fsize=1048576', '--']); `bin` picks another binary;
// `cwd` is its working folder (else the test's).
const NOBODY = 65534;
// The server closes a kept-alive connection after 5 s idle; on a busy machine the client's own 4 s timer can
// fire late and send on a connection already closed. Such a request never reached the server, so it is sent
// once more on a new connection, as browsers do.
async function fetchAgain(url, init) {
  try {
    return await fetch(url, init);
  } catch (e) {
    const code = e?.cause?.code;
    const closed = code === 'UND_ERR_SOCKET' || code === 'ECONNRESET' || code === 'EPIPE';
    if (!closed || init?.body instanceof ReadableStream || init?.signal?.aborted) throw e;
    return fetch(url, init);
  }
}

export async function startServer({ env = {}, args, unprivileged = false, wrap = [], bin = BIN, cwd } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'varnolt-api-'));
  const drop = unprivileged && process.getuid?.() === 0;
  const own = (path) => { if (drop) execFileSync('chown', ['-R', `${NOBODY}:${NOBODY}`, path]); };
  own(root);
  let port;
  let child;
  let out;
  // A port free a moment ago may be taken by another test's server first: then the next attempt takes another.
  for (let attempt = 0; !child; attempt++) {
    port = await freePort();
    const argv = [...wrap, bin, ...(args ?? [String(port)])];
    const started = spawn(argv[0], argv.slice(1), {
      // A server run as nobody serves this test's own connections too.
      env: { PATH: process.env.PATH, HOME: root, XDG_CONFIG_HOME: join(root, 'config'), VARNOLT_DRIVES: `C=${root}`, TZ: 'UTC',
        ...(drop ? { VARNOLT_ALLOWED_UIDS: String(process.getuid()) } : {}), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      cwd,
      ...(drop ? { uid: NOBODY, gid: NOBODY } : {}),
    });
    const o = { stdout: '', stderr: '' };
    started.stdout.on('data', (d) => (o.stdout += d));
    started.stderr.on('data', (d) => (o.stderr += d));
    const taken = await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`no [API] line; stderr: ${o.stderr}`)), 10000);
      const check = () => {
        const listening = o.stdout.includes('[API] REST API listening');
        const refused = !args && attempt < 4 && (o.stdout + o.stderr).includes('[API] Failed to bind port');
        if (listening || refused) {
          clearTimeout(timer);
          ok(refused);
        }
      };
      started.stdout.on('data', check);
      started.stderr.on('data', check);
      started.once('exit', (code) => fail(new Error(`exited ${code}; stderr: ${o.stderr}`)));
      check();
    });
    if (!taken) {
      child = started;
      out = o;
      break;
    }
    started.removeAllListeners('exit');
    started.kill('SIGKILL');
    await new Promise((ok) => (started.exitCode !== null ? ok() : started.once('exit', ok)));
  }
  // The port the server bound, as it says: the one asked for, or the system's choice for "0".
  port = Number(/\[API\] REST API listening on http:\/\/127\.0\.0\.1:(\d+)\/api\//.exec(out.stdout)[1]);
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    pid: child.pid,
    root,
    base,
    own,
    output: () => ({ stdout: out.stdout, stderr: out.stderr }),
    // Calls `fn` once, on the next output of the server.
    onOutput: (fn) => {
      const once = () => {
        child.stdout.off('data', once);
        child.stderr.off('data', once);
        fn();
      };
      child.stdout.on('data', once);
      child.stderr.on('data', once);
    },
    // Resolves with { code, signal } once the process has ended.
    exited: () => new Promise((ok) => {
      if (child.exitCode !== null || child.signalCode !== null) ok({ code: child.exitCode, signal: child.signalCode });
      else child.once('exit', (code, signal) => ok({ code, signal }));
    }),
    fetch: (path, init) => fetchAgain(base + path, init),
    postJson: (path, body) =>
      fetchAgain(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: typeof body === 'string' ? body : JSON.stringify(body) }),
    async stop() {
      child.kill('SIGKILL');
      await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}
