// Starts tests/support/ftp_server.py (pyftpdlib) on a free loopback port over a folder of its own, for
// the API, browser and benchmark scripts. stop() kills it and removes the folder it made.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { freePort, waitListening } from '../api/harness.mjs';
import { heldSteps } from './held-steps.mjs';

const SCRIPT = resolve(import.meta.dirname, 'ftp_server.py');

// `wrap`: a command line the server runs under (e.g. prlimit), which must exec it. `hold` ("VERB:N" or
// "VERB:N:after") holds one command until `release()`; `held()` resolves with its line once it is held.
// With `armed`, the commands of `hold` are counted only from `arm()` on.
// With `trace`, `done()` gives the commands carried out so far, each as [verb, argument].
export async function startFtp({
  root, dos = false, idle = 0, cutRetr = false, silent = false, holdRetr = '', keepLess = false, hideDot = false,
  uploadOnly = false, noRenameOver = false, hold = '', armed = false, trace = false, holdStor = '', gate = '', wrap = [],
} = {}) {
  const own = !root;
  const dir = root ?? mkdtempSync(join(tmpdir(), 'varnolt-ftp-'));
  const args = [SCRIPT, '--root', dir];
  if (dos) args.push('--dos');
  const drops = `${dir.replace(/\/+$/, '')}.drops`;
  if (idle) args.push('--idle', String(idle), '--drops', drops);
  if (cutRetr) args.push('--cut-retr');
  if (silent) args.push('--silent');
  if (holdRetr) args.push('--hold-retr', holdRetr);
  if (keepLess) args.push('--keep-less');
  if (hideDot) args.push('--hide-dot');
  if (uploadOnly) args.push('--upload-only');
  if (noRenameOver) args.push('--no-rename-over');
  const release = join(dir, '..', `${basename(dir)}.release`);
  if (hold) args.push('--hold', hold, '--hold-release', release);
  const arming = join(dir, '..', `${basename(dir)}.armed`);
  if (armed) args.push('--hold-armed', arming);
  if (trace) args.push('--trace');
  if (holdStor) args.push('--hold-stor', holdStor);
  if (gate) args.push('--gate', gate);
  const argv = [...wrap, '/usr/bin/python3', ...args];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const steps = heldSteps(child, release);
  const port = await new Promise((ok, bad) => {
    let out = '';
    const timer = setTimeout(() => bad(new Error(`FTP test server did not start: ${stderr}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    child.once('exit', (code) => bad(new Error(`FTP test server exited ${code}: ${stderr}`)));
  });
  return {
    port,
    pid: child.pid,
    root: dir,
    user: 'tester',
    pass: 'secret',
    // Whether the server has dropped a connection for being idle (started with `idle`).
    dropped: () => existsSync(drops),
    held: steps.held,
    release: steps.release,
    arm: () => writeFileSync(arming, ''),
    done: steps.done,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGKILL');
        await new Promise((ok) => child.once('exit', ok));
      }
      rmSync(drops, { force: true });
      rmSync(arming, { force: true });
      if (own) rmSync(dir, { recursive: true, force: true });
      steps.forget();
    },
  };
}

// vsftpd over a folder of its own, logged in as a local user made for it (needs root: skip otherwise).
// Files the test writes as root are handed to that user with own().
export const canRunVsftpd = () => process.getuid?.() === 0 && existsSync('/usr/sbin/vsftpd');
export async function startVsftpd({ wrap = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'varnolt-vsftpd-'));
  const root = join(dir, 'home');
  mkdirSync(root);
  mkdirSync(join(dir, 'empty'));
  chmodSync(dir, 0o755);
  const user = `vrnapi${process.pid % 100000}`;
  const pass = 'Vs-api-7';
  // Test processes contend for the lock on /etc/passwd: try again for a while.
  const retry = (cmd, args, input) => {
    for (let i = 0; ; i++) {
      try {
        return execFileSync(cmd, args, { input, stdio: ['pipe', 'ignore', 'ignore'] });
      } catch (e) {
        if (i >= 50) throw e;
        execFileSync('sleep', ['0.1']);
      }
    }
  };
  try {
    execFileSync('id', [user], { stdio: 'ignore' });
  } catch {
    retry('useradd', ['-M', '-d', root, '-s', '/bin/bash', user]);
  }
  retry('chpasswd', [], `${user}:${pass}\n`);
  const own = () => execFileSync('chown', ['-R', '-h', user, root]);
  own();
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    // Passive ports below the system's range for outgoing connections, which the tests' many
    // connections would otherwise take from under it.
    const pasv = 20000 + ((process.pid * 7 + port) % 12000);
    const conf = join(dir, 'vsftpd.conf');
    writeFileSync(conf, [
      'listen=YES', 'listen_ipv6=NO', 'listen_address=127.0.0.1', `listen_port=${port}`, 'background=NO',
      'anonymous_enable=NO', 'local_enable=YES', 'write_enable=YES', 'local_umask=022', 'pam_service_name=vsftpd',
      `secure_chroot_dir=${join(dir, 'empty')}`, `local_root=${root}`, 'chroot_local_user=YES', 'allow_writeable_chroot=YES',
      'pasv_enable=YES', `pasv_min_port=${pasv}`, `pasv_max_port=${pasv + 200}`, 'seccomp_sandbox=NO', 'userlist_enable=NO',
      'check_shell=NO', 'xferlog_enable=NO', 'use_localtime=NO', 'max_clients=200', 'max_per_ip=200', '',
    ].join('\n'));
    const argv = [...wrap, '/usr/sbin/vsftpd', conf];
    const child = spawn(argv[0], argv.slice(1), { stdio: 'ignore', detached: true });
    if (await waitListening(child, port, 5000)) {
      return {
        port, root, user, pass, own, pid: child.pid,
        async stop() {
          if (child.exitCode === null) {
            // vsftpd forks a process per session into its own group: end the group, then the listener.
            try { process.kill(-child.pid, 'SIGKILL'); } catch {}
            await new Promise((ok) => (child.exitCode !== null || child.signalCode !== null ? ok() : child.once('exit', ok)));
          }
          // A session can leave the group (it calls setsid): whatever still runs this server's config goes too.
          spawnSync('pkill', ['-KILL', '-f', conf]);
          try { retry('userdel', [user]); } catch {}
          rmSync(dir, { recursive: true, force: true });
        },
      };
    }
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  throw new Error('vsftpd did not start');
}
