// The start of the interface's script element. The interface's own code rides behind it in the same element,
// deflated and packed in a comment (build.mjs, pack.mjs), so the page's parser only scans a fifth of its
// characters. On the server's page that code is unpacked, compiled and run once the first screen, which the
// page's first script writes, has been presented: none of it stands between the panels' states and the first
// screen's frame. In demo mode, and on a page without the first script, it runs at once.
import { carriedText } from './lazy-text';
import { inflatePacked } from './packed-text';
import { afterPresented } from './presented';
import { pageStart } from './transport';

// Spelled in two pieces so that this code never holds the marker itself; kept in step with build.mjs.
const MAIN_MARKER = ['/*varnolt', 'main-code*/'].join(':');
const script = document.currentScript;
// The interface's code runs outside this element: lazy-text.ts finds it here.
(window as unknown as { __varnoltScript?: Element | null }).__varnoltScript = script;

/** The interface's code: unpacked from this element, else (a browser that cannot inflate) from the bundle's plain copy. */
async function mainCode(): Promise<string> {
  const own = script?.textContent ?? '';
  const at = own.indexOf(MAIN_MARKER);
  if (at < 0) throw new Error('the interface\'s code is missing from its script');
  const from = own.indexOf('/*', at + MAIN_MARKER.length) + 2;
  try {
    return await inflatePacked(own.slice(from, own.indexOf('*/', from)).trim());
  } catch {
    return carriedText('main', VARNOLT_MAIN_STAMP);
  }
}

// Run as a classic script of the page's own, at global scope, from a blob: as the lazy modules are (no
// eval, so a script-src rule without 'unsafe-eval' stays possible).
const run = () => mainCode().then((code) => {
  const element = document.createElement('script');
  element.src = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
  element.onload = () => URL.revokeObjectURL(element.src);
  document.head.append(element);
});
const first = pageStart();
if (first) first.written.then(() => afterPresented(run)); else run();
