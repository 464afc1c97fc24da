// The first states' worker, started by the page's first script (early.ts): fetches both panels' states,
// hands each answer's text to the page as it comes, parses it here and, once the page has sent the saved
// orders, sends each panel's first view (first-view.ts). The page's main thread meanwhile reads its style
// sheet and script, and parses a state only after the first screen is on the screen.
import type { ApiPanelState, Side } from './types';
import type { SortKey } from './sorting';
import { type FirstView, firstViewOf } from './first-view';

export type FirstWorkerIn = { origin: string; rows: number } | { sorts: Record<Side, SortKey> };
export type FirstWorkerOut =
  | { kind: 'answer'; side: Side; status: number; statusText: string; type: string | null; text: string }
  | { kind: 'failed'; side: Side; error: string }
  | { kind: 'view'; side: Side; view: FirstView | null };

const scope = self as unknown as { postMessage(m: FirstWorkerOut): void; onmessage: ((e: { data: FirstWorkerIn }) => void) | null };
const states: Partial<Record<Side, ApiPanelState | null>> = {};
const sent = new Set<Side>();
let sorts: Record<Side, SortKey> | null = null;
let rows = 1;

function sendView(side: Side) {
  const st = states[side];
  if (!sorts || st === undefined || sent.has(side)) return;
  sent.add(side);
  let view: FirstView | null = null;
  try { if (st) view = firstViewOf(st, sorts[side], rows); } catch { /* the page shows the panel without rows */ }
  scope.postMessage({ kind: 'view', side, view });
}

async function ask(origin: string, side: Side) {
  let st: ApiPanelState | null = null;
  try {
    const r = await fetch(`${origin}/api/panel/${side}/state`, { cache: 'no-store' });
    const text = await r.text();
    scope.postMessage({ kind: 'answer', side, status: r.status, statusText: r.statusText, type: r.headers.get('content-type'), text });
    if (r.ok) {
      const v = JSON.parse(text);
      if (v && typeof v === 'object' && Array.isArray(v.entries)) st = v;
    }
  } catch (e) {
    if (!(e instanceof SyntaxError)) scope.postMessage({ kind: 'failed', side, error: String((e as Error)?.message ?? e) });
  }
  states[side] = st;
  sendView(side);
}

scope.onmessage = ({ data }) => {
  if ('origin' in data) {
    rows = data.rows;
    for (const side of ['left', 'right'] as const) void ask(data.origin, side);
  } else {
    sorts = data.sorts;
    for (const side of ['left', 'right'] as const) sendView(side);
  }
};
