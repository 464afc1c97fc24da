// WebDAV shares on servers as Debian ships them (apache2.conf, nginx, lighttpd), each with the least set up
// to share one folder: what their stock settings refuse or want, and what the panel does about it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { listen, names, openSettled, postOk, state, waitState } from './panel-helpers.mjs';
import { openUp, startWebDav } from './webdav-server.mjs';

let s;
let ws;
const servers = {};
before(async () => {
  let apache, nginx, lighttpd;
  [s, apache, nginx, lighttpd] = await Promise.all([
    startServer(), startWebDav('apache-debian'), startWebDav('nginx'), startWebDav('lighttpd'),
  ]);
  Object.assign(servers, { apache, nginx, lighttpd });
  ws = await listen(s);
});
after(async () => {
  ws?.close();
  await Promise.all([s?.stop(), ...Object.values(servers).map((d) => d.stop())]);
});

const q = (p) => `?path=${encodeURIComponent(p)}`;
const has = (name) => (st) => names(st).includes(name);
const hidden = (dir) => readdirSync(dir).filter((n) => n.startsWith('.'));
let count = 0;

// A fresh folder of `server` with `files` in it, opened on the left; a fresh local folder on the right.
async function openFresh(server, files = {}) {
  const folder = `f${count++}`;
  const disk = join(server.data, folder);
  mkdirSync(disk);
  for (const [name, content] of Object.entries(files)) {
    if (content === null) mkdirSync(join(disk, name), { recursive: true });
    else writeFileSync(join(disk, name), content);
  }
  openUp(server.data);
  const name = `${server.kind} ${folder}`;
  await postOk(s, '/api/connections', { name, protocol: 'WebDAV', host: server.base, port: 0, user: server.user, pass: server.pass, remote_path: `/${folder}` });
  await postOk(s, '/api/panel/left/activate', { key: `net:${name}` });
  await waitState(s, 'left', (st) => st.path === `/${folder}`, `${name} open`);
  const local = join(s.root, `local${count++}`);
  mkdirSync(local);
  await openSettled(s, ws, 'right', local);
  return { panel: `/${folder}`, disk, local };
}

// Every way a file reaches a share; each gives the failure text it ended with, or nothing.
const WAYS = {
  async save(f, name, content) {
    const r = await s.fetch('/api/panel/left/file', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: `${f.panel}/${name}`, content }) });
    return r.status === 200 ? null : (await r.json()).error;
  },
  async upload(f, name, content) {
    const r = await s.fetch(`/api/panel/left/upload${q(`${f.panel}/${name}`)}`, { method: 'POST', body: content });
    return r.status === 200 ? null : (await r.json()).error;
  },
  copy: (f, name, content) => transfer('copy', f, name, content),
  move: (f, name, content) => transfer('move', f, name, content),
};

async function transfer(op, f, name, content) {
  writeFileSync(join(f.local, name), content);
  const mark = ws.mark();
  await postOk(s, `/api/panel/left/${op}`, { src_side: 'right', paths: [join(f.local, name)] });
  await ws.next((e) => e.event === 'panel_updated' && e.side === 'left', mark, `end of the ${op}`);
  const failed = ws.since(mark).map((x) => x.json).find((e) => e.event === 'operation_failed');
  return failed ? failed.error : null;
}

// apache2.conf refuses every name starting with ".ht"; a temporary beside "html-report.pdf" must not be one.
test("names starting with \"ht\" are written every way on Debian's apache2", async () => {
  for (const [way, write] of Object.entries(WAYS)) {
    const f = await openFresh(servers.apache, { 'http.log': 'old log' });
    for (const name of ['html-report.pdf', 'http.log']) {
      const content = `${way} of ${name}`;
      assert.equal(await write(f, name, content), null, `${way} of ${name}`);
      assert.equal(readFileSync(join(f.disk, name), 'utf8'), content, `${way} of ${name}`);
      if (way === 'move') assert.ok(!existsSync(join(f.local, name)), `${way} of ${name}: the source goes`);
    }
    assert.deepEqual(hidden(f.disk), [], `${way}: hidden names left`);
  }
});

// lighttpd refuses every request on a name ending in "~" (url.access-deny), yet takes it as a MOVE's
// Destination: a write there may fail, but then it leaves nothing, and a move keeps its one source.
test('a file named "~" on lighttpd is written whole or not at all', async () => {
  for (const [way, write] of Object.entries(WAYS)) {
    const f = await openFresh(servers.lighttpd);
    const failure = await write(f, '~', `${way} of ~`);
    const stored = existsSync(join(f.disk, '~'));
    if (failure === null) {
      assert.equal(readFileSync(join(f.disk, '~'), 'utf8'), `${way} of ~`, way);
    } else {
      assert.ok(!stored, `${way} failed with "${failure}" and still left the file on the server`);
      if (way === 'move') assert.equal(readFileSync(join(f.local, '~'), 'utf8'), `${way} of ~`, 'the source stays');
    }
    if (way === 'move') assert.ok(stored !== existsSync(join(f.local, '~')), 'the moved file is in one place');
    assert.deepEqual(hidden(f.disk), [], `${way}: hidden names left`);
  }
});

// nginx refuses a folder's DELETE (409) or MOVE (400) without the trailing "/", and its Destination's too.
test('folders are renamed and deleted on nginx, in a batch with files', async () => {
  const f = await openFresh(servers.nginx, { empty: null, 'full/inner': null, 'full/inner/deep.txt': 'deep', 'a.txt': 'a', 'b.txt': 'b' });
  await postOk(s, '/api/panel/left/rename', { old_path: `${f.panel}/full`, new_name: 'renamed' });
  await waitState(s, 'left', has('renamed'), 'folder renamed');
  assert.equal(readFileSync(join(f.disk, 'renamed/inner/deep.txt'), 'utf8'), 'deep');
  await postOk(s, '/api/panel/left/rename', { old_path: `${f.panel}/a.txt`, new_name: 'c.txt' });
  await waitState(s, 'left', has('c.txt'), 'file renamed');
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/delete', { paths: ['empty', 'c.txt', 'renamed', 'b.txt'].map((n) => `${f.panel}/${n}`) });
  const st = await waitState(s, 'left', (x) => names(x).length === 0, 'all deleted');
  assert.deepEqual(names(st), []);
  assert.deepEqual(readdirSync(f.disk), []);
  assert.deepEqual(ws.since(mark).map((x) => x.json).filter((e) => e.event === 'operation_failed'), []);
});

// A folder the server will not list is never entered: the panel stays where it was, its listing shown.
// Debian's apache2 answers the PROPFIND of a folder holding index.html with 405 (mod_dir's DirectoryIndex).
test("a folder whose listing fails is not entered (index.html on Debian's apache2)", async () => {
  const f = await openFresh(servers.apache, { site: null, 'site/index.html': '<p>hi</p>', 'other.txt': 'x' });
  const shown = await waitState(s, 'left', has('site'), 'listed');
  const mark = ws.mark();
  await postOk(s, '/api/panel/left/enter', { name: 'site' });
  const failed = await ws.next((e) => e.event === 'operation_failed' && e.side === 'left', mark, 'the failure');
  assert.deepEqual([failed.json.operation, failed.json.path, failed.json.error], ['list', `${f.panel}/site`, 'WebDAV returned error status: 405 Method Not Allowed']);
  const st = await state(s, 'left');
  assert.equal(st.path, f.panel, 'the panel stays where it was');
  assert.deepEqual(names(st), names(shown), 'its listing still shown');
});
