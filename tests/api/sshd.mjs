// Real OpenSSH servers for the black-box SFTP tests: each on a free loopback port with its own config, host
// key and authorized keys, run as a child process and stopped by the test. A test user (needs root) logs in
// with a password or an ed25519 key, with or without a pass phrase. Mirrors tests/support/sshd_server.hpp.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, chownSync, closeSync, mkdirSync, openSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, processTree, waitListening } from './harness.mjs';

export const isRoot = () => process.getuid?.() === 0;
export const NEEDS_ROOT = 'needs root: creates a test user and runs sshd on a loopback port';

// The test user is one system user, made once (`varnoltsftp`, no password). Each test process logs in as a
// name of its own for it ("varnoltsftp-<pid>-<start>", the same uid and group, made with useradd -o) with a
// password it sets itself, and removes that name when it ends; a name whose process is gone (killed, cut) is
// removed by the next process that starts. Nothing else is shared: test runs side by side never change each
// other's password, and one that was cut leaves nothing the next ones wait on (tests/support/sshd_server.hpp
// does the same).
const BASE_USER = 'varnoltsftp';

// When the process `pid` started (clock ticks after boot), or '' when there is none.
function startedAt(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] ?? '';
  } catch {
    return '';
  }
}

// Runs a command that changes the user database, tried again a few times: the database is locked while
// another process changes it.
function changeUsers(command, args, input) {
  for (let attempt = 1; ; attempt++) {
    try {
      execFileSync(command, args, { input, stdio: ['pipe', 'pipe', 'pipe'] });
      return;
    } catch (e) {
      if (attempt === 5) throw new Error(`${command} failed: ${e.stderr ?? e.message}`);
      execFileSync('sleep', [String(0.2 * attempt)]);
    }
  }
}

function removeNamesOfEndedProcesses() {
  for (const line of readFileSync('/etc/passwd', 'utf8').split('\n')) {
    const m = new RegExp(`^(${BASE_USER}-(\\d+)-(\\d+)):`).exec(line);
    // No -r: the name's home is the shared /tmp.
    if (m && startedAt(m[2]) !== m[3]) {
      try { execFileSync('userdel', ['-f', m[1]], { stdio: 'ignore' }); } catch {}
    }
  }
}

let user;
let failure;
// A user that could not be made fails every later call at once, with the same error.
export function testUser() {
  if (user) return user;
  if (failure) throw failure;
  try {
    user = makeUser();
    return user;
  } catch (e) {
    failure = e;
    throw e;
  }
}

function makeUser() {
  const dir = mkdtempSync(join(tmpdir(), 'varnolt-sshd-api-'));
  chmodSync(dir, 0o755); // sshd reads the authorized keys as the user
  // The keys and every sshd's folder go with this process.
  process.once('exit', () => { try { rmSync(dir, { recursive: true, force: true }); } catch {} });
  try {
    execFileSync('id', [BASE_USER], { stdio: 'ignore' });
  } catch {
    try { execFileSync('useradd', ['-M', '-d', '/tmp', '-s', '/bin/bash', BASE_USER], { stdio: 'ignore' }); } catch {}
  }
  const uid = Number(execFileSync('id', ['-u', BASE_USER], { encoding: 'utf8' }).trim());
  const gid = Number(execFileSync('id', ['-g', BASE_USER], { encoding: 'utf8' }).trim());
  removeNamesOfEndedProcesses();
  const name = `${BASE_USER}-${process.pid}-${startedAt(process.pid)}`;
  const password = `Pw-${randomBytes(12).toString('hex')}`;
  changeUsers('useradd', ['-o', '-u', String(uid), '-g', String(gid), '-N', '-M', '-d', '/tmp', '-s', '/bin/bash', name]);
  process.once('exit', () => { try { execFileSync('userdel', ['-f', name], { stdio: 'ignore' }); } catch {} });
  changeUsers('chpasswd', [], `${name}:${password}\n`);
  const passphrase = 'open sesame 42';
  const key = join(dir, 'id_plain');
  const keyLocked = join(dir, 'id_locked');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', passphrase, '-f', keyLocked]);
  const authorized = join(dir, 'authorized_keys');
  writeFileSync(authorized, readFileSync(`${key}.pub`, 'utf8') + readFileSync(`${keyLocked}.pub`, 'utf8'));
  return { name, password, passphrase, key, keyLocked, authorized, dir, uid, gid };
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

function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] === 'Z';
  } catch {
    return true;
  }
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
  // A fixed port (a server started again where it was) may be held a moment by a connection's local end that
  // took its number meanwhile: it is tried until it is free.
  for (let attempt = 0; attempt < (fixedPort ? 50 : 5) && !child; attempt++) {
    if (attempt > 0 && fixedPort) await new Promise((ok) => setTimeout(ok, 100));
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
      // Each connection runs in a session of its own (a privileged monitor, the user's process, the sftp
      // subsystem): all of them, found by their parents before any ends, are gone when this resolves, so a
      // client's connection to this server is closed by then, however slowly the machine runs.
      const tree = processTree(child.pid).slice(1);
      for (const pid of tree) try { process.kill(pid, 'SIGTERM'); } catch {}
      // A process that exited is a zombie until it is reaped, its sockets already closed.
      const end = Date.now() + 10000;
      while (tree.some((pid) => !ended(pid)) && Date.now() < end) await new Promise((ok) => setTimeout(ok, 10));
      child.kill('SIGTERM');
      await new Promise((ok) => (child.exitCode !== null ? ok() : child.once('exit', ok)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
