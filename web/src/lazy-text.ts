// Evaluates, once, a module that the page carries as text inside a comment: the start-up
// skips a comment almost for free, where code would be parsed and a string copied. The text
// comes out of the carrier function's own source and runs as a module of this origin
// through a Blob URL of the page's own making.
const evaluated = new Map<string, Promise<unknown>>();

/** The code in a carrier's comment; build.mjs wrote "~" as "~0", "*\/" as "~1" and a "<" that could end the script as "~2". */
export function carriedText(carrier: () => void): string {
  const src = carrier.toString();
  return src.slice(src.indexOf('/*') + 2, src.lastIndexOf('*/')).replace(/~[012]/g, (m) => ['~', '*/', '<'][Number(m[1])]);
}

export function evaluateText<T>(name: string, carrier: () => void): Promise<T> {
  let p = evaluated.get(name);
  if (!p) {
    const url = URL.createObjectURL(new Blob([carriedText(carrier)], { type: 'text/javascript' }));
    p = import(url).finally(() => URL.revokeObjectURL(url));
    // A failed load may be tried again on the next use.
    p.catch(() => evaluated.delete(name));
    evaluated.set(name, p);
  }
  return p as Promise<T>;
}
