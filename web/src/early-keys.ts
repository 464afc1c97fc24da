// Keys pressed before the interface has started. The first screen shows the panels before the interface's
// script runs (early.ts, boot.ts), and a key pressed then would do nothing, or the browser's own thing (F5
// reloads). The page's first script holds every key the interface acts on, in order, and hands them to the
// interface once it is ready (held-keys.ts); keys pressed while they are played are held behind them.
import { keyToAction } from './keys';
import { isSearchChar } from './sorting';

/** A key as it was pressed: what a keyboard event is made again from. */
export interface HeldKey {
  key: string; code: string; location: number; repeat: boolean;
  shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean;
}

/** The keys held, and the hand-over: `play` gets each, one at a time, the next once the one before has settled. */
export interface KeyHold { release(play: (k: HeldKey) => Promise<void>): void }

type KeyEventLike = HeldKey & { isTrusted: boolean; preventDefault(): void; stopImmediatePropagation(): void };
type Listened = { addEventListener(type: 'keydown', listener: (e: KeyEventLike) => void, capture: boolean): void };

/** The keys the interface acts on, with or without a dialog open: nothing else is held from the browser. */
function wanted(e: HeldKey): boolean {
  return keyToAction(e) !== null || isSearchChar(e) || e.key === 'Escape';
}

/** Holds the keys pressed on `target` (the window), seen before any other listener, until they are released. */
export function holdKeys(target: Listened): KeyHold {
  const held: HeldKey[] = [];
  let play: ((k: HeldKey) => Promise<void>) | null = null;
  let playing = false;
  const drain = async () => {
    if (!play || playing) return;
    playing = true;
    try {
      while (held.length) {
        const k = held.shift()!;
        try { await play(k); } catch { /* a key that failed is gone; the next one still plays */ }
      }
    } finally { playing = false; }
  };
  target.addEventListener('keydown', (e) => {
    // The keys played are made by the page: they pass.
    if (!e.isTrusted) return;
    if (play && !playing && !held.length) return;
    if (!wanted(e)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const { key, code, location, repeat, shiftKey, ctrlKey, altKey, metaKey } = e;
    held.push({ key, code, location, repeat, shiftKey, ctrlKey, altKey, metaKey });
    drain();
  }, true);
  return { release(p) { play = p; drain(); } };
}
