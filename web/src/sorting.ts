// Order of the listing and quick search, both done in the browser so every source sorts alike.
import type { ApiFileEntry, Side } from './types';

export type SortBy = 'name' | 'ext' | 'size' | 'modified';
export interface SortKey { by: SortBy; desc: boolean }
export const DEFAULT_SORT: SortKey = { by: 'name', desc: false };

const ASCII = /^[\x00-\x7f]*$/;
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
const lower = (c: number) => (c >= 0x41 && c <= 0x5a ? c + 0x20 : c);
const keyCodes: number[] = [];

/**
 * A name's sort key: letters folded to lower case without accents, every run of digits as one number
 * ("0", its length, its digits, leading zeros dropped), every other character as itself. Keys compare by
 * code unit, so punctuation keeps its ASCII order against letters and digits ("main.c" before
 * "main_old.c", as `ls -v` sorts) and digits compare by value ("mod7" before "mod10").
 */
export function nameKey(name: string): string {
  if (!ASCII.test(name)) {
    const folded = name.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase();
    return folded.replace(/\d+/g, (run) => {
      const digits = run.replace(/^0+/, '');
      return '0' + String.fromCharCode(0x100 + digits.length) + digits;
    });
  }
  // An ASCII name has nothing to normalise: one pass, no regular expression.
  const codes = keyCodes;
  codes.length = 0;
  for (let i = 0; i < name.length; i++) {
    const c = name.charCodeAt(i);
    if (!isDigit(c)) { codes.push(lower(c)); continue; }
    let end = i;
    while (end < name.length && isDigit(name.charCodeAt(end))) end++;
    while (i < end && name.charCodeAt(i) === 0x30) i++;  // leading zeros weigh nothing
    codes.push(0x30, 0x100 + end - i);
    for (; i < end; i++) codes.push(name.charCodeAt(i));
    i = end - 1;
  }
  return fromCodes(codes);
}

/** The text of `codes`, made in slices: one call with every code would overflow the stack on a long name. */
function fromCodes(codes: number[]): string {
  const SLICE = 8192;
  if (codes.length <= SLICE) return String.fromCharCode.apply(null, codes);
  let out = '';
  for (let i = 0; i < codes.length; i += SLICE) out += String.fromCharCode.apply(null, codes.slice(i, i + SLICE));
  return out;
}

const byKey = (ka: string, kb: string, a: string, b: string) =>
  ka < kb ? -1 : ka > kb ? 1 : a < b ? -1 : a > b ? 1 : 0;

/** Name order; names equal but for case, accents or leading zeros keep a fixed order by their exact text. */
export function naturalCompare(a: string, b: string): number {
  return byKey(nameKey(a), nameKey(b), a, b);
}

/** compareNameKeys' answer when it reaches a character beyond ASCII before the names' order is known. */
export const BEYOND_ASCII = 2;

/**
 * nameKey(a) against nameKey(b) without making either key: -1, 0 or 1; BEYOND_ASCII when the comparison reaches
 * a character beyond ASCII (whose key may depend on what follows it). What it answers before such a character is
 * the keys' order: an ASCII character's key never depends on the characters after it.
 */
export const compareNameKeys = (a: string, b: string) => compareKeysFrom(a, b, 0);

/**
 * compareNameKeys from index `from` on, where both names hold the same ASCII characters before it, none a digit.
 * The character tests are written out: the first screen runs this cold over a whole listing.
 */
function compareKeysFrom(a: string, b: string, from: number): number {
  const al = a.length; const bl = b.length;
  let i = from; let j = from;
  for (;;) {
    if (i >= al || j >= bl) return i >= al ? (j >= bl ? 0 : -1) : 1;
    let ca = a.charCodeAt(i); let cb = b.charCodeAt(j);
    if (ca > 0x7f || cb > 0x7f) return BEYOND_ASCII;
    const da = ca >= 0x30 && ca <= 0x39; const db = cb >= 0x30 && cb <= 0x39;
    if (da && db) {
      // Both keys have "0" here, then the runs' lengths without leading zeros, then their digits.
      let ea = i + 1; while (ea < al && (ca = a.charCodeAt(ea)) >= 0x30 && ca <= 0x39) ea++;
      let eb = j + 1; while (eb < bl && (cb = b.charCodeAt(eb)) >= 0x30 && cb <= 0x39) eb++;
      while (i < ea && a.charCodeAt(i) === 0x30) i++;
      while (j < eb && b.charCodeAt(j) === 0x30) j++;
      if (ea - i !== eb - j) return ea - i < eb - j ? -1 : 1;
      for (; i < ea; i++, j++) {
        ca = a.charCodeAt(i); cb = b.charCodeAt(j);
        if (ca !== cb) return ca < cb ? -1 : 1;
      }
      continue;
    }
    if (da) ca = 0x30; else if (ca >= 0x41 && ca <= 0x5a) ca += 0x20;
    if (db) cb = 0x30; else if (cb >= 0x41 && cb <= 0x5a) cb += 0x20;
    if (ca !== cb) return ca < cb ? -1 : 1;
    i++; j++;
  }
}
/** Whether compareNameKeys may compare `name`. */
export const asciiName = (name: string) => ASCII.test(name);

// The keys and the last order made of each listing: the first screen and the interface sort the same
// listing once.
const keysCache = new WeakMap<readonly ApiFileEntry[], string[]>();
const sorted = new WeakMap<readonly ApiFileEntry[], { by: SortBy; desc: boolean; result: ApiFileEntry[] }>();

function keysOf(entries: readonly ApiFileEntry[]): string[] {
  let keys = keysCache.get(entries);
  if (!keys) {
    keys = entries.map((e) => nameKey(e.name));
    keysCache.set(entries, keys);
  }
  return keys;
}

/**
 * The first `count` entries of sortEntries' order, without ordering the rest or making every name's key:
 * what a screen shows first of a large listing. Names are compared straight, as far as ASCII takes them; one
 * that reaches further sends the listing through the whole order.
 */
export function firstSorted(entries: readonly ApiFileEntry[], key: SortKey, count: number): ApiFileEntry[] {
  if (key.by !== 'name') return sortEntries(entries, key).slice(0, count);
  const dir = key.desc ? -1 : 1;
  // The best `count` so far, in order. Most entries are only compared with the last of them, from the end of
  // the part of its name before a digit when they start with that part too (a folder of "file1" .. "file9999")
  // and it is ASCII.
  const best: ApiFileEntry[] = [];
  let last: ApiFileEntry | undefined;
  let lead = '';
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    const a = e.name;
    if (last) {
      if (e.is_dir !== last.is_dir) { if (!e.is_dir) continue; }
      else {
        const b = last.name;
        const k = compareKeysFrom(a, b, lead && a.startsWith(lead) ? lead.length : 0);
        if (k === BEYOND_ASCII) return sortEntries(entries, key).slice(0, count);
        if (dir * (k || (a < b ? -1 : a > b ? 1 : 0)) >= 0) continue;
      }
    }
    // After the last of the best that `e` does not come before.
    let lo = 0; let hi = best.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const m = best[mid];
      let order: number;
      if (e.is_dir !== m.is_dir) order = e.is_dir ? -1 : 1;
      else {
        const b = m.name;
        const k = compareKeysFrom(a, b, 0);
        if (k === BEYOND_ASCII) return sortEntries(entries, key).slice(0, count);
        order = dir * (k || (a < b ? -1 : a > b ? 1 : 0));
      }
      if (order < 0) hi = mid; else lo = mid + 1;
    }
    best.splice(lo, 0, e);
    if (best.length > count) best.pop();
    if (best.length === count) {
      last = best[count - 1];
      const digit = last.name.search(/[0-9]/);
      lead = digit < 0 ? last.name : last.name.slice(0, digit);
      if (!ASCII.test(lead)) lead = '';
    }
  }
  return best;
}

/** What follows a name's last dot ("" for none, and for a name that only starts with one); folders have none. */
export const extensionOf = (e: Pick<ApiFileEntry, 'name' | 'is_dir'>) => {
  const dot = e.name.lastIndexOf('.');
  return e.is_dir || dot <= 0 ? '' : e.name.slice(dot + 1).toLowerCase();
};

/** Folders first, then files; each group by the chosen column, names deciding ties. */
export function sortEntries(entries: readonly ApiFileEntry[], key: SortKey): ApiFileEntry[] {
  const known = sorted.get(entries);
  if (known && known.by === key.by && known.desc === key.desc) return [...known.result];
  const result = sortAnew(entries, key);
  sorted.set(entries, { by: key.by, desc: key.desc, result });
  return [...result];
}

function sortAnew(entries: readonly ApiFileEntry[], key: SortKey): ApiFileEntry[] {
  const dir = key.desc ? -1 : 1;
  const byCol = (a: ApiFileEntry, b: ApiFileEntry): number => {
    if (key.by === 'size') return (a.size ?? -1) - (b.size ?? -1);
    if (key.by === 'modified') return (a.modified ?? '').localeCompare(b.modified ?? '');
    return 0;
  };
  // Each name's key is made once per listing; the folder flag leads it, so folders come first either way.
  const keys = keysOf(entries);
  const items = entries.map((e, i) => ({ k: (e.is_dir ? '0' : '1') + keys[i], e, x: key.by === 'ext' ? extensionOf(e) : '' }));
  items.sort(key.by === 'name'
    ? (a, b) => byKey(a.k, b.k, a.e.name, b.e.name) * (a.e.is_dir === b.e.is_dir ? dir : 1)
    : (a, b) => {
      if (a.e.is_dir !== b.e.is_dir) return a.e.is_dir ? -1 : 1;
      return dir * ((key.by === 'ext' ? byKey(a.x, b.x, a.x, b.x) : byCol(a.e, b.e)) || byKey(a.k, b.k, a.e.name, b.e.name));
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
    if (v && (v.by === 'name' || v.by === 'ext' || v.by === 'size' || v.by === 'modified')) return { by: v.by, desc: !!v.desc };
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
