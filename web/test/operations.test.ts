import { test } from 'node:test';
import assert from 'node:assert/strict';
import { failureEffect, failureText, newFolderPath, resolveClashes, settledBy, type OverwriteAnswer, type PendingOp } from '../src/operations';
import { parseEvent, type ApiPanelState, type OperationFailedEvent } from '../src/types';
import { words } from './fakes';

const ev = (operation: string, path: string, error: string, side: 'left' | 'right' = 'left', paths?: string[]): OperationFailedEvent =>
  ({ event: 'operation_failed', side, operation, path, error, ...(paths ? { paths } : {}) });

test('overwrite answers decide which items are sent', async () => {
  const items = ['a', 'b', 'c', 'd', 'e'];
  const taken = new Set(['b', 'c', 'e']);
  const cases: [OverwriteAnswer[], string[] | null, number][] = [
    // answers in order of asking, items sent, questions asked
    [['overwrite', 'skip', 'overwrite'], ['a', 'b', 'd', 'e'], 3],
    [['skip', 'skip', 'skip'], ['a', 'd'], 3],
    [['overwrite-all'], ['a', 'b', 'c', 'd', 'e'], 1],
    [['skip', 'skip-all'], ['a', 'd'], 2],
    [['overwrite', 'cancel'], null, 2],
  ];
  for (const [answers, want, asked] of cases) {
    const questions: [string, number][] = [];
    const got = await resolveClashes(items, (x) => x, (x) => taken.has(x), async (name, left) => {
      questions.push([name, left]);
      return answers[questions.length - 1];
    });
    assert.deepEqual(got, want, answers.join());
    assert.equal(questions.length, asked, answers.join());
    // The count of clashes still to settle goes down with each question.
    assert.deepEqual(questions.map((q) => q[1]), [3, 2, 1].slice(0, asked), answers.join());
  }
  // Nothing taken: nothing is asked.
  assert.deepEqual(await resolveClashes(items, (x) => x, () => false, async () => assert.fail('asked')), items);
  // A folder in the way ("c") is never replaced: "Overwrite all" still asks about it, and Overwrite skips it.
  const folders: [OverwriteAnswer[], string[], string[]][] = [
    [['overwrite-all', 'overwrite'], ['a', 'b', 'd', 'e'], ['b', 'c']],
    [['overwrite-all', 'skip'], ['a', 'b', 'd', 'e'], ['b', 'c']],
    [['skip-all'], ['a', 'd'], ['b']],
  ];
  for (const [answers, want, askedAbout] of folders) {
    const asked: string[] = [];
    const got = await resolveClashes(items, (x) => x, (x) => taken.has(x), async (name) => answers[asked.push(name) - 1], (x) => x === 'c');
    assert.deepEqual([got, asked], [want, askedAbout], answers.join());
  }
});

test('an operation ends on the listing of its folder that shows its outcome, or on its failure', () => {
  const op = (o: Partial<PendingOp>): PendingOp => ({ id: 1, kind: 'copy', side: 'right', folder: '/R', count: 1, label: '', paths: [], present: [], absent: [], failed: [], started: 0, ...o });
  // A panel at /R (levels: the source, then R), whatever form its path takes.
  const at = (folder: string, ...names: string[]) => ({ path: 'any form', showing_selector: false,
    levels: ['vm', ...folder.split('/').filter(Boolean)].map((name) => ({ name, is_archive: false })),
    entries: names.map((name) => ({ name })) }) as ApiPanelState;
  const listing = (...names: string[]) => at('/R', ...names);
  const elsewhere = (...names: string[]) => at('/R/sub', ...names);
  const copy = op({ kind: 'copy', paths: ['/L/a.txt', '/L/b.txt'], present: ['a.txt', 'b.txt'] });
  assert.equal(settledBy(copy, listing('a.txt')), false, 'b.txt not there yet');
  assert.equal(settledBy(copy, listing('a.txt', 'b.txt', 'x')), true);
  // The panel went to another folder: it shows nothing of the work, and its busy line must not stay.
  assert.equal(settledBy(copy, elsewhere()), true, 'a panel that left the folder');
  assert.equal(settledBy({ ...copy, acked: true }, listing('a.txt')), false, 'a copy lists only at its end: its names decide');
  // An item reported as failed is not waited for.
  assert.equal(failureEffect(copy, ev('copy', '/L/b.txt', 'Permission denied (os error 13)', 'right')), 'item');
  // Every item failed: nothing is left to wait for.
  assert.equal(failureEffect({ ...copy, failed: ['a.txt'] }, ev('copy', '/L/b.txt', 'x', 'right')), 'end');
  assert.equal(settledBy({ ...copy, failed: ['b.txt'] }, listing('a.txt')), true);
  assert.equal(failureEffect(copy, ev('copy', '/L/other', 'x', 'right')), 'none');
  assert.equal(failureEffect(copy, ev('move', '/L/a.txt', 'x', 'right')), 'none');

  const del = op({ kind: 'delete', side: 'left', folder: '/L', paths: ['/L/keep.txt'], absent: ['keep.txt'] });
  const left = (...names: string[]) => at('/L', ...names);
  assert.equal(settledBy(del, left('keep.txt')), false);
  assert.equal(settledBy(del, left()), true);
  assert.equal(failureEffect(del, ev('delete', '/L/keep.txt', 'Permission denied (os error 13)')), 'end');
  assert.equal(failureEffect(del, ev('delete', '/L/keep.txt', 'x', 'right')), 'none');

  // A new folder: its failure names the folder's path as the server joins it.
  const mk = (name: string, folder = '/L') => op({ kind: 'mkdir', side: 'left', folder, paths: [newFolderPath(folder, name)], present: [name] });
  const cases: [PendingOp, string, 'end' | 'none'][] = [
    [mk('taken'), '/L/taken', 'end'], [mk('taken', '/'), '/taken', 'end'], [mk('a/b'), '/L/a/b', 'end'],
    [mk('taken'), '/L/other', 'none'], [mk('b'), '/L/a/b', 'none'],
  ];
  for (const [o, path, want] of cases) assert.equal(failureEffect(o, ev('mkdir', path, 'File exists (os error 17)')), want, `${o.present} ${path}`);
  // Listed only once it is done: after the server took it, the first listing of its folder ends it, even
  // when the server spells the name otherwise (here decomposed).
  const cafe = mk('Caf\u00e9');
  assert.equal(settledBy(cafe, left('Cafe\u0301')), false, 'before the server took it, only the name can tell');
  assert.equal(settledBy({ ...cafe, acked: true }, left('Cafe\u0301')), true);
  // The panel left for another folder or the sources: nothing there would show the outcome.
  assert.equal(settledBy(cafe, at('/L/x')), true);
  assert.equal(settledBy(cafe, { ...left(), showing_selector: true }), true);

  // A failed listing of its folder ends it; one of another folder does not.
  assert.equal(failureEffect(copy, ev('list', '/R', 'x', 'right')), 'end');
  assert.equal(failureEffect(copy, ev('list', '/R/sub', 'x', 'right')), 'none');
  assert.equal(failureEffect(copy, ev('list', '/R', 'x', 'left')), 'none');
  // Uploads and connections end with their own request.
  for (const kind of ['upload', 'connect'] as const) {
    assert.equal(settledBy(op({ kind, acked: true }), listing()), false, kind);
    assert.equal(failureEffect(op({ kind }), ev('list', '/R', 'x', 'right')), 'none', kind);
  }
});

test('failure events in the user\'s words, parsed leniently', () => {
  const cases: [OperationFailedEvent, string][] = [
    [ev('delete', '/d/keep.txt', 'Permission denied (os error 13)'), 'Could not delete keep.txt: Permission denied (os error 13)'],
    [ev('delete', '/d/a', 'E', 'left', ['/d/a', '/d/b']), 'Could not delete 2 items (a, b): E'],
    [ev('copy', '/d/Projects', 'Folders are not copied'), 'Folders are not copied: Projects'],
    [ev('move', '/d/m.txt', 'E'), 'Could not move m.txt: E'],
    [ev('mkdir', '/d/taken', 'File exists (os error 17)'), 'Could not create the folder taken: File exists (os error 17)'],
    [ev('list', '/d/broken.zip', 'bad archive'), 'Could not list /d/broken.zip: bad archive'],
    [ev('list', '/C:/arch/broken.zip', 'bad archive'), 'Could not list C:\\arch\\broken.zip: bad archive'],
  ];
  for (const [e, want] of cases) assert.equal(words(failureText(e)), want);
  const raw = '{"error":"E","event":"operation_failed","operation":"delete","path":"/a","paths":["/a","/b"],"side":"right"}';
  assert.deepEqual(parseEvent(raw), ev('delete', '/a', 'E', 'right', ['/a', '/b']));
  for (const bad of ['{"event":"operation_failed","side":"up","operation":"x","path":"/","error":""}',
    '{"event":"operation_failed","side":"left","operation":"x","path":"/"}']) assert.equal(parseEvent(bad), null, bad);
});
