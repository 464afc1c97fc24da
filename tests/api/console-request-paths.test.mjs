// Every path and name a request carries, read once where it comes in: hostile texts on every route that
// takes one are refused before anything is touched, and nothing outside the panel's folder ever changes.
// The server runs in a sandbox: its drives and its working folder are folders of one temporary tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { listen, names, panelUpdated, post, postOk, state } from './panel-helpers.mjs';

const box = mkdtempSync(join(tmpdir(), 'varnolt-paths-'));
const drive = join(box, 'drive');  // C:
const panelDir = join(drive, 'work', 'in');  // the left panel's folder
const dstDir = join(panelDir, 'dst');  // the right panel's folder, inside it
let s;
let ws;

before(async () => {
  mkdirSync(dstDir, { recursive: true });
  mkdirSync(join(box, 'cwd'));
  mkdirSync(join(box, 'd', 'lk'), { recursive: true });
  mkdirSync(join(drive, 'docs'));
  writeFileSync(join(box, 'outside.txt'), 'outside every drive');
  writeFileSync(join(box, 'victim.txt'), 'outside every drive too');
  writeFileSync(join(box, 'cwd', 'in-cwd.txt'), 'in the working folder');
  writeFileSync(join(box, 'cwd', '%'), 'in the working folder too');
  writeFileSync(join(box, 'd', 'lk', 'big.bin'), 'from D:');
  writeFileSync(join(drive, 'top.txt'), 'at the drive root');
  writeFileSync(join(drive, 'docs', 'keep.txt'), 'another folder of the drive');
  writeFileSync(join(drive, 'work', 'keep.txt'), 'beside the panel folder');
  writeFileSync(join(panelDir, 'a.txt'), 'a');
  writeFileSync(join(panelDir, 'b.txt'), 'b');
  s = await startServer({ env: { VARNOLT_DRIVES: `C=${drive};D=${join(box, 'd')}` }, cwd: join(box, 'cwd') });
  ws = await listen(s);
  await open('left', '/C:/work/in', 'a.txt');
  await open('right', '/C:/work/in/dst', null);
});
after(async () => {
  ws?.close();
  await s?.stop();
  rmSync(box, { recursive: true, force: true });
});

async function open(side, key, name) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key });
  await ws.next((e) => panelUpdated(side)(e) && (name === null || names(e.state).includes(name)), mark, `opening of ${key}`);
}

// Every file (with its bytes), folder and link below `dir`, but `skip`.
function snapshot(dir = box, skip = null, rel = '', out = {}) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, e.name);
    const key = `${rel}${e.name}`;
    if (full === skip) continue;
    if (e.isSymbolicLink()) {
      out[key] = `-> ${readlinkSync(full)}`;
    } else if (e.isDirectory()) {
      out[`${key}/`] = '';
      snapshot(full, skip, `${key}/`, out);
    } else {
      out[key] = readFileSync(full, 'latin1');
    }
  }
  return out;
}

const q = (p) => `?path=${encodeURIComponent(p)}`;
const json = (method, body) => ({ method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
// Each route that takes a path, sending `p` where the path goes.
const pathRoutes = {
  read: (p) => s.fetch(`/api/panel/left/file${q(p)}`),
  stream: (p) => s.fetch(`/api/panel/left/file/stream${q(p)}`),
  put: (p) => s.fetch('/api/panel/left/file', json('PUT', { path: p, content: 'written' })),
  upload: (p) => s.fetch(`/api/panel/left/upload${q(p)}`, { method: 'POST', body: 'uploaded' }),
  delete: (p) => s.postJson('/api/panel/left/delete', { paths: ['/C:\\/work/in/a.txt', p] }),
  rename: (p) => s.postJson('/api/panel/left/rename', { old_path: p, new_name: 'renamed.txt' }),
  copy: (p) => s.postJson('/api/panel/right/copy', { src_side: 'left', paths: [p] }),
  move: (p) => s.postJson('/api/panel/right/move', { src_side: 'left', paths: [p] }),
  view: (p) => s.postJson('/api/panel/left/view', { path: p }),
  openNative: (p) => s.postJson('/api/panel/left/open-native', { path: p }),
};
// Each route that takes a new name.
const nameRoutes = {
  mkdir: (n) => s.postJson('/api/panel/left/mkdir', { name: n }),
  rename: (n) => s.postJson('/api/panel/left/rename', { old_path: '/C:\\/work/in/b.txt', new_name: n }),
  // A written path's last name, after the panel's own "/" form.
  put: (n) => s.fetch('/api/panel/left/file', json('PUT', { path: `/C:\\/work/in/${n}`, content: 'written' })),
  upload: (n) => s.fetch(`/api/panel/left/upload${q(`/C:\\/work/in/${n}`)}`, { method: 'POST', body: 'uploaded' }),
};

const REFUSAL = /^(Invalid (path|name): |invalid path: it holds a NUL character$)/;

test('hostile paths are refused with 400 on every route that takes one, before anything is touched', async () => {
  const hostile = [
    '..', '.', 'a/../../b', 'C:..', 'C:x', '', 'in-cwd.txt', '%', 'work/in/a.txt',
    '/C:/docs/..', '/C:\\/work/in/..', '/C:\\/work/in/../../top.txt', '/C:/work/./in/a.txt', '/C:\\work\\..',
    'C:\\work\\in\\..\\..', 'C:\\docs\\..\\top.txt', 'C:\\work\\in\\D:\\..\\c\\top.txt', 'D:\\lk\\..\\..\\outside.txt',
    `${box}/cwd/../outside.txt`, '/C:\\/work/in/a.txt\0.png', '\0',
  ];
  const whole = snapshot();
  for (const p of hostile) {
    for (const [route, send] of Object.entries(pathRoutes)) {
      const r = await send(p);
      const text = await r.text();
      assert.equal(r.status, 400, `${route} ${JSON.stringify(p)}: ${text}`);
      assert.match(JSON.parse(text).error, REFUSAL, `${route} ${JSON.stringify(p)}`);
    }
  }
  // A new name is one component, on every route that makes one.
  const badNames = ['', '.', '..', '../../top.txt', 'a/../../b', 'a/'.repeat(2000), `${box.slice(1)}/victim.txt`,
    `${box}/victim.txt`, 'a\\b', '..\\..\\top.txt', 'x\0y'];
  for (const n of badNames) {
    for (const [route, send] of Object.entries(nameRoutes)) {
      // With "/" it is a path, refused above; empty, the path names the folder itself.
      if ((route === 'put' || route === 'upload') && (n === '' || n.includes('/'))) continue;
      const r = await send(n);
      const text = await r.text();
      assert.equal(r.status, 400, `${route} ${JSON.stringify(n.slice(0, 40))}: ${text}`);
      assert.match(JSON.parse(text).error, REFUSAL, `${route} ${JSON.stringify(n.slice(0, 40))}`);
    }
  }
  // A typed path's parent is its folder, never the drive list's root, whose names are native paths.
  const r = await s.postJson('/api/panel/left/rename', { old_path: 'C:\\work\\in\\b.txt', new_name: `${box.slice(1)}/victim.txt` });
  assert.equal(r.status, 400, await r.text());
  // Anything acknowledged had its chance to run: a later change on the same panel lists after it.
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/mkdir', { name: 'settled' });
  await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes('settled'), mark, 'the settling mkdir');
  rmSync(join(panelDir, 'settled'), { recursive: true });
  assert.deepEqual(snapshot(), whole);
});

test('paths each reading takes reach the entry they name inside the panel, and no other', async () => {
  const outside = snapshot(box, panelDir);
  // The typed form has its parent and its last name: the rename stays in the folder.
  let mark = ws.mark();
  await postOk(s, '/api/panel/left/rename', { old_path: 'C:\\work\\in\\b.txt', new_name: 'renamed.txt' });
  await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes('renamed.txt'), mark, 'the rename');
  assert.equal(readFileSync(join(panelDir, 'renamed.txt'), 'utf8'), 'b');
  // Typed paths write where they say; a copy from D: takes the item's last name as that form cuts it.
  const put = await s.fetch('/api/panel/left/file', json('PUT', { path: 'C:\\work\\in\\typed.txt', content: 'typed' }));
  assert.equal(put.status, 200, await put.text());
  assert.equal(readFileSync(join(panelDir, 'typed.txt'), 'utf8'), 'typed');
  mark = ws.mark();
  await postOk(s, '/api/panel/right/copy', { src_side: 'left', paths: ['D:\\lk\\big.bin'] });
  await ws.next((e) => panelUpdated('right')(e) && names(e.state).includes('big.bin'), mark, 'the copy');
  assert.deepEqual(readdirSync(dstDir), ['big.bin']);
  // A name whose "\" would climb if read as a separator is only ever that name: here none, so nothing.
  const [status, body] = await (async () => {
    const r = await s.fetch(`/api/panel/left/file${q('/C:\\/work/in/dst\\..\\..\\keep.txt')}`);
    return [r.status, await r.json()];
  })();
  assert.equal(status, 500);
  assert.match(body.error, /^Ambiguous path/);
  mark = ws.mark();
  await postOk(s, '/api/panel/left/delete', { paths: ['/C:\\/work/in/dst\\..\\..'] });
  const failed = await ws.next((e) => e.event === 'operation_failed' && e.operation === 'delete', mark, 'the refused delete');
  assert.match(failed.json.error, /^Ambiguous path/);
  // A path only a server could mean (a name such as "a:b" at its root) names no place on this disk: the
  // disk's conversion would read it relative to a drive.
  for (const p of ['/a:b', '/C:..']) {
    const error = `Invalid path: ${JSON.stringify(p)} is neither a drive path nor an absolute path`;
    const r = await s.fetch(`/api/panel/left/file${q(p)}`);
    assert.deepEqual([r.status, await r.json()], [500, { error }], p);
    mark = ws.mark();
    await postOk(s, '/api/panel/left/delete', { paths: [p] });
    const refused = await ws.next((e) => e.event === 'operation_failed' && e.operation === 'delete', mark, `delete of ${p}`);
    assert.equal(refused.json.error, error, p);
  }
  assert.deepEqual(snapshot(box, panelDir), outside);
  assert.ok(existsSync(join(panelDir, 'a.txt')));
});

test('an archive lists no "." or ".." member, reads its members by their listed paths, and never enters a link', async () => {
  execFileSync('python3', ['-c', `
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    def add(name, data=None, kind=tarfile.REGTYPE, link=''):
        i = tarfile.TarInfo(name); i.type = kind; i.linkname = link
        if data is not None: i.size = len(data)
        t.addfile(i, io.BytesIO(data) if data is not None else None)
    add('./', kind=tarfile.DIRTYPE)
    add('./a.txt', b'member a')
    add('../evil.txt', b'evil')
    add('ok/../fine.txt', b'fine')
    add('lnk', kind=tarfile.SYMTYPE, link='a.txt')
`, join(panelDir, 't.tar')]);
  const base = '/C:/work/in/t.tar';
  let mark = ws.mark();
  await postOk(s, '/api/panel/left/enter', { name: 't.tar' });
  const listed = await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes('lnk'), mark, 'the archive listing');
  assert.deepEqual(names(listed.json.state).sort(), ['a.txt', 'fine.txt', 'lnk']);
  for (const [path, content] of [[`${base}/a.txt`, 'member a'], [`${base}/fine.txt`, 'fine'], [`${base}/lnk`, 'member a'],
    ['C:\\work\\in\\t.tar\\a.txt', 'member a']]) {
    const r = await s.fetch(`/api/panel/left/file${q(path)}`);
    assert.equal((await r.json()).content, content, path);
  }
  mark = ws.mark();
  await postOk(s, '/api/panel/left/enter', { name: 'lnk' });
  const failed = await ws.next((e) => e.event === 'operation_failed' && e.operation === 'list', mark, 'entering the link');
  assert.equal(failed.json.error, 'Not a folder: a link inside an archive is not entered');
});

test('a panel moves only into one entry it lists, or to a path read as every route reads it', async () => {
  const here = (await state(s, 'left')).path;
  // Entering takes one name of the folder shown ("\" may be part of a listed name).
  for (const name of ['..', '.', '', '../..', 'dst/../..', '/', 'dst/', `${box}/outside.txt`, 'a\0b']) {
    const [status, body] = await post(s, '/api/panel/left/enter', { name });
    assert.equal(status, 400, `enter ${JSON.stringify(name)}: ${body}`);
    assert.match(JSON.parse(body).error, REFUSAL, `enter ${JSON.stringify(name)}`);
  }
  // A source key that is a path is read as a path of this disk is on every other route.
  for (const key of ['/C:/work/in/..', '/C:\\/work/in/../..', '/C:\\work\\..', '/C:..', '/C:x', '/a:b', `${box}/cwd/..`, '/.', '/C:/work/./in']) {
    const [status, body] = await post(s, '/api/panel/left/activate', { key });
    assert.equal(status, 400, `activate ${JSON.stringify(key)}: ${body}`);
    assert.match(JSON.parse(body).error, REFUSAL, `activate ${JSON.stringify(key)}`);
  }
  assert.equal((await state(s, 'left')).path, here);
});

test('a path opened whole reaches the folder it names, its names holding "\\" or ":" as they are', async () => {
  // A folder whose listed name would climb if its "\" separated, as the interface opens it again.
  mkdirSync(join(panelDir, 'x\\..\\..'));
  writeFileSync(join(panelDir, 'x\\..\\..', 'inside.txt'), '');
  // A folder whose name holds ":", and its twin below the working folder, where a path without its
  // leading "/" would be completed.
  mkdirSync(join(drive, 'x:y'));
  writeFileSync(join(drive, 'x:y', 'real.txt'), '');
  const twin = join(box, 'cwd', drive.slice(1), 'x:y');
  mkdirSync(twin, { recursive: true });
  writeFileSync(join(twin, 'decoy.txt'), '');
  for (const [key, path, listed] of [
    ['/C:\\/work/in/x\\..\\..', 'C:/work/in/x\\..\\..', 'inside.txt'],
    [`${drive}/x:y`, `${drive}/x:y`, 'real.txt'],
  ]) {
    const mark = ws.mark();
    await postOk(s, '/api/panel/left/activate', { key });
    const shown = await ws.next((e) => panelUpdated('left')(e) && (e.state.entries ?? []).length > 0, mark, `opening of ${key}`);
    assert.deepEqual([shown.json.state.path, names(shown.json.state)], [path, [listed]], key);
  }
});

test('a saved connection\'s first folder never climbs, saved through the API or by hand', async () => {
  const here = (await state(s, 'left')).path;
  const ftp = { name: 'climbs', protocol: 'FTP', host: '127.0.0.1', port: 21, user: 'u', pass: 'p' };
  const dots = 'Invalid name: "." and ".." cannot name an entry';
  for (const remote of ['/pub/../..', '..', '\\pub\\..', '/pub/./x']) {
    for (const [route, body] of [['/api/connections', { ...ftp, remote_path: remote }],
      ['/api/connect', { side: 'left', connection: { ...ftp, remote_path: remote } }]]) {
      const [status, text] = await post(s, route, body);
      assert.deepEqual([status, JSON.parse(text).error], [400, dots], `${route} ${remote}`);
    }
  }
  assert.equal((await state(s, 'left')).path, here);
  // Written into the settings by hand: opening it fails before any connection is made.
  const config = join(box, 'by-hand');
  mkdirSync(join(config, 'varnolt'), { recursive: true });
  writeFileSync(join(config, 'varnolt', 'config.json'), JSON.stringify({ 'ui.ftp_connections': [{ ...ftp, remote_path: '/pub/../..' }] }));
  const other = await startServer({ env: { VARNOLT_DRIVES: `C=${drive}`, XDG_CONFIG_HOME: config }, cwd: join(box, 'cwd') });
  try {
    const before = (await state(other, 'left')).levels;
    const [status, text] = await post(other, '/api/panel/left/activate', { key: 'net:climbs' });
    assert.deepEqual([status, JSON.parse(text).error], [500, dots]);
    assert.deepEqual((await state(other, 'left')).levels, before);
  } finally {
    await other.stop();
  }
});

test('a name at the drive list that this disk would read relative to its working folder names nothing there', async () => {
  mkdirSync(join(box, 'cwd', 'a:b'), { recursive: true });
  writeFileSync(join(box, 'cwd', 'a:b', 'decoy.txt'), 'in the working folder');
  await postOk(s, '/api/panel/left/activate', { key: 'root' });
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/enter', { name: 'a:b' });
  const shown = await ws.next((e) => panelUpdated('left')(e) && e.state.path === '/a:b', mark, 'entering a:b');
  assert.deepEqual(names(shown.json.state), []);
});
