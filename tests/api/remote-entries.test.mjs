// Remote operations reach exactly the entry the user picked: a name holding "\" is one name, "." and
// ".." never climb (as new names, as path segments, or as what a server lists), nothing outside the
// share is ever touched, and SFTP links list by what they point to. The server's own tree is checked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { panelUpdated, postOk, serverForFile, state } from './panel-helpers.mjs';
import { startRemote, unavailable } from './remote-servers.mjs';
import { openUp, startWebDav } from './webdav-server.mjs';

let s;
let ws;
serverForFile((server, events) => ([s, ws] = [server, events]));

const q = (p) => `?path=${encodeURIComponent(p)}`;
const DOT_NAME = 'Invalid name: "." and ".." cannot name an entry';

// Connects the left panel at `path` and gives its state once listed.
async function openAt(fields, path) {
  const mark = ws.mark();
  const r = await s.postJson('/api/connect', { side: 'left', connection: { name: 'remote', ...fields, remote_path: path } });
  assert.equal(r.status, 200, await r.text());
  await ws.next((e) => panelUpdated('left')(e) && e.state.path === path, mark, `listing of ${path}`);
  return state(s, 'left');
}

// Runs a change on the left panel; gives its failure events once it has listed again or failed.
async function change(op, body) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/left/${op}`, body);
  await ws.next((e) => panelUpdated('left')(e) || (e.event === 'operation_failed' && e.operation === op), mark, `end of ${op}`);
  return ws.since(mark).map((f) => f.json).filter((e) => e.event === 'operation_failed').map((e) => e.error);
}

async function read(path) {
  const r = await s.fetch(`/api/panel/left/file${q(path)}`);
  return [r.status, await r.json()];
}

// A change the server refuses before it runs: its status and body.
async function refused(op, body) {
  const r = await s.postJson(`/api/panel/left/${op}`, body);
  return [r.status, await r.json()];
}
const SEPARATOR = (name) => ({ error: `Invalid name: ${JSON.stringify(name)} holds "/" or "\\", which would reach another folder` });

// Every file and folder below `dir`, as relative paths ("/" after folders).
function tree(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? [`${prefix}${e.name}/`, ...tree(join(dir, e.name), `${prefix}${e.name}/`)] : [`${prefix}${e.name}`]).sort();
}

for (const kind of ['sshd', 'apache2', 'rclone']) {
  test(`a listed name holding "\\" is that entry, not the file in the folder it seems to name (${kind})`, { skip: unavailable(kind) }, async () => {
    const remote = await startRemote(kind);
    try {
      const { panel, disk } = remote.folder();
      mkdirSync(join(disk, 'back'));
      writeFileSync(join(disk, 'back/slash.txt'), 'inside the folder');
      writeFileSync(join(disk, 'back\\slash.txt'), 'the listed file');
      writeFileSync(join(disk, 'gone\\too.txt'), 'another listed file');
      remote.own(disk);
      const st = await openAt(remote.fields, panel);
      assert.deepEqual(st.entries.map((e) => e.name).sort(), ['back', 'back\\slash.txt', 'gone\\too.txt']);
      const [status, body] = await read(`${panel}/back\\slash.txt`);
      assert.equal(status, 200, JSON.stringify(body));
      assert.equal(body.content, 'the listed file');
      // A new name holding "\\" is refused on every server; the listed one is renamed and deleted as itself.
      assert.deepEqual(await refused('rename', { old_path: `${panel}/back\\slash.txt`, new_name: 'x\\y.txt' }), [400, SEPARATOR('x\\y.txt')]);
      assert.deepEqual(await change('rename', { old_path: `${panel}/back\\slash.txt`, new_name: 'x y.txt' }), []);
      assert.deepEqual(await change('delete', { paths: [`${panel}/gone\\too.txt`] }), []);
      assert.deepEqual(tree(disk), ['back/', 'back/slash.txt', 'x y.txt']);
      assert.equal(readFileSync(join(disk, 'x y.txt'), 'utf8'), 'the listed file');
      assert.equal(readFileSync(join(disk, 'back/slash.txt'), 'utf8'), 'inside the folder');
    } finally {
      await remote.stop();
    }
  });
}

test('"." and ".." are refused as new names and as path segments, and so are new names holding "\\" or "/" (apache2)', async () => {
  const remote = await startRemote('apache2');
  try {
    const { panel, disk } = remote.folder();
    mkdirSync(join(disk, 'sub/a'), { recursive: true });
    writeFileSync(join(disk, 'sub/real.txt'), 'real');
    remote.own(disk);
    const sub = `${panel}/sub`;
    await openAt(remote.fields, sub);
    const before = tree(disk);
    const dot = [400, { error: DOT_NAME }];
    for (const name of ['.', '..']) {
      assert.deepEqual(await refused('rename', { old_path: `${sub}/real.txt`, new_name: name }), dot, `rename to ${name}`);
      assert.deepEqual(await refused('mkdir', { name }), dot, `mkdir ${name}`);
      assert.deepEqual(await refused('delete', { paths: [`${sub}/${name}`] }), dot, `delete of ${name}`);
      assert.deepEqual(await refused('delete', { paths: [`${sub}/a/${name}/real.txt`] }), dot, `delete through ${name}`);
      assert.deepEqual(await read(`${sub}/a/${name}/real.txt`), dot, `read through ${name}`);
      assert.deepEqual(tree(disk), before, `after ${name}`);
    }
    for (const name of ['a\\b', 'a/b']) {
      assert.deepEqual(await refused('rename', { old_path: `${sub}/real.txt`, new_name: name }), [400, SEPARATOR(name)], name);
      assert.deepEqual(await refused('mkdir', { name }), [400, SEPARATOR(name)], name);
    }
    assert.deepEqual(tree(disk), before);
  } finally {
    await remote.stop();
  }
});

test('names such as "..\\x" on a share that is a folder of the server never reach outside it (rclone)', async () => {
  const dav = await startWebDav('rclone');
  try {
    mkdirSync(join(dav.data, 'share'));
    writeFileSync(join(dav.data, 'important.txt'), 'outside the share');
    writeFileSync(join(dav.data, 'share/victim.txt'), 'another file of the share');
    writeFileSync(join(dav.data, 'share/..\\important.txt'), 'listed one');
    writeFileSync(join(dav.data, 'share/..\\share\\victim.txt'), 'listed two');
    openUp(dav.data);
    const fields = { protocol: 'webdav', host: `${dav.base}/share`, port: 0, user: dav.user, pass: dav.pass };
    const st = await openAt(fields, '/');
    assert.deepEqual(st.entries.map((e) => e.name).sort(), ['..\\important.txt', '..\\share\\victim.txt', 'victim.txt']);
    for (const [name, content] of [['..\\important.txt', 'listed one'], ['..\\share\\victim.txt', 'listed two']]) {
      const [status, body] = await read(`/${name}`);
      assert.deepEqual([status, body.content], [200, content], name);
      assert.deepEqual(await change('delete', { paths: [`/${name}`] }), [], name);
    }
    assert.deepEqual(tree(dav.data), ['important.txt', 'share/', 'share/victim.txt']);
  } finally {
    await dav.stop();
  }
});

test('a listing that names the folder, its parent or what lies outside it lists only its children', async () => {
  // No real server lists these: a small WebDAV stand-in answers the listing and records every request.
  const requests = [];
  const dav = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    if (req.method === 'PROPFIND') {
      const base = `http://127.0.0.1:${dav.address().port}`;
      const hrefs = ['/share/docs/', '/share/docs/.', '/share/docs/..', '/share/docs/%2e%2e', '/share/', '/', '/other/x.txt',
        `${base}/share/docs/real.txt`, '/share/docs/sub/deep.txt', '/share/docs/ok.txt', '/share/docs/sl%2Fash'];
      const body = `<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">${hrefs.map((h) =>
        `<D:response><D:href>${h}</D:href><D:propstat><D:prop><D:getcontentlength>1</D:getcontentlength></D:prop></D:propstat></D:response>`).join('')}</D:multistatus>`;
      res.writeHead(207, { 'content-type': 'application/xml; charset=utf-8' });
      res.end(body);
      return;
    }
    res.writeHead(204);
    res.end();
  });
  await new Promise((ok) => dav.listen(0, '127.0.0.1', ok));
  try {
    const fields = { protocol: 'webdav', host: `http://127.0.0.1:${dav.address().port}/share`, port: 0, user: '', pass: null };
    const st = await openAt(fields, '/docs');
    assert.deepEqual(st.entries.map((e) => e.name), ['real.txt', 'ok.txt']);
    requests.length = 0;
    assert.deepEqual(await change('delete', { paths: st.entries.map((e) => e.path) }), []);
    assert.deepEqual(await refused('delete', { paths: ['/docs/..'] }), [400, { error: DOT_NAME }]);
    assert.deepEqual(requests.filter((r) => !r.startsWith('PROPFIND')), ['DELETE /share/docs/real.txt', 'DELETE /share/docs/ok.txt']);
  } finally {
    dav.close();
  }
});

test('SFTP links list by what they point to; a tree delete removes the links and keeps their targets', { skip: unavailable('sshd') }, async () => {
  const remote = await startRemote('sshd');
  try {
    const { panel, disk } = remote.folder();
    mkdirSync(join(disk, 'keep/inside'), { recursive: true });
    writeFileSync(join(disk, 'keep/k.txt'), 'kept file');
    mkdirSync(join(disk, 't/sub'), { recursive: true });
    symlinkSync(join(disk, 'keep'), join(disk, 't/dlink'));
    symlinkSync(join(disk, 'keep/k.txt'), join(disk, 't/flink'));
    symlinkSync('nowhere', join(disk, 't/dangling'));
    symlinkSync(join(disk, 'keep'), join(disk, 't/sub/deep'));
    remote.own(disk);
    const st = await openAt(remote.fields, `${panel}/t`);
    const byName = Object.fromEntries(st.entries.map((e) => [e.name, e]));
    assert.deepEqual(Object.keys(byName).sort(), ['dangling', 'dlink', 'flink', 'sub']);
    assert.equal(byName.dlink.is_dir, true);
    assert.equal(byName.flink.is_dir, false);
    assert.equal(byName.flink.size, 'kept file'.length);
    assert.equal(byName.dangling.is_dir, false);
    const mark = ws.mark();
    await postOk(s, '/api/panel/left/enter', { name: 'dlink' });
    const inside = await ws.next((e) => panelUpdated('left')(e) && e.state.path === `${panel}/t/dlink`, mark, 'entering the link');
    assert.deepEqual(inside.json.state.entries.map((e) => e.name).sort(), ['inside', 'k.txt']);
    await openAt(remote.fields, panel);
    assert.deepEqual(await change('delete', { paths: [`${panel}/t`] }), []);
    assert.deepEqual(tree(disk), ['keep/', 'keep/inside/', 'keep/k.txt']);
  } finally {
    await remote.stop();
  }
});
