import { test } from 'node:test';
import assert from 'node:assert/strict';
import { changeRefusal, planTransfer, READ_ONLY } from '../src/refusals';
import type { ApiFileEntry } from '../src/types';

test('work inside an archive and folder-only copies are refused before any dialog', () => {
  const lv = (...arch: boolean[]) => arch.map((is_archive, i) => ({ name: i === 0 ? 'vm' : i === 1 ? 'C:' : `l${i}`, is_archive }));
  const disk = lv(false, false, false); const zip = lv(false, false, true);
  const f = (name: string, is_dir = false): ApiFileEntry => ({ name, path: '/C:/x/' + name, is_dir, size: 1, modified: null });
  const cases: [string, 'copy' | 'move', ApiFileEntry[], typeof disk, typeof disk, RegExp | null, string[], string[]][] = [
    // what, kind, chosen, source, target, refusal, files sent, folders named
    ['copy out of an archive', 'copy', [f('a')], zip, disk, null, ['a'], []],
    ['copy into an archive', 'copy', [f('a')], disk, zip, new RegExp(`^Cannot copy into C:\\\\l2: ${READ_ONLY}$`), ['a'], []],
    ['move into an archive', 'move', [f('a')], disk, zip, /^Cannot move into .*read-only$/, ['a'], []],
    ['move out of an archive', 'move', [f('a')], zip, disk, /^Cannot move out of .*read-only$/, ['a'], []],
    ['files and folders', 'copy', [f('d', true), f('a'), f('e', true)], disk, disk, null, ['a'], ['d', 'e']],
    ['folders only, copied', 'copy', [f('d', true), f('e', true)], disk, disk, /^Folders are not copied: d, e$/, [], ['d', 'e']],
    ['folders only, moved', 'move', [f('d', true)], disk, disk, /^Folders are not moved: d$/, [], ['d']],
  ];
  for (const [what, kind, chosen, src, dst, refusal, files, folders] of cases) {
    const plan = planTransfer(kind, chosen, src, dst);
    if (refusal) assert.match(plan.refusal ?? '', refusal, what); else assert.equal(plan.refusal, null, what);
    assert.deepEqual(plan.files.map((e) => e.name), files, what);
    assert.deepEqual(plan.folders, folders, what);
  }
  for (const what of ['mkdir', 'rename', 'delete', 'upload'] as const) {
    assert.equal(changeRefusal(what, disk), null, what);
    assert.match(changeRefusal(what, zip) ?? '', new RegExp(`C:\\\\l2: ${READ_ONLY}$`), what);
  }
});
