// Black-box checks of the server's own behaviour against the real binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { gzipSync, brotliCompressSync, constants } from 'node:zlib';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startServer, BIN } from './harness.mjs';

let s;
before(async () => (s = await startServer()));
after(async () => s && (await s.stop()));

test('health and unrouted paths', async () => {
  const h = await s.fetch('/api/health');
  assert.equal(h.status, 200);
  assert.equal(await h.text(), '{"status":"ok"}');
  for (const [method, path] of [['GET', '/api/nothing'], ['DELETE', '/api/health']]) {
    const r = await s.fetch(path, { method });
    assert.equal(r.status, 404);
    assert.equal(await r.text(), '');
  }
});

// The measuring routes live only in the benchmarks' program, built beside the server with -DVARNOLT_BENCH=ON.
const BENCH_BIN = process.env.VARNOLT_BENCH_BIN ?? join(dirname(BIN), 'varnolt-webserver-bench');
const benchRoutes = [['GET', '/api/bench/malloc'], ['GET', '/api/bench/state-bytes'], ['POST', '/api/bench/state-bytes'],
  ['GET', '/api/bench/list-floor?path=/']];

test('the server has no measuring routes', async () => {
  for (const [method, path] of benchRoutes) {
    const r = await s.fetch(path, { method, headers: { 'content-type': 'application/json' }, body: method === 'POST' ? '{}' : undefined });
    assert.equal(r.status, 404, `${method} ${path}`);
    assert.equal(await r.text(), '', `${method} ${path}`);
  }
});

test('the benchmarks\' program has them, beside every route of the server', { skip: !existsSync(BENCH_BIN) && 'no bench build' }, async () => {
  const b = await startServer({ bin: BENCH_BIN });
  try {
    assert.equal((await b.fetch('/api/bench/state-bytes')).status, 404, 'nothing kept yet');
    const kept = await b.fetch('/api/bench/state-bytes?side=right', { method: 'POST' });
    assert.equal(kept.status, 200);
    const state = await (await b.fetch('/api/panel/right/state')).text();
    const again = await b.fetch('/api/bench/state-bytes');
    assert.equal(again.status, 200);
    assert.equal(await again.text(), state, 'the kept bytes are the state reply');
    const m = await (await b.fetch('/api/bench/malloc')).json();
    // Under the sanitizers the allocator is theirs and glibc's account reads zero.
    assert.ok(typeof m.in_use === 'number' && typeof m.info === 'string');
    assert.equal((await b.fetch(`/api/bench/list-floor?path=${encodeURIComponent(b.root)}`)).status, 200);
    assert.equal((await b.fetch('/api/health')).status, 200);
  } finally {
    await b.stop();
  }
});

test('start-up lines', () => {
  const { stdout } = s.output();
  assert.match(stdout, new RegExp(`\\[API\\] Web UI available at http://127\\.0\\.0\\.1:${s.port}/\n`));
  assert.match(stdout, new RegExp(`\\[API\\] REST API listening on http://127\\.0\\.0\\.1:${s.port}/api/\n`));
});

test('refusal texts of the framework', async () => {
  const cases = [
    ['/api/panel/middle/state', undefined, 404, 'unknown variant `middle`, expected `left` or `right`'],
    ['/api/panel/left/enter', { method: 'POST', body: '{"name":"a"}' }, 400, 'Content type error'],
    ['/api/panel/left/enter', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' }, 400,
      'Json deserialize error: missing field `name` at line 1 column 2'],
    ['/api/panel/left/tabs/x/close', { method: 'POST' }, 404, 'can not parse "x" to a u32'],
    ['/api/panel/left/file', undefined, 400, 'Query deserialize error: missing field `path`'],
  ];
  for (const [path, init, status, text] of cases) {
    const r = await s.fetch(path, init);
    assert.equal(r.status, status, path);
    assert.equal(await r.text(), text, path);
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
  }
});

test('compressed JSON bodies read like plain ones; a bomb is refused', async () => {
  const body = JSON.stringify({ value: true });
  for (const [enc, data] of [['gzip', gzipSync(body)], ['br', brotliCompressSync(body)]]) {
    const r = await s.fetch('/api/favorites/only', {
      method: 'POST', headers: { 'content-type': 'application/json', 'content-encoding': enc }, body: data,
    });
    assert.equal(r.status, 200, enc);
    assert.equal(await r.text(), '{"ok":true}');
  }
  const bomb = gzipSync(`{"value":true,"x":"${'a'.repeat(8 << 20)}"}`, { level: constants.Z_BEST_COMPRESSION });
  const r = await s.fetch('/api/favorites/only', {
    method: 'POST', headers: { 'content-type': 'application/json', 'content-encoding': 'gzip' }, body: bomb,
  });
  assert.equal(r.status, 413);
  assert.equal(await r.text(), 'JSON payload has exceeded limit (2097152 bytes).');
});

test('a foreign Origin may not change anything', async () => {
  const r = await s.fetch('/api/panel/left/upload?path=/x', { method: 'POST', headers: { origin: 'http://evil.example' }, body: 'x' });
  assert.equal(r.status, 403);
  assert.equal(await r.text(), '');
  assert.equal(r.headers.get('access-control-allow-origin'), null);
});

test('the page and its assets', async () => {
  const page = await s.fetch('/');
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('cache-control'), 'no-store');
  const text = await page.text();
  assert.ok(text.startsWith('<!DOCTYPE html>\n<html lang="en">\n<head>\n'));
  const js = await s.fetch('/webui/bundle.js');
  assert.equal(js.headers.get('cache-control'), 'public, max-age=3600');
  assert.equal(js.headers.get('content-type'), 'application/javascript; charset=utf-8');
  // The page inlines the script's start-up code only; the code loaded on first use (the editor, the
  // terminal) stays behind the marker in the script's own route.
  const script = await js.text();
  const marker = '/*varnolt:lazy-code*/';
  const at = script.indexOf(marker);
  assert.ok(at > 0, 'bundle.js carries code for first use after its marker');
  assert.ok(script.includes('/*loadEditor ', at) && script.includes('/*loadTerminal ', at));
  // So does the interface's plain code, for a browser that cannot inflate the packed copy the page carries.
  assert.ok(script.includes('/*main ', at));
  // The page's first script (bundle.js up to its own marker) stands in the head, before the style sheet.
  const pageMarker = '/*varnolt:page-code*/';
  const early = script.indexOf(pageMarker);
  assert.ok(early > 0 && early < at, 'bundle.js starts with the page\'s first script');
  assert.ok(text.includes(`</title>\n  <script>${script.slice(0, early)}</script>\n  <style>`));
  assert.ok(text.includes(`<script>${script.slice(early + pageMarker.length + 1, at)}</script>`));
  assert.ok(!text.includes(marker) && !text.includes(pageMarker) && !text.includes('/*loadEditor ') && !text.includes('/*main '));
  assert.ok(text.length < at + 64 * 1024, `page ${text.length} B, start-up code ${at} B`);
});

test('the event socket greets a new client', async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${s.port}/api/ws`);
  const frames = [];
  await new Promise((ok, fail) => {
    ws.onmessage = (m) => frames.push(m.data) === 3 && ok();
    ws.onerror = fail;
  });
  ws.close();
  assert.deepEqual(frames, [
    '{"event":"terminal_state","open":false,"side":"left"}',
    '{"event":"terminal_state","open":false,"side":"right"}',
    '{"event":"terminal_expanded","expanded":false,"side":""}',
  ]);
});
