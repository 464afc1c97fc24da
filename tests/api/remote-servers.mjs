// Every real remote peer the API tests run against, behind one shape: start(kind) gives the server's
// saved-connection fields and fresh folders on it, each known both as the panel path the server shows
// and as the folder on this machine's disk that the server serves.
import { mkdirSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { startFtp, startVsftpd, canRunVsftpd } from '../support/ftp-server.mjs';
import { processTree } from './harness.mjs';
import { chrootFolder, handOver, isRoot, startSshd, testUser, userFolder } from './sshd.mjs';
import { openUp, startWebDav } from './webdav-server.mjs';
import { missingPeer } from '../support/peers.mjs';
import { shippedFtpMissing, startProftpd, startPureFtpd } from '../support/shipped-ftp.mjs';

export const KINDS = ['pyftpdlib', 'vsftpd', 'sshd', 'sshd through a jump host', 'apache2', 'rclone'];
// Servers as Debian ships them (tests/support/shipped-ftp.mjs), and sshd locking the user in a chroot.
const SHIPPED = ['proftpd', 'proftpd mod_sftp', 'pure-ftpd', 'sshd chroot'];
KINDS.push(...SHIPPED);

// ---- WebDAV servers as Debian ships them (tests/api/webdav-server.mjs), by the names the tests show.
const DEBIAN_WEBDAV = { "Debian's apache2": 'apache-debian', nginx: 'nginx', lighttpd: 'lighttpd' };
KINDS.push(...Object.keys(DEBIAN_WEBDAV));
// ---- end of the WebDAV servers as Debian ships them

// Why a kind cannot run on this machine, or nothing.
export function unavailable(kind) {
  if (kind === 'vsftpd' && !canRunVsftpd()) return missingPeer('vsftpd needs root (it logs in a local user)');
  if (kind.startsWith('sshd') && !isRoot()) return missingPeer('needs root: creates a test user and runs sshd');
  if (kind.startsWith('proftpd') || kind === 'pure-ftpd') return missingPeer(shippedFtpMissing(kind.split(' ')[0]));
  return false;
}

let count = 0;

// `wrap`: a command line the server runs under, which must exec it (e.g. prlimit). Each server has
// `pids()`: its processes, sessions included (for the tunnel kind, the target's).
export async function startRemote(kind, { wrap = [] } = {}) {
  if (SHIPPED.includes(kind)) return startShipped(kind, wrap);
  if (kind === 'pyftpdlib' || kind === 'vsftpd') {
    const ftp = kind === 'vsftpd' ? await startVsftpd({ wrap }) : await startFtp({ wrap });
    return {
      kind,
      pids: () => processTree(ftp.pid),
      fields: { protocol: 'ftp', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass },
      folder() {
        const name = `f${count++}`;
        mkdirSync(join(ftp.root, name));
        return { panel: `/${name}`, disk: join(ftp.root, name) };
      },
      // Hands what the test wrote as root in a folder to the server's user.
      own: () => ftp.own?.(),
      stop: () => ftp.stop(),
    };
  }
  if (kind.startsWith('sshd')) {
    const target = await startSshd('', undefined, { wrap });
    let jump = null;
    // A server that could not start leaves none running: a child left behind would keep the test file waiting.
    if (kind !== 'sshd') jump = await startSshd('AllowTcpForwarding yes').catch(async (e) => { await target.stop(); throw e; });
    const u = testUser();
    const tunnel = jump
      ? { use_tunnel: true, tunnel_host: '127.0.0.1', tunnel_port: jump.port, tunnel_user: u.name, tunnel_auth_type: 'key', tunnel_key_path: u.key }
      : {};
    return {
      kind,
      fields: { protocol: 'sftp', host: '127.0.0.1', port: target.port, user: u.name, pass: u.password, ...tunnel },
      pids: () => processTree(target.pid),
      log: () => target.log(),
      folder() {
        const disk = userFolder('remote');
        return { panel: disk, disk };
      },
      own: (disk) => handOver(disk),
      stop: async () => {
        await target.stop();
        await jump?.stop();
      },
    };
  }
  if (wrap.length) throw new Error('no wrapped WebDAV servers');
  const dav = await startWebDav(DEBIAN_WEBDAV[kind] ?? (kind === 'apache2' ? 'apache' : 'rclone'));
  return {
    kind,
    pids: () => processTree(dav.pid),
    server: dav,
    fields: { protocol: 'webdav', host: dav.base, port: 0, user: dav.user, pass: dav.pass },
    folder() {
      const disk = mkdtempSync(join(dav.data, 'w'));
      return { panel: `/${disk.slice(dav.data.length + 1)}`, disk };
    },
    own: () => openUp(dav.data),
    stop: () => dav.stop(),
  };
}

async function startShipped(kind, wrap) {
  if (wrap.length) throw new Error(`no wrapped ${kind}`);
  if (kind === 'sshd chroot') {
    const jail = chrootFolder();
    const u = testUser();
    const sshd = await startSshd(`Match User ${u.name}\n  ChrootDirectory ${jail.root}\n  ForceCommand internal-sftp`);
    return {
      kind,
      fields: { protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: u.name, pass: u.password },
      pids: () => processTree(sshd.pid),
      folder() {
        const name = `c${count++}`;
        const disk = join(jail.share, name);
        mkdirSync(disk);
        handOver(disk);
        return { panel: `/share/${name}`, disk };
      },
      own: (disk) => handOver(disk),
      stop: async () => {
        await sshd.stop();
        jail.remove();
      },
    };
  }
  const server = kind === 'pure-ftpd' ? await startPureFtpd() : await startProftpd({ sftp: kind === 'proftpd mod_sftp' });
  return {
    kind,
    pids: () => processTree(server.pid),
    fields: { protocol: kind === 'proftpd mod_sftp' ? 'sftp' : 'ftp', host: '127.0.0.1', port: server.port, user: server.user, pass: server.pass },
    folder() {
      const disk = join(server.root, `f${count++}`);
      mkdirSync(disk);
      server.own();
      return { panel: disk, disk };
    },
    own: () => server.own(),
    stop: () => server.stop(),
  };
}
