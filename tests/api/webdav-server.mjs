// Real WebDAV servers for the black-box tests, started as children on free loopback ports with their own
// config and folders: `rclone serve webdav` and apache2 with mod_dav_fs and basic auth (in the foreground,
// never the system service), and the servers as Debian ships them (below). stop() ends the child and
// removes its folder.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, waitListening } from './harness.mjs';

export const USER = 'alice';
export const PASS = 's3cret pass';

// Makes everything below `dir` writable by the server's user (apache drops root for "nobody").
export function openUp(dir) {
  chmodSync(dir, 0o777);
  for (const e of readdirSync(dir)) {
    const p = join(dir, e);
    if (statSync(p).isDirectory()) openUp(p);
    else chmodSync(p, 0o666);
  }
}

// The modules Debian enables by default (tests/support/apache-modules.txt), each with its settings file as
// Debian ships it, then mod_dav and mod_dav_fs.
export function apacheModuleLines() {
  const list = join(dirname(fileURLToPath(import.meta.url)), '../support/apache-modules.txt');
  const mods = readFileSync(list, 'utf8').split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
  const lines = [];
  for (const m of [...mods, 'dav', 'dav_fs']) {
    lines.push(`LoadModule ${m}_module /usr/lib/apache2/modules/mod_${m}.so`);
    const conf = `/etc/apache2/mods-available/${m}.conf`;
    if (existsSync(conf)) lines.push(`Include ${conf}`);
  }
  return lines;
}

// ---- The servers as Debian ships them, each with its package's own settings file and the least changed to
// share one folder (tests/support/debian_webdav.py): 'apache-debian' (apache2.conf, with its
// `<FilesMatch "^\.ht">` refusal), 'nginx' (its dav and dav_ext modules), 'lighttpd' (mod_webdav).
export const DEBIAN_KINDS = ['apache-debian', 'nginx', 'lighttpd'];

function debianServer(kind, root, data, port) {
  const script = join(dirname(fileURLToPath(import.meta.url)), '../support/debian_webdav.py');
  return {
    program: 'python3', args: [script, kind, root, data, String(port), USER, PASS],
    base: `http://127.0.0.1:${port}${kind === 'apache-debian' ? '/dav' : ''}`,
  };
}
// ---- end of the servers as Debian ships them

// `dirCacheTime` is rclone's: "0s" lets the tests see files they put on disk at once; a benchmark keeps
// rclone's default, since rclone re-reads the folder for every entry without its cache.
export async function startWebDav(kind = 'rclone', { dirCacheTime = '0s' } = {}) {
  const root = mkdtempSync(join(tmpdir(), `varnolt-dav-${kind}-`));
  const data = join(root, 'data');
  mkdirSync(data);
  mkdirSync(join(root, 'logs'));
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    let args;
    let program;
    let base;
    if (DEBIAN_KINDS.includes(kind)) {
      ({ program, args, base } = debianServer(kind, root, data, port));
    } else if (kind === 'apache') {
      program = '/usr/sbin/apache2';
      const htpasswd = join(root, 'htpasswd');
      execFileSync('htpasswd', ['-b', '-c', '-m', htpasswd, USER, PASS], { stdio: 'ignore' });
      writeFileSync(join(root, 'httpd.conf'), [
        `ServerRoot "${root}"`, 'ServerName 127.0.0.1', `Listen 127.0.0.1:${port}`, `PidFile ${root}/httpd.pid`,
        `ErrorLog ${root}/logs/error.log`,
        ...apacheModuleLines(),
        'User nobody', 'Group nogroup', 'MaxKeepAliveRequests 0',
        // Files read with read(2), as a test that watches reads of a file sees them.
        'EnableMMAP Off', 'EnableSendfile Off', `DavLockDB ${root}/davlock`, `Alias /dav "${data}"`,
        `<Directory "${data}">`, '  Dav On', '  AuthType Basic', '  AuthName "varnolt tests"', `  AuthUserFile ${htpasswd}`,
        '  Require valid-user', '</Directory>', '',
      ].join('\n'));
      openUp(root);
      args = ['-f', join(root, 'httpd.conf'), '-DFOREGROUND'];
      base = `http://127.0.0.1:${port}/dav`;
    } else {
      program = '/usr/bin/rclone';
      writeFileSync(join(root, 'rclone.conf'), '');
      args = ['serve', 'webdav', '--config', join(root, 'rclone.conf'), '--addr', `127.0.0.1:${port}`, '--user', USER,
        '--pass', PASS, ...(dirCacheTime ? ['--dir-cache-time', dirCacheTime] : []), '--log-file', join(root, 'logs/rclone.log'), data];
      base = `http://127.0.0.1:${port}`;
    }
    const child = spawn(program, args, { stdio: 'ignore' });
    if (await waitListening(child, port, 10000)) {
      return {
        kind, port, base, data, user: USER, pass: PASS, pid: child.pid,
        // Where the server keeps a body until it is whole, when not beside the file it writes.
        spool: kind === 'nginx' ? join(root, 'body') : null,
        async stop() {
          if (child.exitCode === null) {
            child.kill('SIGTERM');
            const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
            await new Promise((ok) => (child.exitCode !== null ? ok() : child.once('exit', ok)));
            clearTimeout(timer);
          }
          rmSync(root, { recursive: true, force: true });
        },
      };
    }
    child.kill('SIGKILL');
  }
  rmSync(root, { recursive: true, force: true });
  throw new Error(`${kind} WebDAV server did not start`);
}
