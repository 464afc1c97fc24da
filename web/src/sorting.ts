// Order of the listing and quick search, both done in the browser so every source sorts alike.
import type { ApiFileEntry, Side } from './types';

export type SortBy = 'name' | 'size' | 'modified';
export interface SortKey { by: SortBy; desc: boolean }
export const DEFAULT_SORT: SortKey = { by: 'name', desc: false };

// Made on first use: building it loads the collation data, which the first screen need not wait for.
let collator: Intl.Collator | null = null;
const collate = () => (collator ??= new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }));

/** Case-insensitive, digits by value ("mod7" before "mod10"); ties broken by the exact text so the order is stable. */
export function naturalCompare(a: string, b: string): number {
  const c = collate().compare(a, b);
  return c !== 0 ? c : a < b ? -1 : a > b ? 1 : 0;
}

// The collator's primary order of ASCII, which every language below leaves as the root order has it: white
// space, then punctuation and symbols in this order, then digit runs by value, then letters without case.
// Other control characters weigh nothing.
const ORDER = '\t\n\v\f\r _-,;:!?.\'"()[]{}@*/\\&#%`^+<=>|~$';
const WEIGHT = new Int16Array(128).fill(-1);
for (let i = 0; i < ORDER.length; i++) WEIGHT[ORDER.charCodeAt(i)] = 0x20 + i;
for (let c = 0; c < 26; c++) WEIGHT[0x41 + c] = WEIGHT[0x61 + c] = 0x60 + c;
const DIGITS = 0x50;
// Languages whose collation leaves ASCII as the root has it (no contractions such as Czech "ch", no letter
// moved as Lithuanian "y" or Danish "aa" are).
export const ROOT_ASCII = new Set(['en', 'de', 'fr', 'it', 'es', 'pt', 'nl', 'pl', 'ro', 'ru', 'uk', 'be', 'bg']);
const primaryLanguage = (tag: string) => tag.split('-')[0].toLowerCase();
let keysUsable: boolean | null = null;
/** Whether names may be ordered by `nameKey` in this browser: the collator's language keeps ASCII as the root has it. */
export function fastKeysUsable(): boolean {
  keysUsable ??= typeof navigator === 'undefined' || ROOT_ASCII.has(primaryLanguage(navigator.language ?? 'en'));
  return keysUsable;
}
/** Checks the guess of fastKeysUsable against the collator itself, once it is built; false: sort again. */
export function confirmFastKeys(): boolean {
  const usable = ROOT_ASCII.has(primaryLanguage(collate().resolvedOptions().locale));
  const changed = keysUsable === true && !usable;
  keysUsable = usable;
  return !changed;
}

/**
 * A text whose code-unit order is the collator's order of names made of ASCII (with digit runs of at most
 * 64 digits), so a listing sorts without asking the collator once per comparison; null for any other name.
 */
export function nameKey(name: string): string | null {
  const codes = keyCodes;
  codes.length = 0;
  for (let i = 0; i < name.length; i++) {
    const c = name.charCodeAt(i);
    if (c >= 0x30 && c <= 0x39) {
      let j = i;
      while (j < name.length && name.charCodeAt(j) >= 0x30 && name.charCodeAt(j) <= 0x39) j++;
      let k = i;
      while (k < j - 1 && name.charCodeAt(k) === 0x30) k++;  // leading zeros weigh nothing
      if (j - k > 64) return null;
      codes.push(DIGITS, 0x30 + j - k);
      for (; k < j; k++) codes.push(name.charCodeAt(k));
      i = j - 1;
      continue;
    }
    if (c >= 128) return null;
    const w = WEIGHT[c];
    if (w >= 0) codes.push(w);
  }
  return String.fromCharCode.apply(null, codes);
}
const keyCodes: number[] = [];

// The last order made of each listing, and its names' keys: the first screen and the interface sort the
// same listing once.
const sorted = new WeakMap<readonly ApiFileEntry[], { by: SortBy; desc: boolean; keyed: boolean; result: ApiFileEntry[] }>();
const keysCache = new WeakMap<readonly ApiFileEntry[], string[] | null>();

/** The names' keys of a listing, or null when the collator must order it. */
function keysOf(entries: readonly ApiFileEntry[]): string[] | null {
  if (!fastKeysUsable()) return null;
  let keys = keysCache.get(entries);
  if (keys === undefined) {
    keys = [];
    for (const e of entries) {
      const k = nameKey(e.name);
      if (k === null) { keys = null; break; }
      keys.push(k);
    }
    keysCache.set(entries, keys);
  }
  return keys;
}

/**
 * nameKey(a) against nameKey(b) without making either key: -1, 0 or 1. Names the keys cannot order give an
 * undefined answer (see `keyable`).
 */
export function compareNameKeys(a: string, b: string): number {
  let i = 0; let j = 0;
  for (;;) {
    while (i < a.length && a.charCodeAt(i) < 128 && WEIGHT[a.charCodeAt(i)] < 0 && !isDigit(a.charCodeAt(i))) i++;
    while (j < b.length && b.charCodeAt(j) < 128 && WEIGHT[b.charCodeAt(j)] < 0 && !isDigit(b.charCodeAt(j))) j++;
    if (i >= a.length || j >= b.length) return i >= a.length ? (j >= b.length ? 0 : -1) : 1;
    const ca = a.charCodeAt(i); const cb = b.charCodeAt(j);
    const da = isDigit(ca); const db = isDigit(cb);
    if (da && db) {
      // Digit runs by value: leading zeros dropped, then the longer is the greater, then digit by digit.
      let ea = i; while (ea < a.length && isDigit(a.charCodeAt(ea))) ea++;
      let eb = j; while (eb < b.length && isDigit(b.charCodeAt(eb))) eb++;
      while (i < ea - 1 && a.charCodeAt(i) === 0x30) i++;
      while (j < eb - 1 && b.charCodeAt(j) === 0x30) j++;
      if (ea - i !== eb - j) return ea - i < eb - j ? -1 : 1;
      for (; i < ea; i++, j++) if (a.charCodeAt(i) !== b.charCodeAt(j)) return a.charCodeAt(i) < b.charCodeAt(j) ? -1 : 1;
      continue;
    }
    const wa = da ? DIGITS : WEIGHT[ca]; const wb = db ? DIGITS : WEIGHT[cb];
    if (wa !== wb) return wa < wb ? -1 : 1;
    i++; j++;
  }
}
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
// What nameKey gives no key for: a character beyond ASCII, a run of more than 64 digits once its zeros
// are dropped (a longer run with leading zeros is still refused here: the rare name goes the slow way).
const UNKEYABLE = /[^\x00-\x7f]|\d{65}/;
/** Whether nameKey gives `name` a key. */
export const keyable = (name: string) => !UNKEYABLE.test(name);

/**
 * The first `count` entries of sortEntries' order, without ordering the rest or making every name's key:
 * what a screen shows first of a large listing.
 */
export function firstSorted(entries: readonly ApiFileEntry[], key: SortKey, count: number): ApiFileEntry[] {
  if (!fastKeysUsable() || key.by !== 'name' || count >= entries.length || !entries.every((e) => keyable(e.name))) {
    return sortEntries(entries, key).slice(0, count);
  }
  const dir = key.desc ? -1 : 1;
  const before = (a: ApiFileEntry, b: ApiFileEntry) => {
    if (a.is_dir !== b.is_dir) return a.is_dir;
    const c = compareNameKeys(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
    return dir * c < 0;
  };
  // The best `count` so far, in order; most entries are compared with the last of them only.
  const best: ApiFileEntry[] = [];
  for (const e of entries) {
    if (best.length === count && !before(e, best[count - 1])) continue;
    let at = best.length === count ? count - 1 : best.length;
    while (at > 0 && before(e, best[at - 1])) at--;
    best.splice(at, 0, e);
    if (best.length > count) best.pop();
  }
  return best;
}

/** Folders first, then files; each group by the chosen column, names deciding ties. */
export function sortEntries(entries: readonly ApiFileEntry[], key: SortKey): ApiFileEntry[] {
  const keyed = fastKeysUsable();
  const known = sorted.get(entries);
  if (known && known.by === key.by && known.desc === key.desc && known.keyed === keyed) return [...known.result];
  const result = sortAnew(entries, key);
  sorted.set(entries, { by: key.by, desc: key.desc, keyed, result });
  return [...result];
}

function sortAnew(entries: readonly ApiFileEntry[], key: SortKey): ApiFileEntry[] {
  const dir = key.desc ? -1 : 1;
  const byCol = (a: ApiFileEntry, b: ApiFileEntry): number => {
    if (key.by === 'size') return (a.size ?? -1) - (b.size ?? -1);
    if (key.by === 'modified') return (a.modified ?? '').localeCompare(b.modified ?? '');
    return 0;
  };
  const keys = keysOf(entries);
  if (!keys) {
    return [...entries].sort((a, b) => {
      if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
      return dir * (byCol(a, b) || naturalCompare(a.name, b.name));
    });
  }
  // Each entry with its key, the folder flag leading it so folders come first in either direction.
  const items = entries.map((e, i) => ({ k: (e.is_dir ? '0' : '1') + keys[i], e }));
  items.sort(key.by === 'name'
    ? (a, b) => (a.k < b.k ? -1 : a.k > b.k ? 1 : a.e.name < b.e.name ? -1 : a.e.name > b.e.name ? 1 : 0) * (a.e.is_dir === b.e.is_dir ? dir : 1)
    : (a, b) => {
      if (a.e.is_dir !== b.e.is_dir) return a.e.is_dir ? -1 : 1;
      return dir * (byCol(a.e, b.e) || (a.k < b.k ? -1 : a.k > b.k ? 1 : a.e.name < b.e.name ? -1 : a.e.name > b.e.name ? 1 : 0));
    });
  return items.map((x) => x.e);
}

/** Clicking a header: a new column sorts ascending, the same one again reverses. */
export function nextSort(cur: SortKey, by: SortBy): SortKey {
  return cur.by === by ? { by, desc: !cur.desc } : { by, desc: false };
}

const STORE = 'varnolt.sort.';
export function loadSort(side: Side): SortKey {
  try {
    const v = JSON.parse(localStorage.getItem(STORE + side) ?? 'null');
    if (v && (v.by === 'name' || v.by === 'size' || v.by === 'modified')) return { by: v.by, desc: !!v.desc };
  } catch { /* no storage or a stale value */ }
  return DEFAULT_SORT;
}
export function saveSort(side: Side, key: SortKey) {
  try { localStorage.setItem(STORE + side, JSON.stringify(key)); } catch { /* private mode: kept for this page only */ }
}

/**
 * First entry whose name starts with `prefix` (case-insensitive), looking from `from` onwards and
 * wrapping around; -1 when none does.
 */
export function quickFind(names: readonly string[], prefix: string, from = 0): number {
  if (!prefix || !names.length) return -1;
  const p = prefix.toLocaleLowerCase();
  for (let k = 0; k < names.length; k++) {
    const i = (from + k) % names.length;
    if (names[i].toLocaleLowerCase().startsWith(p)) return i;
  }
  return -1;
}

/** A typed character that belongs to a quick search: one printable character, no Ctrl/Alt/Meta. */
export function isSearchChar(e: { key: string; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }): boolean {
  return e.key.length === 1 && e.key !== ' ' && !e.ctrlKey && !e.altKey && !e.metaKey;
}
