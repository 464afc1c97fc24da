// The journals an earlier run left are outside input: whatever they hold, the server starts, serves, and
// touches no file of the user's; what it leaves alone it names on standard error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { bindMount, fuseMissing } from '../support/bindfs.mjs';
import { missingPeer } from '../support/peers.mjs';

// A condition wait, not a measurement: the limit only keeps a broken server from hanging the run.
const LIMIT_MS = 15000;

// Resolves once the server's standard error satisfies `ready`.
function stderrUntil(s, ready, what) {
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`${what} never said; stderr: ${s.output().stderr}`)), LIMIT_MS);
    const check = () => {
      if (!ready(s.output().stderr)) return s.onOutput(check);
      clearTimeout(timer);
      ok();
    };
    check();
  });
}

test('forged journals change no file of the user and are named once', async (t) => {
  const base = mkdtempSync(join(tmpdir(), 'varnolt-journal-'));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  const files = join(base, 'files');
  const journal = join(base, 'state', 'varnolt', 'journal');
  mkdirSync(files);
  mkdirSync(journal, { recursive: true, mode: 0o700 });
  const user = join(files, 'important.txt');
  const lookalike = join(files, '.important.txt.abcdef');
  const USER = { [user]: "the user's data", [lookalike]: "the user's other data" };
  for (const [path, body] of Object.entries(USER)) writeFileSync(path, body);
  // Each journal as an ended run would leave it: one line each.
  const forged = {
    'a temporary naming a user file': `+1\tt\t\t${user}\t\n`,
    'a relative path': '+1\tt\t\t.important.txt.abcdef\timportant.txt\t\n',
    'a path through ".."': `+1\tt\t\t${files}/sub/../.important.txt.abcdef\t${files}/sub/../important.txt\n`,
    'a name of another shape': `+1\tt\t\t${files}/.important.txt.tmp\t${user}\n`,
    'an aside moving a user file': `+1\ta\t\t${user}\t${join(base, 'elsewhere')}\n`,
    'a moved source renaming a user file': `+1\tm\t\t${user}\t${join(files, 'renamed')}\n`,
    'a line longer than any entry': `+1\tt\t\t${user}${'/'.repeat(1 << 20)}\t\n`,
  };
  Object.values(forged).forEach((line, i) => writeFileSync(join(journal, `${100 + i}-1.log`), line));
  // A FIFO named as a journal: opened to read, it would wait for a writer for ever.
  execFileSync('mkfifo', [join(journal, '99-1.log')]);

  const start = () => startServer({ env: { XDG_STATE_HOME: join(base, 'state') } });
  const s = await start();
  t.after(() => s.stop());
  // Each is named: the entries, the long line, the FIFO.
  const said = (err) => (err.match(/\[journal\] a journal entry names /g) ?? []).length === 6 &&
    err.includes('1 lines longer than any entry') && err.includes('99-1.log is not a journal of this user');
  await stderrUntil(s, said, 'every forged journal');
  for (const [path, body] of Object.entries(USER)) assert.equal(readFileSync(path, 'utf8'), body, path);
  assert.deepEqual(readdirSync(files).sort(), ['.important.txt.abcdef', 'important.txt']);
  await s.stop();

  // Taken over and gone: the next start names nothing of them again.
  const again = await start();
  t.after(() => again.stop());
  await stderrUntil(again, (err) => err.includes('99-1.log is not a journal'), 'the FIFO');
  assert.doesNotMatch(again.output().stderr, /a journal entry names/);
});

test('a journal folder that is a link to another folder is neither read nor written', async (t) => {
  const base = mkdtempSync(join(tmpdir(), 'varnolt-journal-'));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  const logs = join(base, 'logs');
  const temp = join(base, '.f.txt.abcdef');
  mkdirSync(logs);
  writeFileSync(temp, 'not to be removed through the link');
  writeFileSync(join(logs, 'app.log'), `+1\tt\t\t${temp}\t${join(base, 'f.txt')}\n`);
  writeFileSync(join(logs, 'db.log'), 'db\n');
  writeFileSync(join(logs, '12-34.log'), `+1\tt\t\t${temp}\t${join(base, 'f.txt')}\n`);
  mkdirSync(join(base, 'state', 'varnolt'), { recursive: true });
  symlinkSync(logs, join(base, 'state', 'varnolt', 'journal'));

  const s = await startServer({ env: { XDG_STATE_HOME: join(base, 'state') } });
  t.after(() => s.stop());
  await stderrUntil(s, (err) => err.includes('[journal] cannot open the journal'), 'the refused folder');
  assert.match(s.output().stderr, /journal: it is not a folder; until it can, writes cut short by a kill leave their temporaries behind/);
  assert.deepEqual(readdirSync(logs).sort(), ['12-34.log', 'app.log', 'db.log']);
  assert.equal(readFileSync(join(logs, 'db.log'), 'utf8'), 'db\n');
  assert.equal(readFileSync(temp, 'utf8'), 'not to be removed through the link');
});

// The start never waits on a disk: a name an earlier run left on a mount that stopped answering holds only its
// own clean-up, is said to wait, and is cleaned by the next start once the mount answers.
test('a name left on a stopped mount holds neither the start nor the next one', { skip: missingPeer(fuseMissing()) }, async (t) => {
  const base = mkdtempSync(join(tmpdir(), 'varnolt-journal-'));
  let fuse;
  t.after(async () => {
    await fuse?.end();
    rmSync(base, { recursive: true, force: true });
  });
  const src = join(base, 'src');
  const mnt = join(base, 'mnt');
  const journal = join(base, 'state', 'varnolt', 'journal');
  for (const dir of [src, mnt]) mkdirSync(dir);
  mkdirSync(journal, { recursive: true, mode: 0o700 });
  const temp = join(mnt, '.f.txt.abcdef');
  writeFileSync(join(src, '.f.txt.abcdef'), 'a killed write');
  writeFileSync(join(journal, '12-34.log'), `+1\tt\t\t${temp}\t${join(mnt, 'f.txt')}\n`);
  fuse = await bindMount(src, mnt);
  fuse.stop();

  const env = { XDG_STATE_HOME: join(base, 'state'), VARNOLT_DRIVES: `C=${base}` };
  const s = await startServer({ env });
  t.after(() => s.stop());
  const state = await s.fetch('/api/panel/left/state', { signal: AbortSignal.timeout(LIMIT_MS) });
  assert.equal(state.status, 200);
  await stderrUntil(s, (err) => err.includes(`[journal] ${temp} is on a disk that does not answer; it is kept for the next start`), 'the stuck name');
  await s.stop();

  fuse.go();
  assert.ok(existsSync(join(src, '.f.txt.abcdef')), 'removed while its disk did not answer');
  const next = await startServer({ env });
  t.after(() => next.stop());
  const end = Date.now() + LIMIT_MS;
  while (existsSync(join(src, '.f.txt.abcdef'))) {
    assert.ok(Date.now() < end, `the next start never removed it; stderr: ${next.output().stderr}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
});
