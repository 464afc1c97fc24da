// Eight clients navigating into and out of archives (a large stored zip, zip and tar.gz bombs) and reading
// their members, for a bounded time: 15 s after warm-up; 60 s when CI=true or VARNOLT_LONG=1;
// VARNOLT_ARCHIVE_SECONDS overrides (300 for the five-minute figure). Resident memory after warm-up may
// not grow past 10 %: archive data lives in one bounded cache, never in history snapshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { LONG, sleep, startServer, warmUp } from './harness.mjs';

const SECONDS = Number(process.env.VARNOLT_ARCHIVE_SECONDS ?? (LONG ? 60 : 15));
const WARMUP_MAX = 60;
const CLIENTS = 8;

test('navigation into archives keeps memory flat', { timeout: (SECONDS + WARMUP_MAX + 90) * 1000 }, async (t) => {
  const s = await startServer();
  try {
    const A = join(s.drive, 'A');
    mkdirSync(A);
    execFileSync('python3', [join(import.meta.dirname, '../api/make-archives.py'), A, String(64 << 20), String(16 << 20)]);
    const q = (p) => encodeURIComponent(p);
    const post = (path, body) => s.fetch(path, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}),
    });
    // Panels move under the readers' feet: a member read answers 200, or 500 when its panel has gone on.
    const ops = [
      () => post(`/api/panel/${side()}/activate`, { key: A }),
      () => post(`/api/panel/${side()}/enter`, { name: ['big.zip', 'bomb.zip', 'bomb.tar.gz'][(Math.random() * 3) | 0] }),
      () => post(`/api/panel/${side()}/${['up', 'back', 'forward'][(Math.random() * 3) | 0]}`),
      () => s.fetch(`/api/panel/${side()}/file?path=${q(`${A}/big.zip/small.txt`)}`),
      () => s.fetch(`/api/panel/${side()}/file?path=${q(`${A}/bomb.tar.gz/bomb.txt`)}`),
      () => s.fetch(`/api/panel/${side()}/file/stream?path=${q(`${A}/big.zip/big.bin`)}`, { headers: { range: 'bytes=0-65535' } }),
      () => s.fetch(`/api/panel/${side()}/state`),
    ];
    const side = () => (Math.random() < 0.5 ? 'left' : 'right');
    const allowed = [200, 206, 500];
    const failures = [];
    let done = 0;
    let stop = false;
    const run = async () => {
      while (!stop) {
        const op = ops[(Math.random() * ops.length) | 0];
        try {
          const r = await op();
          await r.arrayBuffer();
          if (!allowed.includes(r.status)) failures.push(`${op.toString().slice(6, 80)} -> ${r.status}`);
        } catch (e) {
          failures.push(`${op.toString().slice(6, 80)} -> ${e.message}`);
        }
        done++;
      }
    };
    const phase = async (seconds) => {
      stop = false;
      const runners = Array.from({ length: CLIENTS }, run);
      await sleep(seconds * 1000);
      stop = true;
      await Promise.all(runners);
    };
    await warmUp(s, phase, WARMUP_MAX);
    await sleep(500);
    const rssWarm = s.peakRssKiB();
    const before = done;
    await phase(SECONDS);
    await sleep(500);
    const rssEnd = s.rssKiB();
    t.diagnostic(`${done - before} requests in ${SECONDS} s; RSS ${rssWarm} -> ${rssEnd} KiB (peak ${s.peakRssKiB()})`);
    assert.deepEqual(failures.slice(0, 10), [], `${failures.length} failed requests`);
    assert.ok(done - before > SECONDS * 20, `only ${done - before} requests in ${SECONDS} s`);
    assert.ok(rssEnd <= rssWarm * 1.1, `resident memory grew from ${rssWarm} KiB to ${rssEnd} KiB`);
    // The archives come to some 16 MiB: one copy of each and the server's own working size stay far under this.
    assert.ok(rssEnd < 200 * 1024, `resident memory is ${rssEnd} KiB`);
    assert.ok(s.alive());
  } catch (e) {
    if (!s.alive()) e.message += `\nserver exited (${JSON.stringify(await s.exited)}): ${s.output().slice(-2000)}`;
    throw e;
  } finally {
    await s.stop();
  }
});

test('viewing a member behind a gigabyte of tar.gz inflates it as a stream', { timeout: 240000 }, async () => {
  const s = await startServer();
  try {
    const A = join(s.drive, 'A');
    mkdirSync(A);
    // A gigabyte of zeros (a few MB packed), then a small member that only a pass through it reaches.
    execFileSync('python3', ['-c', `
import io, sys, tarfile
class Zeros(io.RawIOBase):
    left = 1 << 30
    def readable(self): return True
    def readinto(self, b):
        n = min(len(b), self.left); b[:n] = bytes(n); self.left -= n; return n
with tarfile.open(sys.argv[1], 'w:gz', compresslevel=1) as t:
    big = tarfile.TarInfo('zeros.bin'); big.size = 1 << 30
    t.addfile(big, io.BufferedReader(Zeros(), 1 << 20))
    note = tarfile.TarInfo('after.txt'); note.size = 6
    t.addfile(note, io.BytesIO(b'after\\n'))
`, join(A, 'deep.tar.gz')]);
    const post = async (route, body) => {
      const r = await s.fetch(`/api/panel/left/${route}`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
      });
      assert.equal(r.status, 200, `${route}: ${await r.text()}`);
    };
    await post('activate', { key: A });
    const before = s.peakRssKiB();
    await post('enter', { name: 'deep.tar.gz' });
    const path = join(A, 'deep.tar.gz', 'after.txt');
    const views = await Promise.all([0, 1, 2].map(async () => {
      const r = await s.fetch(`/api/panel/left/file?path=${encodeURIComponent(path)}`, { signal: AbortSignal.timeout(180000) });
      return [r.status, await r.json()];
    }));
    for (const v of views) assert.deepEqual(v, [200, { path, content: 'after\n', is_binary: false }]);
    const grown = s.peakRssKiB() - before;
    assert.ok(grown < 96 * 1024, `peak memory grew by ${grown} KiB`);
  } finally {
    await s.stop();
  }
});
