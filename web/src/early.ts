// The page's first script, in its head: asks for the panels' states before the style sheet and the
// interface's script are even read, so the server answers while the page loads. A worker (first-worker.ts)
// asks and parses them off the main thread and makes the first screen's views; the interface's transport
// takes each answer for the first request of its address (takePrefetched in transport.ts). Where no worker
// starts, the page asks itself. Demo mode asks nothing.
import type { Side } from './types';
import { type SortKey, loadSort } from './sorting';
import type { FirstView } from './first-view';
import { rowsInView } from './first-view';
import type { FirstWorkerIn, FirstWorkerOut } from './first-worker';

/** Set by build.mjs: the first states' worker's code. */
declare const VARNOLT_FIRST_WORKER: string;

/** The saved orders the first views were made in, and the views as they come. */
export interface FirstViews { sorts: Record<Side, SortKey>; views: Record<Side, Promise<FirstView | null>> }
const w = window as unknown as { __varnoltFirst?: Map<string, Promise<Response>>; __varnoltFirstViews?: FirstViews };
const sides = ['left', 'right'] as const;
const stateUrl = (side: Side) => `/api/panel/${side}/state`;

function ownFetches(first: Map<string, Promise<Response>>) {
  for (const side of sides) {
    const answer = window.fetch(stateUrl(side), { cache: 'no-store' });
    answer.catch(() => {});  // handled by whoever takes it
    first.set(stateUrl(side), answer);
  }
}

function startWorker(first: Map<string, Promise<Response>>): boolean {
  let worker: Worker;
  try {
    worker = new Worker(URL.createObjectURL(new Blob([VARNOLT_FIRST_WORKER], { type: 'text/javascript' })));
  } catch {
    return false;
  }
  type Settle<T> = { ok: (v: T | Promise<T>) => void; no: (e: unknown) => void };
  const answers = {} as Record<Side, Settle<Response>>;
  const views = {} as Record<Side, Settle<FirstView | null>>;
  const viewPromises = {} as Record<Side, Promise<FirstView | null>>;
  for (const side of sides) {
    const answer = new Promise<Response>((ok, no) => { answers[side] = { ok, no }; });
    answer.catch(() => {});  // handled by whoever takes it
    first.set(stateUrl(side), answer);
    viewPromises[side] = new Promise((ok, no) => { views[side] = { ok, no }; });
  }
  const answered = new Set<Side>();
  worker.onmessage = ({ data: m }: MessageEvent<FirstWorkerOut>) => {
    if (m.kind !== 'view') answered.add(m.side);
    if (m.kind === 'answer') {
      try {
        answers[m.side].ok(new Response(m.text, { status: m.status, statusText: m.statusText, headers: m.type ? { 'content-type': m.type } : {} }));
      } catch (e) {
        answers[m.side].no(e);
      }
    } else if (m.kind === 'failed') {
      answers[m.side].no(new TypeError(m.error));
    } else {
      views[m.side].ok(m.view);
    }
  };
  // A worker that cannot run: the page asks itself, and the first screen shows no rows of its own.
  worker.onerror = () => {
    for (const side of sides) {
      if (!answered.has(side)) answers[side].ok(window.fetch(stateUrl(side), { cache: 'no-store' }));
      answered.add(side);
      views[side].ok(null);
    }
  };
  const start: FirstWorkerIn = { origin: window.location.origin, rows: rowsInView(window.innerHeight) };
  worker.postMessage(start);
  // Read while the server answers (the first read of the storage takes a while), so the worker orders the
  // rows as soon as it has parsed the states.
  const sorts = { left: loadSort('left'), right: loadSort('right') };
  const order: FirstWorkerIn = { sorts };
  worker.postMessage(order);
  w.__varnoltFirstViews = { sorts, views: viewPromises };
  return true;
}

if (!new URLSearchParams(window.location.search).has('demo')) {
  const first = new Map<string, Promise<Response>>();
  if (!startWorker(first)) ownFetches(first);
  w.__varnoltFirst = first;
}
