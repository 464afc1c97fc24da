import { render } from 'preact';
import { Api } from './api';
import { App, askFirstStates } from './app';
import { DemoServer } from './demo';
import { browserTransport } from './transport';
import { firstScreenMarkup } from './first-screen';
import type { ApiPanelState, Side } from './types';
import { loadSort } from './sorting';
import './style.css';

const q = new URLSearchParams(window.location.search);
const demo = q.has('demo');
// "?theme=" chooses; without it the browser's preference does, and a change of it follows.
const lightPreferred = window.matchMedia?.('(prefers-color-scheme: light)');
const setTheme = () => {
  const asked = q.get('theme');
  document.documentElement.dataset.theme = asked === 'light' || asked === 'dark' ? asked : lightPreferred?.matches ? 'light' : 'dark';
};
setTheme();
lightPreferred?.addEventListener?.('change', setTheme);
// A tab icon from inside the script, so the browser does not ask the server for one. An empty one stands in
// until the page has painted (or a while has passed, for a page that is not shown): decoding the real one
// costs the main thread a dozen milliseconds just before the first screen's frame.
const favicon = document.createElement('link');
favicon.rel = 'icon';
favicon.href = 'data:,';
document.head.appendChild(favicon);
let iconAdded = false;
const addIcon = () => {
  if (iconAdded) return;
  iconAdded = true;
  favicon.href = 'data:image/svg+xml,' + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24" rx="5" fill="#2d5fa8"/>' +
    '<path d="M5 6h6v12H5zM13 6h6v12h-6z" fill="none" stroke="#fff" stroke-width="1.8"/></svg>');
};
setTimeout(addIcon, 1500);

const api = new Api(demo ? new DemoServer() : browserTransport());
// Lets browser tests and benchmarks look inside the demo's backend; the product bundle has no such hook.
if (VARNOLT_TEST_HOOKS && demo) (window as any).__varnoltDemo = api.transport;
// The panels' states are asked for first; their requests leave when this task ends. When both have
// answered, the first screen is written from them as text (first-screen.ts) and painted; once that frame is
// on the screen the interface starts over the first screen's elements, with the same states.
const first = askFirstStates(api);
// Read while the server answers: the first read of the storage takes a while.
const sorts = { left: loadSort('left'), right: loadSort('right') };
const root = document.getElementById('root')!;
// A server that has not answered by then gets the first screen without its panels' rows.
const STATES_WAIT_MS = 3000;
// Each state as it was when the first screen was written.
const arrived: Partial<Record<Side, ApiPanelState>> = {};

let started = false;
const start = () => {
  if (started) return;
  started = true;
  // Rendered over the first screen: the interface takes its elements as they are and changes what differs.
  root.removeAttribute('data-first-screen');
  render(<App api={api} demo={demo} first={first} shown={arrived} />, root);
};

/** Runs `then` once the frame now being made has been presented (the page's first contentful paint). */
function afterPresented(then: () => void) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    then();
    setTimeout(addIcon);
  };
  // A hidden page makes no frames.
  if (document.visibilityState !== 'visible') { setTimeout(run); return; }
  document.addEventListener('visibilitychange', () => setTimeout(run), { once: true });
  try {
    new PerformanceObserver((list, o) => {
      if (!list.getEntries().some((e) => e.name === 'first-contentful-paint')) return;
      o.disconnect();
      run();
    }).observe({ type: 'paint', buffered: true });
  } catch {
    // No paint timing: the task after the next frame has begun comes after this one was presented.
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(run)));
  }
}

let written = false;
const writeFirstScreen = () => {
  if (written) return;
  written = true;
  root.innerHTML = firstScreenMarkup({ left: arrived.left ?? null, right: arrived.right ?? null }, sorts, demo, window.innerHeight);
  root.setAttribute('data-first-screen', '');
  afterPresented(start);
};
for (const side of ['left', 'right'] as const) first[side].then((st) => { if (!written && Array.isArray(st?.entries)) arrived[side] = st; }, () => {});
Promise.allSettled([first.left, first.right]).then(writeFirstScreen);
setTimeout(writeFirstScreen, STATES_WAIT_MS);
