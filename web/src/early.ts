// The page's first script, in its head. Before anything else (its first import, first-requests.ts) it asks for
// the panels' states, while the style sheet and the interface's script are still to be read; then it sets the
// theme and a placeholder tab icon, and writes the first screen from the states as soon as both have answered
// (first-screen.ts): the interface's script is neither waited for nor in the way. The interface's transport
// takes each answer, already parsed, for the first request of its address (takePrefetched in transport.ts), and
// the interface's code is run once the first screen is on the screen (boot.ts, main.tsx). Demo mode asks
// nothing: its first screen is written by main.tsx.
import { answers, demo, states } from './first-requests';
import { holdKeys } from './early-keys';
import { firstScreenOnceAnswered } from './first-screen';
import { loadSort } from './sorting';
import type { PageStart } from './transport';

// From now on a key the interface acts on waits for it (held-keys.ts plays them).
(window as unknown as { __varnoltKeys?: unknown }).__varnoltKeys = holdKeys(window as unknown as Parameters<typeof holdKeys>[0]);

// "?theme=" chooses; without it the browser's preference does, and a change of it follows.
const asked = new URLSearchParams(window.location.search).get('theme');
const lightPreferred = window.matchMedia?.('(prefers-color-scheme: light)');
const setTheme = () => {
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

if (!demo) {
  // Read while the server answers: the first read of the storage takes a while.
  const sorts = { left: loadSort('left'), right: loadSort('right') };
  const start: PageStart = { answers, written: firstScreenOnceAnswered(states, sorts, false) };
  (window as unknown as { __varnoltFirst?: PageStart }).__varnoltFirst = start;
}
