// Every real remote peer the API tests run against, behind one shape: start(kind) gives the server's
// saved-connection fields and fresh folders on it, each known both as the panel path the server shows
// and as the folder on this machine's disk that the server serves.
import { mkdirSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { startFtp, startVsftpd, canRunVsftpd } from '../support/ftp-server.mjs';
import { handOver, isRoot, startSshd, testUser, userFolder } from './sshd.mjs';
import { openUp, startWebDav } from './webdav-server.mjs';

export const KINDS = ['pyftpdlib', 'vsftpd', 'sshd', 'sshd through a jump host', 'apache2', 'rclone'];

// Why a kind cannot run on this machine, or nothing.
export function unavailable(kind) {
  if (kind === 'vsftpd' && !canRunVsftpd()) return 'vsftpd needs root (it logs in a local user)';
  if (kind.startsWith('sshd') && !isRoot()) return 'needs root: creates a test user and runs sshd';
  return false;
}

let count = 0;

export async function startRemote(kind) {
  if (kind === 'pyftpdlib' || kind === 'vsftpd') {
    const ftp = kind === 'vsftpd' ? await startVsftpd() : await startFtp();
    return {
      kind,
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
    const target = await startSshd();
    const jump = kind === 'sshd' ? null : await startSshd('AllowTcpForwarding yes');
    const u = testUser();
    const tunnel = jump
      ? { use_tunnel: true, tunnel_host: '127.0.0.1', tunnel_port: jump.port, tunnel_user: u.name, tunnel_auth_type: 'key', tunnel_key_path: u.key }
      : {};
    return {
      kind,
      fields: { protocol: 'sftp', host: '127.0.0.1', port: target.port, user: u.name, pass: u.password, ...tunnel },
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
  const dav = await startWebDav(kind === 'apache2' ? 'apache' : 'rclone');
  return {
    kind,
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
