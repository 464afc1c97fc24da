import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectionProblem, normalizeConnection, storeConnection, viewerMode } from '../src/dialogs';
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

test('a save or rename the server could not keep comes back as the form\'s problem', async () => {
  const c: ApiConnection = { name: 'new', protocol: 'FTP', host: 'h', port: 21, user: 'u' };
  const refused = (text: string) => () => Promise.reject(new Error(text));
  const fine = () => Promise.resolve(undefined);
  const cases: [string, { saveConnection(c: ApiConnection): Promise<unknown>; deleteConnection(n: string): Promise<unknown> }, string | null, string | null][] = [
    ['saved', { saveConnection: fine, deleteConnection: refused('never asked') }, null, null],
    ['save refused', { saveConnection: refused('could not save the settings to "/x/config.json": No space left on device (os error 28)'), deleteConnection: fine }, 'old',
      'Saving connection failed: could not save the settings to "/x/config.json": No space left on device (os error 28)'],
    ['renamed', { saveConnection: fine, deleteConnection: fine }, 'old', null],
    ['old name kept', { saveConnection: fine, deleteConnection: refused('disk full') }, 'old', 'Saved as "new", but removing "old" failed: disk full'],
  ];
  for (const [what, api, orig, want] of cases) assert.equal(await storeConnection(api, c, orig), want, what);
});
