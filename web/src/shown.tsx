// Names and the texts that carry them, drawn by the rule of names.ts: every place that shows a name or a
// text holding names draws it through these, so the first screen (names.ts's markup) and the interface agree.
import type { JSX } from 'preact';
import { type Piece, pathPieces, pathText, pieces, visible } from './names';

function draw(ps: Piece[]): (string | JSX.Element)[] {
  return ps.map((p, i) => (typeof p === 'string' ? p : 'mark' in p ? <span key={i} class="ctl">{p.mark}</span>
    : <bdi key={i} dir={p.dir === 'ltr' ? 'ltr' : undefined}>{draw(p.parts)}</bdi>));
}

/** A text built with nameText / pathText (or any text): its names isolated, its controls shown as escapes. */
export const Shown = ({ text }: { text: string }) => <>{draw(pieces(text))}</>;

/**
 * One name, isolated in an element of its own that shows it whole on hover (it may be cut to fit), unless
 * `title` is false (an element around it says more).
 */
export function Name({ name, class: cls = 'nm', title = true }: { name: string; class?: string; title?: boolean }) {
  const shown = visible(name);
  return <bdi class={cls} dir="ltr" title={title ? shown : undefined}>{draw(pieces(shown))}</bdi>;
}

/** A path as an element of its own that reads left to right, each name in it isolated, shown whole on hover. */
export const Path = ({ path, class: cls }: { path: string; class: string }) =>
  <bdi class={cls} dir="ltr" title={pathText(path)}>{draw(pathPieces(path))}</bdi>;
