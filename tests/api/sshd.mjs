// Real OpenSSH servers for the black-box SFTP tests: each on a free loopback port with its own config, host
// key and authorized keys, run as a child process and stopped by the test. A test user (needs root) logs in
// with a password or an ed25519 key, with or without a pass phrase. Mirrors tests/support/sshd_server.hpp.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, closeSync, existsSync, mkdirSync, openSync, renameSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, waitListening } from './harness.mjs';

export const isRoot = () => process.getuid?.() === 0;
export const NEEDS_ROOT = 'needs root: creates a test user and runs sshd on a loopback port';

// Test processes run side by side: the first sets the password and leaves it in a root-only file, the
// others read it (tests/support/sshd_server.hpp does the same).
function sharedPassword(name) {
  const file = join(tmpdir(), 'varnolt-sftp-test-user.pw');
  const lock = join(tmpdir(), 'varnolt-sftp-test-user.lock');
  let mine = false;
  try {
    closeSync(openSync(lock, 'wx', 0o600));
    mine = true;
  } catch {}
  if (mine) {
    const pw = `Pw-${Math.random().toString(36).slice(2)}-${Date.now()}`;
    const tmp = `${file}.${process.pid}`;
    writeFileSync(tmp, `${name}:${pw}\n`, { mode: 0o600 });
    execFileSync('chpasswd', { input: `${name}:${pw}\n` });
    renameSync(tmp, file);
  }
  for (let i = 0; i < 500 && !existsSync(file); i++) execFileSync('sleep', ['0.02']);
  const line = readFileSync(file, 'utf8').trim();
  return line.slice(line.indexOf(':') + 1);
}

let user;
export function testUser() {
  if (user) return user;
  const name = 'varnoltsftp';
  const dir = mkdtempSync(join(tmpdir(), 'varnolt-sshd-api-'));
  chmodSync(dir, 0o755); // sshd reads the authorized keys as the user
  // The keys and every sshd's folder go with this process.
  process.once('exit', () => { try { rmSync(dir, { recursive: true, force: true }); } catch {} });
  try {
    execFileSync('id', [name], { stdio: 'ignore' });
  } catch {
    execFileSync('useradd', ['-M', '-d', '/tmp', '-s', '/bin/bash', name], { stdio: 'ignore' });
  }
  const password = sharedPassword(name);
  const passphrase = 'open sesame 42';
  const key = join(dir, 'id_plain');
  const keyLocked = join(dir, 'id_locked');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', passphrase, '-f', keyLocked]);
  const authorized = join(dir, 'authorized_keys');
  writeFileSync(authorized, readFileSync(`${key}.pub`, 'utf8') + readFileSync(`${keyLocked}.pub`, 'utf8'));
  const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }).trim());
  const gid = Number(execFileSync('id', ['-g', name], { encoding: 'utf8' }).trim());
  user = { name, password, passphrase, key, keyLocked, authorized, dir, uid, gid };
  return user;
}

// A folder the test user owns; chown again after writing into it as root.
export function userFolder(tag) {
  const u = testUser();
  const d = mkdtempSync(join(tmpdir(), `varnolt-sftp-${tag}-`));
  chownSync(d, u.uid, u.gid);
  return d;
}
// A chroot for sshd's ChrootDirectory: root's own, in a folder whose every parent is root's and closed to
// others (not /tmp), with a folder "share" inside that the test user owns.
export function chrootFolder() {
  mkdirSync('/run/varnolt', { recursive: true, mode: 0o755 });
  const root = mkdtempSync('/run/varnolt/chroot-');
  chmodSync(root, 0o755);
  const share = join(root, 'share');
  mkdirSync(share);
  handOver(share);
  return { root, share, remove: () => rmSync(root, { recursive: true, force: true }) };
}
export const handOver = (path) => execFileSync('chown', ['-R', `${testUser().uid}:${testUser().gid}`, path]);

// A new host key of `type` ("ed25519", "ecdsa", ...), for servers that should share it.
let hostKeys = 0;
export function makeHostKey(type) {
  const key = join(testUser().dir, `host_${type}_${hostKeys++}`);
  execFileSync('ssh-keygen', ['-q', '-t', type, '-N', '', '-f', key]);
  return key;
}

// Starts one sshd; `extra` is appended to its config. `keys` replace the new ed25519 host key it gets
// otherwise, in the order given. `wrap`: a command line sshd runs under (e.g. prlimit), which must exec it.
export async function startSshd(extra = '', fixedPort = undefined, { keys, wrap = [] } = {}) {
  const u = testUser();
  const dir = mkdtempSync(join(u.dir, 'sshd-'));
  mkdirSync('/run/sshd', { recursive: true });
  const hostKey = keys?.[0] ?? join(dir, 'host_ed25519');
  if (!keys) execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', hostKey]);
  const logFile = join(dir, 'sshd.log');
  const log = () => readFileSync(logFile, 'utf8');
  // Until this sshd itself listens: when another server took a free port first, it exits and the next
  // attempt takes another port.
  let port;
  let child;
  for (let attempt = 0; attempt < 5 && !child; attempt++) {
    port = fixedPort ?? (await freePort());
    const config = join(dir, 'sshd_config');
    writeFileSync(
      config,
      [
        `Port ${port}`, 'ListenAddress 127.0.0.1', ...(keys ?? [hostKey]).map((k) => `HostKey ${k}`), 'PidFile none', `AuthorizedKeysFile ${u.authorized}`,
        'StrictModes no', 'UsePAM no', 'PasswordAuthentication yes', 'KbdInteractiveAuthentication no',
        'PubkeyAuthentication yes', 'PermitRootLogin no', `AllowUsers ${u.name}`, 'Subsystem sftp internal-sftp',
        'LogLevel DEBUG1', 'MaxStartups 200', 'MaxSessions 50', 'UseDNS no', extra, '',
      ].join('\n'),
    );
    // The log goes to a file: a pipe fills up while this process is busy and then stalls sshd.
    const logFd = openSync(logFile, 'a');
    const argv = [...wrap, '/usr/sbin/sshd', '-D', '-e', '-f', config];
    const started = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', logFd] });
    closeSync(logFd);
    if (await waitListening(started, port, 10000)) child = started;
    else if (started.exitCode === null) started.kill('SIGKILL');
  }
  if (!child) throw new Error(`sshd did not start: ${log()}`);
  return {
    port,
    hostKey,
    pid: child.pid,
    log,
    async stop() {
      // Connection children run in sessions of their own: end them by id, then the listener.
      for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
          const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
          const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
          if (ppid === child.pid) process.kill(Number(name), 'SIGTERM');
        } catch {}
      }
      child.kill('SIGTERM');
      await new Promise((ok) => (child.exitCode !== null ? ok() : child.once('exit', ok)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
