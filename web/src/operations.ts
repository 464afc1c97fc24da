// File operations as this browser sees them: which are still in flight, when one has ended (its closing
// listing or its failure event), the user's words for a failure, and the overwrite questions.
import type { ApiPanelState, OperationFailedEvent, Side } from './types';
import { folderPath, shownPath } from './keys';
import { nameText, pathText } from './names';

export type OpKind = 'copy' | 'move' | 'delete' | 'mkdir' | 'rename' | 'upload' | 'connect';

export interface PendingOp {
  id: number;
  kind: OpKind;
  /** The panel that shows the work and whose listing closes it. */
  side: Side;
  /** That panel's folder when the work was sent (`folderOf`): only a listing of it can show the outcome. */
  folder: string;
  /** The server took the request (it answers before the work runs). */
  acked?: boolean;
  count: number;
  label: string;
  /** Paths as the failure events name them: the sources of copy, move, delete and rename, the new folder's. */
  paths: string[];
  /** Names the closing listing must show, and names it must no longer show. */
  present: string[];
  absent: string[];
  /** Names whose failure was reported: the closing listing is not expected to reflect them. */
  failed: string[];
  started: number;
}

export const baseName = (path: string) => {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const i = trimmed.lastIndexOf('/');
  return i < 0 ? trimmed : trimmed.slice(i + 1);
};

const VERB: Record<Exclude<OpKind, 'connect'>, string> = {
  copy: 'Copying', move: 'Moving', delete: 'Deleting', mkdir: 'Creating', rename: 'Renaming', upload: 'Uploading',
};

export function busyText(op: Pick<PendingOp, 'kind' | 'count' | 'label'>): string {
  if (op.kind === 'connect') return `${op.label}…`;
  return `${VERB[op.kind]} ${op.count} item${op.count === 1 ? '' : 's'}…`;
}

/** A panel's folder as the server's failure events name it; empty on the source selector. */
export const folderOf = (st: Pick<ApiPanelState, 'levels' | 'showing_selector'> | null) =>
  st && !st.showing_selector ? folderPath(st.levels) : '';

/** Where a new folder's failure event points: the panel's folder and the name, as the server joins them. */
export const newFolderPath = (folder: string, name: string) => `${folder === '/' ? '' : folder}/${name}`;

/**
 * Whether a listing of the op's side ends the op. Only a listing of the op's own folder can: one that
 * shows the outcome, or, for the work that lists only once it is done (a new folder, a rename, a
 * delete), the first one after the server took the request, whatever names the server gave.
 * Uploads and connections end with their own request.
 */
export function settledBy(op: PendingOp, st: ApiPanelState): boolean {
  if (op.kind === 'upload' || op.kind === 'connect') return false;
  // The panel went elsewhere: it can no longer show the outcome, and its busy line would be about
  // a folder it does not show.
  if (folderOf(st) !== op.folder) return true;
  if (op.acked && (op.kind === 'mkdir' || op.kind === 'rename' || op.kind === 'delete')) return true;
  const names = new Set(st.entries.map((e) => e.name));
  const open = (n: string) => !op.failed.includes(n);
  return op.present.filter(open).every((n) => names.has(n)) && op.absent.filter(open).every((n) => !names.has(n));
}

/** What a failure event does to an op: nothing, one item given up, or the whole op ended. */
export function failureEffect(op: PendingOp, e: OperationFailedEvent): 'none' | 'item' | 'end' {
  if (op.kind === 'upload' || op.kind === 'connect') return 'none';
  // The folder whose listing would show the outcome cannot be listed: nothing more will come.
  if (e.operation === 'list') return e.side === op.side && e.path === op.folder ? 'end' : 'none';
  if (e.operation !== op.kind) return 'none';
  switch (op.kind) {
    case 'delete': case 'rename': case 'mkdir':
      // These stop at their failure and list nothing afterwards.
      if (e.side !== op.side) return 'none';
      return op.paths.includes(e.path) ? 'end' : 'none';
    case 'copy': case 'move':
      if (!op.paths.includes(e.path)) return 'none';
      // Nothing is left to wait for once every item has failed.
      return op.paths.every((p) => p === e.path || op.failed.includes(baseName(p))) ? 'end' : 'item';
    default:
      return 'none';
  }
}

/** The user's words for a failure event, its names isolated (names.ts). */
export function failureText(e: OperationFailedEvent): string {
  const name = nameText(baseName(e.path) || e.path);
  if (e.error === 'Folders are not copied') return `Folders are not copied: ${name}`;
  switch (e.operation) {
    case 'list': return `Could not list ${pathText(shownPath(e.path))}: ${e.error}`;
    case 'mkdir': return `Could not create the folder ${name}: ${e.error}`;
    case 'delete':
      return e.paths && e.paths.length > 1 ? `Could not delete ${e.paths.length} items (${e.paths.map((p) => nameText(baseName(p))).join(', ')}): ${e.error}`
        : `Could not delete ${name}: ${e.error}`;
    case 'rename': case 'copy': case 'move': return `Could not ${e.operation} ${name}: ${e.error}`;
    default: return `${e.operation} failed for ${name}: ${e.error}`;
  }
}

export type OverwriteAnswer = 'overwrite' | 'skip' | 'overwrite-all' | 'skip-all' | 'cancel';

/**
 * Asks about every item whose name is taken in the target. Resolves to the items to send, or null when
 * the user cancelled. "… all" answers the remaining clashes without asking.
 */
export async function resolveClashes<T>(items: T[], nameOf: (t: T) => string, clashes: (t: T) => boolean,
  ask: (name: string, clashesLeft: number, item: T) => Promise<OverwriteAnswer>,
  cannotReplace: (t: T) => boolean = () => false): Promise<T[] | null> {
  const out: T[] = [];
  let all: 'overwrite' | 'skip' | null = null;
  const total = items.filter(clashes).length;
  let seen = 0;
  for (const t of items) {
    if (!clashes(t)) { out.push(t); continue; }
    seen++;
    // A folder in the way is never replaced: "Overwrite all" still asks about it, and it can only be skipped.
    const folder = cannotReplace(t);
    let a: OverwriteAnswer = all === 'skip' || (all === 'overwrite' && !folder) ? all : await ask(nameOf(t), total - seen + 1, t);
    if (a === 'cancel') return null;
    if (a === 'overwrite-all') { all = 'overwrite'; a = 'overwrite'; }
    if (a === 'skip-all') { all = 'skip'; a = 'skip'; }
    if (a === 'overwrite' && !folder) out.push(t);
  }
  return out;
}
