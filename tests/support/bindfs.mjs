// A FUSE mount of a folder (bindfs) that a test can stop answering (SIGSTOP) and let go on: a slow disk, or
// one that hangs, under a server the test runs.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';

// Why this machine cannot mount one, or false.
export function fuseMissing() {
  if (!existsSync('/dev/fuse')) return 'no /dev/fuse';
  try {
    execFileSync('bindfs', ['--version'], { stdio: 'ignore' });
  } catch {
    return 'bindfs is not installed';
  }
  return false;
}

const mounted = (dir) => readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === dir);

// `from` mounted on `to`, bindfs in the foreground, so its process is the test's to stop and go on.
export async function bindMount(from, to) {
  const fuse = spawn('bindfs', ['-f', from, to], { stdio: 'ignore' });
  // A condition wait; the limit only keeps a broken mount from hanging the run.
  const end = Date.now() + 15000;
  while (!mounted(to)) {
    assert.ok(Date.now() < end && fuse.exitCode === null, 'bindfs never mounted');
    await new Promise((ok) => setTimeout(ok, 20));
  }
  return {
    stop: () => process.kill(fuse.pid, 'SIGSTOP'),
    go: () => process.kill(fuse.pid, 'SIGCONT'),
    async end() {
      try { process.kill(fuse.pid, 'SIGCONT'); } catch { /* already gone */ }
      try { execFileSync('fusermount3', ['-u', '-z', to], { stdio: 'ignore' }); } catch { /* not mounted */ }
      if (fuse.exitCode === null) {
        fuse.kill('SIGTERM');
        await new Promise((ok) => (fuse.exitCode !== null ? ok() : fuse.once('exit', ok)));
      }
    },
  };
}
