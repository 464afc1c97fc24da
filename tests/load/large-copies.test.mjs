// A 1 GB file copied from a local panel to a remote panel and back, on each protocol against a real server
// (pyftpdlib, OpenSSH's sftp as a test user, apache2 mod_dav_fs): the copy arrives byte for byte under its
// own name with nothing else left beside it, and the server's resident peak during each copy stays within
// 64 MiB of what it held before it (a copy streams; it never holds the file).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeSync, existsSync, linkSync, mkdirSync, mkdtempSync, openSync, readdirSync, readSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openEvents, startServer } from './harness.mjs';
import { startFtp } from '../support/ftp-server.mjs';
import { openUp, startWebDav } from '../api/webdav-server.mjs';
import { NEEDS_ROOT, isRoot } from '../api/sshd.mjs';
import { missingPeer } from '../support/peers.mjs';

// 10^9 bytes: apache's default request body limit is 1 GiB.
const SIZE = 1e9;
const MB = 1 << 20;
const GROWTH_KIB = 64 * 1024;
const COPY_MS = 240000;

// Every MiB of the file carries its number, so a block out of place or twice changes the hash.
function writeBig(path) {
  const block = Buffer.alloc(MB);
  for (let i = 0; i < MB; i++) block[i] = (i * 131 + (i >> 9)) & 255;
  const hash = createHash('sha256');
  const fd = openSync(path, 'w');
  for (let off = 0; off < SIZE; off += MB) {
    block.writeUInt32LE(off / MB, 0);
    const piece = block.subarray(0, Math.min(MB, SIZE - off));
    writeSync(fd, piece);
    hash.update(piece);
  }
  closeSync(fd);
  return hash.digest('hex');
}
function hashOf(path) {
  const hash = createHash('sha256');
  const buf = Buffer.alloc(8 * MB);
  const fd = openSync(path, 'r');
  for (let n; (n = readSync(fd, buf, 0, buf.length)) > 0;) hash.update(buf.subarray(0, n));
  closeSync(fd);
  return hash.digest('hex');
}
const sizeOf = (path) => (existsSync(path) ? statSync(path).size : -1);

// Each remote: the folder on this machine it serves, the connection that opens it and a file's path in it.
const remotes = [
  {
    name: 'FTP',
    async start() {
      const ftp = await startFtp();
      return {
        dir: ftp.root, stop: () => ftp.stop(), own: () => {}, path: (name) => `/${name}`,
        connection: { name: 'large-ftp', protocol: 'FTP', host: '127.0.0.1', port: ftp.port, user: ftp.user, pass: ftp.pass, remote_path: '/' },
      };
    },
  },
  {
    name: 'SFTP',
    skip: missingPeer(!isRoot() && NEEDS_ROOT),
    async start() {
      const { handOver, startSshd, testUser, userFolder } = await import('../api/sshd.mjs');
      const u = testUser();
      const sshd = await startSshd();
      const dir = userFolder('large');
      return {
        dir, stop: async () => { await sshd.stop(); rmSync(dir, { recursive: true, force: true }); }, own: handOver, path: (name) => join(dir, name),
        connection: { name: 'large-sftp', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, user: u.name, key_path: u.key, remote_path: dir },
      };
    },
  },
  {
    name: 'WebDAV',
    async start() {
      const dav = await startWebDav('apache');
      return {
        dir: dav.data, stop: () => dav.stop(), own: () => openUp(dav.data), path: (name) => `/${name}`,
        connection: { name: 'large-dav', protocol: 'WebDAV', host: dav.base, port: 0, user: dav.user, pass: dav.pass },
      };
    },
  },
];

// One source for all: each server's folders get a hard link to it (all under the same temporary folder).
let shared;
let sha;
before(() => {
  shared = mkdtempSync(join(tmpdir(), 'varnolt-large-'));
  sha = writeBig(join(shared, 'big.bin'));
});
after(() => rmSync(shared, { recursive: true, force: true }));

for (const remote of remotes) {
  test(`a 1 GB copy to and from ${remote.name} arrives whole in constant memory`, { skip: remote.skip, timeout: 3 * COPY_MS }, async (t) => {
    const s = await startServer();
    const server = await remote.start();
    const ws = await openEvents(s.port);
    try {
      const local = join(s.drive, 'local');
      mkdirSync(local);
      const source = join(local, 'big.bin');
      linkSync(join(shared, 'big.bin'), source);
      // The remote's own copy to read from, under another name.
      linkSync(source, join(server.dir, 'remote.bin'));
      server.own(join(server.dir, 'remote.bin'));

      const post = async (path, body) => {
        const r = await s.postJson(path, body);
        assert.equal(r.status, 200, `${path}: ${await r.text()}`);
      };
      const settled = async (side, start) => {
        const mark = ws.mark();
        await start();
        await ws.waitFor((raw) => raw.includes('"event":"panel_updated"') && raw.includes(`"side":"${side}"`), mark, 15000);
      };
      // Copies `path` from the other panel into `side`'s folder, until `target` is whole; the peak over the
      // copy against the resident size just before it.
      const copy = async (side, path, target) => {
        s.resetPeak();
        const idle = s.rssKiB();
        const started = Date.now();
        let from = ws.mark();
        await post(`/api/panel/${side}/copy`, { src_side: side === 'left' ? 'right' : 'left', paths: [path] });
        for (;;) {
          const raw = await ws.log.next((f) => f.raw.includes('"event":"operation_failed"') ||
            (f.raw.includes('"event":"panel_updated"') && f.raw.includes(`"side":"${side}"`)), from, COPY_MS, 'the end of the copy');
          assert.ok(!raw.raw.includes('"event":"operation_failed"'), raw.raw.slice(0, 500));
          if (sizeOf(target) === SIZE) break;
          from = raw.seq + 1;
        }
        const grown = s.peakRssKiB() - idle;
        t.diagnostic(`${path} -> ${target}: ${((Date.now() - started) / 1000).toFixed(1)} s, resident ${idle} KiB before, peak ${idle + grown} KiB`);
        return grown;
      };

      // Each way on its own, so that a failure one way still shows how the other goes.
      const way = (name, fn) => t.test(name, async (st) => {
        try {
          await fn(st);
        } catch (e) {
          if (!s.alive()) e.message += `\nserver exited (${JSON.stringify(await s.exited)}): ${s.output().slice(-2000)}`;
          throw e;
        }
      });
      await way(`local to ${remote.name}`, async () => {
        await settled('left', () => post('/api/panel/left/activate', { key: local }));
        await settled('right', () => post('/api/connect', { side: 'right', connection: server.connection }));
        const grown = await copy('right', source, join(server.dir, 'big.bin'));
        assert.ok(grown <= GROWTH_KIB, `the copy to ${remote.name} took ${grown} KiB more`);
        assert.equal(hashOf(join(server.dir, 'big.bin')), sha, `the copy on ${remote.name} differs from the source`);
        assert.deepEqual(readdirSync(server.dir).sort(), ['big.bin', 'remote.bin']);
      });
      await way(`${remote.name} to local`, async () => {
        const into = join(s.drive, 'into');
        mkdirSync(into);
        await settled('left', () => post('/api/connect', { side: 'left', connection: server.connection }));
        await settled('right', () => post('/api/panel/right/activate', { key: into }));
        const grown = await copy('right', server.path('remote.bin'), join(into, 'remote.bin'));
        assert.ok(grown <= GROWTH_KIB, `the copy from ${remote.name} took ${grown} KiB more`);
        assert.equal(hashOf(join(into, 'remote.bin')), sha, `the copy from ${remote.name} differs from the source`);
        assert.deepEqual(readdirSync(into), ['remote.bin']);
      });
      assert.ok(s.alive());
    } catch (e) {
      if (!s.alive()) e.message += `\nserver exited (${JSON.stringify(await s.exited)}): ${s.output().slice(-2000)}`;
      throw e;
    } finally {
      ws.close();
      await server.stop();
      await s.stop();
    }
  });
}
