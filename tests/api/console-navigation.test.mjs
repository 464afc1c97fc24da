// Panel navigation through the HTTP API: enter, up, breadcrumb, history, home, source keys, archives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { startServer } from './harness.mjs';
import { listen, names, openFolder, openSettled, panelUpdated, post, postOk, state, waitState } from './panel-helpers.mjs';

let s;
let ws;
before(async () => {
  s = await startServer();
  const r = s.root;
  for (const d of ['A/B', 'A/C', 'docs']) mkdirSync(`${r}/${d}`, { recursive: true });
  writeFileSync(`${r}/docs/a.txt`, 'alpha');
  writeFileSync(`${r}/f.txt`, 'plain');
  writeFileSync(`${r}/broken.zip`, 'this is not a zip archive');
  // A real archive with a nested member.
  execFileSync('python3', ['-c', `
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('top.txt', 'top level')
    z.writestr('docs/x.txt', '0123456789')
`, `${r}/real.zip`]);
  execFileSync('python3', ['-c', `
import io, tarfile, sys
with tarfile.open(sys.argv[1], 'w:gz') as t:
    data = b'packed'
    info = tarfile.TarInfo('in/p.txt')
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))
`, `${r}/PACK.TGZ`]);
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await s?.stop();
});

const enter = (side, name) => postOk(s, `/api/panel/${side}/enter`, { name });

test('up, back and forward where there is nowhere to go change nothing', async () => {
  // A fresh panel: at its root level, with an empty history.
  const start = await state(s, 'right');
  assert.equal(start.path, '/');
  assert.equal(start.levels.length, 1);
  for (const op of ['up', 'back', 'forward']) {
    await postOk(s, `/api/panel/right/${op}`);
    assert.deepEqual(await state(s, 'right'), start, op);
  }
});

test('history: a new folder after back replaces the forward entry', async () => {
  await openFolder(s, 'left', s.root); // opening a source records no history
  await enter('left', 'A');
  await enter('left', 'B');
  await postOk(s, '/api/panel/left/back');
  assert.equal((await state(s, 'left')).path, `${s.root}/A`);
  await enter('left', 'C'); // history is now [A, A/C]
  const path = async () => (await state(s, 'left')).path;
  const steps = [
    ['forward', `${s.root}/A/C`], // already the newest entry
    ['back', `${s.root}/A`],
    ['back', `${s.root}/A`], // the opened folder itself is never a back target
    ['forward', `${s.root}/A/C`], // C, not the dropped B
    ['forward', `${s.root}/A/C`],
  ];
  for (const [op, want] of steps) {
    await postOk(s, `/api/panel/left/${op}`);
    assert.equal(await path(), want, op);
  }
  // Back restores the levels as they were.
  await postOk(s, '/api/panel/left/back');
  const st = await state(s, 'left');
  assert.deepEqual(st.levels.slice(-1), [{ name: 'A', is_archive: false }]);
  assert.deepEqual(names(st).sort(), ['B', 'C']);
});

test('breadcrumb keeps the levels up to the index; an index past the end re-lists', async () => {
  await openSettled(s, ws, 'left', `${s.root}/A/B`);
  const deep = await state(s, 'left');
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/breadcrumb', { level: 99 });
  assert.deepEqual(await state(s, 'left'), deep);
  await ws.next((e) => panelUpdated('left')(e) && e.state.path === `${s.root}/A/B`, mark, 're-list event');
  await postOk(s, '/api/panel/left/breadcrumb', { level: deep.levels.length - 2 });
  assert.equal((await state(s, 'left')).path, `${s.root}/A`);
  await postOk(s, '/api/panel/left/breadcrumb', { level: 0 });
  const root = await state(s, 'left');
  assert.equal(root.path, '/');
  assert.deepEqual(names(root), ['C:\\']);
});

test('entering a name that lists nothing keeps the new level; one whose listing fails is not entered', async () => {
  // A local folder that is missing, or a file, lists as empty: the level stays and its (empty) listing is pushed.
  for (const name of ['missing', 'f.txt']) {
    await openFolder(s, 'left', s.root);
    const mark = ws.mark();
    await enter('left', name);
    const st = await state(s, 'left');
    assert.equal(st.path, `${s.root}/${name}`, name);
    assert.deepEqual(st.entries, [], name);
    assert.deepEqual(st.levels.at(-1), { name, is_archive: false }, name);
    const ev = await ws.next((e) => panelUpdated('left')(e) && e.state.path === `${s.root}/${name}`, mark, `event of ${name}`);
    assert.deepEqual(ev.json.state.entries, []);
  }
  // An archive name over bytes that are no archive: the listing fails and the panel stays where it was.
  await openSettled(s, ws, 'left', s.root);
  await enter('left', 'broken.zip');
  const st = await state(s, 'left');
  assert.equal(st.path, s.root);
  assert.ok(st.entries.some((e) => e.name === 'broken.zip'));
  assert.notDeepEqual(st.levels.at(-1), { name: 'broken.zip', is_archive: true });
});

test('entering drive and folder entries from the root level', async () => {
  await postOk(s, '/api/panel/left/breadcrumb', { level: 0 });
  const root = await state(s, 'left');
  assert.deepEqual(root.entries, [{ name: 'C:\\', path: '/C:\\', is_dir: true, size: null, modified: null }]);
  assert.equal(root.tabs[0].title, root.levels[0].name);
  await enter('left', 'C:\\');
  assert.equal((await state(s, 'left')).path, '/C:\\');
  await enter('left', 'docs');
  const st = await state(s, 'left');
  assert.equal(st.path, '/C:\\/docs');
  assert.deepEqual(
    st.levels.map((l) => l.name),
    [root.levels[0].name, 'C:\\', 'docs'],
  );
  assert.equal(st.entries.length, 1);
  assert.deepEqual({ ...st.entries[0], modified: typeof st.entries[0].modified }, {
    name: 'a.txt', path: '/C:\\/docs/a.txt', is_dir: false, size: 5, modified: 'string',
  });
  assert.match(st.entries[0].modified, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const [status, text] = await (async () => {
    const r = await s.fetch(`/api/panel/left/file?path=${encodeURIComponent('/C:\\/docs/a.txt')}`);
    return [r.status, await r.text()];
  })();
  assert.equal(status, 200);
  assert.equal(text, '{"path":"/C:\\\\/docs/a.txt","content":"alpha","is_binary":false}');
});

test('source keys', async () => {
  const H = (await state(s, 'left')).levels[0];
  const segs = (p) => p.split('/').filter(Boolean).map((name) => ({ name, is_archive: false }));
  const cases = [
    ['root', '/', [H]],
    ['home', s.root, [H, ...segs(s.root)]],
    ['C:\\', 'C:/', [H, { name: 'C:', is_archive: false }]],
    [`${s.root}/docs`, `${s.root}/docs`, [H, ...segs(s.root), { name: 'docs', is_archive: false }]],
  ];
  for (const [key, path, levels] of cases) {
    await postOk(s, '/api/panel/left/home'); // the selector is on before each
    assert.equal((await state(s, 'left')).showing_selector, true);
    await postOk(s, '/api/panel/left/activate', { key });
    const st = await state(s, 'left');
    assert.equal(st.path, path, key);
    assert.deepEqual(st.levels, levels, key);
    assert.equal(st.showing_selector, false, key);
  }
  // Levels built from the typed drive key give entry paths of another form; they still name the files.
  await postOk(s, '/api/panel/left/activate', { key: 'C:\\' });
  await enter('left', 'docs');
  const typed = await state(s, 'left');
  assert.deepEqual(typed.entries.map((e) => e.path), ['/C:/docs/a.txt']);
  const read = await s.fetch(`/api/panel/left/file?path=${encodeURIComponent('/C:/docs/a.txt')}`);
  assert.deepEqual(await read.json(), { path: '/C:/docs/a.txt', content: 'alpha', is_binary: false });

  const refused = [
    ['D:/x', '{"error":"unknown source key: D:/x"}'],
    ['', '{"error":"unknown source key: "}'],
    ['C:', '{"error":"unknown source key: C:"}'],
    ['net:missing', '{"error":"no saved connection named \\"missing\\""}'],
  ];
  const before = await state(s, 'left');
  for (const [key, body] of refused) {
    assert.deepEqual(await post(s, '/api/panel/left/activate', { key }), [500, body], key);
    assert.deepEqual(await state(s, 'left'), before, key);
  }
});

test('activating a path whose listing fails answers the error and keeps the new levels', async () => {
  await postOk(s, '/api/panel/left/home');
  const [status, text] = await post(s, '/api/panel/left/activate', { key: `${s.root}/broken.zip/inner` });
  assert.equal(status, 500);
  assert.match(JSON.parse(text).error, /\S/);
  const st = await state(s, 'left');
  assert.equal(st.path, '/inner');
  assert.deepEqual(st.levels.slice(-2), [{ name: 'broken.zip', is_archive: true }, { name: 'inner', is_archive: false }]);
  assert.deepEqual(st.entries, []);
  assert.equal(st.showing_selector, false);
  // A missing local folder is no failure: it lists as empty.
  await postOk(s, '/api/panel/left/activate', { key: `${s.root}/gone` });
  assert.deepEqual((await state(s, 'left')).entries, []);
});

test('home shows the selector over the base root level', async () => {
  await openFolder(s, 'right', `${s.root}/A`);
  await postOk(s, '/api/panel/right/home');
  const st = await state(s, 'right');
  assert.equal(st.showing_selector, true);
  assert.equal(st.path, '/');
  assert.equal(st.levels.length, 1);
  assert.deepEqual(st.tabs, [{ id: 0, title: '/' }]);
  assert.deepEqual(names(st), ['C:\\']);
});

test('an archive is mounted as a level and its members are read through their listed paths', async () => {
  await openFolder(s, 'left', s.root);
  await enter('left', 'real.zip');
  let st = await state(s, 'left');
  assert.equal(st.path, '/');
  assert.deepEqual(st.levels.at(-1), { name: 'real.zip', is_archive: true });
  assert.deepEqual(names(st).sort(), ['docs', 'top.txt']);
  await enter('left', 'docs');
  st = await state(s, 'left');
  assert.equal(st.path, '/docs');
  const member = st.entries.find((e) => e.name === 'x.txt');
  assert.equal(member.path, `${s.root}/real.zip/docs/x.txt`);
  assert.equal(member.size, 10);

  const q = (p) => `?path=${encodeURIComponent(p)}`;
  for (const p of [member.path, '/docs/x.txt']) {
    const r = await s.fetch(`/api/panel/left/file${q(p)}`);
    assert.equal(r.status, 200, p);
    assert.deepEqual(await r.json(), { path: p, content: '0123456789', is_binary: false });
  }
  const whole = await s.fetch(`/api/panel/left/file/stream${q(member.path)}`);
  assert.equal(whole.status, 200);
  assert.equal(await whole.text(), '0123456789');
  const part = await s.fetch(`/api/panel/left/file/stream${q(member.path)}`, { headers: { range: 'bytes=2-4' } });
  assert.equal(part.status, 206);
  assert.equal(part.headers.get('content-range'), 'bytes 2-4/10');
  assert.equal(await part.text(), '234');

  // Copying a member out of the archive into the other panel's folder.
  await openFolder(s, 'right', `${s.root}/A`);
  const mark = ws.mark();
  await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [member.path] });
  const ev = await ws.next((e) => panelUpdated('right')(e) && e.state.entries.some((x) => x.name === 'x.txt'), mark, 'copied member');
  assert.equal(ev.json.state.entries.find((x) => x.name === 'x.txt').size, 10);

  // Up leaves the archive level by level; a member at the archive's root reads through its listed path too.
  await postOk(s, '/api/panel/left/up');
  const top = `${s.root}/real.zip/top.txt`;
  assert.deepEqual((await state(s, 'left')).entries.find((e) => e.name === 'top.txt').path, top);
  assert.deepEqual(await (await s.fetch(`/api/panel/left/file${q(top)}`)).json(), { path: top, content: 'top level', is_binary: false });
  assert.equal((await state(s, 'left')).path, '/');
  await postOk(s, '/api/panel/left/up');
  assert.equal((await state(s, 'left')).path, s.root);
});

test('archive names are recognised whatever their case', async () => {
  await openFolder(s, 'right', s.root);
  await enter('right', 'PACK.TGZ');
  await enter('right', 'in');
  const st = await state(s, 'right');
  assert.deepEqual(st.levels.slice(-2), [{ name: 'PACK.TGZ', is_archive: true }, { name: 'in', is_archive: false }]);
  assert.deepEqual(st.entries.map((e) => [e.path, e.size]), [[`${s.root}/PACK.TGZ/in/p.txt`, 6]]);
  const r = await s.fetch(`/api/panel/right/file/stream?path=${encodeURIComponent(st.entries[0].path)}`);
  assert.equal(await r.text(), 'packed');
});

test('the state text is the same bytes each time, and follows the folder when it is listed again', async () => {
  const dir = `${s.root}/many`;
  mkdirSync(dir);
  for (let i = 0; i < 2000; i++) writeFileSync(`${dir}/f${String(i).padStart(4, '0')}.txt`, 'x'.repeat(i % 5));
  const text = async (side) => {
    const r = await s.fetch(`/api/panel/${side}/state`);
    assert.equal(r.status, 200);
    const body = await r.text();
    assert.equal(Number(r.headers.get('content-length')), Buffer.byteLength(body));
    return body;
  };
  const entriesOf = (body) => JSON.parse(body).entries.map((e) => [e.name, e.path, e.size]);
  await openFolder(s, 'left', dir);
  const first = await text('left');
  assert.equal(await text('left'), first);
  const listed = entriesOf(first);
  assert.equal(listed.length, 2000);
  assert.deepEqual(listed.find((e) => e[0] === 'f0007.txt'), ['f0007.txt', `${dir}/f0007.txt`, 2]);
  // The other panel shows the same folder: its own levels, the same entries.
  await openFolder(s, 'right', dir);
  assert.deepEqual(entriesOf(await text('right')), listed);

  writeFileSync(`${dir}/added.txt`, 'new');
  execFileSync('rm', [`${dir}/f0000.txt`]);
  writeFileSync(`${dir}/f0001.txt`, 'grown to eleven');
  await openFolder(s, 'left', dir);
  const again = await text('left');
  assert.equal(await text('left'), again);
  const now = new Map(entriesOf(again).map((e) => [e[0], e]));
  assert.equal(now.size, 2000);
  assert.deepEqual(now.get('added.txt'), ['added.txt', `${dir}/added.txt`, 3]);
  assert.equal(now.has('f0000.txt'), false);
  assert.equal(now.get('f0001.txt')[2], 15);
  // Another path of the same folder's level: every path carries it.
  mkdirSync(`${dir}/sub`);
  writeFileSync(`${dir}/sub/in.txt`, 'in');
  await openFolder(s, 'left', dir);
  await enter('left', 'sub');
  assert.deepEqual(entriesOf(await text('left')), [['in.txt', `${dir}/sub/in.txt`, 2]]);
  await postOk(s, '/api/panel/left/up');
  const back = entriesOf(await text('left'));
  assert.equal(back.length, 2001);
  assert.ok(back.every(([name, path]) => path === `${dir}/${name}`));
});

test('a folder whose name reads as an archive is a folder, entered, opened by path and written into', async () => {
  const base = `${s.root}/named`;
  for (const d of ['x.zip', 'x.tar/y.tgz', 'x.tgz']) mkdirSync(`${base}/${d}`, { recursive: true });
  writeFileSync(`${base}/x.zip/in.txt`, 'in a folder');
  writeFileSync(`${base}/x.tar/y.tgz/deep.txt`, 'deeper');
  writeFileSync(`${base}/source.txt`, 'copied');
  const tail = (st) => st.levels.slice(1).map((l) => [l.name, l.is_archive]);
  for (const [name, listed] of [['x.zip', ['in.txt']], ['x.tar', ['y.tgz']], ['x.tgz', []]]) {
    await openFolder(s, 'left', base);
    await enter('left', name);
    const st = await state(s, 'left');
    assert.equal(st.path, `${base}/${name}`, name);
    assert.deepEqual(st.levels.at(-1), { name, is_archive: false }, name);
    assert.deepEqual(names(st), listed, name);
  }
  // A whole path: every folder on the way is one, whatever its name.
  await openFolder(s, 'left', `${base}/x.tar/y.tgz`);
  const deep = await state(s, 'left');
  assert.deepEqual(names(deep), ['deep.txt']);
  assert.ok(tail(deep).every(([, archive]) => !archive), JSON.stringify(deep.levels));
  const read = await s.fetch(`/api/panel/left/file?path=${encodeURIComponent(`${base}/x.tar/y.tgz/deep.txt`)}`);
  assert.equal((await read.json()).content, 'deeper');
  // A copy into it lands in the folder.
  await openFolder(s, 'right', base);
  await openFolder(s, 'left', `${base}/x.zip`);
  await postOk(s, '/api/panel/left/copy', { src_side: 'right', paths: [`${base}/source.txt`] });
  await waitState(s, 'left', (st) => names(st).includes('source.txt'), 'the copy in x.zip');
  assert.equal(readFileSync(`${base}/x.zip/source.txt`, 'utf8'), 'copied');
  // A real archive below a folder named like one still opens as an archive.
  execFileSync('cp', [`${s.root}/real.zip`, `${base}/x.zip/real.zip`]);
  await openFolder(s, 'left', `${base}/x.zip/real.zip/docs`);
  const inside = await state(s, 'left');
  assert.deepEqual(names(inside), ['x.txt']);
  assert.deepEqual(tail(inside).slice(-3), [['x.zip', false], ['real.zip', true], ['docs', false]]);
});

test('files of the hour the clocks repeat list their own times', async () => {
  const berlin = await startServer({ env: { TZ: 'Europe/Berlin' } });
  try {
    // 2025-10-26 02:30 local time, first (CEST) and second (CET) pass, and the hours around them.
    const times = { first: 1761438600, second: 1761442200, before: 1761431400, after: 1761445800 };
    for (const [name, t] of Object.entries(times)) {
      writeFileSync(`${berlin.root}/${name}`, name);
      utimesSync(`${berlin.root}/${name}`, t, t);
    }
    await openFolder(berlin, 'left', berlin.root);
    const modified = Object.fromEntries((await state(berlin, 'left')).entries.map((e) => [e.name, e.modified]));
    assert.deepEqual(
      Object.fromEntries(Object.keys(times).map((n) => [n, modified[n]])),
      { first: '2025-10-26 02:30:00', second: '2025-10-26 02:30:00', before: '2025-10-26 00:30:00', after: '2025-10-26 03:30:00' },
    );
  } finally {
    await berlin.stop();
  }
});
