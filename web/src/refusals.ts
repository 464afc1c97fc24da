// Work the server is sure to refuse is refused at once, before any dialog asks about it: nothing inside
// an archive can change, and copy and move take files only.
import type { ApiFileEntry, ApiPanelState } from './types';
import { displayPath, folderPath, insideArchive } from './keys';
import { nameText, pathText } from './names';

/** The archive provider's own words. */
export const READ_ONLY = 'Archive filesystem is read-only';

type Levels = ApiPanelState['levels'];

/** Why a new folder, a rename, a delete or an upload in the folder at `levels` is refused, or null. */
export function changeRefusal(what: 'mkdir' | 'rename' | 'delete' | 'upload', levels: Levels): string | null {
  if (!insideArchive(levels)) return null;
  const doing = { mkdir: 'create a folder in', rename: 'rename in', delete: 'delete in', upload: 'upload into' }[what];
  return `Cannot ${doing} ${pathText(displayPath(levels))}: ${READ_ONLY}`;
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
  if (insideArchive(dst)) return plan(`Cannot ${kind} into ${pathText(displayPath(dst))}: ${READ_ONLY}`);
  // A move deletes what it took: nothing can be taken out of an archive for good.
  if (kind === 'move' && insideArchive(src)) return plan(`Cannot move out of ${pathText(displayPath(src))}: ${READ_ONLY}`);
  if (!files.length && folders.length) return plan(`${foldersNote(kind)}: ${folders.map(nameText).join(', ')}`);
  // Both panels in one folder of one source: every file would be written onto itself.
  if (files.length && sameFolder(src, dst)) return plan(SAME_FILE);
  return plan(null);
}

/** The server's words for a copy or move onto the file itself. */
export const SAME_FILE = 'The source and the target are the same file';

const sameFolder = (a: Levels, b: Levels) =>
  a.length === b.length && a.every((l, i) => l.name === b[i].name && l.is_archive === b[i].is_archive);

/** "Folders are not copied", "Folders are not moved". */
export const foldersNote = (kind: 'copy' | 'move') => `Folders are not ${kind === 'copy' ? 'copied' : 'moved'}`;

/**
 * What a delete of `chosen` says it removes: a folder goes with everything in it, counted when a listing
 * of it is at hand (`other`, the other panel, may show it).
 */
export function deleteMessage(chosen: readonly ApiFileEntry[], other: ApiPanelState | null): string {
  const folders = chosen.filter((e) => e.is_dir);
  if (!folders.length) return 'These items will be deleted permanently:';
  const listed = (e: ApiFileEntry) => {
    const n = other && !other.showing_selector && folderPath(other.levels) === e.path ? other.entries.length : null;
    return n === null ? '' : n === 0 ? ' (it is empty)' : ` (${n === 1 ? '1 item' : `${n} items`} in it)`;
  };
  if (chosen.length === 1) return `The folder "${nameText(folders[0].name)}" and everything in it will be deleted permanently${listed(folders[0])}.`;
  const what = folders.length === 1 ? `the folder "${nameText(folders[0].name)}"${listed(folders[0])}`
    : `${folders.length} folders`;
  return `These items will be deleted permanently, ${what} with everything in ${folders.length === 1 ? 'it' : 'them'}:`;
}
