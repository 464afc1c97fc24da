// ProFTPD (FTP, and SFTP through its mod_sftp) and pure-ftpd as Debian ships them, unpacked by scripts/setup
// into build-peers/, each started on a free loopback port with the package's own default settings plus the
// least that shares one folder: a local user made for it (needs root) whose home is that folder, the
// address and port, and logs and run files in a folder of the server's own. Mirrors shipped_servers.hpp.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { freePort, waitListening } from '../api/harness.mjs';

export const PEERS = resolve(import.meta.dirname, '../../build-peers');
const PROFTPD = join(PEERS, 'usr/sbin/proftpd');
const PURE_FTPD = join(PEERS, 'usr/sbin/pure-ftpd');

const isRoot = () => process.getuid?.() === 0;
// Why `which` ('proftpd', 'pure-ftpd') cannot run here, or nothing.
export function shippedFtpMissing(which) {
  if (!isRoot()) return `${which} needs root (it logs in a local user)`;
  if (!existsSync(which === 'pure-ftpd' ? PURE_FTPD : join(PEERS, 'usr/lib/proftpd/mod_sftp.so')))
    return `${which} is not unpacked in build-peers/ (scripts/setup does it)`;
  return false;
}

// Test processes contend for the locks on /etc/passwd and /etc/shadow, and a loaded machine holds them long:
// try again for up to a minute (`tries` times).
function retry(cmd, args, input, tries = 300) {
  for (let i = 0; ; i++) {
    try {
      return execFileSync(cmd, args, { input, stdio: ['pipe', 'ignore', 'pipe'] });
    } catch (e) {
      if (i >= tries) throw new Error(`${cmd} ${args.join(' ')} failed: ${e.stderr ?? e.message}`);
      execFileSync('sleep', [String(0.1 + 0.1 * (i % 3))]);
    }
  }
}

let users = 0;
// A local user whose home is a new folder `home` of `dir`; gone with `drop()`. Its name holds the whole pid,
// so no other live test process (script or C++, whose names differ in their letter) makes the same one; a
// name left by a killed process of the same pid goes first.
function localUser(tag, dir) {
  const home = join(dir, 'home');
  mkdirSync(home);
  const name = `vrn${tag}${process.pid}j${users++}`;
  const pass = 'Sh-peer-3';
  try { execFileSync('userdel', [name], { stdio: 'ignore' }); } catch {}
  retry('useradd', ['-M', '-d', home, '-s', '/bin/bash', name]);
  retry('chpasswd', [], `${name}:${pass}\n`);
  const own = () => execFileSync('chown', ['-R', '-h', name, home]);
  own();
  return { name, pass, home, own, drop: () => { try { retry('userdel', [name], undefined, 50); } catch {} } };
}

// Starts `argv` (detached: its sessions are its children, ended with its group) until it listens on `port`.
async function listening(argv, port, log) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  if (await waitListening(child, port, 10000)) return child;
  if (child.exitCode === null) process.kill(-child.pid, 'SIGKILL');
  log(stderr);
  return null;
}

function stopper(child, dir, user) {
  return async () => {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)));
    }
    user.drop();
    rmSync(dir, { recursive: true, force: true });
  };
}

// ProFTPD with Debian's proftpd.conf and modules.conf; with `sftp`, mod_sftp speaks SFTP on the port instead
// (its sample settings, with a host key of its own).
export async function startProftpd({ sftp = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'varnolt-proftpd-'));
  chmodSync(dir, 0o755);
  const user = localUser('pro', dir);
  const templates = join(PEERS, 'usr/share/proftpd/templates');
  let modules = readFileSync(join(templates, 'modules.conf'), 'utf8')
    .replace(/^ModulePath .*$/m, `ModulePath ${join(PEERS, 'usr/lib/proftpd')}`);
  let sftpBlock = '';
  if (sftp) {
    const key = join(dir, 'host_ecdsa');
    execFileSync('ssh-keygen', ['-q', '-m', 'PEM', '-t', 'ecdsa', '-N', '', '-f', key]);
    modules += '\nLoadModule mod_sftp.c\n';
    sftpBlock = `<IfModule mod_sftp.c>\nSFTPEngine on\nSFTPLog ${dir}/sftp.log\nSFTPHostKey ${key}\n</IfModule>\n`;
  }
  writeFileSync(join(dir, 'modules.conf'), modules);
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = readFileSync(join(templates, 'proftpd.conf'), 'utf8')
      .replace(/^Include \/etc\/proftpd\/modules\.conf$/m, `Include ${dir}/modules.conf`)
      .replace(/^Include \/etc\/proftpd\/conf\.d\/$/m, '')
      .replace(/^Port\s+21$/m, `Port ${port}`)
      .replace(/^User\s+proftpd$/m, 'User nobody')
      .replace(/^(\s*)(TransferLog|SystemLog|ControlsLog|ControlsSocket)\s+.*$/gm, (_, pad, key) => `${pad}${key} ${dir}/${key}`);
    writeFileSync(join(dir, 'proftpd.conf'), `${conf}\nDefaultAddress 127.0.0.1\nSocketBindTight on\n` +
      `ScoreboardFile ${dir}/scoreboard\nPidFile ${dir}/proftpd.pid\nWtmpLog off\n${sftpBlock}`);
    const child = await listening([PROFTPD, '-n', '-c', join(dir, 'proftpd.conf')], port, () => {});
    if (child) return { port, pid: child.pid, root: user.home, user: user.name, pass: user.pass, own: user.own, stop: stopper(child, dir, user) };
  }
  user.drop();
  throw new Error(`ProFTPD did not start: ${readFileSync(join(dir, 'SystemLog'), 'utf8')}`);
}

// pure-ftpd with the options Debian's wrapper makes of its default settings (/etc/pure-ftpd/conf: PAM logins,
// no anonymous login, users from uid 1000, the transfer log, the cipher list), bound to loopback.
export async function startPureFtpd() {
  const dir = mkdtempSync(join(tmpdir(), 'varnolt-pure-ftpd-'));
  chmodSync(dir, 0o755);
  const user = localUser('pure', dir);
  let failed = '';
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const argv = [PURE_FTPD, '-l', 'pam', '-E', '-u', '1000', '-O', `clf:${dir}/transfer.log`, '-J', 'HIGH',
      '-S', `127.0.0.1,${port}`, '-g', join(dir, 'pure-ftpd.pid')];
    const child = await listening(argv, port, (text) => (failed = text));
    if (child) return { port, pid: child.pid, root: user.home, user: user.name, pass: user.pass, own: user.own, stop: stopper(child, dir, user) };
  }
  user.drop();
  throw new Error(`pure-ftpd did not start: ${failed}`);
}
