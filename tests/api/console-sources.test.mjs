// Saved connections in the settings file, the source list, and the tab and favourite commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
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

test('a saved list that does not read is kept or set aside, never lost', async () => {
  // [seed value, what the file holds after a save of A, whether the whole file is copied aside first];
  // entries the save does not touch stay as they were written
  const cases = [
    ['{"not":"a list"}', [sortedKeys(full(A))], true],
    ['"text"', [sortedKeys(full(A))], true],
    ['[{"name":"x"}]', [{ name: 'x' }, sortedKeys(full(A))], false],
    [`[{"name":"p","protocol":"FTP","host":"h","port":"21","user":"u"},${JSON.stringify(B)}]`,
      [{ host: 'h', name: 'p', port: '21', protocol: 'FTP', user: 'u' }, sortedKeys(B), sortedKeys(full(A))], false],
  ];
  for (const [value, after, setAside] of cases) {
    const seed = `{"ui.ftp_connections": ${value}, "a.other": 7}`;
    await withServer(seed, async (s, file) => {
      const listed = JSON.parse(value);
      const readable = Array.isArray(listed) ? listed.filter((c) => typeof c.port === 'number') : [];
      assert.equal(await connections(s), JSON.stringify(readable.map(full)), value);
      assert.deepEqual(await del(s, 'x'), [404, '{"error":"no saved connection named \\"x\\""}'], value);
      assert.equal(readFileSync(file, 'utf8'), seed, value);
      assert.match(s.output().stderr, /varnolt: (saved connection entry 1|the saved connections "ui\.ftp_connections")/, value);
      await postOk(s, '/api/connections', A);
      assert.equal(readFileSync(file, 'utf8'), settingsText({ 'a.other': 7, 'ui.ftp_connections': after }), value);
      assert.equal(existsSync(`${file}.bak`) && readFileSync(`${file}.bak`, 'utf8'), setAside && seed, value);
    });
  }
});

test('a save or delete that cannot be written answers its failure and lists nothing new', async () => {
  await withServer('{"ui.ftp_connections": []}', async (s, file) => {
    await postOk(s, '/api/connections', A);
    // The settings folder's name taken by a file: every write fails, whatever rights the test runs with.
    const folder = join(file, '..');
    rmSync(folder, { recursive: true });
    writeFileSync(folder, 'not a folder');
    const text = `could not save the settings to \\"${file}\\": Not a directory (os error 20)`;
    assert.deepEqual(await post(s, '/api/connections', B), [500, `{"error":"${text}"}`]);
    assert.deepEqual(await del(s, 'alpha'), [404, `{"error":"${text}"}`]);
    assert.equal(await connections(s), JSON.stringify([full(A)]));
  });
});

test('a settings file that cannot be read is never replaced', async () => {
  const cfg = mkdtempSync(join(tmpdir(), 'varnolt-cfg-'));
  // A folder in the file's place cannot be read, whatever rights the test runs with.
  mkdirSync(join(cfg, 'varnolt', 'config.json'), { recursive: true });
  writeFileSync(join(cfg, 'varnolt', 'config.json', 'inside'), 'x');
  const s = await startServer({ env: { XDG_CONFIG_HOME: cfg } });
  try {
    const [status, text] = await post(s, '/api/connections', A);
    assert.match(s.output().stderr, /config\.json" cannot be read \(Is a directory \(os error 21\)\)/);
    assert.equal(status, 500);
    assert.match(text, /cannot be read/);
    assert.equal(readFileSync(join(cfg, 'varnolt', 'config.json', 'inside'), 'utf8'), 'x');
    assert.equal(await connections(s), '[]');
  } finally {
    await s.stop();
    rmSync(cfg, { recursive: true, force: true });
  }
});

test('a linked settings file is written where it points; links at other names are left alone', async () => {
  const cfg = mkdtempSync(join(tmpdir(), 'varnolt-cfg-'));
  const dot = join(cfg, 'dotfiles');
  mkdirSync(join(cfg, 'varnolt'), { recursive: true });
  mkdirSync(dot);
  writeFileSync(join(dot, 'varnolt.json'), '{"keep": 1}');
  writeFileSync(join(cfg, 'victim'), 'victim');
  symlinkSync('../dotfiles/varnolt.json', join(cfg, 'varnolt', 'config.json'));
  symlinkSync(join(cfg, 'victim'), join(cfg, 'varnolt', 'config.tmp'));
  writeFileSync(join(cfg, 'varnolt', 'config.json.bak'), 'mine');
  const s = await startServer({ env: { XDG_CONFIG_HOME: cfg } });
  try {
    await postOk(s, '/api/connections', A);
    assert.ok(lstatSync(join(cfg, 'varnolt', 'config.json')).isSymbolicLink());
    assert.equal(readFileSync(join(dot, 'varnolt.json'), 'utf8'), settingsText({ keep: 1, 'ui.ftp_connections': [sortedKeys(full(A))] }));
    assert.equal(readFileSync(join(cfg, 'victim'), 'utf8'), 'victim');
    assert.equal(readFileSync(join(cfg, 'varnolt', 'config.json.bak'), 'utf8'), 'mine');
    assert.equal(statSync(join(dot, 'varnolt.json')).mode & 0o777, 0o600);
  } finally {
    await s.stop();
    rmSync(cfg, { recursive: true, force: true });
  }
});

test('connection fields with control characters or past their size are refused and nothing is written', async () => {
  await withServer(undefined, async (s, file) => {
    const cases = [
      [{ ...A, name: 'a\u0000b' }, 'the field `name` holds a control character'],
      [{ ...A, host: 'h\nx' }, 'the field `host` holds a control character'],
      [{ ...A, pass: 'p\u0085' }, 'the field `pass` holds a control character'],
      [{ ...A, name: 'n'.repeat(4097) }, 'the field `name` is longer than 4096 bytes'],
      [{ ...A, remote_path: `/${'d'.repeat(4096)}` }, 'the field `remote_path` is longer than 4096 bytes'],
    ];
    for (const [c, text] of cases) {
      const [status, body] = await post(s, '/api/connections', c);
      assert.deepEqual([status, JSON.parse(body)], [400, { error: text }], text);
    }
    assert.equal(existsSync(file), false);
    await postOk(s, '/api/connections', { ...A, name: 'n'.repeat(4096), remote_path: `/${'d'.repeat(4095)}` });
    assert.equal(JSON.parse(await connections(s)).length, 1);
  });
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

test('two servers on one settings folder keep each other\'s connections and ones added by hand', async () => {
  const cfg = mkdtempSync(join(tmpdir(), 'varnolt-cfg-'));
  const file = join(cfg, 'varnolt', 'config.json');
  const [a, b] = await Promise.all([startServer({ env: { XDG_CONFIG_HOME: cfg } }), startServer({ env: { XDG_CONFIG_HOME: cfg } })]);
  const named = (name) => ({ ...A, name });
  const saved = () => JSON.parse(readFileSync(file, 'utf8'))['ui.ftp_connections'].map((c) => c.name);
  try {
    await postOk(a, '/api/connections', named('a1'));
    await postOk(b, '/api/connections', named('b1'));
    await postOk(a, '/api/connections', named('a2'));
    assert.deepEqual(saved(), ['a1', 'b1', 'a2']);
    // Added to the file by hand while both run.
    const top = JSON.parse(readFileSync(file, 'utf8'));
    top['ui.ftp_connections'].push(sortedKeys(full(named('by hand'))));
    writeFileSync(file, settingsText(top));
    // Both at once.
    const saves = [];
    for (let i = 0; i < 20; i++) saves.push(postOk(a, '/api/connections', named(`a-${i}`)), postOk(b, '/api/connections', named(`b-${i}`)));
    await Promise.all(saves);
    assert.equal(saved().length, 44);
    assert.ok(saved().includes('by hand'));
    // A delete takes only its own entry, one the deleting server never saved included.
    assert.deepEqual(await del(b, 'a1'), [200, '{"ok":true}']);
    assert.equal(saved().length, 43);
    assert.ok(!saved().includes('a1'));
    assert.ok(JSON.parse(await connections(b)).some((c) => c.name === 'a-7'), 'the saving server lists what it read');
  } finally {
    await Promise.all([a.stop(), b.stop()]);
    rmSync(cfg, { recursive: true, force: true });
  }
});
