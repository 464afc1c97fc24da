// State held outside the render: read at once by key and event handlers, changed only through pure
// functions of the value before (never a state change inside another's updater), and rendered by
// the component that owns it.
import { useRef, useState } from 'preact/hooks';

export interface Store<T> {
  get(): T;
  /** Applies `change` to the value now; a change that returns the same value renders nothing. */
  update(change: (value: T) => T): void;
}

export function createStore<T>(value: T, changed: () => void = () => {}): Store<T> {
  return {
    get: () => value,
    update(change) {
      const next = change(value);
      if (next === value) return;
      value = next;
      changed();
    },
  };
}

/** A store kept for the component's lifetime; each change renders the component again. */
export function useStore<T>(init: () => T): Store<T> {
  const [, rendered] = useState(0);
  const store = useRef<Store<T> | null>(null);
  if (!store.current) store.current = createStore(init(), () => rendered((n) => n + 1));
  return store.current;
}

/** Timers as the browser has them; tests pass their own. */
export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}
export const browserTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as number),
};

let lastId = 0;
/** Ids for toasts, notices and operations in flight: unique within the page. */
export const nextId = () => ++lastId;
