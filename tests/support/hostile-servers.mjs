// Starts the hostile servers of tests/support in one of their modes on a free loopback port; stop() kills it.
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';
import { heldSteps } from './held-steps.mjs';

const SCRIPT = resolve(import.meta.dirname, 'hostile_servers.py');

export async function startHostile(mode, { capMiB, target, depth, name } = {}) {
  const args = [SCRIPT, mode];
  if (capMiB) args.push('--cap', String(capMiB));
  if (target) args.push('--target', target);
  if (depth !== undefined) args.push('--depth', String(depth));
  if (name !== undefined) args.push('--name', name);
  return startScript(args);
}

// With `release`, its held and traced steps are followed (held-steps.mjs).
async function startScript(args, release) {
  const child = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const steps = release ? heldSteps(child, release) : null;
  const port = await new Promise((ok, bad) => {
    let out = '';
    const timer = setTimeout(() => bad(new Error(`hostile server did not start: ${stderr}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    child.once('exit', (code) => bad(new Error(`hostile server exited ${code}: ${stderr}`)));
  });
  return {
    port,
    held: steps?.held,
    release: steps?.release,
    done: steps?.done,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGKILL');
        await new Promise((ok) => child.once('exit', ok));
      }
      steps?.forget();
    },
  };
}

// Starts tests/support/hostile_sftp.py (an SSH server on python3-paramiko) in one of its modes; `log` is a
// file where it notes every REMOVE and RMDIR. The folder mode serves `root`, changed by `noSetstat`,
// `noPosixRename` and `keepLess`; `hold` and `trace` work as startFtp's (ftp-server.mjs).
export async function startHostileSftp(mode, {
  cap, size, extra, nameLen, log, root, noSetstat, noPosixRename, keepLess, hold, trace,
} = {}) {
  const args = [resolve(import.meta.dirname, 'hostile_sftp.py'), mode];
  if (cap) args.push('--cap', String(cap));
  if (size) args.push('--size', String(size));
  if (extra) args.push('--extra', String(extra));
  if (nameLen) args.push('--name-len', String(nameLen));
  if (log) args.push('--log', log);
  if (root) args.push('--root', root);
  for (const [on, flag] of [[noSetstat, '--no-setstat'], [noPosixRename, '--no-posix-rename'], [keepLess, '--keep-less'], [trace, '--trace']])
    if (on) args.push(flag);
  const release = root && `${root}.release`;
  if (hold) args.push('--hold', hold, '--hold-release', release);
  return startScript(args, release);
}
