// Evaluates, once, a module whose code bundle.js carries as text in a comment after a marker at
// its end (see build.mjs). The page "/" inlines only the part before the marker, so its start-up
// neither reads nor parses that code. The text comes from the running script when the page
// inlined the whole file, else from GET /webui/bundle.js, and runs as a module of this origin
// through a Blob URL of the page's own making.
const evaluated = new Map<string, Promise<unknown>>();

// Spelled in two pieces so that the start-up code, which the page inlines, never holds the marker itself.
export const LAZY_MARKER = ['/*varnolt', 'lazy-code*/'].join(':');
export const BUNDLE_URL = '/webui/bundle.js';

// Only readable while the script runs its start-up, so it is taken then; the interface's code runs after its
// element's start-up code (boot.ts), which leaves the element where it can be found.
const ownScript = typeof document === 'undefined' ? null
  : document.currentScript ?? (window as unknown as { __varnoltScript?: Element | null }).__varnoltScript ?? null;

/** The code in a carried comment; build.mjs wrote "~" as "~0", "*\/" as "~1" and a "<" that could end the script as "~2". */
export function decodeCarried(text: string): string {
  return text.replace(/~[012]/g, (m) => ['~', '*/', '<'][Number(m[1])]);
}

/**
 * The code of module `name` built with `stamp`, out of a bundle's text from its marker on; null when the
 * bundle has no such section (not a bundle with carried code, or one built from other sources).
 */
export function carriedCode(bundle: string, name: string, stamp: string): string | null {
  const at = bundle.indexOf(LAZY_MARKER);
  if (at < 0) return null;
  const head = `/*${name} ${stamp}\n`;
  const start = bundle.indexOf(head, at);
  if (start < 0) return null;
  const end = bundle.indexOf('*/', start + head.length);
  if (end < 0) return null;
  return decodeCarried(bundle.slice(start + head.length, end));
}

let fetched: Promise<string> | null = null;

/** The bundle's text: the running script's own when it holds the carried code, else the server's file. */
function bundleText(fetchText: (url: string) => Promise<string>): Promise<string> {
  const own = ownScript?.textContent ?? '';
  if (own.includes(LAZY_MARKER)) return Promise.resolve(own);
  if (!fetched) {
    const p = fetchText(BUNDLE_URL);
    fetched = p;
    // A failed fetch is tried again on the next use.
    p.catch(() => { if (fetched === p) fetched = null; });
  }
  return fetched;
}

// "no-store": a page must never be paired with an older bundle kept in the browser's cache.
async function fetchBundle(url: string): Promise<string> {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`);
  return r.text();
}

/** The code of section `name` built with `stamp`, from the bundle; rejects when the bundle has no such section. */
export function carriedText(name: string, stamp: string, fetchText = fetchBundle): Promise<string> {
  return bundleText(fetchText).then((bundle) => {
    const code = carriedCode(bundle, name, stamp);
    if (code === null) throw new Error('this page does not match the server\'s version: reload the page');
    return code;
  });
}

/** Loads module `name`, whose code build.mjs stamped `stamp`; a failure rejects, and the next call tries again. */
export function evaluateCarried<T>(name: string, stamp: string, fetchText = fetchBundle): Promise<T> {
  let p = evaluated.get(name);
  if (!p) {
    p = carriedText(name, stamp, fetchText).then((code) => {
      const url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
      const loaded = import(url);
      return loaded.finally(() => URL.revokeObjectURL(url));
    });
    const mine = p;
    mine.catch(() => { if (evaluated.get(name) === mine) evaluated.delete(name); });
    evaluated.set(name, mine);
  }
  return p as Promise<T>;
}
