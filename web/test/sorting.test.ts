import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ROOT_ASCII, compareNameKeys, firstSorted, isSearchChar, keyable, nameKey, naturalCompare, nextSort, quickFind, sortEntries, type SortKey } from '../src/sorting';
import type { ApiFileEntry } from '../src/types';

const f = (name: string, size = 0, modified = '2024-01-01 00:00'): ApiFileEntry => ({ name, path: '/' + name, is_dir: false, size, modified });
const d = (name: string): ApiFileEntry => ({ name, path: '/' + name, is_dir: true, size: null, modified: null });

test('names compare case-insensitively with digits by value', () => {
  const names = ['mod10', 'Mod7', 'mod6', 'b', 'A', 'a2', 'a10', 'a1'];
  assert.deepEqual([...names].sort(naturalCompare), ['A', 'a1', 'a2', 'a10', 'b', 'mod6', 'Mod7', 'mod10']);
  assert.ok(naturalCompare('x', 'X') !== 0, 'names differing in case still have a fixed order');
});

// Names that probe every rule of the keys: case, digit runs (leading zeros, lengths, next to letters and
// punctuation), each ASCII punctuation and white space, ignorable controls, prefixes.
function probeNames(): string[] {
  const out = ['', 'a', 'A', 'ab', 'aB', 'a b', 'a-b', 'a_b', 'a.b', 'a..b', 'ab ', ' ab', '0', '00', '000', '1', '01',
    '001', '10', '9', '99', '100', 'a1', 'a01', 'a001b', 'a1c', 'a10', 'a9z', 'x1.5', 'x1.10', 'x1.05', 'v2', 'v02b',
    'mod6', 'Mod7', 'mod10', 'file (1).txt', 'file (10).txt', 'file(2).txt', 'ch', 'cz', 'h', 'i', 'y', 'aa', 'az', 'å',
    'a\x01b', 'a\x7fb', 'a\tb', 'a\nb', 'cs', 'dz', 'gy', 'ly', 'ny', 'sz', 'ty', 'zs', 'ij', 'ie', 'ss', 'ae', 'oe',
    '1'.repeat(64), '2' + '0'.repeat(63), '0'.repeat(70) + '5', 'Z', 'z9', 'z10', '$1', '~a', '#a', '@home', 'a@b'];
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

test('the keys order ASCII names as the collator does in every language they are used for', () => {
  const names = probeNames();
  const keys = names.map(nameKey);
  for (const lang of ROOT_ASCII) {
    const c = new Intl.Collator(lang, { numeric: true, sensitivity: 'base' });
    assert.ok(c.resolvedOptions().locale.startsWith(lang), `${lang} has collation data here`);
    for (let i = 0; i < names.length; i++) {
      if (keys[i] === null) continue;
      for (let j = i + 1; j < names.length; j += 1 + (i % 5)) {
        if (keys[j] === null) continue;
        const want = Math.sign(c.compare(names[i], names[j]));
        const got = Math.sign(keys[i]! < keys[j]! ? -1 : keys[i]! > keys[j]! ? 1 : 0);
        if (got !== want) assert.fail(`${lang}: ${JSON.stringify(names[i])} vs ${JSON.stringify(names[j])}: keys ${got}, collator ${want}`);
      }
    }
  }
  // Languages that move ASCII letters or join them keep to the collator.
  for (const [lang, a, b] of [['cs', 'ch', 'd'], ['da', 'aa', 'b'], ['lt', 'y', 'j'], ['hu', 'cs', 'cz']]) {
    assert.ok(!ROOT_ASCII.has(lang));
    const c = new Intl.Collator(lang, { numeric: true, sensitivity: 'base' });
    assert.ok(Math.sign(c.compare(a, b)) !== Math.sign(nameKey(a)! < nameKey(b)! ? -1 : 1), `${lang} orders ${a} and ${b} otherwise`);
  }
  // Comparing names straight gives the keys' order without making them.
  for (let i = 0; i < names.length; i++) {
    // A name without a key is never taken for one; a very long digit run may go the slow way anyway.
    if (keys[i] === null || !/\d{65}/.test(names[i])) assert.equal(keyable(names[i]), keys[i] !== null, JSON.stringify(names[i]));
    if (keys[i] === null) continue;
    for (let j = 0; j < names.length; j += 1 + (i % 7)) {
      if (keys[j] === null) continue;
      const want = keys[i]! < keys[j]! ? -1 : keys[i]! > keys[j]! ? 1 : 0;
      if (compareNameKeys(names[i], names[j]) !== want) assert.fail(`${JSON.stringify(names[i])} vs ${JSON.stringify(names[j])}`);
    }
  }
  assert.equal(nameKey('été'), null);
  assert.equal(nameKey('n' + '7'.repeat(65)), null);
});

test('a listing sorts alike through the keys and through the collator', () => {
  const names = probeNames().filter((n) => n !== '');
  const list = names.map((n, i) => (i % 7 === 0 ? d(n) : f(n, i % 3)));
  for (const key of [{ by: 'name', desc: false }, { by: 'name', desc: true }, { by: 'size', desc: false }] as SortKey[]) {
    const dir = key.desc ? -1 : 1;
    const want = [...list].sort((a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1)
      : dir * ((key.by === 'size' ? (a.size ?? -1) - (b.size ?? -1) : 0) || naturalCompare(a.name, b.name))));
    assert.deepEqual(sortEntries(list, key).map((e) => e.name), want.map((e) => e.name), JSON.stringify(key));
  }
  // The first rows of a screen are the first of the whole order, in every direction and with ties.
  const twins = [...list, f('a1'), f('a01'), f('A1'), d('a1')];
  for (const key of [{ by: 'name', desc: false }, { by: 'name', desc: true }, { by: 'size', desc: true }] as SortKey[]) {
    const whole = sortEntries(twins, key).map((e) => e.name + (e.is_dir ? '/' : ''));
    for (const n of [1, 2, 30, twins.length, twins.length + 5]) {
      assert.deepEqual(firstSorted(twins, key, n).map((e) => e.name + (e.is_dir ? '/' : '')), whole.slice(0, n), `${JSON.stringify(key)} ${n}`);
    }
  }
  // One name the keys cannot order sends the whole listing through the collator.
  const mixed = [f('b'), f('é'), f('a10'), f('a9')];
  assert.deepEqual(sortEntries(mixed, { by: 'name', desc: false }).map((e) => e.name), ['a9', 'a10', 'b', 'é']);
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
