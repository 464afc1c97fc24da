import { test } from 'node:test';
import assert from 'node:assert/strict';
import { entryIcon } from '../src/icon-shapes';

test('an entry\'s icon follows its extension in any case, a few names, and folders', () => {
  const cases: [string, boolean, string][] = [
    ['docs', true, 'folder'], ['x.zip', true, 'folder'],
    ['a.tar.gz', false, 'archive'], ['A.ZIP', false, 'archive'], ['.zip', false, 'archive'],
    ['p.jpeg', false, 'image'], ['P.JpG', false, 'image'], ['p.jpe', false, 'file'],
    ['s.opus', false, 'audio'], ['v.OGV', false, 'video'], ['d.PDF', false, 'pdf'],
    ['m.c', false, 'code'], ['Makefile', false, 'code'], ['CMakeLists.txt', false, 'code'], ['Dockerfile', false, 'code'],
    ['makefile', false, 'file'], ['cmakelists.txt', false, 'text'],
    ['r.md', false, 'text'], ['.hidden', false, 'text'], ['.profile.bak', false, 'text'],
    ['lib.so', false, 'binary'], ['x.O', false, 'binary'],
    ['noext', false, 'file'], ['a.', false, 'file'], ['a.txt.bak', false, 'file'], ['a.c~', false, 'file'],
    // Only ASCII letters fold: the Kelvin sign is no "k", a dotted capital I no "i".
    ['x.\u212Avg', false, 'file'], ['x.\u0130co', false, 'file'],
  ];
  for (const [name, isDir, icon] of cases) assert.equal(entryIcon(name, isDir), icon, `${name}${isDir ? '/' : ''}`);
});
