// Hostile names, links, limits and the drive list against the real binary: no operation may reach an
// entry other than the one listed, lose data, or write where the drive list is shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { startServer } from './harness.mjs';
import { listen, names, openSettled, panelUpdated, postOk } from './panel-helpers.mjs';

let s;
let ws;
let L;
let R;
before(async () => {
  s = await startServer();
  L = `${s.root}/L`;
  R = `${s.root}/R`;
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await s?.stop();
});

const q = (p) => `?path=${encodeURIComponent(p)}`;
const fresh = (...dirs) => {
  for (const dir of dirs) {
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
  }
};
async function waitFor(cond) {
  const end = Date.now() + 15000;
  while (!cond()) {
    assert.ok(Date.now() < end, 'condition never met');
    await new Promise((ok) => setTimeout(ok, 20));
  }
}
// Acknowledged operations run after their reply; a refused one shows nothing. A later mkdir's event on
// the same side, and a pause, give them time to have happened.
async function settle(side, folder) {
  const name = `settled-${Date.now()}-${Math.random().toString(36).slice(2)}`;
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/mkdir`, { name });
  await ws.next((e) => panelUpdated(side)(e) && e.state.entries.some((x) => x.name === name), mark, 'settle');
  rmSync(`${folder}/${name}`, { recursive: true, force: true });
  await new Promise((ok) => setTimeout(ok, 300));
}
// Opens a drive-form folder; its state's path is in the provider's form, so the wait is on a listed name.
async function openListing(side, folder, name) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: folder });
  await ws.next((e) => panelUpdated(side)(e) && names(e.state).includes(name), mark, `opening of ${folder}`);
}
const readRoute = async (path) => {
  const r = await s.fetch(`/api/panel/left/file${q(path)}`);
  return [r.status, await r.json()];
};

test('a name holding "\\" is its own entry, and a ".." inside a name never climbs', async () => {
  fresh(`${s.root}/sub`, `${s.root}/dst/inner`, L);
  writeFileSync(`${s.root}/victim.txt`, 'outside');
  writeFileSync(`${s.root}/sub/..\\victim.txt`, 'listed');
  writeFileSync(`${L}/..\\..\\escaped.txt`, 'payload');
  await openListing('left', '/C:/sub', '..\\victim.txt');
  const [status, body] = await readRoute('/C:/sub/..\\victim.txt');
  assert.equal(status, 200);
  assert.equal(body.content, 'listed');
  await postOk(s, '/api/panel/left/delete', { paths: ['/C:/sub/..\\victim.txt'] });
  await settle('left', `${s.root}/sub`);
  assert.equal(readFileSync(`${s.root}/victim.txt`, 'utf8'), 'outside');
  assert.ok(!existsSync(`${s.root}/sub/..\\victim.txt`));

  await openSettled(s, ws, 'left', L);
  writeFileSync(`${s.root}/dst/inner/here`, '');
  await openListing('right', '/C:/dst/inner', 'here');
  await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/..\\..\\escaped.txt`] });
  await settle('right', `${s.root}/dst/inner`);
  assert.ok(!existsSync(`${s.root}/escaped.txt`));
  assert.ok(!existsSync(`${s.root}/dst/escaped.txt`));
});

test('a name that is not UTF-8 reaches the listed file, or is refused when two read alike', async () => {
  fresh(L);
  writeFileSync(Buffer.from(`${L}/raw\xff.txt`, 'latin1'), 'raw bytes');
  await openSettled(s, ws, 'left', L);
  const listed = `${L}/raw\uFFFD.txt`;
  let [status, body] = await readRoute(listed);
  assert.equal(status, 200);
  assert.equal(body.content, 'raw bytes');

  writeFileSync(listed, 'a real U+FFFD name');
  [status, body] = await readRoute(listed);
  assert.equal(status, 500);
  assert.equal(body.error, `"raw\uFFFD.txt" could name more than one entry of ${L} (a name that is not UTF-8 shows like another): rename one of them`);
  await postOk(s, '/api/panel/left/delete', { paths: [listed] });
  await settle('left', L);
  assert.equal(readdirSync(L).length, 2, 'both entries kept');
});

test('the drive list refuses every change', async () => {
  fresh(L);
  writeFileSync(`${L}/copied.txt`, 'x');
  const marker = `varnolt-drive-list-${process.pid}`;
  try {
    await openSettled(s, ws, 'left', L);
    await openSettled(s, ws, 'right', '/');
    await postOk(s, '/api/panel/right/mkdir', { name: marker });
    await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/copied.txt`] });
    await postOk(s, '/api/panel/right/delete', { paths: ['/C:\\'] });
    await postOk(s, '/api/panel/right/rename', { old_path: '/C:\\', new_name: marker });
    await settle('left', L);
    assert.ok(!existsSync(`/${marker}`));
    assert.ok(!existsSync('/copied.txt'));
    assert.ok(existsSync(`${L}/copied.txt`), 'the drive behind C:\\ is whole');
  } finally {
    rmSync(`/${marker}`, { recursive: true, force: true });
  }
});

test('deleting "link/" removes the link, never what it points at', async () => {
  fresh(L, `${s.root}/target`);
  writeFileSync(`${s.root}/target/keep.txt`, 'k');
  symlinkSync(`${s.root}/target`, `${L}/lnk`);
  await openSettled(s, ws, 'left', L);
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/delete', { paths: [`${L}/lnk/`] });
  await ws.next((e) => panelUpdated('left')(e) && !names(e.state).includes('lnk'), mark, 'delete refresh');
  assert.equal(readFileSync(`${s.root}/target/keep.txt`, 'utf8'), 'k');
});

test('copying onto a link writes through it; a move keeps the file itself', async () => {
  fresh(L, R);
  writeFileSync(`${L}/f.txt`, 'new');
  writeFileSync(`${R}/real.txt`, 'old');
  symlinkSync(`${R}/real.txt`, `${R}/f.txt`);
  writeFileSync(`${L}/m.txt`, 'moved');
  const ino = statSync(`${L}/m.txt`).ino;
  await openSettled(s, ws, 'left', L);
  await openSettled(s, ws, 'right', R);
  await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: [`${L}/f.txt`] });
  await postOk(s, '/api/panel/right/move', { src_side: 'left', paths: [`${L}/m.txt`] });
  await waitFor(() => readFileSync(`${R}/real.txt`, 'utf8') === 'new' && existsSync(`${R}/m.txt`));
  assert.ok(lstatSync(`${R}/f.txt`).isSymbolicLink());
  assert.equal(readFileSync(`${R}/real.txt`, 'utf8'), 'new');
  assert.equal(statSync(`${R}/m.txt`).ino, ino, 'renamed, not copied');
  assert.ok(!existsSync(`${L}/m.txt`));
});

test('past a file-size limit a save fails, the old content stays and nothing is left behind', async () => {
  const limited = await startServer({ wrap: ['prlimit', '--fsize=1048576', '--'] });
  try {
    const dir = `${limited.root}/big`;
    fresh(dir);
    writeFileSync(`${dir}/f.txt`, 'old content');
    const r = await limited.fetch('/api/panel/left/file', {
      method: 'PUT', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ path: `${dir}/f.txt`, content: 'x'.repeat(1536 << 10) }),
    });
    assert.equal(r.status, 500);
    assert.equal(await r.text(), '{"error":"File too large (os error 27)"}');
    assert.equal((await limited.fetch('/api/health')).status, 200);
    assert.equal(readFileSync(`${dir}/f.txt`, 'utf8'), 'old content');
    assert.deepEqual(readdirSync(dir), ['f.txt']);
  } finally {
    await limited.stop();
  }
});
