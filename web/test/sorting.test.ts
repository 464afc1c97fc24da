import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isSearchChar, naturalCompare, nextSort, quickFind, sortEntries, type SortKey } from '../src/sorting';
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
