// What an earlier run's journal costs a start: a journal of 1 GiB of entries opened and closed, one million
// stale entries, and one line of 1 GiB. For each, the time from the spawn to the server listening, the time until
// the journal was taken over (its file gone), and the process's peak memory (VmHWM) then.
//
// Usage: node bench/journal-start.mjs
//   VARNOLT_BIN=path   the binary (default build-test/varnolt-webserver)
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, freePort } from '../tests/api/harness.mjs';

const log = (...a) => console.error('journal-start:', ...a);
const GiB = 1 << 30;

// Writes `lines(i)` for i = 0, 1, ... until `bytes` are written or `count` lines.
function writeJournal(path, { bytes = Infinity, count = Infinity, lines }) {
  const fd = openSync(path, 'w', 0o600);
  let written = 0;
  let chunk = '';
  for (let i = 0; written < bytes && i < count; i++) {
    chunk += lines(i);
    if (chunk.length >= 1 << 20 || written + chunk.length >= bytes) {
      writeSync(fd, chunk);
      written += chunk.length;
      chunk = '';
    }
  }
  if (chunk) writeSync(fd, chunk);
  closeSync(fd);
}

const stale = (dir) => (i) => `+${i + 1}\tt\t\t${dir}/.f.txt.abcdef\t${dir}/f.txt\n-${i + 1}\n`;
const CASES = {
  '1 GiB of stale entries': (path, dir) => writeJournal(path, { bytes: GiB, lines: stale(dir) }),
  'one million stale entries': (path, dir) => writeJournal(path, { count: 1_000_000, lines: stale(dir) }),
  'a line of 1 GiB': (path, dir) =>
    writeJournal(path, { bytes: GiB, lines: (i) => (i === 0 ? `+1\tt\t\t${dir}/` : '/'.repeat(1 << 20)) }),
};

async function measure(what, make) {
  const base = mkdtempSync(join(tmpdir(), 'varnolt-bench-journal-'));
  const journal = join(base, 'state', 'varnolt', 'journal');
  mkdirSync(journal, { recursive: true, mode: 0o700 });
  const file = join(journal, '12-34.log');
  make(file, base);
  const port = await freePort();
  const start = performance.now();
  const child = spawn(BIN, [String(port)], {
    env: { PATH: process.env.PATH, HOME: base, XDG_STATE_HOME: join(base, 'state'), VARNOLT_DRIVES: `C=${base}`, TZ: 'UTC' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  let listening;
  child.stdout.on('data', (d) => {
    out += d;
    if (listening === undefined && out.includes('[API] REST API listening')) listening = performance.now() - start;
  });
  while (existsSync(file)) await new Promise((ok) => setTimeout(ok, 5));
  const takenOver = performance.now() - start;
  while (listening === undefined) await new Promise((ok) => setTimeout(ok, 5));
  const hwm = Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]) / 1024;
  child.kill('SIGKILL');
  await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)));
  rmSync(base, { recursive: true, force: true });
  log(`${what}: listening after ${listening.toFixed(0)} ms, taken over after ${takenOver.toFixed(0)} ms, peak ${hwm.toFixed(0)} MB`);
}

for (const [what, make] of Object.entries(CASES)) await measure(what, make);
