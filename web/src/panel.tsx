import { Component, type ComponentChildren } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ApiDrive, ApiFileEntry, ApiPanelState, Side, ViewMode } from './types';
import { VIEW_MODES } from './types';
import { Icon, entryIcon, sourceIcon } from './icons';
import { displayPath, formatSize } from './keys';
import { Crumbs } from './crumbs';
import { TerminalPane } from './terminal-pane';
import type { Api } from './api';
import type { SortBy, SortKey } from './sorting';
import { keepFocus } from './modal';
import { nameText, pathText, plainText, visible } from './names';
import { Name, Path, Shown } from './shown';

export interface Geometry { cols: number; pageRows: number }

/** The detailed view's column heads, as tall as a row. */
const HEAD_H = 26;

const LAYOUT: Record<ViewMode, { rowH: number; itemW: number }> = {
  list: { rowH: 26, itemW: 0 },
  small: { rowH: 26, itemW: 230 },
  large: { rowH: 112, itemW: 116 },
  cards: { rowH: 64, itemW: 280 },
};

export interface PanelProps {
  api: Api;
  side: Side;
  state: ApiPanelState | null;
  active: boolean;
  cursor: number;
  selection: Set<string>;
  viewMode: ViewMode;
  drives: ApiDrive[];
  terminalShown: boolean;
  terminalRunning: boolean;
  terminalExpanded: boolean;
  dropActive: boolean;
  geometry: { current: Geometry };
  onFocus(): void;
  onRowClick(index: number, e: MouseEvent): void;
  onRowOpen(index: number): void;
  onNav(kind: 'back' | 'forward' | 'up' | 'home'): void;
  onCrumb(level: number): void;
  onSource(d: ApiDrive): void;
  onViewMode(m: ViewMode): void;
  onTab(kind: 'close' | 'activate', id: number): void;
  onTerminal(): void;
  onTerminalExpand(): void;
  onUpload(files: FileList | File[]): void;
  onDrag(over: boolean): void;
  /** Failures and work in flight, shown above the status line. */
  notices?: ComponentChildren;
  busy?: boolean;
  /** Why the folder has no listing, shown in place of "empty". */
  listError?: string | null;
  onTerminalCommand?(): void;
  sort?: SortKey;
  onSort?(by: SortBy): void;
  /** Letters typed so far in a quick search. */
  search?: string;
  /** Letters typed in a quick search that no name starts with. */
  searchMiss?: string;
  /** Source tile under the keyboard cursor. */
  tile?: number;
  /** What the panel is opening (a folder's name); its listing is then the one being left. */
  loading?: string | null;
}

/** "1 folder", "2 folders". */
export const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function Panel(p: PanelProps) {
  const st = p.state;
  const fileInput = useRef<HTMLInputElement>(null);
  const entries = st?.entries ?? [];
  // Counted once per listing, not on every cursor step.
  const { dirs, total } = useMemo(() => {
    let dirs = 0; let total = 0;
    for (const e of entries) { if (e.is_dir) dirs++; total += e.size ?? 0; }
    return { dirs, total };
  }, [entries]);
  const files = entries.length - dirs;
  let selSize = 0;
  if (p.selection.size) for (const e of entries) if (p.selection.has(e.path)) selSize += e.size ?? 0;

  return (
    <section class={'panel' + (p.active ? ' active' : '') + (p.dropActive ? ' drop' : '') + (p.terminalExpanded ? ' term-max' : '') + (p.busy ? ' busy' : '')
      + (p.loading != null ? ' loading' : '')} aria-label={`${p.side === 'left' ? 'Left' : 'Right'} panel`}
      data-side={p.side} onMouseDown={p.onFocus} aria-busy={p.loading != null ? 'true' : undefined}
      onDragOver={(e) => { if (e.dataTransfer?.types.includes('Files')) { e.preventDefault(); p.onDrag(true); } }}
      onDragLeave={(e) => { if (e.currentTarget === e.target) p.onDrag(false); }}
      onDrop={(e) => { e.preventDefault(); p.onDrag(false); if (e.dataTransfer?.files.length) p.onUpload(e.dataTransfer.files); }}>
      <div class="tabs" role="tablist" aria-label={`${p.side} panel tabs`}>
        {(st?.tabs ?? []).map((t) => (
          <div key={t.id} class={'tab' + (t.id === st!.active_tab ? ' current' : '')} role="tab" tabIndex={0} aria-selected={t.id === st!.active_tab}
            onMouseDown={keepFocus} onClick={() => p.onTab('activate', t.id)} title={visible(t.title)}
            onKeyDown={(e) => { if ((e.key === 'Enter' || e.key === ' ') && e.target === e.currentTarget) { e.preventDefault(); p.onTab('activate', t.id); } }}>
            <Icon name={st!.showing_selector ? 'sources' : 'folder'} size={14} />
            <Name name={t.title} class="tab-title" title={false} />
            {(st?.tabs.length ?? 0) > 1 && <button class="tab-close" title="Close tab" onMouseDown={keepFocus} onClick={(e) => { e.stopPropagation(); p.onTab('close', t.id); }}><Icon name="close" size={12} /></button>}
          </div>
        ))}
        <div class="spacer" />
        <div class="seg" role="group" aria-label="View mode">
          {VIEW_MODES.map((m) => (
            <button key={m} class={'icon-btn' + (p.viewMode === m ? ' on' : '')} title={`View: ${m}`} aria-pressed={p.viewMode === m}
              onMouseDown={keepFocus} onClick={() => p.onViewMode(m)}>
              <Icon name={m} size={15} />
            </button>
          ))}
        </div>
      </div>
      <div class="toolbar">
        <button class="icon-btn" title="Back" aria-keyshortcuts="Alt+ArrowLeft" onMouseDown={keepFocus} onClick={() => p.onNav('back')}><Icon name="back" /></button>
        <button class="icon-btn" title="Forward" aria-keyshortcuts="Alt+ArrowRight" onMouseDown={keepFocus} onClick={() => p.onNav('forward')}><Icon name="forward" /></button>
        <button class="icon-btn" title="Up (Backspace)" aria-keyshortcuts="Backspace" onMouseDown={keepFocus} onClick={() => p.onNav('up')}><Icon name="up" /></button>
        <button class="icon-btn" title="Sources" aria-keyshortcuts="Alt+F1 Alt+F2" onMouseDown={keepFocus} onClick={() => p.onNav('home')}><Icon name="sources" /></button>
        {st && !st.showing_selector ? <Crumbs levels={st.levels} onCrumb={p.onCrumb} />
          : <nav class="crumbs" aria-label="Location">{st ? <span class="crumb last"><Icon name="sources" size={14} /><span>Sources</span></span>
            : <span class="crumb">Waiting for the server…</span>}</nav>}
        <button class="icon-btn" title="Upload files" onMouseDown={keepFocus} onClick={() => fileInput.current?.click()}><Icon name="upload" /></button>
        <button class={'icon-btn' + (p.terminalShown ? ' on' : '')} title="Terminal (Ctrl+O)" aria-pressed={p.terminalShown}
          onMouseDown={keepFocus} onClick={p.onTerminal}>
          <Icon name="terminal" />{p.terminalRunning && <span class="dot" />}
        </button>
        <input ref={fileInput} type="file" multiple hidden data-upload={p.side}
          onChange={(e) => { const f = (e.currentTarget as HTMLInputElement).files; if (f?.length) p.onUpload([...f]); (e.currentTarget as HTMLInputElement).value = ''; }} />
      </div>
      <div class="panel-body">
        {st?.showing_selector
          ? <SourceGrid side={p.side} drives={p.drives} tile={p.active ? p.tile ?? 0 : -1} onPick={p.onSource} onFocus={p.onFocus} />
          : <EntryView {...p} entries={entries} />}
      </div>
      {p.notices}
      <div class="status">
        {st?.showing_selector ? <span>{count(p.drives.length, 'source', 'sources')}</span> : p.selection.size
          ? <span class="sel-info">{p.selection.size} selected · {formatSize(selSize)}</span>
          : <span>{count(dirs, 'folder', 'folders')}, {count(files, 'file', 'files')} · {formatSize(total)}</span>}
        {(p.search || p.searchMiss) && <span class="quick-search" role="status">Search: {p.search && <b><Shown text={nameText(p.search)} /></b>}
          {p.searchMiss && <span class="search-miss">{p.search && ' · '}no name starts with <b><Shown text={nameText(p.searchMiss)} /></b></span>}</span>}
        {p.loading != null && <span class="opening" role="status"><span class="spinner" />Opening <span class="nm"><Shown text={p.loading} /></span>…</span>}
        <span class="spacer" />
        {st && !st.showing_selector && <Path path={displayPath(st.levels)} class="path-text" />}
      </div>
      {p.terminalShown && <TerminalPane api={p.api} side={p.side} expanded={p.terminalExpanded} running={p.terminalRunning} onExpand={p.onTerminalExpand} onClose={p.onTerminal} onCommand={p.onTerminalCommand} />}
    </section>
  );
}

/**
 * The sources as a listbox that holds the panel's keys while it shows (the panel's key handler moves and opens
 * its tiles, so Enter opens exactly one thing); the tile under the cursor is its active option.
 */
function SourceGrid(props: { side: Side; drives: ApiDrive[]; tile: number; onPick(d: ApiDrive): void; onFocus(): void }) {
  const id = (i: number) => `${props.side}-source-${i}`;
  const current = props.tile >= 0 && props.tile < props.drives.length ? props.tile : -1;
  return (
    <div class="sources">
      <div class="sources-head">
        <h3>Sources</h3>
      </div>
      <div class="source-grid" role="listbox" tabIndex={0} aria-label={`Sources (${props.side} panel)`} onFocus={props.onFocus}
        aria-activedescendant={current >= 0 ? id(current) : undefined}>
        {props.drives.map((d, i) => (
          <div key={d.key} id={id(i)} class={'source' + (d.is_online ? '' : ' offline') + (i === props.tile ? ' cursor' : '')} role="option" data-key={d.key}
            aria-selected={i === current} onMouseDown={keepFocus} onClick={() => props.onPick(d)}>
            <Icon name={sourceIcon(d.icon, d.kind)} size={26} class="source-icon" />
            <div class="source-text">
              <div class="source-name" title={visible(d.name)}><Shown text={nameText(d.name)} /></div>
              <div class="source-sub"><Shown text={d.subtitle || d.kind} /></div>
            </div>
          </div>
        ))}
        {props.drives.length === 0 && <div class="empty">No sources</div>}
      </div>
    </div>
  );
}

interface RowProps {
  e: ApiFileEntry; i: number; cls: string; mode: ViewMode; top: number; height: number; left: string; width: string;
  /** The row's element id, for the list's active descendant; marked and under the cursor, for screen readers. */
  id: string; marked: boolean; current: boolean;
  on: { current: { click(index: number, e: MouseEvent): void; open(index: number): void } };
}

/** One entry; drawn again only when what it shows changed, so a cursor step redraws two rows, not all in view. */
class Row extends Component<RowProps> {
  shouldComponentUpdate(n: RowProps) {
    const o = this.props;
    return n.e !== o.e || n.i !== o.i || n.cls !== o.cls || n.mode !== o.mode || n.top !== o.top || n.height !== o.height
      || n.left !== o.left || n.width !== o.width;
  }

  render({ e, i, cls, mode, top, height, left, width, on, id, marked, current }: RowProps) {
    const icon = entryIcon(e.name, e.is_dir);
    // In the detailed view a row of the grid (the header is row 1), its name, size and time in cells; else an option.
    const grid = mode === 'list';
    return (
      <div class={cls} style={{ top: `${top}px`, left, width, height: `${height}px` }} data-name={e.name} data-index={i}
        id={id} role={grid ? 'row' : 'option'} aria-rowindex={grid ? i + 2 : undefined} aria-selected={marked} aria-current={current ? 'true' : undefined}
        onMouseDown={(ev) => { if (ev.button === 0) on.current.click(i, ev); }}
        onDblClick={() => on.current.open(i)}>
        {grid ? (
          <>
            <span class="c-name" role="gridcell"><Icon name={icon} size={16} class={'ft-' + icon} /><Name name={e.name} /></span>
            <span class="c-size" role="gridcell">{e.is_dir ? '<DIR>' : formatSize(e.size)}</span>
            <span class="c-date" role="gridcell">{e.modified ?? ''}</span>
          </>
        ) : mode === 'small' ? (
          <span class="c-name"><Icon name={icon} size={15} class={'ft-' + icon} /><Name name={e.name} /></span>
        ) : mode === 'large' ? (
          <>
            <Icon name={icon} size={44} class={'ft-' + icon + ' big'} />
            <Name name={e.name} />
          </>
        ) : (
          <>
            <Icon name={icon} size={30} class={'ft-' + icon} />
            <span class="card-text"><Name name={e.name} />
              <span class="meta">{e.is_dir ? 'Folder' : formatSize(e.size)}{e.modified ? ' · ' + e.modified : ''}</span></span>
          </>
        )}
      </div>
    );
  }
}

function EntryView(p: PanelProps & { entries: ApiFileEntry[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 600, h: 400 });
  const [scroll, setScroll] = useState(0);
  const mode = p.viewMode;
  const { rowH, itemW } = LAYOUT[mode];
  const cols = itemW ? Math.max(1, Math.floor((size.w - 8) / itemW)) : 1;
  const count = p.entries.length;
  const rows = Math.ceil(count / cols);
  // The detailed view's column heads stand at the top of the grid's own scrolling box, over its rows.
  const grid = mode === 'list';
  const viewH = size.h - (grid ? HEAD_H : 0);
  const pageRows = Math.max(1, Math.floor(viewH / rowH));
  p.geometry.current = { cols, pageRows };

  // The observer reports the first size after the browser's own layout, before that frame is painted:
  // reading it here would force an extra layout of the whole page while it starts.
  useLayoutEffect(() => {
    const el = box.current!;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Keep the cursor row in view, in the frame that moves the cursor: the scroll position is known (from
  // the scroll events and from here) and so is the height, so nothing is measured, and the rows now in
  // view are rendered at once instead of after the scroll event.
  // The rows for the new position are rendered first and the box scrolled after, so the page is laid
  // out once for both.
  const scrolled = useRef(0);
  const scrollTo = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (count === 0) return;
    const top = Math.floor(p.cursor / cols) * rowH;
    const at = scrolled.current;
    const to = top < at ? top : top + rowH > at + viewH ? top + rowH - viewH : at;
    if (to === at) return;
    scrolled.current = to;
    scrollTo.current = to;
    setScroll(to);
  }, [p.cursor, cols, rowH, count, viewH]);
  useLayoutEffect(() => {
    const to = scrollTo.current;
    if (to === null || !box.current) return;
    scrollTo.current = null;
    box.current.scrollTop = to;
  }, [scroll]);

  const rowEvents = useRef({ click: p.onRowClick, open: p.onRowOpen });
  rowEvents.current = { click: p.onRowClick, open: p.onRowOpen };
  const first = Math.max(0, Math.floor(scroll / rowH) - 4);
  const last = Math.min(rows, Math.ceil((scroll + viewH) / rowH) + 4);
  const items = [];
  for (let r = first; r < last; r++) {
    for (let c = 0; c < cols; c++) {
      const i = r * cols + c;
      if (i >= count) break;
      const e = p.entries[i];
      const marked = p.selection.has(e.path);
      const cls = 'entry' + (i % 2 ? ' alt' : '') + (i === p.cursor ? ' cursor' : '') + (marked ? ' selected' : '') + (e.is_dir ? ' dir' : '');
      items.push(<Row key={e.path} e={e} i={i} cls={cls} mode={mode} top={r * rowH} height={rowH} id={`${p.side}-row-${i}`} marked={marked} current={i === p.cursor}
        left={itemW ? `${4 + c * itemW}px` : '0'} width={itemW ? `${itemW - 6}px` : '100%'} on={rowEvents} />);
    }
  }
  return (
    <div class={'entries mode-' + mode}>
      {/* A grid of the column heads and the rows in the detailed view, a listbox of options in the others. */}
      <div class="scroller" ref={box} tabIndex={0} role={grid ? 'grid' : 'listbox'} aria-multiselectable="true" aria-busy={p.loading != null ? 'true' : undefined}
        aria-rowcount={grid ? count + 1 : undefined} aria-colcount={grid ? 3 : undefined} aria-readonly={grid ? 'true' : undefined}
        aria-label={plainText(`${p.side === 'left' ? 'Left' : 'Right'} panel: ${p.state && !p.state.showing_selector ? pathText(displayPath(p.state.levels)) : ''}`)}
        aria-activedescendant={count ? `${p.side}-row-${Math.min(p.cursor, count - 1)}` : undefined} onFocus={p.onFocus}
        onScroll={(e) => { scrolled.current = (e.currentTarget as HTMLDivElement).scrollTop; setScroll(scrolled.current); }}>
        {grid && (
          <div class="col-head" role="row" aria-rowindex={1}>
            {([['name', 'Name', 'c-name', 'Ctrl+F3'], ['size', 'Size', 'c-size', 'Ctrl+F6'], ['modified', 'Modified', 'c-date', 'Ctrl+F5']] as [SortBy, string, string, string][]).map(([by, label, cls, key]) => {
              // Sorting by extension shows on the name's column.
              const on = p.sort?.by === by || (by === 'name' && p.sort?.by === 'ext');
              return (
                <span key={by} class={cls + ' col'} role="columnheader" aria-sort={on ? (p.sort!.desc ? 'descending' : 'ascending') : 'none'}>
                  <button class={cls + (on ? ' sorted' : '')} data-sort={by} title={`Sort by ${label.toLowerCase()} (${key}${by === 'name' ? '; by extension Ctrl+F4' : ''})`}
                    onMouseDown={keepFocus} onClick={() => p.onSort?.(by)}>
                    <span class="col-label">{label}{by === 'name' && p.sort?.by === 'ext' ? ' · ext' : ''}</span>{on && <span class="sort-mark" aria-hidden="true">{p.sort!.desc ? '▼' : '▲'}</span>}
                  </button>
                </span>
              );
            })}
          </div>
        )}
        <div class="spacer-h" role={grid ? 'rowgroup' : undefined} style={{ height: `${rows * rowH + (itemW ? 8 : 0)}px` }}>{items}</div>
        {count === 0 && (p.listError ? <div class="empty list-error" role="alert"><Shown text={p.listError} /></div>
          : <div class="empty">{p.state ? 'This folder is empty' : ''}</div>)}
      </div>
    </div>
  );
}
