// Saved connections in the settings file, the source list, and the tab and favourite commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { post, postOk } from './panel-helpers.mjs';

const FIELDS = ['name', 'protocol', 'host', 'port', 'user', 'pass', 'auth_type', 'key_path', 'passphrase', 'remote_path',
  'use_tunnel', 'tunnel_host', 'tunnel_port', 'tunnel_user', 'tunnel_auth_type', 'tunnel_pass', 'tunnel_key_path',
  'tunnel_passphrase'];
const full = (c) => Object.fromEntries(FIELDS.map((k) => [k, c[k] ?? null]));
const sortedKeys = (o) => Object.fromEntries(Object.keys(o).sort().map((k) => [k, o[k]]));
// The settings file: top-level keys in order, keys inside values sorted, two-space indent, no final newline.
const settingsText = (top) => JSON.stringify(sortedKeys(top), null, 2);

const A = { name: 'alpha', protocol: 'SFTP', host: 'a.example', port: 22, user: 'ann' };
const B = { name: 'Bätä', protocol: 'FTP', host: 'b.example', port: 21, user: 'bob', pass: 's3"cret', use_tunnel: false };
const A2 = { ...A, host: 'a2.example', use_tunnel: true, tunnel_port: 2222 };

async function withServer(seed, fn) {
  // The settings folder lives outside the server's own temporary root so that it can be seeded first.
  const cfg = mkdtempSync(join(tmpdir(), 'varnolt-cfg-'));
  if (seed !== undefined) {
    mkdirSync(join(cfg, 'varnolt'));
    writeFileSync(join(cfg, 'varnolt', 'config.json'), seed);
  }
  const s = await startServer({ env: { XDG_CONFIG_HOME: cfg } });
  try {
    await fn(s, join(cfg, 'varnolt', 'config.json'));
  } finally {
    await s.stop();
    rmSync(cfg, { recursive: true, force: true });
  }
}

const del = async (s, name) => {
  const r = await s.fetch(`/api/connections/${encodeURIComponent(name)}`, { method: 'DELETE' });
  return [r.status, await r.text()];
};
const connections = async (s) => (await s.fetch('/api/connections')).text();

test('saving and deleting connections writes the settings file exactly', async () => {
  await withServer(undefined, async (s, file) => {
    assert.equal(await connections(s), '[]');
    // A missing name is refused, and no settings file is written.
    assert.deepEqual(await del(s, 'nope'), [404, '{"error":"no saved connection named \\"nope\\""}']);
    assert.ok(!existsSync(file));

    await postOk(s, '/api/connections', A);
    await postOk(s, '/api/connections', B);
    const written = settingsText({ 'ui.ftp_connections': [sortedKeys(full(A)), sortedKeys(full(B))] });
    assert.equal(readFileSync(file, 'utf8'), written);
    // use_tunnel: absent stays null, false stays false.
    assert.match(written, /"use_tunnel": null,\n {6}"user": "ann"/);
    assert.match(written, /"use_tunnel": false,\n {6}"user": "bob"/);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(statSync(join(file, '..')).mode & 0o777, 0o700);
    // The reply keeps the record's own field order, compact.
    assert.equal(await connections(s), JSON.stringify([full(A), full(B)]));

    // Saving an existing name replaces it in place.
    await postOk(s, '/api/connections', A2);
    assert.equal(await connections(s), JSON.stringify([full(A2), full(B)]));
    assert.equal(readFileSync(file, 'utf8'), settingsText({ 'ui.ftp_connections': [sortedKeys(full(A2)), sortedKeys(full(B))] }));

    assert.deepEqual(await del(s, 'Bätä'), [200, '{"ok":true}']);
    const after = settingsText({ 'ui.ftp_connections': [sortedKeys(full(A2))] });
    assert.equal(readFileSync(file, 'utf8'), after);

    // A missing name leaves the file untouched, byte for byte and unrewritten.
    const before = statSync(file);
    for (const [name, body] of [
      ['Bätä', '{"error":"no saved connection named \\"Bätä\\""}'],
      ['a"b\\c', '{"error":"no saved connection named \\"a\\\\\\"b\\\\\\\\c\\""}'],
      ['ALPHA', '{"error":"no saved connection named \\"ALPHA\\""}'],
      ['a\tb\x01\n', JSON.stringify({ error: 'no saved connection named "a\\tb\\u{1}\\n"' })],
    ]) {
      assert.deepEqual(await del(s, name), [404, body], name);
    }
    assert.equal(readFileSync(file, 'utf8'), after);
    assert.equal(statSync(file).mtimeMs, before.mtimeMs);
    assert.equal(statSync(file).ino, before.ino);

    // The last one goes: an empty list.
    assert.deepEqual(await del(s, 'alpha'), [200, '{"ok":true}']);
    assert.equal(readFileSync(file, 'utf8'), '{\n  "ui.ftp_connections": []\n}');
  });
});

test('deleting a name removes every entry of it; other settings survive a save', async () => {
  const dup = (host) => ({ ...full(A), name: 'dup', host });
  const seed = JSON.stringify({ 'zz.other': { b: 1, a: [] }, 'ui.ftp_connections': [dup('one'), full(B), dup('two')] });
  await withServer(seed, async (s, file) => {
    assert.deepEqual(await del(s, 'dup'), [200, '{"ok":true}']);
    assert.equal(await connections(s), JSON.stringify([full(B)]));
    assert.equal(readFileSync(file, 'utf8'),
      settingsText({ 'ui.ftp_connections': [sortedKeys(full(B))], 'zz.other': { a: [], b: 1 } }));
  });
});

test('an unreadable saved list reads as empty and the next save replaces it', async () => {
  for (const value of ['{"not":"a list"}', '[{"name":"x"}]', '"text"']) {
    const seed = `{"ui.ftp_connections": ${value}, "a.other": 7}`;
    await withServer(seed, async (s, file) => {
      assert.equal(await connections(s), '[]', value);
      const drives = await (await s.fetch('/api/drives')).json();
      assert.ok(drives.every((d) => d.kind !== 'net'), value);
      assert.deepEqual(await del(s, 'x'), [404, '{"error":"no saved connection named \\"x\\""}'], value);
      assert.equal(readFileSync(file, 'utf8'), seed, value);
      await postOk(s, '/api/connections', A);
      assert.equal(readFileSync(file, 'utf8'),
        settingsText({ 'a.other': 7, 'ui.ftp_connections': [sortedKeys(full(A))] }), value);
    });
  }
});

test('the source list: root, home, drives, then saved connections in order', async () => {
  await withServer(undefined, async (s) => {
    const W = { name: 'web', protocol: 'WebDAV', host: 'w.example', port: 443, user: '' };
    for (const c of [A, W]) await postOk(s, '/api/connections', c);
    const r = await s.fetch('/api/drives');
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), [
      { name: 'Root', key: 'root', path: '/', icon: 'home.svg', kind: 'root', subtitle: '', is_favorite: false, is_online: true },
      { name: 'Home', key: 'home', path: s.root, icon: 'at-home.svg', kind: 'home', subtitle: '', is_favorite: false, is_online: true },
      { name: 'Disk C:', key: 'C:\\', path: 'C:\\', icon: 'ssd.svg', kind: 'drive', subtitle: '', is_favorite: false, is_online: true },
      { name: 'alpha', key: 'net:alpha', path: '', icon: 'sftp.svg', kind: 'net', subtitle: 'ann@a.example', is_favorite: false, is_online: true },
      { name: 'web', key: 'net:web', path: '', icon: 'webdav.svg', kind: 'net', subtitle: '@w.example', is_favorite: false, is_online: true },
    ]);
  });
});

test('tab and favourite commands are accepted and change nothing', async () => {
  await withServer(undefined, async (s) => {
    const before = await (await s.fetch('/api/panel/left/state')).text();
    for (const path of ['/api/panel/left/tabs/add', '/api/panel/left/tabs/0/close', '/api/panel/right/tabs/7/activate'])
      await postOk(s, path);
    await postOk(s, '/api/favorites/toggle', { path: '/C:\\' });
    await postOk(s, '/api/favorites/only', { value: true });
    const only = await s.fetch('/api/favorites/only');
    assert.equal(await only.text(), '{"value":false}');
    assert.equal(await (await s.fetch('/api/panel/left/state')).text(), before);
    // A tab id that is no u32 never reaches the backend.
    assert.deepEqual(await post(s, '/api/panel/left/tabs/4294967296/close'), [404, 'can not parse "4294967296" to a u32']);
  });
});
