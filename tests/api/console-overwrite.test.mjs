// What an overwrite of a local file keeps: its ACL and extended attributes, its other hard-linked names, its
// holes; and what a killed overwrite leaves is gone after the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  closeSync, linkSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, writeSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { names, panelUpdated, postOk, serverForFile } from './panel-helpers.mjs';

const q = (p) => `?path=${encodeURIComponent(p)}`;
const LIMIT_MS = 15000;

let s;
let ws;
let L;
let R;
serverForFile((server, socket) => {
  s = server;
  ws = socket;
  L = join(s.root, 'L');
  R = join(s.root, 'R');
});

const fresh = (...dirs) => {
  for (const dir of dirs) {
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
  }
};
async function open(side, folder, name) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: folder });
  const listed = (st) => st.path === folder && (name === undefined || names(st).includes(name));
  await ws.next((e) => panelUpdated(side)(e) && listed(e.state), mark, `listing of ${folder}`);
}

// The three ways a file is overwritten: a save, an upload and a copy from the other panel; each ends when the
// target holds `content`.
const overwrites = {
  async save(path, content) {
    const r = await s.fetch('/api/panel/left/file', {
      method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path, content }),
    });
    assert.equal(r.status, 200, await r.text());
  },
  async upload(path, content) {
    const r = await s.fetch(`/api/panel/left/upload${q(path)}`, { method: 'POST', body: content });
    assert.equal(r.status, 200, await r.text());
  },
  async copy(path, content) {
    const name = path.slice(path.lastIndexOf('/') + 1);
    writeFileSync(join(R, name), content);
    await open('right', R, name);
    await open('left', L, name);
    const mark = ws.mark();
    await postOk(s, '/api/panel/left/copy', { src_side: 'right', paths: [join(R, name)] });
    await ws.next((e) => (panelUpdated('left')(e) && e.state.path === L) || e.event === 'operation_failed', mark, 'copy');
    assert.equal(readFileSync(path, 'utf8'), content);
  },
};

const facl = (path) => execFileSync('getfacl', ['-cp', path], { encoding: 'utf8' });
const attr = (path, name) => execFileSync('getfattr', ['--absolute-names', '--only-values', '-n', name, path], { encoding: 'utf8' });

test('an overwrite keeps the ACL and extended attributes', async () => {
  for (const [way, overwrite] of Object.entries(overwrites)) {
    fresh(L, R);
    const path = join(L, `acl-${way}.txt`);
    writeFileSync(path, 'old');
    execFileSync('chmod', ['640', path]);
    execFileSync('setfacl', ['-m', 'u:1234:rw-', path]);
    execFileSync('setfattr', ['-n', 'user.note', '-v', 'kept', path]);
    const acl = facl(path);
    const mode = statSync(path).mode;
    await overwrite(path, 'new content');
    assert.equal(readFileSync(path, 'utf8'), 'new content', way);
    assert.equal(facl(path), acl, way);
    assert.equal(statSync(path).mode, mode, way);
    assert.equal(attr(path, 'user.note'), 'kept', way);
  }
});

test('an overwrite keeps the other hard-linked names and their content follows', async () => {
  for (const [way, overwrite] of Object.entries(overwrites)) {
    fresh(L, R);
    const path = join(L, `linked-${way}.txt`);
    writeFileSync(path, 'old content that is longer');
    linkSync(path, join(L, 'other-name'));
    const { ino } = statSync(path);
    await overwrite(path, 'new');
    assert.equal(statSync(path).ino, ino, way);
    assert.equal(readFileSync(join(L, 'other-name'), 'utf8'), 'new', way);
    assert.equal(statSync(path).nlink, 2, way);
    assert.deepEqual(readdirSync(L).filter((n) => n.startsWith('.')), [], `${way}: a temporary is left`);
  }
});

test('an upload cut part way leaves a hard-linked file as it was', async () => {
  fresh(L);
  const path = join(L, 'linked.txt');
  writeFileSync(path, 'old');
  linkSync(path, join(L, 'other-name'));
  const body = new ReadableStream({
    start(c) {
      c.enqueue(new TextEncoder().encode('partial'));
      c.error(new Error('cut'));
    },
  });
  await s.fetch(`/api/panel/left/upload${q(path)}`, { method: 'POST', body, duplex: 'half' }).catch(() => {});
  // The next command on the panel runs after the upload's end.
  await postOk(s, '/api/panel/left/mkdir', { name: 'after' });
  const end = Date.now() + LIMIT_MS;
  while (readdirSync(L).some((n) => n.startsWith('.'))) {
    assert.ok(Date.now() < end, 'a temporary stays');
    await new Promise((ok) => setTimeout(ok, 20));
  }
  assert.equal(readFileSync(join(L, 'other-name'), 'utf8'), 'old');
  assert.equal(readFileSync(path, 'utf8'), 'old');
});

test('a sparse file is copied with its holes, to a new name and over a file', async () => {
  fresh(L, R);
  const source = join(R, 'sparse.bin');
  const size = 256 * 1024 * 1024;
  const fd = openSync(source, 'w');
  writeSync(fd, Buffer.alloc(1 << 20, 7), 0, 1 << 20, 64 * 1024 * 1024);
  writeSync(fd, Buffer.from('end'), 0, 3, size - 3);
  closeSync(fd);
  for (const existing of [false, true]) {
    rmSync(join(L, 'sparse.bin'), { force: true });
    if (existing) writeFileSync(join(L, 'sparse.bin'), 'old');
    await open('right', R, 'sparse.bin');
    await open('left', L, existing ? 'sparse.bin' : undefined);
    const mark = ws.mark();
    await postOk(s, '/api/panel/left/copy', { src_side: 'right', paths: [source] });
    await ws.next((e) => panelUpdated('left')(e) && names(e.state).includes('sparse.bin') && e.state.entries.find((x) => x.name === 'sparse.bin').size === size, mark, 'copy');
    const copy = statSync(join(L, 'sparse.bin'));
    assert.equal(copy.size, size);
    assert.ok(copy.blocks * 512 < 8 * 1024 * 1024, `existing=${existing}: ${copy.blocks * 512} bytes on disk`);
    assert.ok(readFileSync(join(L, 'sparse.bin')).equals(readFileSync(source)), `existing=${existing}`);
  }
});

test('a save killed part way leaves a temporary that the next start removes', async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'varnolt-killed-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const state = join(folder, 'state');
  const target = join(folder, 'big.bin');
  writeFileSync(target, 'old');
  const first = await startServer({ env: { XDG_STATE_HOME: state, VARNOLT_DRIVES: `C=${folder}` } });
  t.after(() => first.stop());
  let feed;
  const body = new ReadableStream({ start(c) { feed = c; } });
  feed.enqueue(new Uint8Array(1 << 20));
  const upload = first.fetch(`/api/panel/left/upload${q(target)}`, { method: 'POST', body, duplex: 'half' }).catch(() => {});
  const temporaries = () => readdirSync(folder).filter((n) => n.startsWith('.~big.bin.'));
  const end = Date.now() + LIMIT_MS;
  while (temporaries().length === 0) {
    assert.ok(Date.now() < end, 'no temporary was made');
    await new Promise((ok) => setTimeout(ok, 20));
  }
  process.kill(first.pid, 'SIGKILL');
  await first.exited();
  await upload;
  assert.equal(temporaries().length, 1);
  assert.equal(readFileSync(target, 'utf8'), 'old');

  // The next start cleans it once it serves.
  const second = await startServer({ env: { XDG_STATE_HOME: state, VARNOLT_DRIVES: `C=${folder}` } });
  t.after(() => second.stop());
  const cleaned = Date.now() + LIMIT_MS;
  while (temporaries().length > 0) {
    assert.ok(Date.now() < cleaned, `the temporary stayed; stderr: ${second.output().stderr}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
  assert.equal(readFileSync(target, 'utf8'), 'old');
});
