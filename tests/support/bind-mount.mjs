// A folder bound through FUSE (bindfs) whose process a test can stop, so that every call on the mount waits
// until it goes on: a disk that stopped answering.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';

// A condition wait, not a measurement: the limit only keeps a broken mount from hanging the run.
const LIMIT_MS = 15000;

// Why the tests cannot mount here, or false.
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

// bindfs in the foreground, so its process is the test's to stop and go on.
export async function bindMount(from, to) {
  const fuse = spawn('bindfs', ['-f', from, to], { stdio: 'ignore' });
  const end = Date.now() + LIMIT_MS;
  while (!mounted(to)) {
    assert.ok(Date.now() < end && fuse.exitCode === null, 'bindfs never mounted');
    await new Promise((ok) => setTimeout(ok, 20));
  }
  return {
    stop: () => process.kill(fuse.pid, 'SIGSTOP'),
    resume: () => process.kill(fuse.pid, 'SIGCONT'),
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
