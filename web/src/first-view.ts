// What the first screen shows of a panel's state: its rows in view in the saved order, where the cursor
// is and the status line's counts. Made where the state was parsed (first-worker.ts, off the page's main
// thread, or main.tsx when there is no worker), so the screen's writer never walks a whole listing.
import type { ApiFileEntry, ApiPanelState } from './types';
import { type SortKey, firstSorted, sortEntries } from './sorting';

export const ROW_H = 26;
// Everything above and below a panel's rows: the top bar, the panes' padding, a panel's tabs, tool bar,
// column heads and status line, the function keys. Rows beyond the window are cut off by the panel.
const CHROME_H = 200;
/** How many rows a first screen of this height shows (a few more than fit, never fewer than one). */
export const rowsInView = (height: number) => Math.max(1, Math.ceil((height - CHROME_H) / ROW_H) + 2);

export interface FirstView {
  /** The state with its entries left out. */
  state: ApiPanelState;
  count: number;
  dirs: number;
  /** The files' sizes added up. */
  total: number;
  /** The first rows in the saved order. */
  rows: ApiFileEntry[];
  cursor: number;
}

export function firstViewOf(st: ApiPanelState, sort: SortKey, rows: number): FirstView {
  let shown: ApiFileEntry[] = [];
  let cursor = 0; let dirs = 0; let total = 0;
  if (!st.showing_selector) {
    // Only the rows in view are ordered; a remembered entry (the cursor's) needs the whole order.
    if (st.selected) {
      const all = sortEntries(st.entries, sort);
      cursor = Math.max(0, all.findIndex((e) => e.name === st.selected));
      shown = all.slice(0, rows);
    } else {
      shown = firstSorted(st.entries, sort, rows);
    }
    for (const e of st.entries) { if (e.is_dir) dirs++; total += e.size ?? 0; }
  }
  return { state: { ...st, entries: [] }, count: st.entries.length, dirs, total, rows: shown, cursor };
}
