// Starts tests/support/ftp_server.py (pyftpdlib) on a free loopback port over a folder of its own, for
// the API, browser and benchmark scripts. stop() kills it and removes the folder it made.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const SCRIPT = resolve(import.meta.dirname, 'ftp_server.py');

export async function startFtp({ root, dos = false, idle = 0, cutRetr = false, silent = false, holdRetr = '' } = {}) {
  const own = !root;
  const dir = root ?? mkdtempSync(join(tmpdir(), 'varnolt-ftp-'));
  const args = [SCRIPT, '--root', dir];
  if (dos) args.push('--dos');
  if (idle) args.push('--idle', String(idle));
  if (cutRetr) args.push('--cut-retr');
  if (silent) args.push('--silent');
  if (holdRetr) args.push('--hold-retr', holdRetr);
  const child = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = await new Promise((ok, bad) => {
    let out = '';
    const timer = setTimeout(() => bad(new Error(`FTP test server did not start: ${stderr}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    child.once('exit', (code) => bad(new Error(`FTP test server exited ${code}: ${stderr}`)));
  });
  return {
    port,
    root: dir,
    user: 'tester',
    pass: 'secret',
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGKILL');
        await new Promise((ok) => child.once('exit', ok));
      }
      if (own) rmSync(dir, { recursive: true, force: true });
    },
  };
}
