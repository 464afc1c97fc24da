// Memory that navigation leaves behind: going into and out of a zip of 200,000 members again and again,
// then a long run of plain steps, must leave the server within a few MiB of its size after the first visit
// (the history keeps listings for its newest entries only and holds a bounded number of entries).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, startServer } from './harness.mjs';
import { postOk } from '../api/panel-helpers.mjs';

const VISITS = 30;
const STEPS = 3000;

test('navigation history returns its memory', { timeout: 600000 }, async (t) => {
  const s = await startServer();
  try {
    const A = join(s.drive, 'A');
    mkdirSync(join(A, 'sub'), { recursive: true });
    execFileSync('python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(200000):
        z.writestr('member-%06d.txt' % i, b'')
`, join(A, 'many.zip')]);
    const visit = async () => {
      await postOk(s, '/api/panel/left/enter', { name: 'many.zip' });
      await postOk(s, '/api/panel/left/up');
    };
    await postOk(s, '/api/panel/left/activate', { key: A });
    await visit();
    await sleep(300);
    const first = s.rssKiB();
    for (let i = 1; i < VISITS; i++) await visit();
    // Back and forth over the older entries lists them again.
    for (let i = 0; i < 4; i++) await postOk(s, '/api/panel/left/back');
    for (let i = 0; i < 4; i++) await postOk(s, '/api/panel/left/forward');
    await postOk(s, '/api/panel/left/activate', { key: s.home });
    await sleep(300);
    const visited = s.rssKiB();
    await postOk(s, '/api/panel/left/activate', { key: A });
    for (let i = 0; i < STEPS; i++) {
      await postOk(s, '/api/panel/left/enter', { name: 'sub' });
      await postOk(s, '/api/panel/left/up');
    }
    await sleep(300);
    const stepped = s.rssKiB();
    t.diagnostic(`RSS after the first visit ${first} KiB, after ${VISITS} visits ${visited} KiB, after ${STEPS} more steps ${stepped} KiB`);
    assert.ok(visited - first < 24 * 1024, `${VISITS} visits grew resident memory from ${first} KiB to ${visited} KiB`);
    assert.ok(stepped - first < 24 * 1024, `${STEPS} steps grew resident memory from ${first} KiB to ${stepped} KiB`);
    assert.ok(s.alive());
  } finally {
    await s.stop();
  }
});
