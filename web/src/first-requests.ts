// The panels' first states, asked for by the page's first script before anything else it does (its first
// import): each answer read whole and, when 2xx, parsed. Demo mode asks nothing.
import type { FirstAnswer } from './transport';
import type { Side } from './types';

export const demo = new URLSearchParams(window.location.search).has('demo');
/** Each answer by its address, for the interface's transport (takePrefetched). */
export const answers = new Map<string, Promise<FirstAnswer>>();
/** Each side's parsed state (undefined when the answer was no state). */
export const states = {} as Record<Side, Promise<unknown>>;

if (!demo) {
  for (const side of ['left', 'right'] as const) {
    const url = `/api/panel/${side}/state`;
    const answer = window.fetch(url, { cache: 'no-store' }).then(async (r): Promise<FirstAnswer> => {
      const a: FirstAnswer = { status: r.status, statusText: r.statusText, text: await r.text() };
      if (r.ok && a.text) try { a.parsed = JSON.parse(a.text); } catch { /* the interface says what it got */ }
      return a;
    });
    answer.catch(() => {});  // handled by whoever takes it
    answers.set(url, answer);
    states[side] = answer.then((a) => a.parsed);
  }
}
