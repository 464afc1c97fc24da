// Every real remote peer the API tests run against, behind one shape: start(kind) gives the server's
// saved-connection fields and fresh folders on it, each known both as the panel path the server shows
// and as the folder on this machine's disk that the server serves.
import { mkdirSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { startFtp, startVsftpd, canRunVsftpd } from '../support/ftp-server.mjs';
import { processTree } from './harness.mjs';
import { handOver, isRoot, startSshd, testUser, userFolder } from './sshd.mjs';
import { openUp, startWebDav } from './webdav-server.mjs';
import { missingPeer } from '../support/peers.mjs';

export const KINDS = ['pyftpdlib', 'vsftpd', 'sshd', 'sshd through a jump host', 'apache2', 'rclone'];

// Why a kind cannot run on this machine, or nothing.
export function unavailable(kind) {
  if (kind === 'vsftpd' && !canRunVsftpd()) return missingPeer('vsftpd needs root (it logs in a local user)');
  if (kind.startsWith('sshd') && !isRoot()) return missingPeer('needs root: creates a test user and runs sshd');
  return false;
}

let count = 0;

// `wrap`: a command line the server runs under, which must exec it (e.g. prlimit). Each server has
// `pids()`: its processes, sessions included (for the tunnel kind, the target's).
export async function startRemote(kind, { wrap = [] } = {}) {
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
  const dav = await startWebDav(kind === 'apache2' ? 'apache' : 'rclone');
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
