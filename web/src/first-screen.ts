// The first screen, written as text from the panels' first states before the interface itself starts:
// the frame and each panel with the rows in view, in the markup and classes the components render, so the
// page shows its rows as soon as the states arrive. The interface replaces it on its first render, in the
// frame after this one was painted; nothing here reacts to input. While it is shown, the root element
// carries the attribute data-first-screen. The page's first script (early.ts) writes it for the server's
// page, so it waits for no more than the states; main.tsx writes it in demo mode.
import type { ApiFileEntry, ApiPanelState, Side } from './types';
import { entryIcon, iconMarkup, sourceIcon } from './icon-shapes';
import { displayPath, formatSize } from './keys';
import { type SortKey, firstSorted, sortEntries } from './sorting';
import { nameHtml, nameText, pathHtml, textHtml, visible } from './names';

const ROW_H = 26;
/** A server that has not answered by then gets the first screen without its panels' rows. */
export const FIRST_SCREEN_WAIT_MS = 3000;
// Everything above and below a panel's rows: the top bar, the panes' padding, a panel's tabs, tool bar,
// column heads and status line, the function keys. Rows beyond the window are cut off by the panel.
const CHROME_H = 200;

const esc = (s: string) => s.replace(/[&<>"]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;'));
const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function crumbs(st: ApiPanelState): string {
  if (st.showing_selector) {
    return `<nav class="crumbs" aria-label="Location"><span class="crumb last">${iconMarkup('sources', 14)}<span>Sources</span></span></nav>`;
  }
  const parts = st.levels.map((l, i) => {
    const cls = 'crumb' + (l.is_archive ? ' archive' : '') + (i === st.levels.length - 1 ? ' last' : '');
    const title = l.is_archive ? `Archive: ${visible(l.name)}` : visible(l.name);
    return (i > 0 ? '<span class="crumb-sep">›</span>' : '') +
      `<button class="${cls}" title="${esc(title)}">${i === 0 ? iconMarkup(sourceIcon(l.icon), 14) : ''}` +
      `${l.is_archive ? iconMarkup('archive', 14) : ''}<span>${textHtml(nameText(i === 0 ? (l.label ?? l.name) : l.name))}</span></button>`;
  });
  return `<nav class="crumbs" aria-label="Location">${parts.join('')}</nav>`;
}

function rows(shown: readonly ApiFileEntry[], cursor: number): string {
  const out: string[] = [];
  for (let i = 0; i < shown.length; i++) {
    const e = shown[i];
    const icon = entryIcon(e.name, e.is_dir);
    out.push(`<div class="entry${i % 2 ? ' alt' : ''}${i === cursor ? ' cursor' : ''}${e.is_dir ? ' dir' : ''}" data-name="${esc(e.name)}" data-index="${i}" ` +
      `style="top: ${i * ROW_H}px; left: 0px; width: 100%; height: ${ROW_H}px;"><span class="c-name">${iconMarkup(icon, 16, 'ft-' + icon)}` +
      `${nameHtml(e.name)}</span><span class="c-size">${e.is_dir ? '&lt;DIR&gt;' : esc(formatSize(e.size))}</span>` +
      `<span class="c-date">${esc(e.modified ?? '')}</span></div>`);
  }
  return out.join('');
}

function panel(side: Side, st: ApiPanelState | null, sort: SortKey, active: boolean, rowsInView: number): string {
  const tabs = (st?.tabs ?? []).map((t) =>
    `<div class="tab${t.id === st!.active_tab ? ' current' : ''}" title="${esc(visible(t.title))}">${iconMarkup(st!.showing_selector ? 'sources' : 'folder', 14)}` +
    `${nameHtml(t.title, 'tab-title', false)}</div>`).join('');
  const modes = (['list', 'small', 'large', 'cards'] as const).map((m) =>
    `<button class="icon-btn${m === 'list' ? ' on' : ''}" title="View: ${m}">${iconMarkup(m, 15)}</button>`).join('');
  const button = (title: string, icon: Parameters<typeof iconMarkup>[0]) => `<button class="icon-btn" title="${title}">${iconMarkup(icon)}</button>`;
  const location = st ? crumbs(st) : '<nav class="crumbs" aria-label="Location"><span class="crumb">Waiting for the server…</span></nav>';
  let body = '';
  let status = '';
  if (st && !st.showing_selector) {
    const heads = ([['name', 'Name', 'c-name'], ['size', 'Size', 'c-size'], ['modified', 'Modified', 'c-date']] as const).map(([by, label, cls]) => {
      const on = sort.by === by || (by === 'name' && sort.by === 'ext');
      return `<span class="${cls} col" role="columnheader" aria-sort="${on ? (sort.desc ? 'descending' : 'ascending') : 'none'}">` +
        `<button class="${cls}${on ? ' sorted' : ''}" data-sort="${by}" title="Sort by ${label.toLowerCase()}"><span class="col-label">${label}` +
        `${by === 'name' && sort.by === 'ext' ? ' · ext' : ''}</span>${on ? `<span class="sort-mark" aria-hidden="true">${sort.desc ? '▼' : '▲'}</span>` : ''}</button></span>`;
    }).join('');
    // Only the rows in view are ordered and written; a remembered entry (the cursor's) needs the whole order.
    let shown: readonly ApiFileEntry[];
    let cursor = 0;
    if (st.selected) {
      const all = sortEntries(st.entries, sort);
      cursor = Math.max(0, all.findIndex((e) => e.name === st.selected));
      shown = all.slice(0, rowsInView);
    } else {
      shown = firstSorted(st.entries, sort, rowsInView);
    }
    const empty = st.entries.length === 0 ? '<div class="empty">This folder is empty</div>' : '';
    // The column heads ride at the top of the list's own scrolling box, as the interface's grid has them.
    body = `<div class="entries mode-list"><div class="scroller" tabindex="-1"><div class="col-head">${heads}</div>` +
      `<div class="spacer-h" style="height: ${st.entries.length * ROW_H}px;">${rows(shown, cursor)}</div>${empty}</div></div>`;
    let dirs = 0; let total = 0;
    for (const e of st.entries) { if (e.is_dir) dirs++; total += e.size ?? 0; }
    status = `<span>${count(dirs, 'folder', 'folders')}, ${count(st.entries.length - dirs, 'file', 'files')} · ${esc(formatSize(total))}</span>` +
      `<span class="spacer"></span>${pathHtml(displayPath(st.levels), 'path-text')}`;
  }
  return `<section class="panel${active ? ' active' : ''}" data-side="${side}"><div class="tabs">${tabs}<div class="spacer"></div>` +
    `<div class="seg" role="group" aria-label="View mode">${modes}</div></div><div class="toolbar">${button('Back', 'back')}${button('Forward', 'forward')}` +
    `${button('Up (Backspace)', 'up')}${button('Sources', 'sources')}${location}${button('Upload files', 'upload')}` +
    `${button('Terminal (Ctrl+O)', 'terminal')}</div><div class="panel-body">${body}</div><div class="status">${status}</div></section>`;
}

/** The whole first screen as markup, each panel in its saved order. */
export function firstScreenMarkup(states: Record<Side, ApiPanelState | null>, sorts: Record<Side, SortKey>, demo: boolean, height: number): string {
  const rowsInView = Math.max(1, Math.ceil((height - CHROME_H) / ROW_H) + 2);
  const fkeys = [['F3', 'View'], ['F4', 'Edit'], ['F5', 'Copy'], ['F6', 'Move'], ['F7', 'MkDir'], ['F8', 'Delete'], ['⇧F6', 'Rename'], ['Ctrl+O', 'Terminal']]
    .map(([k, label]) => `<button class="fkey"><kbd>${k}</kbd><span>${label}</span></button>`).join('');
  return `<div class="app"><header class="topbar"><div class="brand">${iconMarkup('logo', 18)}<span>Varnolt</span>` +
    `${demo ? '<span class="badge demo">demo</span>' : ''}</div><span class="spacer"></span>` +
    `<span class="conn-state off" title="Reconnecting…"><span class="dot"></span>offline</span>` +
    `<button class="btn ghost">${iconMarkup('plug', 15)} Connections</button></header>` +
    `<main class="panes">${panel('left', states.left, sorts.left, true, rowsInView)}${panel('right', states.right, sorts.right, false, rowsInView)}</main>` +
    `<footer class="fkeys">${fkeys}</footer><div class="toasts" aria-live="polite"></div></div>`;
}

/** Writes the first screen into `root` and marks it as such. */
export function writeFirstScreen(root: HTMLElement, states: Partial<Record<Side, ApiPanelState>>, sorts: Record<Side, SortKey>, demo: boolean) {
  root.innerHTML = firstScreenMarkup({ left: states.left ?? null, right: states.right ?? null }, sorts, demo, window.innerHeight);
  root.setAttribute('data-first-screen', '');
}

/**
 * Writes the first screen once both `answers` have settled, or after FIRST_SCREEN_WAIT_MS without the rows
 * still missing, into #root as soon as the page has it. Resolves with the states it shows.
 */
export function firstScreenOnceAnswered(answers: Record<Side, Promise<unknown>>, sorts: Record<Side, SortKey>, demo: boolean):
  Promise<Partial<Record<Side, ApiPanelState>>> {
  const shown: Partial<Record<Side, ApiPanelState>> = {};
  let written = false;
  return new Promise((done) => {
    let waiting: MutationObserver | undefined;
    const write = () => {
      if (written) return;
      const root = document.getElementById('root');
      if (!root) {
        // The answers came in while the page was still being read: written as soon as the root element is, before
        // the interface's script is even compiled (the parser runs observers before a script).
        waiting ??= new MutationObserver(write);
        waiting.observe(document, { childList: true, subtree: true });
        return;
      }
      waiting?.disconnect();
      written = true;
      writeFirstScreen(root, shown, sorts, demo);
      done(shown);
    };
    for (const side of ['left', 'right'] as const) {
      answers[side].then((st) => { if (!written && Array.isArray((st as ApiPanelState | undefined)?.entries)) shown[side] = st as ApiPanelState; }, () => {});
    }
    Promise.allSettled([answers.left, answers.right]).then(write);
    setTimeout(write, FIRST_SCREEN_WAIT_MS);
  });
}
