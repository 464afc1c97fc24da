// A file's own line ends and byte-order mark, kept apart from the text the editor shows. The editor
// splits lines at CRLF, CR and LF alike and joins them with LF, so without this a save would write LF
// everywhere, and a BOM would be a character the user could type before. Only the editor (loaded on
// first use) imports this file: it brings CodeMirror's state module with it.
import { StateEffect, StateField, type ChangeDesc, type EditorState, type Extension } from '@codemirror/state';
import { invertedEffects } from '@codemirror/commands';

export type LineEnd = '\r\n' | '\r' | '\n';

/** A line break whose end differs from the file's usual one: `at` is the offset of its LF in the editor's text. */
export interface OddEnd { at: number; end: LineEnd }

export interface FileText {
  /** The file began with U+FEFF. */
  bom: boolean;
  /** The text as the editor holds it: no BOM, every line break one LF. */
  text: string;
  /** The end most of the file's lines have (LF for a file of one line); new lines get it. */
  usual: LineEnd;
  /** The breaks that end otherwise, in order. */
  odd: OddEnd[];
}

// The editor's own splitting rule.
const BREAK = /\r\n?|\n/g;

/** Takes a file's text apart into what the editor shows and what a save puts back. */
export function splitFile(content: string): FileText {
  const bom = content.charCodeAt(0) === 0xfeff;
  const body = bom ? content.slice(1) : content;
  const counts = { '\r\n': 0, '\r': 0, '\n': 0 };
  const found: OddEnd[] = [];
  const parts: string[] = [];
  let last = 0;
  let shift = 0;  // characters dropped so far: one per CRLF
  for (const m of body.matchAll(BREAK)) {
    const end = m[0] as LineEnd;
    counts[end]++;
    found.push({ at: m.index - shift, end });
    parts.push(body.slice(last, m.index));
    last = m.index + end.length;
    shift += end.length - 1;
  }
  parts.push(body.slice(last));
  let usual: LineEnd = '\n';
  if (counts['\r\n'] > counts[usual]) usual = '\r\n';
  if (counts['\r'] > counts[usual]) usual = '\r';
  return { bom, text: found.length ? parts.join('\n') : body, usual, odd: found.filter((b) => b.end !== usual) };
}

/** The file's text from the editor's: each break with its own end, the BOM back in front. */
export function joinFile(f: FileText): string {
  let out: string;
  if (f.odd.length === 0) {
    out = f.usual === '\n' ? f.text : f.text.replaceAll('\n', f.usual);
  } else {
    const parts: string[] = [];
    let from = 0;
    let next = 0;
    for (let at = f.text.indexOf('\n'); at >= 0; at = f.text.indexOf('\n', at + 1)) {
      while (next < f.odd.length && f.odd[next].at < at) next++;
      const end = next < f.odd.length && f.odd[next].at === at ? f.odd[next].end : f.usual;
      parts.push(f.text.slice(from, at), end);
      from = at + 1;
    }
    parts.push(f.text.slice(from));
    out = parts.join('');
  }
  return f.bom ? '\ufeff' + out : out;
}

/**
 * The odd breaks carried through an edit. A break survives while its LF does: an edit that removes or
 * replaces it leaves a break (if any) that takes the usual end, as a newly typed one does.
 */
export function mapOdd(odd: readonly OddEnd[], changes: ChangeDesc): OddEnd[] {
  const out: OddEnd[] = [];
  for (const b of odd) if (survives(b, changes)) out.push({ at: changes.mapPos(b.at, 1), end: b.end });
  return out;
}

const survives = (b: OddEnd, changes: ChangeDesc) => changes.mapPos(b.at + 1, -1) - changes.mapPos(b.at, 1) === 1;

export interface Ends { bom: boolean; usual: LineEnd; odd: OddEnd[] }

// Puts back odd breaks an edit removed, when that edit is undone (positions in the text after the undo).
const restoreOdd = StateEffect.define<OddEnd[]>({
  map: (odd, mapping) => odd.map((b) => ({ at: mapping.mapPos(b.at, 1), end: b.end })),
});

/** The editor's record of the file's ends, carried through every change, undo and redo included. */
export function lineEndsField(initial: FileText): { field: StateField<Ends>; extension: Extension } {
  const field = StateField.define<Ends>({
    create: () => ({ bom: initial.bom, usual: initial.usual, odd: initial.odd }),
    update: (v, tr) => {
      let odd = tr.docChanged && v.odd.length ? mapOdd(v.odd, tr.changes) : v.odd;
      for (const e of tr.effects) {
        if (!e.is(restoreOdd)) continue;
        const back = new Set(e.value.map((b) => b.at));
        odd = [...odd.filter((b) => !back.has(b.at)), ...e.value].sort((a, b) => a.at - b.at);
      }
      return odd === v.odd ? v : { ...v, odd };
    },
  });
  const undoable = invertedEffects.of((tr) => {
    const before = tr.startState.field(field).odd;
    if (!tr.docChanged || !before.length) return [];
    const lost = before.filter((b) => !survives(b, tr.changes));
    return lost.length ? [restoreOdd.of(lost)] : [];
  });
  return { field, extension: [field, undoable] };
}

/** The file's text as a save writes it. */
export function fileText(state: EditorState, field: StateField<Ends>): string {
  const e = state.field(field);
  return joinFile({ ...e, text: state.doc.toString() });
}

/** Bytes the file's ends and BOM add to the editor's text in UTF-8, with `lines` lines in it. */
export function extraBytes(e: Ends, lines: number): number {
  const breaks = lines - 1;
  let extra = e.bom ? 3 : 0;
  if (e.usual === '\r\n') extra += breaks;
  for (const b of e.odd) extra += (b.end === '\r\n' ? 1 : 0) - (e.usual === '\r\n' ? 1 : 0);
  return extra;
}

/** What the status line says of the ends, or '' for plain LF text. */
export function endsLabel(e: Ends): string {
  const name = { '\r\n': 'CRLF', '\r': 'CR', '\n': 'LF' };
  const kinds = new Set([e.usual, ...e.odd.map((b) => b.end)]);
  const ends = kinds.size > 1 ? `mixed line ends (${[...kinds].map((k) => name[k]).join(', ')})` : e.usual === '\n' ? '' : name[e.usual];
  return [ends, e.bom ? 'BOM' : ''].filter(Boolean).join(' · ');
}
