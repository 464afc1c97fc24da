import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectionProblem, normalizeConnection, viewerMode } from '../src/dialogs';
import type { ApiConnection } from '../src/types';

test('a jump host is saved with the authentication the form shows', () => {
  const base: ApiConnection = { name: 'n', protocol: 'SFTP', host: 'h', port: 22, user: 'u', use_tunnel: true, tunnel_host: 'j', tunnel_auth_type: null };
  assert.equal(normalizeConnection(base).tunnel_auth_type, 'password', 'the untouched select shows Password');
  assert.equal(normalizeConnection({ ...base, tunnel_auth_type: 'key' }).tunnel_auth_type, 'key');
  assert.equal(normalizeConnection({ ...base, use_tunnel: false }).tunnel_auth_type ?? null, null, 'no jump host, nothing to claim');
});

test('an SFTP connection saved with a password keeps no key path or pass phrase', () => {
  const base: ApiConnection = { name: 'n', protocol: 'SFTP', host: 'h', port: 22, user: 'u', pass: 'pw', key_path: '~/.ssh/id', passphrase: 'ph' };
  const cases: [Partial<ApiConnection>, string | null, string | null][] = [
    [{ auth_type: 'key' }, '~/.ssh/id', 'ph'],
    [{ auth_type: 'password' }, null, null],
    [{ auth_type: null }, null, null],
    [{ auth_type: 'key', protocol: 'ftp' }, null, null],
  ];
  for (const [change, key, phrase] of cases) {
    const saved = normalizeConnection({ ...base, ...change });
    assert.deepEqual([saved.key_path, saved.passphrase, saved.pass], [key, phrase, 'pw'], JSON.stringify(change));
  }
});

test('F4 inside an archive views the file; elsewhere it edits', () => {
  const cases: ['view' | 'edit', boolean, 'view' | 'edit'][] = [['edit', false, 'edit'], ['view', false, 'view'], ['edit', true, 'view'], ['view', true, 'view']];
  for (const [wanted, inArchive, want] of cases) assert.equal(viewerMode(wanted, inArchive), want, `${wanted} ${inArchive}`);
});

test('a WebDAV connection is saved with the port its URL reaches and refused without http:// or https://', () => {
  const dav = (host: string, port = 1): ApiConnection => ({ name: 'd', protocol: 'webdav', host, port, user: '' });
  const cases: [string, number | null][] = [
    ['http://127.0.0.1:60875/', 60875], ['https://dav.example/share', 443], ['http://dav.example', 80], ['127.0.0.1', null],
  ];
  for (const [host, port] of cases) {
    assert.equal(connectionProblem(dav(host)) === null, port !== null, host);
    if (port !== null) assert.equal(normalizeConnection(dav(host)).port, port, host);
  }
  // Other protocols keep the port typed into the form.
  assert.equal(normalizeConnection({ ...dav('ftp.example', 2121), protocol: 'FTP' }).port, 2121);
  assert.equal(connectionProblem({ ...dav('ftp.example', 2121), protocol: 'FTP' }), null);
});
