// How a name is shown, so that what is shown is what is acted on: the characters in it that show nothing
// or turn the text around (bidi overrides and marks, zero-width and other format characters, control
// characters) are written out as marked escapes ("\u202E"), and each name is isolated from the text around
// it, so that "invoice-\u202Efdp.exe" never lists as "invoice-exe.pdf" nor turns a dialog's words around.
// A name reads left to right as the interface does: letters of a right-to-left script keep their own order
// inside it, and an extension stays at its end. Texts that carry names (a dialog's title, a notice, a path)
// hold each between the isolating marks U+2066 … U+2069; `pieces` turns such a text into what is drawn.
// Plain code: the page's first script (first-screen.ts) draws names by the same rule as the interface (shown.tsx).

const LRI = '\u2066';
const FSI = '\u2068';
const PDI = '\u2069';

// What is never drawn as it stands.
const HIDDEN = /[\p{Cc}\p{Bidi_Control}\p{Default_Ignorable_Code_Point}\u2028\u2029]/u;
// Joiners and variation selectors shape the character before them (an emoji, a letter of a joining
// script): after a visible character outside ASCII they stay as they are.
const SHAPING = /[\u200C\u200D\u180B-\u180D\u180F\uFE00-\uFE0F\u{E0100}-\u{E01EF}]/u;
const PLAIN = /^[\x20-\x5B\x5D-\x7E]*$/;
/** The escapes this file writes, as they are recognized in a text. */
const ESCAPE = /\\u(?:[0-9A-F]{4}|\{[0-9A-F]{5,6}\})/;

/** "\u202E", "\u{E0041}". */
export function escapeOf(c: string): string {
  const cp = c.codePointAt(0)!;
  const hex = cp.toString(16).toUpperCase();
  return cp > 0xffff ? `\\u{${hex}}` : `\\u${hex.padStart(4, '0')}`;
}

/**
 * `text` with every character that would hide or reorder what it shows written out as an escape; so is a
 * backslash that would read as one ("\uABCD" typed in a name), so an escape always stands for a character.
 */
export function visible(text: string): string {
  if (PLAIN.test(text)) return text;
  let out = '';
  let prev = '';
  let at = 0;
  for (const c of text) {
    at += c.length;
    let shown = c;
    if (c === '\\' && text[at] === 'u' && /[0-9A-Fa-f{]/.test(text[at + 1] ?? '')) shown = escapeOf(c);
    else if (HIDDEN.test(c) && !(SHAPING.test(c) && prev > '\x7F' && !HIDDEN.test(prev))) shown = escapeOf(c);
    out += shown;
    prev = shown === c ? c : '';
  }
  return out;
}

/**
 * What a name typed as names are shown stands for (a text box for a name holds it as `visible` writes it): each
 * escape is the character it writes out, so `typedName(visible(name))` is `name`. An escape of no character (a
 * surrogate, past U+10FFFF) stays as typed.
 */
export function typedName(shown: string): string {
  return shown.replace(new RegExp(ESCAPE.source, 'g'), (m) => {
    const cp = parseInt(m.slice(2).replace(/[{}]/g, ''), 16);
    return cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? m : String.fromCodePoint(cp);
  });
}

/** A name inside a text: its controls written out, the name isolated from the words around it. */
export const nameText = (name: string) => LRI + visible(name) + PDI;

/** A path's names, each isolated, between its separators. */
function segments(path: string): string {
  const sep = /^[A-Za-z]:\\/.test(path) ? '\\' : '/';
  return path.split(sep).map((n) => (n ? nameText(n) : '')).join(sep);
}

/** A path inside a text ("C:\Work\src", "docs-ftp:/pub"): read left to right as a whole, each of its names isolated. */
export const pathText = (path: string) => LRI + segments(path) + PDI;

/** What a text shows: runs of text, marked escapes, and isolated parts (a name, a path). */
export type Piece = string | { mark: string } | { dir: 'ltr' | 'auto'; parts: Piece[] };

// Letters of the right-to-left scripts (and what else their blocks hold).
const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
const TOKEN = new RegExp(`[${LRI}${FSI}${PDI}]|${ESCAPE.source}`, 'g');
const ESCAPES = new RegExp(ESCAPE.source, 'g');

/** Plain text with its escapes (and the controls `visible` writes out) marked. */
function runPieces(run: string, into: Piece[]) {
  const text = visible(run);
  let at = 0;
  for (const m of text.matchAll(ESCAPES)) {
    if (m.index! > at) into.push(text.slice(at, m.index));
    into.push({ mark: m[0] });
    at = m.index! + m[0].length;
  }
  if (at < text.length) into.push(text.slice(at));
}

/** A text as it is drawn. Any control it holds other than its own isolating marks is shown as an escape. */
export function pieces(text: string): Piece[] {
  const top: Piece[] = [];
  const open: Piece[][] = [top];
  let at = 0;
  for (const m of text.matchAll(TOKEN)) {
    runPieces(text.slice(at, m.index), open[open.length - 1]);
    at = m.index! + m[0].length;
    const here = open[open.length - 1];
    if (m[0] === LRI || m[0] === FSI) {
      const part: Piece = { dir: m[0] === LRI ? 'ltr' : 'auto', parts: [] };
      here.push(part);
      open.push(part.parts);
    } else if (m[0] === PDI) {
      if (open.length > 1) open.pop(); else here.push({ mark: escapeOf(PDI) });
    } else {
      here.push({ mark: m[0] });
    }
  }
  runPieces(text.slice(at), open[open.length - 1]);
  return settle(top);
}

/**
 * An isolated part that reads left to right anyway (no letter of a right-to-left script, nothing marked) is
 * drawn as plain text, joined with the runs beside it: inside the interface's left-to-right text, isolating
 * it changes nothing.
 */
function settle(ps: Piece[]): Piece[] {
  const out: Piece[] = [];
  const add = (p: Piece) => {
    const last = out[out.length - 1];
    if (typeof p === 'string' && typeof last === 'string') out[out.length - 1] = last + p; else out.push(p);
  };
  for (const p of ps) {
    if (typeof p === 'string' || 'mark' in p) { add(p); continue; }
    const parts = settle(p.parts);
    if (parts.every((q) => typeof q === 'string' && !RTL.test(q))) parts.forEach(add); else out.push({ ...p, parts });
  }
  return out;
}

/** A text as one line of plain words (a tooltip, a label read out): the isolating marks stay, any other control is escaped. */
export function plainText(text: string): string {
  const flat = (ps: Piece[]): string => ps.map((p) => (typeof p === 'string' ? p : 'mark' in p ? p.mark
    : (p.dir === 'ltr' ? LRI : FSI) + flat(p.parts) + PDI)).join('');
  return flat(pieces(text));
}

const esc = (s: string) => s.replace(/[&<>"]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;'));
const escText = (s: string) => s.replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));

function piecesHtml(ps: Piece[]): string {
  return ps.map((p) => (typeof p === 'string' ? escText(p) : 'mark' in p ? `<span class="ctl">${p.mark}</span>`
    : `<bdi${p.dir === 'ltr' ? ' dir="ltr"' : ''}>${piecesHtml(p.parts)}</bdi>`)).join('');
}

/** A text as markup, as the interface's `Shown` draws it. */
export const textHtml = (text: string) => piecesHtml(pieces(text));

/** A name as markup, as the interface's `Name` draws it: isolated in an element of class `cls`, shown whole on hover unless `title` is false. */
export function nameHtml(name: string, cls = 'nm', title = true): string {
  const shown = visible(name);
  return `<bdi class="${cls}" dir="ltr"${title ? ` title="${esc(shown)}"` : ''}>${piecesHtml(pieces(shown))}</bdi>`;
}

/** What a path shows inside an element of its own that reads left to right: its names, each isolated. */
export const pathPieces = (path: string) => pieces(segments(path));

/** A path as markup, as the interface's `Path` draws it. */
export const pathHtml = (path: string, cls: string) =>
  `<bdi class="${cls}" dir="ltr" title="${esc(pathText(path))}">${piecesHtml(pathPieces(path))}</bdi>`;
