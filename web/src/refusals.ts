// Work the server is sure to refuse is refused at once, before any dialog asks about it: nothing inside
// an archive can change, and copy and move take files only.
import type { ApiFileEntry, ApiPanelState } from './types';
import { displayPath, insideArchive } from './keys';

/** The archive provider's own words. */
export const READ_ONLY = 'Archive filesystem is read-only';

type Levels = ApiPanelState['levels'];

/** Why a new folder, a rename, a delete or an upload in the folder at `levels` is refused, or null. */
export function changeRefusal(what: 'mkdir' | 'rename' | 'delete' | 'upload', levels: Levels): string | null {
  if (!insideArchive(levels)) return null;
  const doing = { mkdir: 'create a folder in', rename: 'rename in', delete: 'delete in', upload: 'upload into' }[what];
  return `Cannot ${doing} ${displayPath(levels)}: ${READ_ONLY}`;
}

export interface TransferPlan {
  /** The files that are sent; folders are never copied or moved. */
  files: ApiFileEntry[];
  /** The folders among the chosen items, named up front. */
  folders: string[];
  /** Set when nothing can be sent: the reason, shown instead of a dialog. */
  refusal: string | null;
}

/** What a copy or move of `chosen` from `src` into `dst` sends, or why it sends nothing. */
export function planTransfer(kind: 'copy' | 'move', chosen: readonly ApiFileEntry[], src: Levels, dst: Levels): TransferPlan {
  const files = chosen.filter((e) => !e.is_dir);
  const folders = chosen.filter((e) => e.is_dir).map((e) => e.name);
  const plan = (refusal: string | null): TransferPlan => ({ files, folders, refusal });
  if (insideArchive(dst)) return plan(`Cannot ${kind} into ${displayPath(dst)}: ${READ_ONLY}`);
  // A move deletes what it took: nothing can be taken out of an archive for good.
  if (kind === 'move' && insideArchive(src)) return plan(`Cannot move out of ${displayPath(src)}: ${READ_ONLY}`);
  if (!files.length && folders.length) return plan(`${foldersNote(kind)}: ${folders.join(', ')}`);
  return plan(null);
}

/** "Folders are not copied", "Folders are not moved". */
export const foldersNote = (kind: 'copy' | 'move') => `Folders are not ${kind === 'copy' ? 'copied' : 'moved'}`;
