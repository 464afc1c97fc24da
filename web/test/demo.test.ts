import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Api, ApiError, EventStream } from '../src/api';
import { DemoServer } from '../src/demo';
import type { ApiPanelState, ServerEvent, Side } from '../src/types';

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

function setup() {
  const demo = new DemoServer();
  const api = new Api(demo);
  const events: ServerEvent[] = [];
  let waiters: { side: Side; res: (s: ApiPanelState) => void }[] = [];
  const es = new EventStream(demo, (e) => {
    events.push(e);
    if (e.event !== 'panel_updated') return;
    const hit = waiters.filter((w) => w.side === e.side);
    waiters = waiters.filter((w) => w.side !== e.side);
    for (const w of hit) w.res(e.state);
  });
  /** Runs an action and resolves with the panel state pushed after it. */
  const next = (side: Side) => new Promise<ApiPanelState>((res) => waiters.push({ side, res }));
  const after = async (side: Side, action: () => Promise<unknown>) => {
    const p = next(side);
    await action();
    return p;
  };
  es.start();
  const last = (side: Side): ApiPanelState | undefined => {
    for (let i = events.length - 1; i >= 0; i--) {
      const e = events[i];
      if (e.event === 'panel_updated' && e.side === side) return e.state;
    }
    return undefined;
  };
  return { demo, api, events, es, last, after, next };
}
async function until(pred: () => boolean, what: string) {
  for (let i = 0; i < 1500 && !pred(); i++) await tick(2);
  assert.ok(pred(), what);
}
const names = (s: ApiPanelState | undefined) => s?.entries.map((e) => e.name) ?? [];

test('demo greets the event socket and follows navigation with panel_updated', async () => {
  const { api, events, es, after } = setup();
  await until(() => events.length >= 3, 'greeting');
  assert.deepEqual(events.slice(0, 3).map((e) => e.event), ['terminal_state', 'terminal_state', 'terminal_expanded']);

  const start = await api.state('left');
  assert.deepEqual(start.levels.map((l) => l.name), ['C:\\', 'Users', 'demo']);
  assert.equal(start.entries.find((e) => e.name === 'Documents')?.path, '/Users/demo/Documents');

  assert.deepEqual(names(await after('left', () => api.enter('left', 'Documents'))), ['budget.csv', 'notes.txt', 'report.md']);
  assert.equal((await after('left', () => api.up('left'))).selected, 'Documents');
  assert.equal((await after('left', () => api.back('left'))).levels.length, 4);
  assert.equal((await after('left', () => api.forward('left'))).levels.length, 3);
  assert.deepEqual((await after('left', () => api.breadcrumb('left', 0))).levels.map((l) => l.name), ['C:\\']);
  assert.equal((await after('left', () => api.home('left'))).showing_selector, true);
  assert.deepEqual(names(await after('left', () => api.activate('left', 'D:\\'))), ['Backups', 'Media']);

  await after('left', () => api.activate('left', 'home'));
  const arch = await after('left', () => api.enter('left', 'project-backup.zip'));
  assert.equal(arch.levels[arch.levels.length - 1].is_archive, true);
  assert.deepEqual(names(arch), ['src', 'README.md']);

  await assert.rejects(api.enter('left', 'missing'), (e: ApiError) => e.status === 500 && /missing/.test(e.message));
  es.stop();
});

test('demo entry operations change the simulated disk', async () => {
  const { api, es, after, next } = setup();
  assert.ok(names(await after('right', () => api.mkdir('right', 'new folder'))).includes('new folder'));
  const renamed = names(await after('right', () => api.rename('right', '/Users/demo/Documents/notes.txt', 'notes-old.txt')));
  assert.ok(renamed.includes('notes-old.txt') && !renamed.includes('notes.txt'));

  const copied = after('right', () => api.copy('right', 'left', ['/Users/demo/todo.txt']));
  await tick();
  assert.equal((await api.operations()).length, 1, 'a running copy is listed');
  assert.ok(names(await copied).includes('todo.txt'));
  assert.deepEqual(await api.operations(), []);

  const source = next('right');
  const moved = after('left', () => api.move('left', 'right', ['/Users/demo/Documents/budget.csv']));
  assert.ok(names(await moved).includes('budget.csv'));
  assert.ok(!names(await source).includes('budget.csv'));

  const left = names(await after('left', () => api.remove('left', ['/Users/demo/budget.csv', '/Users/demo/todo.txt'])));
  assert.ok(!left.includes('budget.csv') && !left.includes('todo.txt'));
  es.stop();
});

test('demo file content: read, write, upload, binary and errors', async () => {
  const { api, es } = setup();
  const r = await api.readFile('left', '/Users/demo/todo.txt');
  assert.deepEqual(r, { path: '/Users/demo/todo.txt', content: 'buy milk\nwrite tests\n', is_binary: false });
  await api.writeFile('left', '/Users/demo/todo.txt', 'done ✓\n');
  assert.equal((await api.readFile('left', '/Users/demo/todo.txt')).content, 'done ✓\n');
  assert.equal((await api.readFile('left', '/Users/demo/firmware.bin')).is_binary, true);
  await api.upload('left', '/Users/demo/up.txt', new Blob(['uploaded']));
  assert.equal((await api.readFile('left', '/Users/demo/up.txt')).content, 'uploaded');
  await assert.rejects(api.readFile('left', '/Users/demo/nope.txt'), (e: ApiError) => e.status === 500);
  await assert.rejects(api.readFile('left', '/Users/demo/Documents'), /directory/);
  es.stop();
});

test('demo connections: save, replace, delete, connect refused, and the source list follows', async () => {
  const { api, es } = setup();
  await api.saveConnection({ name: 'x y', protocol: 'FTP', host: 'h', port: 21, user: 'u' });
  await api.saveConnection({ name: 'x y', protocol: 'FTP', host: 'h2', port: 2121, user: 'u' });
  let list = await api.connections();
  assert.equal(list.filter((c) => c.name === 'x y').length, 1);
  assert.equal(list.find((c) => c.name === 'x y')?.host, 'h2');
  assert.ok((await api.drives()).some((d) => d.key === 'x y'));
  await api.deleteConnection('x y');
  list = await api.connections();
  assert.ok(!list.some((c) => c.name === 'x y'));
  await assert.rejects(api.connect('left', list[0]), (e: ApiError) => e.status === 500);
  await assert.rejects(api.saveConnection({ name: '', protocol: 'FTP', host: '', port: 21, user: '' }), (e: ApiError) => e.status === 400);

  await api.setFavoritesOnly(true);
  assert.equal(await api.favoritesOnly(), true);
  assert.ok((await api.drives()).every((d) => d.is_favorite));
  es.stop();
});

test('demo refuses what the server refuses: bad routes and JSON bodies without the header', async () => {
  const demo = new DemoServer();
  const plain = await demo.fetch({ method: 'POST', url: '/api/panel/left/mkdir', headers: {}, body: '{"name":"x"}' });
  assert.equal(plain.status, 400);
  assert.equal(await plain.text(), 'Content type error');
  const none = await demo.fetch({ method: 'GET', url: '/api/panel/middle/state', headers: {}, body: null });
  assert.equal(none.status, 404);
});

test('demo big folder holds 10,000 entries', async () => {
  const { api, es } = setup();
  await api.enter('left', 'big-folder');
  const st = await api.state('left');
  assert.equal(st.entries.length, 10000);
  assert.equal(st.entries[9999].name, 'record-09999.log');
  es.stop();
});

test('demo terminal echoes input and answers commands', async () => {
  const demo = new DemoServer();
  const s = demo.socket('/api/panel/left/terminal/ws');
  s.binaryType = 'arraybuffer';
  let out = '';
  s.onmessage = (ev) => { out += new TextDecoder().decode(ev.data as ArrayBuffer); };
  await until(() => out.includes('$ '), 'prompt');
  s.send(new TextEncoder().encode('echo hello-there\r'));
  await until(() => out.includes('hello-there\r\nhello'), 'echo output');
  assert.equal(out.split('Varnolt demo shell').length, 2, 'banner once');
  assert.match(out, /echo hello-there\r\nhello-there\r\n/);
  s.close();
});
