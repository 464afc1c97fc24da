// Eight clients over a mix of state reads, navigation, file reads and writes and event sockets, for a
// bounded time (10 s after a warm-up of at most 30 s; 60 s after at most 60 s when CI=true or VARNOLT_LONG=1). Every answer must carry one of the
// statuses its route gives for the request; after warm-up, resident memory may not grow past 10 % and
// every descriptor the load opened must be closed again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { LONG, openEvents, settleFds, sleep, startServer, warmUp } from './harness.mjs';

// VARNOLT_LOAD_SECONDS sets the phase's length by hand (to check that a longer run holds no more).
const SECONDS = Number(process.env.VARNOLT_LOAD_SECONDS) || (LONG ? 60 : 10);
// Warm-up runs in steps until the resident peak stops rising (the allocator takes ten seconds or more of
// this mix to reach its working size), for at most this long.
const WARMUP_MAX = LONG ? 60 : 30;
const CLIENTS = 8;
const EVENT_CLIENTS = 4;

function client(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const request = (method, path, { body, type } = {}) => new Promise((ok, fail) => {
    const headers = {};
    if (body !== undefined) {
      headers['content-type'] = type ?? 'application/json';
      headers['content-length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => ok({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on('error', fail);
    });
    req.on('error', fail);
    req.end(body);
  });
  return { request, close: () => agent.destroy() };
}

test('mixed load keeps answering, memory flat and descriptors closed', { timeout: (SECONDS + WARMUP_MAX + 60) * 1000 }, async (t) => {
  const s = await startServer();
  try {
    const dirs = ['a', 'b', 'a/sub'].map((d) => join(s.drive, d));
    for (const d of dirs) mkdirSync(d, { recursive: true });
    for (let i = 0; i < 2000; i++) writeFileSync(join(dirs[0], `f${i}.txt`), `${i}\n`);
    for (let i = 0; i < 200; i++) writeFileSync(join(dirs[1], `g${i}.bin`), Buffer.alloc(i * 10, i));
    const big = join(s.drive, 'b', 'big.bin');
    // Small enough that eight reads at once stay well inside the 10 % the memory check allows.
    writeFileSync(big, Buffer.alloc(1 << 20, 7));
    const text = join(s.drive, 'b', 'note.txt');
    writeFileSync(text, 'hello\n'.repeat(1000));
    const q = (p) => encodeURIComponent(p);

    // Each operation with the statuses its route answers for this request.
    const ops = [
      [4, (c) => c.request('GET', `/api/panel/${Math.random() < 0.5 ? 'left' : 'right'}/state`), [200]],
      [2, (c) => c.request('POST', '/api/panel/left/activate', { body: JSON.stringify({ key: dirs[(Math.random() * 3) | 0] }) }), [200]],
      [1, (c) => c.request('POST', `/api/panel/right/${['up', 'back', 'forward'][(Math.random() * 3) | 0]}`), [200]],
      [1, (c) => c.request('POST', '/api/panel/right/activate', { body: JSON.stringify({ key: dirs[1] }) }), [200]],
      [2, (c) => c.request('GET', `/api/panel/left/file?path=${q(text)}`), [200]],
      [1, (c) => c.request('GET', `/api/panel/left/file/stream?path=${q(big)}`), [200]],
      [1, (c, id) => c.request('PUT', '/api/panel/left/file', { body: JSON.stringify({ path: join(s.drive, 'b', `w${id}.txt`), content: 'x'.repeat(65536) }) }), [200]],
      [1, (c, id) => c.request('POST', `/api/panel/left/upload?path=${q(join(s.drive, 'b', `u${id}.bin`))}`, { body: Buffer.alloc(256 << 10, id), type: 'application/octet-stream' }), [200]],
      [2, async (c, id, ranged) => ranged(), [206]],
      [1, async (c, id, ranged, churn) => churn(), [101]],
    ];
    const weights = ops.flatMap(([w], i) => Array(w).fill(i));

    // The first few failures are kept whole; the rest only counted, so a broken server cannot fill the test's memory.
    const failures = [];
    let failed = 0;
    const fail = (text) => failed++ < 20 && failures.push(text);
    let done = 0;
    let stop = false;
    const run = async (id) => {
      const c = client(s.port);
      const ranged = () => new Promise((ok, fail) => {
        const from = (Math.random() * ((1 << 20) - 65536)) | 0;
        const req = http.request({ host: '127.0.0.1', port: s.port, path: `/api/panel/left/file/stream?path=${q(big)}`,
          headers: { range: `bytes=${from}-${from + 65535}` } }, (res) => {
          let n = 0;
          res.on('data', (d) => (n += d.length));
          res.on('end', () => (n === 65536 || res.statusCode !== 206 ? ok({ status: res.statusCode }) : fail(new Error(`short body ${n}`))));
        });
        req.on('error', fail);
        req.end();
      });
      const churn = async () => {
        const ws = await openEvents(s.port);
        await ws.waitFor((m) => m.includes('terminal_expanded'));
        ws.close();
        return { status: 101 };
      };
      while (!stop) {
        const [, op, statuses] = ops[weights[(Math.random() * weights.length) | 0]];
        try {
          const r = await op(c, id, ranged, churn);
          if (!statuses.includes(r.status)) fail(`${op.toString().slice(0, 80)} -> ${r.status} ${r.body?.toString().slice(0, 120)}`);
        } catch (e) {
          fail(`${op.toString().slice(0, 80)} -> ${e.message}`);
        }
        done++;
      }
      c.close();
    };
    const phase = async (seconds) => {
      stop = false;
      const events = [];
      for (let i = 0; i < EVENT_CLIENTS; i++) events.push(await openEvents(s.port));
      const runners = Array.from({ length: CLIENTS }, (_, i) => run(i));
      await sleep(seconds * 1000);
      stop = true;
      await Promise.all(runners);
      // Every event client saw the panels change and is still connected.
      for (const ws of events) {
        assert.ok(ws.count('panel_updated') > 0, `an event client saw no panel_updated: ${ws.log.describe(80)}`);
        assert.equal(ws.closed, false);
        ws.close();
      }
    };

    const fdStart = s.fdCount();
    await warmUp(s, phase, WARMUP_MAX);
    await settleFds(s, fdStart);
    await sleep(500);
    // The peak so far: what the allocator holds at steady state swings below it from one moment to the next.
    const rssWarm = s.peakRssKiB();
    const threadsWarm = s.threads();
    const fdWarm = s.fdCount();
    const fdsWarm = s.fds();
    const before = done;
    await phase(SECONDS);
    // Closing may wait on a session's write timeout; a leak never comes back.
    await settleFds(s, fdWarm, 15000);
    const fdsEnd = s.fds();
    const fdEnd = fdsEnd.length;
    await sleep(500);
    const rssEnd = s.rssKiB();

    t.diagnostic(`${done - before} requests in ${SECONDS} s; RSS ${rssWarm} -> ${rssEnd} KiB; descriptors ${fdWarm} -> ${fdEnd}; threads ${threadsWarm} -> ${s.threads()}; ` +
      `test process ${(process.memoryUsage().rss / 2 ** 20).toFixed(0)} MiB resident`);
    assert.deepEqual(failures.slice(0, 10), [], `${failed} failed requests`);
    assert.ok(done - before > SECONDS * 50, `only ${done - before} requests in ${SECONDS} s`);
    assert.ok(fdEnd <= fdWarm, `descriptors left open by the load: ${fdsEnd.filter((f) => !fdsWarm.includes(f))}`);
    assert.ok(rssEnd <= rssWarm * 1.1, `resident memory grew from ${rssWarm} KiB to ${rssEnd} KiB`);
    assert.ok(s.alive());
    const health = await s.fetch('/api/health');
    assert.equal(health.status, 200);
  } catch (e) {
    if (!s.alive()) e.message += `\nserver exited (${JSON.stringify(await s.exited)}): ${s.output().slice(-2000)}`;
    throw e;
  } finally {
    await s.stop();
  }
});
