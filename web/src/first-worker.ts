// The first states' worker, started by the page's first script (early.ts): takes each panel's state as the
// bytes the page received, parses it here and hands the bytes back with the panel's first view (first-view.ts)
// in the saved order. The page's main thread meanwhile reads its style sheet and script, and parses a state
// only after the first screen is on the screen.
import type { ApiPanelState, Side } from './types';
import type { SortKey } from './sorting';
import { type FirstView, firstViewOf } from './first-view';

export type FirstWorkerIn =
  | { kind: 'order'; rows: number; sorts: Record<Side, SortKey> }
  | { kind: 'state'; side: Side; bytes: ArrayBuffer };
export interface FirstWorkerOut { side: Side; bytes: ArrayBuffer; view: FirstView | null }

const scope = self as unknown as {
  postMessage(m: FirstWorkerOut, transfer: Transferable[]): void;
  onmessage: ((e: { data: FirstWorkerIn }) => void) | null;
};
let order: Extract<FirstWorkerIn, { kind: 'order' }> | null = null;
const waiting: Extract<FirstWorkerIn, { kind: 'state' }>[] = [];

function viewOf({ side, bytes }: Extract<FirstWorkerIn, { kind: 'state' }>) {
  let view: FirstView | null = null;
  try {
    const st = JSON.parse(new TextDecoder().decode(bytes)) as ApiPanelState;
    if (st && typeof st === 'object' && Array.isArray(st.entries)) view = firstViewOf(st, order!.sorts[side], order!.rows);
  } catch { /* not a state: the page shows the panel without rows, and the interface says why */ }
  scope.postMessage({ side, bytes, view }, [bytes]);
}

scope.onmessage = ({ data }) => {
  if (data.kind === 'order') {
    order = data;
    for (const m of waiting.splice(0)) viewOf(m);
  } else if (order) {
    viewOf(data);
  } else {
    waiting.push(data);
  }
};
