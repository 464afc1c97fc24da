// A large WebDAV folder against apache2, with a server of its own and no event listener (the state events
// a listener would get are written on the main thread, whatever the source): the listing is read, scanned
// and made into entries away from the main thread, so the other panel's state keeps answering meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { names, postOk, waitState } from './panel-helpers.mjs';
import { openUp, startWebDav } from './webdav-server.mjs';

let s;
let apache;
before(async () => {
  [s, apache] = await Promise.all([startServer(), startWebDav('apache')]);
});
after(async () => {
  await Promise.all([s?.stop(), apache?.stop()]);
});

// Compared with the listing's own time, not a fixed figure, so a busy machine slows both alike
// (bench/webdav.mjs measures the figures).
test('listing 10,000 entries leaves the other panel answering (apache)', async () => {
  const M = join(apache.data, 'many');
  mkdirSync(M);
  for (let i = 0; i < 10000; i++) writeFileSync(join(M, `f${String(i).padStart(5, '0')}.txt`), '');
  openUp(M);
  await postOk(s, '/api/connections', { name: 'big', protocol: 'WebDAV', host: apache.base, port: 0, user: apache.user, pass: apache.pass });
  await postOk(s, '/api/panel/left/activate', { key: 'net:big' });
  await waitState(s, 'left', (st) => st.path === '/' && names(st).includes('many'), 'share root');
  const took = [];
  let listed = false;
  const t0 = performance.now();
  const entering = postOk(s, '/api/panel/left/enter', { name: 'many' }).then(() => (listed = true));
  while (!listed) {
    const t = performance.now();
    const r = await s.fetch('/api/panel/right/state');
    await r.arrayBuffer();
    took.push(performance.now() - t);
  }
  await entering;
  const listing = performance.now() - t0;
  const st = await waitState(s, 'left', (x) => x.path === '/many', 'large folder');
  assert.equal(st.entries.length, 10000);
  const slowest = Math.max(...took);
  assert.ok(took.length >= 3, `the other panel answered ${took.length} times`);
  // A main thread held by the listing keeps the other panel waiting for most of it; on a loaded machine one
  // answer may still wait a fifth of it for a core.
  assert.ok(slowest < listing / 2, `the other panel waited ${slowest.toFixed(0)} ms during a ${listing.toFixed(0)} ms listing`);
});
