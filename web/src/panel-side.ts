// One side's panel as the page holds it: the server's state (sorted here), the cursor, the marks, the
// quick search, the source tile, the terminal, the failures shown by the panel. Every change is a pure
// function of the state before; usePanelSide keeps it and adds what is not state (timers, geometry).
import { useRef } from 'preact/hooks';
import type { ApiFileEntry, ApiLevel, ApiPanelState, Side, ViewMode } from './types';
import { VIEW_MODES } from './types';
import { leftChild, moveCursor, rangeIndices, type Action, type KeyLike } from './keys';
import { isSearchChar, loadSort, nextSort, quickFind, saveSort, sortEntries, type SortBy, type SortKey } from './sorting';
import type { Geometry } from './panel';
import type { Notice } from './operations-ui';
import { browserTimers, createStore, nextId, useStore, type Store, type Timers } from './store';

export interface SideState {
  panel: ApiPanelState | null;
  cursor: number;
  /** Marked entries, by path. */
  marks: Set<string>;
  /** Where a shift-click range starts. */
  anchor: number;
  /** A folder just made or an item just renamed: it takes the cursor once it is listed. */
  awaited: string | null;
  /** The view mode chosen in this browser (the server keeps none), over the server's. */
  viewMode: ViewMode | null;
  sort: SortKey;
  /** Letters typed so far in a quick search. */
  search: string;
  /** What was typed last in a quick search when no name starts with it: shown until the next key. */
  searchMiss: string;
  /** The source tile under the keyboard cursor. */
  tile: number;
  /** Where the panel was before the source list opened, and the item under its cursor: Esc or a failed open goes back there. */
  beforeSources: Place | null;
  /** A folder being opened: until it is listed, keys that act on entries do nothing. */
  loading: { id: number; label: string } | null;
  /** Where the cursor stood before the page was loaded again, for the first listing that shows that folder. */
  restore: Place | null;
  termShown: boolean;
  termRunning: boolean;
  /** Why the folder has no listing. */
  listError: string | null;
  notices: Notice[];
}

/** A panel's place: its levels, and the name under its cursor. */
export interface Place { levels: ApiLevel[]; name: string | null }

export const initialSide = (sort: SortKey, restore: Place | null = null): SideState => ({
  panel: null, cursor: 0, marks: new Set(), anchor: 0, awaited: null, viewMode: null, sort, search: '', searchMiss: '', tile: 0,
  beforeSources: null, loading: null, restore, termShown: false, termRunning: false, listError: null, notices: [],
});

const listing = (s: SideState) => (s.panel && !s.panel.showing_selector ? s.panel.entries : []);

/** The same levels by name: the same folder of the same source. */
export const sameLevels = (a: readonly { name: string }[], b: readonly { name: string }[]) =>
  a.length === b.length && a.every((l, i) => l.name === b[i].name);

/** Where a side is now, for going back to it or restoring it after a reload; null on the source list. */
export function placeOfSide(s: SideState): Place | null {
  const st = s.panel;
  if (!st || st.showing_selector) return null;
  return { levels: st.levels, name: st.entries[s.cursor]?.name ?? null };
}

/** A state from the server: sorted, the cursor placed, the marks kept that are still listed. */
export function arrive(s: SideState, raw: ApiPanelState): SideState {
  const st = { ...raw, entries: sortEntries(raw.entries, s.sort) };
  const old = s.panel;
  const sameFolder = !!old && !old.showing_selector && !st.showing_selector && old.path === st.path && sameLevels(old.levels, st.levels);
  let idx = -1;
  let awaited = s.awaited;
  // The first listing of the folder the page showed before it was loaded again takes its cursor back.
  let restore = s.restore;
  if (restore && !st.showing_selector && sameLevels(restore.levels, st.levels)) {
    const name = restore.name;
    if (name !== null) idx = st.entries.findIndex((e) => e.name === name);
    restore = null;
  }
  // The server's remembered entry places the cursor on arrival in a folder; a refresh keeps the user's cursor.
  if (idx < 0 && !sameFolder && st.selected) idx = st.entries.findIndex((e) => e.name === st.selected);
  // Leaving a folder or archive: the cursor goes to the item that was left.
  if (idx < 0 && !sameFolder && old && !old.showing_selector && !st.showing_selector) {
    const left = leftChild(old.levels, st.levels);
    if (left !== null) idx = st.entries.findIndex((e) => e.name === left);
  }
  if (sameFolder && awaited !== null) {
    const k = st.entries.findIndex((e) => e.name === awaited);
    if (k >= 0) { idx = k; awaited = null; }
  }
  if (idx < 0 && sameFolder && old) {
    const name = old.entries[s.cursor]?.name;
    idx = name !== undefined ? st.entries.findIndex((e) => e.name === name) : -1;
    if (idx < 0) idx = Math.min(s.cursor, st.entries.length - 1);
  }
  const marks = new Set<string>();
  if (sameFolder) for (const e of st.entries) if (s.marks.has(e.path)) marks.add(e.path);
  return { ...s, panel: st, cursor: Math.max(0, idx), marks, awaited, restore };
}

/** A cursor key in the listing. */
export function step(s: SideState, to: Extract<Action, { kind: 'move' }>['to'], g: Geometry): SideState {
  return { ...s, cursor: moveCursor(s.cursor, listing(s).length, to, g.cols, g.pageRows) };
}

/** Shift with a cursor key: the entries passed over are marked, the one the cursor lands on is not (at an end, the last one is). */
export function stepMarking(s: SideState, to: Extract<Action, { kind: 'move' }>['to'], g: Geometry): SideState {
  const entries = listing(s);
  if (!entries.length) return s;
  const from = Math.min(s.cursor, entries.length - 1);
  const cursor = moveCursor(from, entries.length, to, g.cols, g.pageRows);
  const passed = cursor === from ? [from] : cursor > from ? rangeIndices(from, cursor - 1) : rangeIndices(cursor + 1, from);
  return { ...s, cursor, marks: new Set([...s.marks, ...passed.map((i) => entries[i].path)]) };
}

/** *: every entry's mark turned over. */
export function invertMarks(s: SideState): SideState {
  const entries = listing(s);
  if (!entries.length) return s;
  return { ...s, marks: new Set(entries.filter((e) => !s.marks.has(e.path)).map((e) => e.path)) };
}

const toggled = (marks: Set<string>, path: string) => {
  const n = new Set(marks);
  if (n.has(path)) n.delete(path); else n.add(path);
  return n;
};

/** Insert or Space: marks or unmarks the entry under the cursor and steps down. */
export function toggleMark(s: SideState): SideState {
  const entries = listing(s);
  const e = entries[s.cursor];
  if (!e) return s;
  return { ...s, marks: toggled(s.marks, e.path), cursor: Math.min(s.cursor + 1, entries.length - 1) };
}

/** Marks every entry, or none when all are marked. */
export function markAll(s: SideState): SideState {
  if (!s.panel) return s;
  const entries = listing(s);
  return { ...s, marks: s.marks.size === entries.length ? new Set() : new Set(entries.map((e) => e.path)) };
}

export const unmarkAll = (s: SideState): SideState => ({ ...s, marks: new Set() });

/** A click on row `i`: shift adds the range from the last plain or Ctrl click, Ctrl toggles one. */
export function clickRow(s: SideState, i: number, mods: { shift: boolean; ctrl: boolean }): SideState {
  if (!s.panel) return s;
  const entries = s.panel.entries;
  if (mods.shift) {
    const paths = rangeIndices(s.anchor, i).map((k) => entries[k].path);
    return { ...s, marks: new Set([...s.marks, ...paths]), cursor: i };
  }
  const marks = mods.ctrl ? toggled(s.marks, entries[i].path) : s.marks;
  return { ...s, marks, anchor: i, cursor: i };
}

/** What an operation works on: the marked entries, else the one under the cursor. */
export function targets(s: SideState): ApiFileEntry[] {
  const entries = listing(s);
  const chosen = entries.filter((e) => s.marks.has(e.path));
  if (chosen.length) return chosen;
  const cur = entries[s.cursor];
  return cur ? [cur] : [];
}

/** Sorted by another key, the cursor staying on the same item. */
export function resorted(s: SideState, sort: SortKey): SideState {
  if (!s.panel) return { ...s, sort };
  const name = s.panel.entries[s.cursor]?.name;
  const entries = sortEntries(s.panel.entries, sort);
  return { ...s, sort, panel: { ...s.panel, entries }, cursor: Math.max(0, entries.findIndex((e) => e.name === name)) };
}

export const modeOf = (s: SideState): ViewMode => {
  const m = s.viewMode ?? s.panel?.view_mode;
  return (VIEW_MODES as string[]).includes(m ?? '') ? (m as ViewMode) : 'list';
};

export interface SearchStep {
  state: SideState;
  /** The key belongs to the search: nothing else acts on it. */
  taken: boolean;
  /** What happens to the pause that ends the search. */
  timer: 'restart' | 'stop' | 'keep';
}

/** Quick search: the typed prefix moves the cursor to the first name starting with it. */
export function searchStep(s: SideState, ev: KeyLike): SearchStep {
  if (!s.panel || s.panel.showing_selector) return { state: s, taken: false, timer: 'keep' };
  const cur = s.search;
  const plain = !ev.ctrlKey && !ev.altKey && !ev.metaKey;
  // What found nothing is said until the next key; Backspace or Esc then only take that away.
  if (!cur && s.searchMiss && plain && (ev.key === 'Backspace' || ev.key === 'Escape')) return { state: endSearch(s), taken: true, timer: 'stop' };
  const t = s.searchMiss ? { ...s, searchMiss: '' } : s;
  const untaken: SearchStep = { state: t, taken: false, timer: t === s ? 'keep' : 'stop' };
  let q: string;
  // A blank starts no search (Space marks), but inside one it is part of the name looked for.
  // "*" turns the marks over unless a search is under way.
  if (!cur && ev.key === '*') return untaken;
  if (isSearchChar(ev) || (cur && ev.key === ' ' && plain)) q = cur + ev.key;
  else if (cur && ev.key === 'Backspace') q = cur.slice(0, -1);
  else if (cur && ev.key === 'Escape') return { state: endSearch(s), taken: true, timer: 'stop' };
  else return cur ? { state: endSearch(s), taken: false, timer: 'stop' } : untaken;
  const i = quickFind(s.panel.entries.map((e) => e.name), q);
  // A prefix nothing starts with is not kept: the cursor stays on the last match, and the panel says what found nothing.
  if (i < 0 && q.length > cur.length) return { state: { ...s, searchMiss: q }, taken: true, timer: 'restart' };
  return { state: { ...t, search: q, cursor: i >= 0 ? i : s.cursor }, taken: true, timer: 'restart' };
}

export const endSearch = (s: SideState): SideState => (s.search || s.searchMiss ? { ...s, search: '', searchMiss: '' } : s);

/** A cursor key on the source selector's tiles (`count` of them, `cols` to a row). */
export function stepTile(s: SideState, to: Extract<Action, { kind: 'move' }>['to'], count: number, cols: number): SideState {
  const cur = Math.min(s.tile, Math.max(0, count - 1));
  return { ...s, tile: moveCursor(cur, count, to, cols, Math.max(1, Math.ceil(count / cols))) };
}

/** A failure stays by its panel until the user dismisses it; the same text is not shown twice. */
export function withNotice(s: SideState, id: number, text: string): SideState {
  if (s.notices.some((x) => x.text === text)) return s;
  return { ...s, notices: [...s.notices.slice(-4), { id, text }] };
}
export const withoutNotice = (s: SideState, id: number): SideState => ({ ...s, notices: s.notices.filter((x) => x.id !== id) });
export const withoutNotices = (s: SideState): SideState => (s.notices.length ? { ...s, notices: [] } : s);

/** The panel sets out for another folder: its notices were about the one it leaves. */
export const startLoading = (s: SideState, id: number, label: string): SideState =>
  ({ ...withoutNotices(s), loading: { id, label }, restore: null, search: '', searchMiss: '' });
/** The navigation `id` has ended (listed or failed); a later one still loading stays. */
export const endLoading = (s: SideState, id: number): SideState => (s.loading?.id === id ? { ...s, loading: null } : s);

export const withListError = (s: SideState, listError: string | null): SideState => (s.listError === listError ? s : { ...s, listError });

/** A side's panel: its state and what acts on it beside the state (timers, the listing's geometry, the stored sort). */
export function panelSide(side: Side, store: Store<SideState>, timers: Timers = browserTimers) {
  const { get, update } = store;
  let searchTimer: unknown;
  let relistTimers: unknown[] = [];
  const stopSearch = () => { timers.clear(searchTimer); update(endSearch); };
  return {
    side, get, update,
    /** Columns and rows of a page as last laid out, for the cursor keys. */
    geometry: { current: { cols: 1, pageRows: 20 } as Geometry },
    arrive: (raw: ApiPanelState) => update((s) => arrive(s, raw)),
    notice: (text: string) => update((s) => withNotice(s, nextId(), text)),
    /** Takes a key for the quick search when it belongs to it; a pause of 1.5 s ends the search. */
    searchKey(ev: KeyLike): boolean {
      const r = searchStep(get(), ev);
      if (r.timer !== 'keep') timers.clear(searchTimer);
      if (r.timer === 'restart') searchTimer = timers.set(stopSearch, 1500);
      update(() => r.state);
      return r.taken;
    },
    /** Sorts by a column (again: reversed); the choice is kept for the next visit. */
    sortBy(by: SortBy) {
      const key = nextSort(get().sort, by);
      saveSort(side, key);
      update((s) => resorted(s, key));
    },
    /** Runs `relist` shortly, and once more later, dropping what an earlier call planned. */
    relistSoon(relist: () => void) {
      for (const t of relistTimers) timers.clear(t);
      relistTimers = [700, 3000].map((ms) => timers.set(relist, ms));
    },
  };
}
export type PanelSide = ReturnType<typeof panelSide>;

// Each side's place in this tab, so a reload puts the cursor back on its item.
const PLACE = 'varnolt.place.';
export function loadPlace(side: Side): Place | null {
  try {
    const v = JSON.parse(sessionStorage.getItem(PLACE + side) ?? 'null');
    if (v && Array.isArray(v.levels) && v.levels.every((l: unknown) => typeof (l as ApiLevel)?.name === 'string')
      && (v.name === null || typeof v.name === 'string')) return { levels: v.levels, name: v.name };
  } catch { /* no storage or a stale value */ }
  return null;
}
export function savePlace(side: Side, place: Place | null) {
  try {
    if (place) sessionStorage.setItem(PLACE + side, JSON.stringify({ levels: place.levels.map((l) => ({ name: l.name })), name: place.name }));
  } catch { /* private mode: nothing to restore */ }
}

export function usePanelSide(side: Side, first?: ApiPanelState): PanelSide {
  // A state already in (the first screen's) is there on the first render, which then keeps that screen's rows.
  const store = useStore(() => {
    const s = initialSide(loadSort(side), loadPlace(side));
    return first ? arrive(s, first) : s;
  });
  const ctl = useRef<PanelSide | null>(null);
  if (!ctl.current) ctl.current = panelSide(side, store);
  return ctl.current;
}
