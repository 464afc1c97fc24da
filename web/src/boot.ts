// The start of the interface's script element. The interface's own code rides behind it in the same element as
// text in a comment (build.mjs), so the page's parser only scans past it. On the server's page that code is
// compiled and run once the first screen, which the page's first script writes, has been presented: neither
// stands between the panels' states and the first screen's frame. In demo mode, and on a page without the
// first script, it runs at once.
import { decodeCarried } from './lazy-text';
import { afterPresented } from './presented';
import { pageStart } from './transport';

// Spelled in two pieces so that this code never holds the marker itself; kept in step with build.mjs.
const MAIN_MARKER = ['/*varnolt', 'main-code*/'].join(':');
const script = document.currentScript;
// The interface's code runs outside this element: lazy-text.ts finds it here.
(window as unknown as { __varnoltScript?: Element | null }).__varnoltScript = script;
const own = script?.textContent ?? '';
const at = own.indexOf(MAIN_MARKER);
if (at < 0) throw new Error('the interface\'s code is missing from its script');
const from = own.indexOf('/*', at + MAIN_MARKER.length) + 2;
const code = decodeCarried(own.slice(from, own.indexOf('*/', from)));
// Run as a classic script of the page's own, at global scope, from a blob: as the lazy modules are (no
// eval, so a script-src rule without 'unsafe-eval' stays possible).
const run = () => {
  const element = document.createElement('script');
  element.src = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
  element.onload = () => URL.revokeObjectURL(element.src);
  document.head.append(element);
};
const first = pageStart();
if (first) first.written.then(() => afterPresented(run)); else run();
