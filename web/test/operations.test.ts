import { test } from 'node:test';
import assert from 'node:assert/strict';
import { failureEffect, failureText, resolveClashes, settledBy, type OverwriteAnswer, type PendingOp } from '../src/operations';
import { parseEvent, type ApiPanelState, type OperationFailedEvent } from '../src/types';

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
});

test('an operation ends on the listing that shows its outcome, or on its failure', () => {
  const op = (o: Partial<PendingOp>): PendingOp => ({ id: 1, kind: 'copy', side: 'right', count: 1, label: '', paths: [], present: [], absent: [], failed: [], started: 0, ...o });
  const listing = (...names: string[]) => ({ entries: names.map((name) => ({ name })) }) as ApiPanelState;
  const copy = op({ kind: 'copy', paths: ['/L/a.txt', '/L/b.txt'], present: ['a.txt', 'b.txt'] });
  assert.equal(settledBy(copy, listing('a.txt')), false, 'b.txt not there yet');
  assert.equal(settledBy(copy, listing('a.txt', 'b.txt', 'x')), true);
  // An item reported as failed is not waited for.
  assert.equal(failureEffect(copy, ev('copy', '/L/b.txt', 'Permission denied (os error 13)', 'right')), 'item');
  assert.equal(settledBy({ ...copy, failed: ['b.txt'] }, listing('a.txt')), true);
  assert.equal(failureEffect(copy, ev('copy', '/L/other', 'x', 'right')), 'none');
  assert.equal(failureEffect(copy, ev('move', '/L/a.txt', 'x', 'right')), 'none');

  const del = op({ kind: 'delete', side: 'left', paths: ['/L/keep.txt'], absent: ['keep.txt'] });
  assert.equal(settledBy(del, listing('keep.txt')), false);
  assert.equal(settledBy(del, listing()), true);
  assert.equal(failureEffect(del, ev('delete', '/L/keep.txt', 'Permission denied (os error 13)')), 'end');
  assert.equal(failureEffect(del, ev('delete', '/L/keep.txt', 'x', 'right')), 'none');
  assert.equal(failureEffect(op({ kind: 'mkdir', side: 'left', present: ['new'] }), ev('mkdir', '/L/new', 'File exists (os error 17)')), 'end');
  // A closing listing that fails ends what waited for it.
  assert.equal(failureEffect(copy, ev('list', '/R', 'x', 'right')), 'end');
  assert.equal(failureEffect(copy, ev('list', '/L', 'x', 'left')), 'none');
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
  for (const [e, want] of cases) assert.equal(failureText(e), want);
  const raw = '{"error":"E","event":"operation_failed","operation":"delete","path":"/a","paths":["/a","/b"],"side":"right"}';
  assert.deepEqual(parseEvent(raw), ev('delete', '/a', 'E', 'right', ['/a', '/b']));
  for (const bad of ['{"event":"operation_failed","side":"up","operation":"x","path":"/","error":""}',
    '{"event":"operation_failed","side":"left","operation":"x","path":"/"}']) assert.equal(parseEvent(bad), null, bad);
});
