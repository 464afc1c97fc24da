import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SAME_FILE, changeRefusal, deleteMessage, planTransfer, READ_ONLY } from '../src/refusals';
import type { ApiFileEntry } from '../src/types';
import { words } from './fakes';

test('work inside an archive and folder-only copies are refused before any dialog', () => {
  const lv = (...arch: boolean[]) => arch.map((is_archive, i) => ({ name: i === 0 ? 'vm' : i === 1 ? 'C:' : `l${i}`, is_archive }));
  const disk = lv(false, false, false); const zip = lv(false, false, true); const other = lv(false, false, false, false);
  const f = (name: string, is_dir = false): ApiFileEntry => ({ name, path: '/C:/x/' + name, is_dir, size: 1, modified: null });
  const cases: [string, 'copy' | 'move', ApiFileEntry[], typeof disk, typeof disk, RegExp | null, string[], string[]][] = [
    // what, kind, chosen, source, target, refusal, files sent, folders named
    ['copy out of an archive', 'copy', [f('a')], zip, disk, null, ['a'], []],
    ['copy into an archive', 'copy', [f('a')], disk, zip, new RegExp(`^Cannot copy into C:\\\\l2: ${READ_ONLY}$`), ['a'], []],
    ['move into an archive', 'move', [f('a')], disk, zip, /^Cannot move into .*read-only$/, ['a'], []],
    ['move out of an archive', 'move', [f('a')], zip, disk, /^Cannot move out of .*read-only$/, ['a'], []],
    ['files and folders', 'copy', [f('d', true), f('a'), f('e', true)], disk, other, null, ['a'], ['d', 'e']],
    // Both panels in one folder: each file would be written onto itself.
    ['copy onto itself', 'copy', [f('a'), f('d', true)], disk, disk, new RegExp(`^${SAME_FILE}$`), ['a'], ['d']],
    ['move onto itself', 'move', [f('a')], other, other, new RegExp(`^${SAME_FILE}$`), ['a'], []],
    ['same names, one an archive', 'copy', [f('a')], lv(false, false, false), lv(false, false, true).slice(0, 2).concat([{ name: 'l2', is_archive: true }]), /read-only/, ['a'], []],
    ['folders only, copied', 'copy', [f('d', true), f('e', true)], disk, disk, /^Folders are not copied: d, e$/, [], ['d', 'e']],
    ['folders only, moved', 'move', [f('d', true)], disk, disk, /^Folders are not moved: d$/, [], ['d']],
  ];
  for (const [what, kind, chosen, src, dst, refusal, files, folders] of cases) {
    const plan = planTransfer(kind, chosen, src, dst);
    if (refusal) assert.match(words(plan.refusal ?? ''), refusal, what); else assert.equal(plan.refusal, null, what);
    assert.deepEqual(plan.files.map((e) => e.name), files, what);
    assert.deepEqual(plan.folders, folders, what);
  }
  for (const what of ['mkdir', 'rename', 'delete', 'upload'] as const) {
    assert.equal(changeRefusal(what, disk), null, what);
    assert.match(words(changeRefusal(what, zip) ?? ''), new RegExp(`C:\\\\l2: ${READ_ONLY}$`), what);
  }
});

test('a delete says that a folder goes with everything in it, counted when the other panel lists it', () => {
  const e = (name: string, is_dir: boolean): ApiFileEntry => ({ name, path: '/C:/x/' + name, is_dir, size: null, modified: null });
  const showing = (...names: string[]) => ({ levels: ['vm', 'C:', 'x', 'd'].map((name) => ({ name, is_archive: false })), path: 'C:/x/d',
    entries: names.map((n) => e(n, false)), showing_selector: false, view_mode: 'list', tabs: [], active_tab: 0 });
  const cases: [string, ApiFileEntry[], ReturnType<typeof showing> | null, string][] = [
    ['files only', [e('a', false)], null, 'These items will be deleted permanently:'],
    ['one folder', [e('d', true)], null, 'The folder "d" and everything in it will be deleted permanently.'],
    ['one folder, listed beside', [e('d', true)], showing('1', '2', '3'), 'The folder "d" and everything in it will be deleted permanently (3 items in it).'],
    ['one folder, listed empty', [e('d', true)], showing(), 'The folder "d" and everything in it will be deleted permanently (it is empty).'],
    ['a folder among files', [e('a', false), e('d', true)], showing('1'), 'These items will be deleted permanently, the folder "d" (1 item in it) with everything in it:'],
    ['folders among files', [e('a', false), e('d', true), e('f', true)], null, 'These items will be deleted permanently, 2 folders with everything in them:'],
  ];
  for (const [what, chosen, other, want] of cases) assert.equal(words(deleteMessage(chosen, other)), want, what);
});
