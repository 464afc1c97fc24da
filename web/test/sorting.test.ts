import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SORT, asciiName, compareNameKeys, firstSorted, isSearchChar, nameKey, naturalCompare, nextSort, quickFind, sortEntries, type SortKey } from '../src/sorting';
import type { ApiFileEntry } from '../src/types';

const f = (name: string, size = 0, modified = '2024-01-01 00:00'): ApiFileEntry => ({ name, path: '/' + name, is_dir: false, size, modified });
const d = (name: string): ApiFileEntry => ({ name, path: '/' + name, is_dir: true, size: null, modified: null });

test('names compare case-insensitively with digits by value', () => {
  const names = ['mod10', 'Mod7', 'mod6', 'b', 'A', 'a2', 'a10', 'a1'];
  assert.deepEqual([...names].sort(naturalCompare), ['A', 'a1', 'a2', 'a10', 'b', 'mod6', 'Mod7', 'mod10']);
  assert.ok(naturalCompare('x', 'X') !== 0, 'names differing in case still have a fixed order');
});

test('punctuation keeps its ASCII order, as ls -v and two-panel managers sort', () => {
  const cases: [string[], string[]][] = [
    // given, sorted
    [['main_old.c', 'main.c', 'main-new.c'], ['main-new.c', 'main.c', 'main_old.c']],
    [['a_b', 'a.b', 'ab', 'a b', 'a1'], ['a b', 'a.b', 'a1', 'a_b', 'ab']],
    [['file10.txt', 'file9.txt', 'file.txt', 'file_9.txt'], ['file.txt', 'file9.txt', 'file10.txt', 'file_9.txt']],
    [['v1.10.0', 'v1.9.2', 'v1.9'], ['v1.9', 'v1.9.2', 'v1.10.0']],
    [['é2', 'e10', 'E1', 'f'], ['E1', 'é2', 'e10', 'f']],
    [['x007', 'x7', 'x06', 'x10'], ['x06', 'x007', 'x7', 'x10']],
    [['Zeta', 'alpha', 'Beta'], ['alpha', 'Beta', 'Zeta']],
  ];
  for (const [given, want] of cases) {
    assert.deepEqual([...given].sort(naturalCompare), want, given.join(' '));
    assert.deepEqual(sortEntries(given.map((n) => f(n)), { by: 'name', desc: false }).map((e) => e.name), want, given.join(' '));
  }
});

// Names that probe every rule of the keys: case, digit runs (leading zeros, lengths, next to letters and
// punctuation), each ASCII character, prefixes, and a few beyond ASCII.
function probeNames(): string[] {
  const out = ['', 'a', 'A', 'ab', 'aB', 'a b', 'a-b', 'a_b', 'a.b', 'ab ', ' ab', '0', '00', '000', '1', '01', '001', '10',
    '9', '99', '100', 'a1', 'a01', 'a001b', 'a0', 'a00', 'a1c', 'a10', 'a9z', 'x1.5', 'x1.10', 'x1.05', 'v2', 'v02b', 'mod6',
    'Mod7', 'mod10', 'file (1).txt', 'file (10).txt', 'file(2).txt', 'Z', 'z9', 'z10', '$1', '~a', '#a', '@home', 'a/b',
    'é2', 'e10', 'Ärger', 'arger', 'ǅx', '1'.repeat(70), '0'.repeat(70) + '5'];
  for (let c = 0; c < 128; c++) out.push(`x${String.fromCharCode(c)}y`, String.fromCharCode(c));
  let seed = 7;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % n);
  const alphabet = 'aAbBzZ09 ._-()[]~$@+#,;0011';
  for (let i = 0; i < 2000; i++) {
    let n = '';
    for (let k = 1 + rnd(8); k > 0; k--) n += alphabet[rnd(alphabet.length)];
    out.push(n);
  }
  return out;
}

test('the keys of ASCII names, made in one pass or compared straight, are the rule\'s', () => {
  // The rule as written: fold, drop marks, lower case, digit runs as numbers.
  const rule = (name: string) => name.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase()
    .replace(/\d+/g, (run) => { const d = run.replace(/^0+/, ''); return '0' + String.fromCharCode(0x100 + d.length) + d; });
  const names = probeNames();
  const keys = names.map(nameKey);
  names.forEach((n, i) => assert.equal(keys[i], rule(n), JSON.stringify(n)));
  for (let i = 0; i < names.length; i++) {
    if (!asciiName(names[i])) continue;
    for (let j = 0; j < names.length; j += 1 + (i % 7)) {
      if (!asciiName(names[j])) continue;
      const want = keys[i] < keys[j] ? -1 : keys[i] > keys[j] ? 1 : 0;
      if (compareNameKeys(names[i], names[j]) !== want) assert.fail(`${JSON.stringify(names[i])} vs ${JSON.stringify(names[j])}`);
    }
  }
});

test('a name of any length has a key and a place', () => {
  // A listing may hold names far longer than a local disk allows: the key is made without a call per character.
  const long = ['n'.repeat(300000) + '.txt', '7'.repeat(300000), 'é' + 'x'.repeat(300000), 'a'];
  for (const n of long) assert.ok(nameKey(n).length > 0);
  assert.equal(nameKey(long[0]), long[0]);
  const order = sortEntries(long.map((name) => ({ name, path: '/' + name, is_dir: false, size: 0, modified: null })), DEFAULT_SORT);
  assert.deepEqual(order.map((e) => e.name.slice(0, 2)), ['77', 'a', 'éx', 'nn']);
});

test('the first rows of a screen are the first of the whole order', () => {
  const names = probeNames().filter((n) => n !== '' && asciiName(n));
  const list = [...names.map((n, i) => (i % 7 === 0 ? d(n) : f(n, i % 3))), f('a1'), f('a01'), f('A1'), d('a1')];
  for (const key of [{ by: 'name', desc: false }, { by: 'name', desc: true }, { by: 'size', desc: true }] as SortKey[]) {
    const whole = sortEntries(list, key).map((e) => e.name + (e.is_dir ? '/' : ''));
    for (const n of [1, 2, 30, list.length, list.length + 5]) {
      assert.deepEqual(firstSorted(list, key, n).map((e) => e.name + (e.is_dir ? '/' : '')), whole.slice(0, n), `${JSON.stringify(key)} ${n}`);
    }
  }
  // Names sharing the part before their digits ("file1" .. "file399" and their neighbours) are compared from there.
  const shared = [...Array.from({ length: 400 }, (_, i) => f(`file${(i * 7919) % 400}.txt`, i)), f('File7'), f('file007.txt'),
    f('file'), f('file.txt'), f('filex'), f('fil'), f('file1a'), f('FILE'), d('file3'), d('file'), f('file0'), f('file 2')];
  for (const key of [{ by: 'name', desc: false }, { by: 'name', desc: true }] as SortKey[]) {
    const whole = sortEntries(shared, key).map((e) => e.name + (e.is_dir ? '/' : ''));
    for (const n of [1, 5, 30]) {
      assert.deepEqual(firstSorted(shared, key, n).map((e) => e.name + (e.is_dir ? '/' : '')), whole.slice(0, n), `shared lead ${JSON.stringify(key)} ${n}`);
    }
  }
  // Names beyond ASCII: compared straight as far as ASCII decides, else the whole order (a final sigma, marks,
  // letters whose key is ASCII).
  const beyond = [...probeNames().filter((n) => n !== '').map((n, i) => (i % 5 === 0 ? d(n) : f(n, i % 3))),
    ...['ΑΣ5', 'ΑΣx', 'ΑΣ', 'ΑΣ10', 'file9é', 'file9e', 'file10', 'fileé', 'file\u0301', 'file', 'é', 'e\u0301', 'E'].map((n) => f(n))];
  for (const list of [beyond, beyond.filter((e) => /^(ΑΣ|file|é|e|E)/.test(e.name))]) {
    for (const key of [{ by: 'name', desc: false }, { by: 'name', desc: true }] as SortKey[]) {
      const whole = sortEntries(list, key).map((e) => e.name + (e.is_dir ? '/' : ''));
      for (const n of [1, 2, 5, 30]) {
        assert.deepEqual(firstSorted(list, key, n).map((e) => e.name + (e.is_dir ? '/' : '')), whole.slice(0, n), `beyond ASCII ${JSON.stringify(key)} ${n}`);
      }
    }
  }
  // A name beyond ASCII sends the listing through the whole order.
  const mixed = [f('b'), f('é'), f('a10'), f('a9'), f('E1')];
  assert.deepEqual(firstSorted(mixed, { by: 'name', desc: false }, 3).map((e) => e.name), ['a9', 'a10', 'b']);
  assert.deepEqual(firstSorted(mixed, { by: 'name', desc: false }, 4).map((e) => e.name), ['a9', 'a10', 'b', 'é']);
  // The same listing sorted again gives the same order, a copy the caller may change.
  const once = sortEntries(list, { by: 'name', desc: false });
  once.reverse();
  assert.deepEqual(sortEntries(list, { by: 'name', desc: false }).map((e) => e.name), [...once].reverse().map((e) => e.name));
});

test('folders come first in every order; columns sort and reverse, names break ties', () => {
  const list = [f('b.txt', 30, '2024-03-01 10:00'), d('zeta'), f('a10.txt', 5, '2024-01-01 10:00'), d('Alpha'),
    f('a9.txt', 30, '2024-02-01 10:00')];
  const cases: [SortKey, string[]][] = [
    [{ by: 'name', desc: false }, ['Alpha', 'zeta', 'a9.txt', 'a10.txt', 'b.txt']],
    [{ by: 'name', desc: true }, ['zeta', 'Alpha', 'b.txt', 'a10.txt', 'a9.txt']],
    [{ by: 'size', desc: false }, ['Alpha', 'zeta', 'a10.txt', 'a9.txt', 'b.txt']],
    [{ by: 'size', desc: true }, ['zeta', 'Alpha', 'b.txt', 'a9.txt', 'a10.txt']],
    [{ by: 'modified', desc: false }, ['Alpha', 'zeta', 'a10.txt', 'a9.txt', 'b.txt']],
  ];
  // By extension: no extension first (a leading dot is none), case ignored, names deciding ties.
  const typed = [f('z.TXT'), f('b.c'), f('.profile'), f('Makefile'), f('a.txt'), d('x.dir'), f('m.tar.gz')];
  cases.push([{ by: 'ext', desc: false }, ['x.dir', '.profile', 'Makefile', 'b.c', 'm.tar.gz', 'a.txt', 'z.TXT']]);
  cases.push([{ by: 'ext', desc: true }, ['x.dir', 'z.TXT', 'a.txt', 'm.tar.gz', 'b.c', 'Makefile', '.profile']]);
  for (const [key, want] of cases.slice(-2)) assert.deepEqual(sortEntries(typed, key).map((e) => e.name), want, JSON.stringify(key));
  cases.length -= 2;
  for (const [key, want] of cases) assert.deepEqual(sortEntries(list, key).map((e) => e.name), want, JSON.stringify(key));
  assert.equal(list[0].name, 'b.txt', 'the server listing is left as it was');
});

test('a header click sorts by its column, a second one reverses', () => {
  assert.deepEqual(nextSort({ by: 'name', desc: false }, 'size'), { by: 'size', desc: false });
  assert.deepEqual(nextSort({ by: 'size', desc: false }, 'size'), { by: 'size', desc: true });
  assert.deepEqual(nextSort({ by: 'size', desc: true }, 'size'), { by: 'size', desc: false });
});

test('quick search finds the first name with the prefix, in any case', () => {
  const names = ['docs', 'mod6', 'Mod7', 'readme.md', 'Makefile'];
  assert.equal(quickFind(names, 'm'), 1);
  assert.equal(quickFind(names, 'MOD7'), 2);
  assert.equal(quickFind(names, 'ma'), 4);
  assert.equal(quickFind(names, 'x'), -1);
  assert.equal(quickFind(names, ''), -1);
  assert.equal(quickFind([], 'a'), -1);
  assert.deepEqual(['a', 'Z', '.', ' ', 'F3', 'Enter'].map((key) => isSearchChar({ key })), [true, true, true, false, false, false]);
  assert.equal(isSearchChar({ key: 'a', ctrlKey: true }), false);
});
