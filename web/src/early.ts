// The page's first script, in its head: asks for the panels' states before the style sheet and the
// interface's script are even read, so the server answers while the page loads. A worker (first-worker.ts)
// parses each answer off the main thread and makes the first screen's view of it; the interface's transport
// takes each answer for the first request of its address (takePrefetched in transport.ts). Where no worker
// starts, the page parses the states itself. Demo mode asks nothing.
import type { Side } from './types';
import { type SortKey, loadSort } from './sorting';
import { type FirstView, rowsInView } from './first-view';
import type { FirstWorkerIn, FirstWorkerOut } from './first-worker';

/** Set by build.mjs: the first states' worker's code. */
declare const VARNOLT_FIRST_WORKER: string;

/** The saved orders the first views were made in, and the views as they come. */
export interface FirstViews { sorts: Record<Side, SortKey>; views: Record<Side, Promise<FirstView | null>> }
const w = window as unknown as { __varnoltFirst?: Map<string, Promise<Response>>; __varnoltFirstViews?: FirstViews };
const sides = ['left', 'right'] as const;

function startWorker(): Worker | null {
  try {
    return new Worker(URL.createObjectURL(new Blob([VARNOLT_FIRST_WORKER], { type: 'text/javascript' })));
  } catch {
    return null;
  }
}

if (!new URLSearchParams(window.location.search).has('demo')) {
  const first = new Map<string, Promise<Response>>();
  const asked = {} as Record<Side, Promise<Response>>;
  for (const side of sides) {
    const url = `/api/panel/${side}/state`;
    asked[side] = window.fetch(url, { cache: 'no-store' });
    asked[side].catch(() => {});  // handled by whoever takes it
    first.set(url, asked[side]);
  }
  const worker = startWorker();
  if (worker) {
    let failed = false;
    const viewed = {} as Record<Side, (v: FirstView | null) => void>;
    const views = {} as Record<Side, Promise<FirstView | null>>;
    // Answers whose bytes are with the worker: settled with the bytes it hands back.
    const lent: Partial<Record<Side, { ok: (r: Response | Promise<Response>) => void; init: ResponseInit }>> = {};
    for (const side of sides) {
      const url = `/api/panel/${side}/state`;
      views[side] = new Promise((ok) => { viewed[side] = ok; });
      // A successful answer goes to the worker as bytes and comes back with its view; any other stays as it is.
      const answer = asked[side].then(async (r) => {
        if (!r.ok || failed) { viewed[side](null); return r; }
        const init = { status: r.status, statusText: r.statusText, headers: r.headers };
        const bytes = await r.arrayBuffer();
        if (failed) { viewed[side](null); return new Response(bytes, init); }
        return new Promise<Response>((ok) => {
          lent[side] = { ok, init };
          const m: FirstWorkerIn = { kind: 'state', side, bytes };
          worker.postMessage(m, [bytes]);
        });
      });
      answer.catch(() => viewed[side](null));
      first.set(url, answer);
    }
    worker.onmessage = ({ data: m }: MessageEvent<FirstWorkerOut>) => {
      lent[m.side]?.ok(new Response(m.bytes, lent[m.side]!.init));
      viewed[m.side](m.view);
    };
    // A worker that cannot run keeps the bytes it was sent: those states are asked for again.
    worker.onerror = () => {
      failed = true;
      for (const side of sides) {
        lent[side]?.ok(window.fetch(`/api/panel/${side}/state`, { cache: 'no-store' }));
        viewed[side](null);
      }
    };
    // Read while the server answers (the first read of the storage takes a while).
    const sorts = { left: loadSort('left'), right: loadSort('right') };
    const order: FirstWorkerIn = { kind: 'order', rows: rowsInView(window.innerHeight), sorts };
    worker.postMessage(order);
    w.__varnoltFirstViews = { sorts, views };
  }
  w.__varnoltFirst = first;
}
