// The page's first script, in its head. It sets the theme and a placeholder tab icon, asks for the panels'
// states before the style sheet and the interface's script are even read, and writes the first screen from
// them as soon as both have answered (first-screen.ts): the interface's script is neither waited for nor in
// the way. The interface's transport takes each answer, already parsed, for the first request of its
// address (takePrefetched in transport.ts) and starts over the first screen once it is on the screen
// (main.tsx). Demo mode asks nothing: its first screen is written by main.tsx.
import { firstScreenOnceAnswered } from './first-screen';
import { loadSort } from './sorting';
import type { FirstAnswer, PageStart } from './transport';
import type { Side } from './types';

const q = new URLSearchParams(window.location.search);
// "?theme=" chooses; without it the browser's preference does, and a change of it follows.
const lightPreferred = window.matchMedia?.('(prefers-color-scheme: light)');
const setTheme = () => {
  const asked = q.get('theme');
  document.documentElement.dataset.theme = asked === 'light' || asked === 'dark' ? asked : lightPreferred?.matches ? 'light' : 'dark';
};
setTheme();
lightPreferred?.addEventListener?.('change', setTheme);
// An empty tab icon keeps the browser from asking the server for one; main.tsx puts the real one in once
// the page has painted (decoding it costs the main thread a dozen milliseconds just before the first frame).
const favicon = document.createElement('link');
favicon.rel = 'icon';
favicon.href = 'data:,';
document.head.appendChild(favicon);

if (!q.has('demo')) {
  const answers = new Map<string, Promise<FirstAnswer>>();
  const states = {} as Record<Side, Promise<unknown>>;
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
  // Read while the server answers: the first read of the storage takes a while.
  const sorts = { left: loadSort('left'), right: loadSort('right') };
  const start: PageStart = { answers, written: firstScreenOnceAnswered(states, sorts, false) };
  (window as unknown as { __varnoltFirst?: PageStart }).__varnoltFirst = start;
}
