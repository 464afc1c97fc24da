import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dialogs, noDialogs } from '../src/dialog-state';
import type { ViewerSpec } from '../src/dialogs';
import { createStore } from '../src/store';
import { FakeTimers } from './fakes';

function setup() {
  const timers = new FakeTimers();
  let renders = 0;
  const store = createStore(noDialogs, () => renders++);
  return { d: dialogs(store, timers), timers, renders: () => renders };
}

test('a dialog takes the keys as soon as it is asked for, and gives them back when closed', () => {
  const { d, renders } = setup();
  const viewer: ViewerSpec = { side: 'left', path: '/a.txt', mode: 'view' };
  const cases: [string, () => void, () => void][] = [
    ['question', () => d.showAsk({ title: 'Delete', confirm: 'Delete', onOk: () => {} }), d.closeAsk],
    ['viewer', () => d.showViewer(viewer), d.closeViewer],
    ['connections', () => d.openModal('connections'), d.closeModal],
    ['operations', () => d.openModal('operations'), d.closeModal],
  ];
  for (const [what, open, close] of cases) {
    open();
    assert.equal(d.blocksKeys(), true, what);
    close();
    assert.equal(d.blocksKeys(), false, what);
  }
  const before = renders();
  d.closeAsk();
  assert.equal(renders(), before, 'closing what is closed renders nothing');
  d.notify('a toast');
  assert.equal(d.blocksKeys(), false, 'a toast does not take the keys');
});

test('the server closes only the viewer of its side', () => {
  const { d } = setup();
  d.showViewer({ side: 'left', path: '/a.txt', mode: 'edit' });
  d.closeViewerOf('right');
  assert.equal(d.get().viewer?.path, '/a.txt');
  d.closeViewerOf('left');
  assert.equal(d.get().viewer, null);
});

test('the overwrite question shows one name at a time, with both files\' facts, and resolves with the answer', async () => {
  const { d } = setup();
  const source = { size: 5, modified: '2026-01-02 03:04:05', is_dir: false };
  const target = { size: 3, modified: '2025-01-01 00:00:00', is_dir: false };
  const ask = d.askClash('C:\\work', (n: string) => (n === 'a.txt' ? { source, target } : {}));
  const first = ask('a.txt', 2, 'a.txt');
  assert.deepEqual(d.get().clash && { ...d.get().clash, answer: undefined },
    { name: 'a.txt', folder: 'C:\\work', clashesLeft: 2, source, target, answer: undefined });
  assert.equal(d.blocksKeys(), true);
  d.get().clash!.answer('skip');
  assert.equal(await first, 'skip');
  assert.equal(d.get().clash, null);
  const second = ask('b.txt', 1, 'b.txt');
  assert.equal(d.get().clash?.name, 'b.txt');
  d.get().clash!.answer('cancel');
  assert.equal(await second, 'cancel');
});

test('toasts: the last five, an error for 9 s, anything else for 4 s, or until clicked', () => {
  const { d, timers } = setup();
  for (let i = 1; i <= 6; i++) d.notify(`failure ${i}`);
  d.notify('Uploaded a.txt', 'info');
  assert.deepEqual(d.get().toasts.map((t) => t.text), ['failure 3', 'failure 4', 'failure 5', 'failure 6', 'Uploaded a.txt']);
  assert.deepEqual(d.get().toasts.map((t) => t.kind), ['error', 'error', 'error', 'error', 'info']);
  assert.deepEqual(timers.pending.map((t) => t.ms), [9000, 9000, 9000, 9000, 9000, 9000, 4000]);
  d.dismissToast(d.get().toasts[0].id);
  assert.equal(d.get().toasts.length, 4);
  timers.fire();
  assert.deepEqual(d.get().toasts, []);
});
