import { test } from 'node:test';
import assert from 'node:assert/strict';
import { holdKeys, type HeldKey } from '../src/early-keys';

/** A window that records its one listener, and keys pressed on it: whether each was taken from the page. */
function fakeWindow() {
  let listener: ((e: any) => void) | null = null;
  const target = { addEventListener: (_t: string, l: (e: any) => void, capture: boolean) => { assert.equal(capture, true); listener = l; } };
  const press = (key: string, mods: Partial<HeldKey> = {}, isTrusted = true) => {
    const e = { key, code: '', location: 0, repeat: false, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...mods, isTrusted,
      prevented: false, stopped: false, preventDefault() { this.prevented = true; }, stopImmediatePropagation() { this.stopped = true; } };
    listener!(e);
    assert.equal(e.prevented, e.stopped, key);
    return e.prevented;
  };
  return { target, press };
}
const tick = () => new Promise((r) => setTimeout(r));

test('keys the interface acts on are held in order until it takes them; the browser keeps its own', () => {
  const w = fakeWindow();
  const hold = holdKeys(w.target);
  const held = [['F1', { altKey: true }], ['ArrowDown', {}], ['F5', {}], ['a', {}], ['Escape', {}], ['Tab', {}], ['Enter', {}], ['r', { ctrlKey: true }]] as const;
  for (const [key, mods] of held) assert.equal(w.press(key, mods), true, key);
  for (const [key, mods] of [['l', { ctrlKey: true }], ['F12', {}], ['Shift', { shiftKey: true }], ['t', { ctrlKey: true, shiftKey: true }]] as const) {
    assert.equal(w.press(key, mods), false, key);
  }
  // A key the page made itself (a key being played) is never held.
  assert.equal(w.press('ArrowDown', {}, false), false);
  const played: string[] = [];
  hold.release(async (k) => { played.push(`${k.altKey ? 'Alt+' : ''}${k.ctrlKey ? 'Ctrl+' : ''}${k.key}`); });
  return tick().then(() => assert.deepEqual(played, ['Alt+F1', 'ArrowDown', 'F5', 'a', 'Escape', 'Tab', 'Enter', 'Ctrl+r']));
});

test('each key is played once the one before has settled; keys pressed meanwhile wait behind, later ones pass', async () => {
  const w = fakeWindow();
  const hold = holdKeys(w.target);
  w.press('F7');
  w.press('x');
  const played: string[] = [];
  const settle: (() => void)[] = [];
  hold.release((k) => { played.push(k.key); return new Promise<void>((r) => settle.push(r)); });
  assert.deepEqual(played, ['F7']);
  // Pressed while the first is still settling: held behind the others.
  assert.equal(w.press('Enter'), true);
  settle.shift()!();
  await tick();
  assert.deepEqual(played, ['F7', 'x']);
  settle.shift()!();
  await tick();
  assert.deepEqual(played, ['F7', 'x', 'Enter']);
  assert.equal(w.press('ArrowUp'), true, 'the last one is still settling');
  settle.shift()!();
  await tick();
  settle.shift()!();
  await tick();
  assert.deepEqual(played, ['F7', 'x', 'Enter', 'ArrowUp']);
  // Nothing waits any more: the interface takes keys as they come.
  assert.equal(w.press('ArrowDown'), false);
  assert.deepEqual(played, ['F7', 'x', 'Enter', 'ArrowUp']);
});
