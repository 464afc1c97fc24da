// What the user types into a dialog, checked before anything is sent: a name for a new folder or a
// rename, and the address of a WebDAV share.

/**
 * Why a typed name cannot name an entry of the folder shown, or null when it can. The name is taken as
 * typed: blanks at either end are part of it (" a.txt" is another file than "a.txt").
 */
export function nameProblem(name: string): string | null {
  if (!name) return 'Type a name.';
  if (!name.trim()) return 'Type a name: blanks alone would not show in the list.';
  if (name === '.' || name === '..') return `"${name}" is no name for an entry: it points at a folder that already exists.`;
  if (name.includes('/') || name.includes('\\')) return 'A name cannot contain "/" or "\\": it would reach another folder.';
  if (name.includes('\0')) return 'A name cannot contain the NUL character.';
  return null;
}

/** A word on blanks at either end of a typed name, which are easy to miss and are kept; null when there are none. */
export function nameBlanks(name: string): string | null {
  const start = /^\s/.test(name);
  const end = /\s$/.test(name);
  if (!name.trim() || (!start && !end)) return null;
  return `The name ${start && end ? 'begins and ends' : start ? 'begins' : 'ends'} with a blank, which it keeps.`;
}

/** Why a typed WebDAV address cannot be saved, or null when it can. */
export function webdavUrlProblem(typed: string): string | null {
  const text = typed.trim();
  if (!text) return 'Type the address of the share, such as https://server/share.';
  if (!/^https?:\/\//i.test(text)) return 'The address must start with http:// or https://, such as https://server/share.';
  let url: URL;
  try { url = new URL(text); } catch { return `"${text}" is not an address a browser could open.`; }
  if (!url.hostname) return 'The address needs a server name after http:// or https://.';
  return null;
}

/** The port a WebDAV address connects to: its own, else the scheme's. */
export function webdavUrlPort(text: string): number {
  try {
    const url = new URL(text.trim());
    return url.port ? Number(url.port) : url.protocol === 'http:' ? 80 : 443;
  } catch { return 443; }
}
