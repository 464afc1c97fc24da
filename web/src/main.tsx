import { render } from 'preact';
import { Api } from './api';
import { App, askFirstStates } from './app';
import { DemoServer } from './demo';
import { browserTransport, pageStart } from './transport';
import { firstScreenOnceAnswered } from './first-screen';
import { afterPresented } from './presented';
import type { ApiPanelState, Side } from './types';
import { loadSort } from './sorting';
import './style.css';

const demo = new URLSearchParams(window.location.search).has('demo');
// The page's first script (early.ts) set the theme and an empty tab icon; the real icon comes once the page
// has painted (or a while has passed, for a page that is not shown).
let iconAdded = false;
const addIcon = () => {
  if (iconAdded) return;
  iconAdded = true;
  let favicon = document.head.querySelector<HTMLLinkElement>('link[rel="icon"]');
  if (!favicon) {
    favicon = document.createElement('link');
    favicon.rel = 'icon';
    document.head.appendChild(favicon);
  }
  favicon.href = 'data:image/svg+xml,' + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24" rx="5" fill="#2d5fa8"/>' +
    '<path d="M5 6h6v12H5zM13 6h6v12h-6z" fill="none" stroke="#fff" stroke-width="1.8"/></svg>');
};
setTimeout(addIcon, 1500);

const api = new Api(demo ? new DemoServer() : browserTransport());
// Lets browser tests and benchmarks look inside the demo's backend; the product bundle has no such hook.
if (VARNOLT_TEST_HOOKS && demo) (window as any).__varnoltDemo = api.transport;
// The first states: on the server's page the page's first script has them read already and writes the first
// screen from them (early.ts); here, in demo mode, their requests leave when this task ends and the first
// screen is written when both have answered. Once that frame is on the screen the interface starts over the
// first screen's elements, with the same states.
const first = askFirstStates(api);
const root = document.getElementById('root')!;
// Each state as it was when the first screen was written.
let arrived: Partial<Record<Side, ApiPanelState>> = {};

let started = false;
const start = () => {
  if (started) return;
  started = true;
  // Rendered over the first screen: the interface takes its elements as they are and changes what differs.
  root.removeAttribute('data-first-screen');
  render(<App api={api} demo={demo} first={first} shown={arrived} />, root);
};

const early = pageStart();
const written = early?.written ?? firstScreenOnceAnswered(first, { left: loadSort('left'), right: loadSort('right') }, demo);
written.then((shown) => {
  arrived = shown;
  afterPresented(() => { start(); setTimeout(addIcon); });
});
