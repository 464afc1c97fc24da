// Order of the listing and quick search, both done in the browser so every source sorts alike.
import type { ApiFileEntry, Side } from './types';

export type SortBy = 'name' | 'size' | 'modified';
export interface SortKey { by: SortBy; desc: boolean }
export const DEFAULT_SORT: SortKey = { by: 'name', desc: false };

/**
 * A name's sort key: letters folded to lower case without accents, every run of digits as one number
 * ("0", its length, its digits, leading zeros dropped), every other character as itself. Keys compare by
 * code unit, so punctuation keeps its ASCII order against letters and digits ("main.c" before
 * "main_old.c", as `ls -v` sorts) and digits compare by value ("mod7" before "mod10").
 */
export function nameKey(name: string): string {
  const folded = name.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase();
  return folded.replace(/\d+/g, (run) => {
    const digits = run.replace(/^0+/, '');
    return '0' + String.fromCharCode(0x100 + digits.length) + digits;
  });
}

const byKey = (ka: string, kb: string, a: string, b: string) =>
  ka < kb ? -1 : ka > kb ? 1 : a < b ? -1 : a > b ? 1 : 0;

/** Name order; names equal but for case, accents or leading zeros keep a fixed order by their exact text. */
export function naturalCompare(a: string, b: string): number {
  return byKey(nameKey(a), nameKey(b), a, b);
}

/** Folders first, then files; each group by the chosen column, names deciding ties. */
export function sortEntries(entries: readonly ApiFileEntry[], key: SortKey): ApiFileEntry[] {
  const dir = key.desc ? -1 : 1;
  const byCol = (a: ApiFileEntry, b: ApiFileEntry): number => {
    if (key.by === 'size') return (a.size ?? -1) - (b.size ?? -1);
    if (key.by === 'modified') return (a.modified ?? '').localeCompare(b.modified ?? '');
    return 0;
  };
  // Each name's key is made once, not in every comparison of the sort.
  const keys = new Map<ApiFileEntry, string>();
  for (const e of entries) keys.set(e, nameKey(e.name));
  return [...entries].sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    return dir * (byCol(a, b) || byKey(keys.get(a)!, keys.get(b)!, a.name, b.name));
  });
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
