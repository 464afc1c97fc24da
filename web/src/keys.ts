// Keyboard model of the panels: which key does what, and how the cursor moves.

import type { SortBy } from './sorting';

export type Action =
  // `mark`: Shift held, the entries passed over are marked.
  | { kind: 'move'; to: 'up' | 'down' | 'left' | 'right' | 'home' | 'end' | 'pageup' | 'pagedown'; mark?: boolean }
  | { kind: 'toggle-select' }   // Insert / Space: mark and step down
  | { kind: 'switch-panel' }
  | { kind: 'open' } | { kind: 'parent' }
  | { kind: 'view' } | { kind: 'edit' } | { kind: 'copy' } | { kind: 'move-files' }
  | { kind: 'mkdir' } | { kind: 'delete' } | { kind: 'rename' }
  | { kind: 'terminal' } | { kind: 'select-all' } | { kind: 'refresh' }
  | { kind: 'sources'; side: 'left' | 'right' }
  | { kind: 'back' } | { kind: 'forward' }
  | { kind: 'sort'; by: SortBy }
  | { kind: 'invert' };   // *: marked entries become unmarked and the others marked

/** The element of a panel that holds the keys: its list, or the source list while that shows. */
export const PANEL_KEYS = '.scroller, .source-grid';

// Ctrl+F3..F6 sort as two-panel file managers do: name, extension, time, size.
const SORT_KEYS: Record<string, SortBy> = { F3: 'name', F4: 'ext', F5: 'modified', F6: 'size' };

export interface KeyLike { key: string; shiftKey?: boolean; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }

export function keyToAction(e: KeyLike): Action | null {
  const ctrl = !!(e.ctrlKey || e.metaKey);
  if (e.altKey) {
    if (ctrl) return null;
    switch (e.key) {
      case 'F1': return { kind: 'sources', side: 'left' };
      case 'F2': return { kind: 'sources', side: 'right' };
      case 'ArrowLeft': return { kind: 'back' };
      case 'ArrowRight': return { kind: 'forward' };
      default: return null;
    }
  }
  if (ctrl) {
    if (SORT_KEYS[e.key]) return { kind: 'sort', by: SORT_KEYS[e.key] };
    // Where the browser leaves them to the page (it may keep them for its own tabs): up a level, into the entry.
    if (e.key === 'PageUp') return { kind: 'parent' };
    if (e.key === 'PageDown') return { kind: 'open' };
    switch (e.key.toLowerCase()) {
      case 'o': return { kind: 'terminal' };
      case 'a': return { kind: 'select-all' };
      case 'r': return { kind: 'refresh' };
      default: return null;
    }
  }
  const mark = e.shiftKey ? { mark: true } : {};
  switch (e.key) {
    case 'ArrowUp': return { kind: 'move', to: 'up', ...mark };
    case 'ArrowDown': return { kind: 'move', to: 'down', ...mark };
    case 'ArrowLeft': return { kind: 'move', to: 'left', ...mark };
    case 'ArrowRight': return { kind: 'move', to: 'right', ...mark };
    case 'Home': return { kind: 'move', to: 'home', ...mark };
    case 'End': return { kind: 'move', to: 'end', ...mark };
    case 'PageUp': return { kind: 'move', to: 'pageup', ...mark };
    case 'PageDown': return { kind: 'move', to: 'pagedown', ...mark };
    case '*': return { kind: 'invert' };
    case 'Insert': case ' ': return { kind: 'toggle-select' };
    case 'Tab': return { kind: 'switch-panel' };
    case 'Enter': return { kind: 'open' };
    case 'Backspace': return { kind: 'parent' };
    case 'F3': return { kind: 'view' };
    case 'F4': return { kind: 'edit' };
    case 'F5': return { kind: 'copy' };
    case 'F6': return e.shiftKey ? { kind: 'rename' } : { kind: 'move-files' };
    case 'F7': return { kind: 'mkdir' };
    case 'F8': case 'Delete': return { kind: 'delete' };
    default: return null;
  }
}

/**
 * New cursor index after a movement. `cols` is the number of items per row
 * (1 in the detailed list), `pageRows` the rows that fit on screen.
 */
export function moveCursor(index: number, count: number, to: string, cols: number, pageRows: number): number {
  if (count <= 0) return 0;
  const c = Math.max(1, cols);
  const page = Math.max(1, pageRows) * c;
  let i = Math.min(Math.max(index, 0), count - 1);
  switch (to) {
    case 'up': i -= c; break;
    case 'down': i += c; break;
    case 'left': i = c > 1 ? i - 1 : i - page; break;
    case 'right': i = c > 1 ? i + 1 : i + page; break;
    case 'home': i = 0; break;
    case 'end': i = count - 1; break;
    case 'pageup': i -= page; break;
    case 'pagedown': i += page; break;
  }
  return Math.min(Math.max(i, 0), count - 1);
}

/** Range selection for Shift-click: every index between anchor and target, both included. */
export function rangeIndices(anchor: number, target: number): number[] {
  const [a, b] = anchor <= target ? [anchor, target] : [target, anchor];
  const out: number[] = [];
  for (let i = a; i <= b; i++) out.push(i);
  return out;
}

// The formats the server can enter as folders.
const ARCHIVE_RE = /\.(zip|jar|tar|tgz|tar\.gz)$/i;
export const isArchiveName = (name: string) => ARCHIVE_RE.test(name);

export type FileKind = 'image' | 'audio' | 'video' | 'pdf' | 'text';
const KIND_BY_EXT: Record<string, FileKind> = {
  png: 'image', jpg: 'image', jpeg: 'image', gif: 'image', webp: 'image', svg: 'image', bmp: 'image', ico: 'image', avif: 'image',
  mp3: 'audio', wav: 'audio', ogg: 'audio', oga: 'audio', flac: 'audio', m4a: 'audio', aac: 'audio', opus: 'audio',
  mp4: 'video', webm: 'video', mkv: 'video', mov: 'video', ogv: 'video', m4v: 'video',
  pdf: 'pdf',
};
/** How the viewer shows a file; everything without a media extension is tried as text. */
export function fileKind(name: string): FileKind {
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'text';
  return KIND_BY_EXT[name.slice(dot + 1).toLowerCase()] ?? 'text';
}

/** A time in milliseconds as the listings write it, in local time: "2024-03-31 02:05:09". */
export function localTime(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function formatSize(n: number | null | undefined): string {
  if (n === null || n === undefined) return '';
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = n / 1024; let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

/** Panel path of the current folder: "/" plus the level names below the first one. */
export function folderPath(levels: { name: string }[]): string {
  return '/' + levels.slice(1).map((l) => l.name).join('/');
}
/**
 * A folder as the user knows it: "C:\Work\src" on a drive, "/home/me" elsewhere. The first level is
 * the source itself and takes no part.
 */
export function displayPath(levels: readonly { name: string }[]): string {
  const names = levels.slice(1).map((l) => l.name).filter((n) => n !== '' && n !== '/');
  // The drive comes as "C:" from a path opened by its name and as "C:\" when entered from the drive list.
  if (names.length && /^[A-Za-z]:[\\/]?$/.test(names[0])) return names[0].slice(0, 2) + '\\' + names.slice(1).join('\\');
  return '/' + names.join('/');
}
/**
 * Where a panel is, as a question names it: the folder on the local disk, else the connection's name and
 * the folder on it ("ftp-docs:/pub"), since "/" alone says nothing about which server.
 */
export function placeOf(levels: readonly { name: string; label?: string; icon?: string }[]): string {
  const first = levels[0];
  if (!first || first.icon === 'home.svg') return displayPath(levels);
  return `${first.label ?? first.name}:${displayPath(levels)}`;
}
/** A path as the server gives it ("/C:/large/big.log", "/home/me/x") written as the user knows it. */
export function shownPath(path: string): string {
  if (/^[A-Za-z]:\\/.test(path)) return path;
  return displayPath([{ name: '' }, ...path.split('/').map((name) => ({ name }))]);
}
/** Archives are listed read-only: nothing inside one can be written. */
export function insideArchive(levels: readonly { is_archive: boolean }[]): boolean {
  return levels.some((l) => l.is_archive);
}

/**
 * The level that was left when the panel moved from `from` up to `to` (a prefix of it), else null.
 * Its name is the entry the cursor belongs on.
 */
export function leftChild(from: readonly { name: string }[], to: readonly { name: string }[]): string | null {
  if (to.length >= from.length || !to.length) return null;
  for (let i = 0; i < to.length; i++) if (from[i].name !== to[i].name) return null;
  return from[to.length].name;
}
export function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : dir + '/' + name;
}
