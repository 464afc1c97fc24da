// The server ended by a signal part way through a large copy between two local panels: SIGTERM and the
// first Ctrl+C stop the copy, remove its temporary file and end the process within seconds; SIGKILL
// leaves at most a hidden temporary (none where the file system has files without a name). Neither ever
// leaves a file under the copy's name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readlinkSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { openEvents, sleep, startServer } from './harness.mjs';

// Allocated, not written: made at once and without holes (a copy keeps holes as holes, which takes no time),
// so the copy writes real zeros for seconds, far past the signal.
const SIZE = 4 * 2 ** 30;

for (const signal of ['SIGTERM', 'SIGINT', 'SIGKILL']) {
  test(`${signal} part way through a local copy leaves no file under its name`, { timeout: 60000 }, async () => {
    const s = await startServer();
    const ws = await openEvents(s.port);
    try {
      const from = join(s.drive, 'from');
      const into = join(s.drive, 'into');
      mkdirSync(from);
      mkdirSync(into);
      execFileSync('fallocate', ['-l', String(SIZE), join(from, 'big.bin')]);
      for (const [side, key] of [['left', from], ['right', into]]) {
        const mark = ws.mark();
        const r = await s.postJson(`/api/panel/${side}/activate`, { key });
        assert.equal(r.status, 200);
        await ws.waitFor((raw) => raw.includes('"event":"panel_updated"') && raw.includes(`"side":"${side}"`), mark, 15000);
      }
      const r = await s.postJson('/api/panel/right/copy', { src_side: 'left', paths: [join(from, 'big.bin')] });
      assert.equal(r.status, 200);
      // Under way: the server holds a file in the target folder with something written to it (a file
      // with no name yet shows only there).
      const fds = `/proc/${s.child.pid}/fd`;
      const writing = (fd) => {
        try { return readlinkSync(join(fds, fd)).startsWith(`${into}/`) && statSync(join(fds, fd)).size > 0; } catch { return false; }
      };
      const written = () => readdirSync(fds).some(writing);
      for (const end = Date.now() + 20000; !written(); await sleep(5)) assert.ok(Date.now() < end, 'the copy never started');

      const sent = Date.now();
      s.child.kill(signal);
      const ended = await Promise.race([s.exited, sleep(10000).then(() => null)]);
      assert.ok(ended, `still running 10 s after ${signal}`);
      const names = readdirSync(into);
      assert.ok(!names.includes('big.bin'), `a partial file under the copy's name: ${names}`);
      if (signal === 'SIGKILL') {
        assert.ok(names.every((n) => n.startsWith('.')), `left: ${names}`);
      } else {
        assert.ok(Date.now() - sent < 5000, `ended ${Date.now() - sent} ms after ${signal}`);
        assert.deepEqual(ended, { code: 0, signal: null });
        assert.deepEqual(names, []);
      }
    } finally {
      ws.close();
      await s.stop();
    }
  });
}
