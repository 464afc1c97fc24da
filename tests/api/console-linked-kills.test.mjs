// An overwrite of a local file that has another hard-linked name (a copy from the other panel, a save, an upload),
// cut at each step it can be seen at: by SIGKILL, by two SIGTERMs 5 ms apart, and by SIGTERM while the disk has
// stopped answering. Once the server has started again on the same state folder, the file (one inode under both
// names) holds the old content whole or the new one whole, and nothing the overwrite made is left beside it. On
// the disk and on a FUSE mount (bindfs), where every write is a trip through another process.
// A kill at every single call of the overwrite is tested below the server (tests/virtualfs/linked_overwrite_test.cpp);
// here a step is what the disk and the journal show from outside, and the kill lands as it is seen.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  closeSync, existsSync, linkSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { listen, names, panelUpdated, postOk } from './panel-helpers.mjs';
import { bindMount, fuseMissing } from '../support/bindfs.mjs';
import { missingPeer } from '../support/peers.mjs';

// A condition wait, not a measurement: the limit only keeps a broken server from hanging the run.
const LIMIT_MS = 15000;
const SIZE = 32 << 20;
const OLD = 0x6f;
const NEW = 0x6e;
// A save's content comes in a JSON body of at most 2 MiB.
const SAVE_SIZE = 3 << 19;
const whole = { old: Buffer.alloc(SIZE, OLD), new: Buffer.alloc(SIZE, NEW), saved: Buffer.alloc(SAVE_SIZE, NEW) };
const q = (p) => `?path=${encodeURIComponent(p)}`;

const base = mkdtempSync(join(tmpdir(), 'varnolt-linked-'));
after(() => rmSync(base, { recursive: true, force: true }));
const fuseSkip = missingPeer(fuseMissing());

async function open(s, ws, side, folder, name) {
  const mark = ws.mark();
  await postOk(s, `/api/panel/${side}/activate`, { key: folder });
  await ws.next((e) => panelUpdated(side)(e) && e.state.path === folder && names(e.state).includes(name), mark, `listing of ${folder}`);
}

// The three ways to overwrite L/f.bin; each starts it and returns at once. An upload with `hold` sends its first
// MiB and then waits for good.
const WAYS = {
  copy: {
    size: SIZE,
    async start(s, ws, at) {
      await open(s, ws, 'right', at.R, 'f.bin');
      await open(s, ws, 'left', at.L, 'f.bin');
      await postOk(s, '/api/panel/left/copy', { src_side: 'right', paths: [join(at.R, 'f.bin')] });
    },
  },
  save: {
    size: SAVE_SIZE,
    async start(s, ws, at) {
      const body = JSON.stringify({ path: join(at.L, 'f.bin'), content: whole.saved.toString() });
      s.fetch('/api/panel/left/file', { method: 'PUT', headers: { 'content-type': 'application/json' }, body }).catch(() => {});
    },
  },
  upload: {
    size: SIZE,
    async start(s, ws, at, { hold = false } = {}) {
      const piece = whole.new.subarray(0, 1 << 20);
      let sent = 0;
      const body = new ReadableStream({
        pull(c) {
          if (sent === SIZE) return c.close();
          if (hold && sent > 0) return new Promise(() => {});
          c.enqueue(piece);
          sent += piece.length;
        },
      });
      s.fetch(`/api/panel/left/upload${q(join(at.L, 'f.bin'))}`, { method: 'POST', body, duplex: 'half' }).catch(() => {});
    },
  },
};

// The journal's entries still open for the overwrite's names: their kinds.
function openEntries(state) {
  const folder = join(state, 'varnolt', 'journal');
  const open = new Map();
  if (!existsSync(folder)) return [];
  for (const file of readdirSync(folder)) {
    let text = '';
    try { text = readFileSync(join(folder, file), 'utf8'); } catch { continue; }
    for (const line of text.split('\n')) {
      const [id, kind, , path] = line.slice(1).split('\t');
      if (line[0] === '+' && path?.includes('/.~f.bin.')) open.set(`${file}:${id}`, kind);
      if (line[0] === '-') open.delete(`${file}:${id}`);
    }
  }
  return [...open.values()];
}

// What the disk shows of the overwrite now, read beside the mount: the target's first and last byte and size,
// the hidden names beside it, the temporaries and saved contents the journal holds open.
function look(at) {
  const path = join(at.under, 'f.bin');
  const size = statSync(path).size;
  const fd = openSync(path, 'r');
  const edge = Buffer.alloc(1);
  const byte = (offset) => (readSync(fd, edge, 0, 1, offset) === 1 ? edge[0] : -1);
  const first = byte(0);
  const last = byte(size - 1);
  closeSync(fd);
  const entries = openEntries(at.state);
  return {
    size, first, last,
    hidden: readdirSync(at.under).filter((n) => n.startsWith('.')).length,
    temporaries: entries.filter((k) => k === 't').length,
    savedOld: entries.includes('w'),
  };
}

// The steps, as the disk shows them.
const STEPS = {
  'the new content written beside': (l) => l.temporaries === 1 && !l.savedOld && l.first === OLD,
  'the old content copied beside': (l) => l.temporaries === 2 && !l.savedOld && l.first === OLD,
  'the file being written in place': (l) => l.first === NEW && l.last === OLD,
  'the file written, its old content still beside': (l, way) => l.first === NEW && l.last === NEW && l.size === way.size && l.hidden > 0,
};
const finished = (l, way) => l.first === NEW && l.size === way.size && l.hidden === 0;

// One overwrite of L/f.bin (and its other name) on `disk`, cut by `cut` once `step` shows. False when the
// overwrite ended before the step showed (a short step missed); else the server is started again and what
// the names hold is checked.
async function attempt({ way, disk, step, cut }) {
  const dir = mkdtempSync(join(base, 'run-'));
  const under = join(dir, 'disk');
  const mnt = disk === 'bindfs' ? join(dir, 'mnt') : under;
  for (const d of [join(under, 'L'), join(under, 'R'), mnt]) mkdirSync(d, { recursive: true });
  const fuse = disk === 'bindfs' ? await bindMount(under, mnt) : null;
  const at = { L: join(mnt, 'L'), R: join(mnt, 'R'), under: join(under, 'L'), state: join(dir, 'state') };
  writeFileSync(join(at.under, 'f.bin'), whole.old);
  linkSync(join(at.under, 'f.bin'), join(at.under, 'other name'));
  if (way === 'copy') writeFileSync(join(under, 'R', 'f.bin'), whole.new);
  const { ino } = statSync(join(at.under, 'f.bin'));
  const env = { XDG_STATE_HOME: at.state, VARNOLT_DRIVES: `C=${mnt}` };
  const servers = [];
  try {
    const s = await startServer({ env });
    servers.push(s);
    const ws = await listen(s);
    await WAYS[way].start(s, ws, at, { hold: step === 'the new content written beside' });
    const end = Date.now() + LIMIT_MS;
    for (;;) {
      const l = look(at);
      if (STEPS[step](l, WAYS[way])) break;
      if (finished(l, WAYS[way])) {
        ws.close();
        return false;
      }
      assert.ok(Date.now() < end, `${way} on ${disk}: neither "${step}" nor the end showed: ${JSON.stringify(l)}`);
      await new Promise((ok) => setImmediate(ok));
    }
    await cut(s, fuse, at);
    fuse?.go();
    const ended = await Promise.race([s.exited(), new Promise((ok) => setTimeout(() => ok('still running'), LIMIT_MS))]);
    assert.notEqual(ended, 'still running', `${way} on ${disk}: the server did not end`);
    ws.close();

    const again = await startServer({ env });
    servers.push(again);
    const until = Date.now() + LIMIT_MS;
    while (look(at).hidden > 0) {
      assert.ok(Date.now() < until, `${way} on ${disk}, ${step}: left beside: ${readdirSync(at.under)}; ${again.output().stderr}`);
      await new Promise((ok) => setTimeout(ok, 20));
    }
    const now = readFileSync(join(at.under, 'f.bin'));
    const as = now.equals(whole.old) ? 'old' : now.equals(way === 'save' ? whole.saved : whole.new) ? 'new' : 'a mix';
    assert.notEqual(as, 'a mix', `${way} on ${disk}, cut at ${step}: ${now.indexOf(NEW)}..${now.lastIndexOf(NEW)} new of ${now.length}`);
    assert.equal(statSync(join(at.under, 'f.bin')).ino, ino, `${way} on ${disk}: another inode`);
    assert.equal(statSync(join(at.under, 'other name')).ino, ino, `${way} on ${disk}: the other name lost the file`);
    assert.equal(again.output().stderr, '', `${way} on ${disk}`);
    return true;
  } finally {
    // A thread held by the stopped mount keeps a killed process from ending.
    fuse?.go();
    for (const s of servers) await s.stop();
    await fuse?.end();
    rmSync(dir, { recursive: true, force: true });
  }
}

// A short step can end between two looks: it is tried again, and must show within a few tries. A save's
// writes of its 1.5 MiB (beside, then in place) on a disk that answers at once go into the page cache and may
// end between every two looks on a busy machine; each try then ended whole, and the unit test of the overwrite
// cuts it at every call.
const SHORT_ON_DISK = { save: ['the new content written beside', 'the file being written in place'] };
async function cutAt(options) {
  for (let tries = 0; tries < 10; tries++) if (await attempt(options)) return;
  if (options.disk === 'disk' && SHORT_ON_DISK[options.way]?.includes(options.step)) return;
  assert.fail(`${options.way} on ${options.disk}: "${options.step}" never showed`);
}

// Whether the process has called exit: gone, or its main thread ended (a zombie) while another thread is held
// in the kernel.
function exiting(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}

const sigkill = (s) => process.kill(s.pid, 'SIGKILL');
const twoSigterms = async (s) => {
  process.kill(s.pid, 'SIGTERM');
  await new Promise((ok) => setTimeout(ok, 5));
  try { process.kill(s.pid, 'SIGTERM'); } catch { /* already ended */ }
};

for (const disk of ['disk', 'bindfs']) {
  const skip = disk === 'bindfs' && fuseSkip;
  test(`an overwrite of a linked file killed at each step leaves one whole content (${disk})`, { skip }, async () => {
    for (const way of Object.keys(WAYS)) for (const step of Object.keys(STEPS)) await cutAt({ way, disk, step, cut: sigkill });
  });

  test(`two SIGTERMs 5 ms apart during a write in place leave one whole content (${disk})`, { skip }, async () => {
    for (const way of Object.keys(WAYS)) await cutAt({ way, disk, step: 'the file being written in place', cut: twoSigterms });
  });
}

test('a write in place held by a disk that stopped answering keeps the old content for the next start', { skip: fuseSkip }, async () => {
  for (const way of Object.keys(WAYS)) {
    await cutAt({
      way,
      disk: 'bindfs',
      step: 'the file being written in place',
      async cut(s, fuse, at) {
        fuse.stop();
        process.kill(s.pid, 'SIGTERM');
        // The forced clean-up runs 2 s after the signal, then the process exits; the thread the mount holds
        // keeps it from ending until the mount answers. What the clean-up left is read beside the mount.
        const end = Date.now() + LIMIT_MS;
        while (!exiting(s.pid)) {
          assert.ok(Date.now() < end, `${way}: the server did not end`);
          await new Promise((ok) => setTimeout(ok, 20));
        }
        const kept = readdirSync(at.under).filter((n) => n.startsWith('.') && readFileSync(join(at.under, n)).equals(whole.old));
        assert.equal(kept.length, 1, `${way}: the old content is not kept beside: ${readdirSync(at.under)}`);
      },
    });
  }
});
