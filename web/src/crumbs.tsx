// The breadcrumb: every level while it fits; when it does not, the middle levels fold into "…", then the
// source shows its icon alone, and only then is the current folder's name cut.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ApiLevel } from './types';
import { Icon, sourceIcon } from './icons';
import { keepFocus } from './modal';
import { nameText, visible } from './names';
import { Shown } from './shown';

/**
 * Which levels show when `hidden` of them fold away: the first and the last always, the
 * ones nearest the first fold first. Answers the shown indices and the folded ones.
 */
export function foldLevels(count: number, hidden: number): { shown: number[]; folded: number[] } {
  const h = Math.max(0, Math.min(hidden, count - 2));
  const all = [...Array(count).keys()];
  return { shown: all.filter((i) => i === 0 || i > h), folded: all.slice(1, 1 + h) };
}

export function Crumbs(props: { levels: ApiLevel[]; onCrumb(level: number): void }) {
  const { levels } = props;
  const nav = useRef<HTMLElement>(null);
  const more = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const [width, setWidth] = useState(0);
  const key = levels.map((l) => l.name).join('\u0000') + '\u0001' + width;
  // A folding holds only for the path and width it was measured at: a new one is first drawn with every
  // level shown, then folds until it fits. Folding one short level into "…" may widen the row, so another
  // path's folding is no start for this one.
  const [fold, setFold] = useState({ key, hidden: 0 });
  const hidden = fold.key === key ? fold.hidden : 0;

  useLayoutEffect(() => { setMenu(null); }, [key]);
  // One step past every middle level folded, the source's crumb gives up its name for its icon.
  const squeezed = levels.length > 1 && hidden > levels.length - 2;
  // Measured only when the path, the width or the folding changed: a render for anything else (a cursor
  // moving in the list) does not lay out the page again.
  useLayoutEffect(() => {
    const el = nav.current;
    if (!el || levels.length < 2 || squeezed) return;
    // The current folder may shrink only once nothing else is left to fold.
    const last = el.querySelector<HTMLElement>('.crumb.last span');
    const cut = !!last && last.scrollWidth > last.clientWidth + 1;
    if (cut || el.scrollWidth > el.clientWidth + 1) setFold({ key, hidden: hidden + 1 });
  }, [key, hidden]);
  useEffect(() => {
    const el = nav.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  // The menu takes the keys as it opens: the arrows walk its folders, Enter opens one, Esc and Tab close it.
  useLayoutEffect(() => { if (menu) list.current?.querySelector<HTMLElement>('.crumb-item')?.focus(); }, [!!menu]);
  const menuKey = (e: KeyboardEvent) => {
    const items = [...(list.current?.querySelectorAll<HTMLElement>('.crumb-item') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (to !== undefined) items[(to + items.length) % items.length]?.focus();
    else if (e.key === 'Escape' || e.key === 'Tab') { setMenu(null); more.current?.focus(); }
    else return;
    // Taken here: the page's own keys (Esc takes a notice away) do not act as well.
    e.preventDefault();
    e.stopPropagation();
  };
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [menu]);

  const { shown, folded } = foldLevels(levels.length, hidden);
  const crumb = (i: number) => {
    const l = levels[i];
    return (
      <button key={i} class={'crumb' + (l.is_archive ? ' archive' : '') + (i === levels.length - 1 ? ' last' : '')}
        title={l.is_archive ? `Archive: ${visible(l.name)}` : visible(l.name)} onMouseDown={keepFocus} onClick={() => props.onCrumb(i)}>
        {i === 0 && <Icon name={sourceIcon(l.icon)} size={14} />}
        {l.is_archive && <Icon name="archive" size={14} />}
        <span><Shown text={nameText(i === 0 ? (l.label ?? l.name) : l.name)} /></span>
      </button>
    );
  };
  const items = [];
  for (const i of shown) {
    if (i > 0) items.push(<span class="crumb-sep">›</span>);
    items.push(crumb(i));
    if (i === 0 && folded.length) {
      items.push(<span class="crumb-sep">›</span>);
      items.push(
        <button ref={more} class="crumb more" title="Folders in between" aria-haspopup="menu" aria-expanded={!!menu}
          onMouseDown={(e) => { e.stopPropagation(); keepFocus(e); }}
          onClick={(e) => {
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            setMenu(menu ? null : { left: r.left, top: r.bottom + 2 });
          }}>…</button>,
      );
    }
  }
  return (
    <nav class={'crumbs' + (squeezed ? ' squeezed' : '')} aria-label="Location" ref={nav}>
      {items}
      {menu && (
        <div ref={list} class="crumb-menu" role="menu" aria-label="Folders in between" style={{ left: `${menu.left}px`, top: `${menu.top}px` }}
          onMouseDown={(e) => e.stopPropagation()} onKeyDown={menuKey}>
          {folded.map((i) => (
            <button key={i} role="menuitem" class="crumb-item" tabIndex={-1} onClick={() => { setMenu(null); props.onCrumb(i); }}>
              {levels[i].is_archive ? <Icon name="archive" size={14} /> : <Icon name="folder" size={14} />}<span><Shown text={nameText(levels[i].name)} /></span>
            </button>
          ))}
        </div>
      )}
    </nav>
  );
}
