import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Api, ApiError, EventStream, TerminalChannel } from '../src/api';
import type { ServerEvent } from '../src/types';
import { FakeTimers, FakeTransport } from './fakes';

test('requests carry the method, path, header and body the server expects', async () => {
  const t = new FakeTransport();
  const api = new Api(t);
  const json = { 'Content-Type': 'application/json' };
  const cases: [() => Promise<unknown>, string, string, Record<string, string>, string | null][] = [
    [() => api.state('left'), 'GET', '/api/panel/left/state', {}, null],
    [() => api.enter('right', 'a b'), 'POST', '/api/panel/right/enter', json, '{"name":"a b"}'],
    [() => api.up('left'), 'POST', '/api/panel/left/up', json, null],
    [() => api.forward('left'), 'POST', '/api/panel/left/forward', json, null],
    [() => api.breadcrumb('left', 2), 'POST', '/api/panel/left/breadcrumb', json, '{"level":2}'],
    [() => api.closeTab('right', 7), 'POST', '/api/panel/right/tabs/7/close', json, null],
    [() => api.readFile('left', '/dir/a b&c?.txt'), 'GET', '/api/panel/left/file?path=%2Fdir%2Fa%20b%26c%3F.txt', {}, null],
    [() => api.writeFile('left', '/x.txt', 'hi\n'), 'PUT', '/api/panel/left/file', json, '{"path":"/x.txt","content":"hi\\n"}'],
    [() => api.writeFile('left', '/x.txt', '', '9-8'), 'PUT', '/api/panel/left/file', json, '{"path":"/x.txt","content":"","stamp":"9-8"}'],
    [() => api.mkdir('right', 'new', ['C:', 'w']), 'POST', '/api/panel/right/mkdir', json, '{"name":"new","levels":["C:","w"]}'],
    [() => api.mkdir('right', 'new'), 'POST', '/api/panel/right/mkdir', json, '{"name":"new"}'],
    [() => api.deleteConnection('my/srv #1'), 'DELETE', '/api/connections/my%2Fsrv%20%231', {}, null],
    [() => api.copy('right', 'left', ['/a', '/b']), 'POST', '/api/panel/right/copy', json, '{"src_side":"left","paths":["/a","/b"]}'],
    [() => api.move('left', 'right', ['/a']), 'POST', '/api/panel/left/move', json, '{"src_side":"right","paths":["/a"]}'],
    [() => api.rename('left', '/a', 'b'), 'POST', '/api/panel/left/rename', json, '{"old_path":"/a","new_name":"b"}'],
    [() => api.closeExtraWindows(), 'POST', '/api/windows/close-extra', json, null],
    [() => api.terminalExpand('right', true), 'POST', '/api/panel/right/terminal/expand', json, '{"expanded":true}'],
    [() => api.setFavoritesOnly(false), 'POST', '/api/favorites/only', json, '{"value":false}'],
    [() => api.cancelOperation(12), 'POST', '/api/operations/12/cancel', json, null],
  ];
  for (const [call, method, url, headers, body] of cases) {
    t.requests = [];
    await call();
    const r = t.requests[0];
    assert.deepEqual({ method: r.method, url: r.url, headers: r.headers, body: r.body }, { method, url, headers, body }, url);
  }
});

test('upload sends the raw bytes with no JSON header and an untyped body', async () => {
  const t = new FakeTransport();
  await new Api(t).upload('left', '/in/report 1.pdf', new Blob([new Uint8Array([1, 2, 3])], { type: 'application/pdf' }));
  const r = t.requests[0];
  assert.equal(r.url, '/api/panel/left/upload?path=%2Fin%2Freport%201.pdf');
  assert.deepEqual(r.headers, {});
  assert.ok(r.body instanceof Blob);
  assert.equal((r.body as Blob).type, '');
  assert.deepEqual([...new Uint8Array(await (r.body as Blob).arrayBuffer())], [1, 2, 3]);
});

test('non-2xx answers become errors with the most useful text', async () => {
  const cases: [number, string, string, string][] = [
    [500, '', '{"error":"Permission denied (os error 13)"}', 'Permission denied (os error 13)'],
    [400, '', 'Json deserialize error: missing field `name` at line 1 column 2', 'Json deserialize error: missing field `name` at line 1 column 2'],
    [503, 'Service Unavailable', '', 'HTTP 503 Service Unavailable'],
    [404, '', '', 'HTTP 404'],
    [302, '', '{"ok":true}', 'ok'],
  ];
  for (const [status, statusText, body, text] of cases) {
    const t = new FakeTransport();
    t.answers.push({ status, statusText, body });
    const err = await new Api(t).home('left').then(() => null, (e) => e);
    assert.ok(err instanceof ApiError, `status ${status}`);
    assert.equal(err.status, status);
    if (status !== 302) assert.equal(err.message, text);
  }
  const t = new FakeTransport();
  t.failNext = new Error('connection refused');
  await assert.rejects(new Api(t).state('left'), (e: ApiError) => e.status === 0 && /connection refused/.test(e.message));
});

test('a file read carries its stamp and a save answers the new one; a refused save is a 409', async () => {
  const t = new FakeTransport();
  const api = new Api(t);
  t.answers.push({ status: 200, body: '{"path":"/a","content":"x","is_binary":false}', headers: { 'X-Varnolt-Stamp': '1-2' } },
    { status: 200, body: '{"ok":true}', headers: { 'x-varnolt-stamp': '3-4' } }, { status: 200, body: '{"ok":true}' },
    { status: 409, body: '{"error":"The file changed since it was read; nothing was written"}' });
  assert.deepEqual(await api.readFile('left', '/a'), { path: '/a', content: 'x', is_binary: false, stamp: '1-2' });
  assert.equal(await api.writeFile('left', '/a', 'y', '1-2'), '3-4');
  assert.equal(await api.writeFile('left', '/a', 'y'), null);
  await assert.rejects(api.writeFile('left', '/a', 'z', '1-2'), (e: ApiError) => e.status === 409);
});

test('successful answers are parsed; favourites-only reads "value"', async () => {
  const t = new FakeTransport();
  const api = new Api(t);
  t.answers.push({ status: 200, body: '{"path":"/a","content":"x","is_binary":false}' });
  assert.deepEqual(await api.readFile('left', '/a'), { path: '/a', content: 'x', is_binary: false });
  t.answers.push({ status: 200, body: '{"value":true}' }, { status: 200, body: '{}' });
  assert.equal(await api.favoritesOnly(), true);
  assert.equal(await api.favoritesOnly(), false);
});

test('event stream dispatches known events, ignores the rest, and reconnects 2 s after a close', () => {
  const t = new FakeTransport();
  const timers = new FakeTimers();
  const got: ServerEvent[] = [];
  const status: boolean[] = [];
  const es = new EventStream(t, (e) => got.push(e), (s) => status.push(s), timers);
  es.start();
  assert.equal(t.sockets.length, 1);
  assert.equal(t.sockets[0].path, '/api/ws');
  const s = t.sockets[0];
  s.open();
  const state = { levels: [], path: '/', entries: [], showing_selector: false, view_mode: 'list', tabs: [], active_tab: 0 };
  for (const m of [
    JSON.stringify({ event: 'panel_updated', side: 'left', state }),
    JSON.stringify({ event: 'terminal_state', open: true, side: 'right' }),
    JSON.stringify({ event: 'terminal_expanded', expanded: false, side: '' }),
    JSON.stringify({ event: 'open_viewer', mode: 'edit', path: '/a.txt', side: 'left' }),
    JSON.stringify({ event: 'close_viewer', side: 'left' }),
    JSON.stringify({ event: 'view_mode', mode: 'cards', side: 'right' }),
    JSON.stringify({ event: 'something_new', side: 'left' }),
    JSON.stringify({ event: 'panel_updated', side: 'middle', state }),
    '{not json', '42', 'null',
  ]) s.message(m);
  assert.deepEqual(got.map((e) => e.event), ['panel_updated', 'terminal_state', 'terminal_expanded', 'open_viewer', 'close_viewer', 'view_mode']);

  s.drop();
  assert.deepEqual(status, [true, false]);
  assert.equal(timers.pending.length, 1);
  assert.equal(timers.pending[0].ms, 2000);
  timers.fire();
  assert.equal(t.sockets.length, 2);

  es.stop();
  assert.ok(t.sockets[1].closed);
  assert.equal(timers.pending.length, 0, 'a close the page asked for is not followed by a reconnect');
});

test('event stream stopped while waiting to reconnect does not reconnect', () => {
  const t = new FakeTransport();
  const timers = new FakeTimers();
  const es = new EventStream(t, () => {}, () => {}, timers);
  es.start();
  t.sockets[0].drop();
  es.stop();
  timers.fire();
  assert.equal(t.sockets.length, 1);
});

test('terminal channel drops early keystrokes, holds the last early resize, then sends binary input', () => {
  const t = new FakeTransport();
  const out: number[][] = [];
  const ch = new TerminalChannel(t, 'right', (b) => out.push([...b]));
  const s = t.sockets[0];
  assert.equal(s.path, '/api/panel/right/terminal/ws');
  assert.equal(s.binaryType, 'arraybuffer');
  ch.input('lost');
  ch.resize(80, 24);
  ch.resize(120, 40);
  assert.equal(s.sent.length, 0);
  s.open();
  assert.deepEqual(s.sent, ['{"resize":{"cols":120,"rows":40}}']);
  ch.input('é\r');
  assert.deepEqual([...(s.sent[1] as unknown as Uint8Array)], [0xc3, 0xa9, 0x0d]);
  ch.resize(100, 30);
  assert.equal(s.sent[2], '{"resize":{"cols":100,"rows":30}}');
  s.message(new Uint8Array([104, 105]).buffer);
  assert.deepEqual(out, [[104, 105]]);
  ch.close();
  assert.ok(s.closed);
});
