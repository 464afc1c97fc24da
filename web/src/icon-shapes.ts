// Inline SVG icons (24x24 grid, stroked), so the page needs no other request: their shapes, their markup as
// text and which icon an entry or a source gets. Plain code, without Preact: the page's first script writes
// the first screen with it (icons.tsx adds the component).

export const P: Record<string, string> = {
  folder: 'M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2.2h8.8A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z',
  file: 'M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM14 3v5h5',
  text: 'M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM14 3v5h5M8.5 12.5h7M8.5 16h7',
  code: 'M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM14 3v5h5M10 12l-2 2.5 2 2.5M14 12l2 2.5-2 2.5',
  image: 'M4 5h16a1 1 0 0 1 1 1v12a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1zM3.5 16.5l5-5 4 4 2.5-2.5 5.5 5.5M15.5 9.5a1 1 0 1 0 0-.01',
  audio: 'M9 18V6l11-2v12M9 18a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM20 16a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z',
  video: 'M4 6h11a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1zM16 10.5l5-3v9l-5-3',
  archive: 'M4 4h16v4H4zM5 8v11a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8M10 12h4',
  pdf: 'M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM14 3v5h5M8 17v-4h1.5a1.2 1.2 0 0 1 0 2.4H8M13 13v4h1a2 2 0 0 0 0-4z',
  binary: 'M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM14 3v5h5M9 12v5M12.5 12h2v5h-2z',
  drive: 'M3 13l2.5-7h13L21 13M3 13h18v5a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1zM17 16h.01M14 16h.01',
  home: 'M3.5 11L12 4l8.5 7M5.5 9.5V20h4.5v-5.5h4V20h4.5V9.5',
  server: 'M4 4h16v6H4zM4 14h16v6H4zM7.5 7h.01M7.5 17h.01',
  computer: 'M3 5h18v11H3zM8 20h8M12 16v4',
  cloud: 'M7 18a4 4 0 0 1-.6-7.95A6 6 0 0 1 18 9a4.5 4.5 0 0 1 .5 9z',
  back: 'M15 5l-7 7 7 7',
  forward: 'M9 5l7 7-7 7',
  up: 'M12 19V5M5.5 11.5L12 5l6.5 6.5',
  sources: 'M4 5h7v6H4zM13 5h7v6h-7zM4 13h7v6H4zM13 13h7v6h-7z',
  terminal: 'M4 5h16a1 1 0 0 1 1 1v12a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1zM7 9.5l3 2.5-3 2.5M12 15h5',
  upload: 'M12 16V4M6.5 9.5L12 4l5.5 5.5M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3',
  plug: 'M9 3v5M15 3v5M6.5 8h11v3a5.5 5.5 0 0 1-11 0zM12 16.5V21',
  activity: 'M3 12h4l3-8 4 16 3-8h4',
  star: 'M12 3.5l2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 5.9-.8z',
  close: 'M6 6l12 12M18 6L6 18',
  plus: 'M12 5v14M5 12h14',
  maximize: 'M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5',
  minimize: 'M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5',
  list: 'M8 6h13M8 12h13M8 18h13M3.5 6h.01M3.5 12h.01M3.5 18h.01',
  small: 'M4 5h6v4H4zM14 5h6v4h-6zM4 10.5h6v4H4zM14 10.5h6v4h-6zM4 16h6v4H4zM14 16h6v4h-6z',
  large: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
  cards: 'M3 5h18v6H3zM3 13h18v6H3z',
  save: 'M5 3h11l4 4v12a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM8 3v5h7V3M7 20v-6h10v6',
  edit: 'M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4',
  eye: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12zM12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z',
  trash: 'M4 7h16M10 11v6M14 11v6M6 7l1 12a1 1 0 0 0 1 1h8a1 1 0 0 0 1-1l1-12M9 7V4h6v3',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  move: 'M5 12h14M13 6l6 6-6 6',
  rename: 'M4 7V5h10v2M9 5v14M7 19h4M15 13h5M17.5 10v9',
  newfolder: 'M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2.2h8.8A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5zM12 11v6M9 14h6',
  refresh: 'M20 11a8 8 0 1 0-2.3 5.7M20 5v6h-6',
  alert: 'M12 4l9 16H3zM12 10v4M12 17h.01',
  logo: 'M3 5h8v14H3zM13 5h8v14h-8zM5.5 8.5h3M5.5 11.5h3M15.5 8.5h3M15.5 11.5h3',
};

export type IconName = keyof typeof P;

/** The markup Icon renders, as text (the first screen is written as text before the interface starts). */
export function iconMarkup(name: IconName, size = 16, cls?: string): string {
  return `<svg class="icon${cls ? ' ' + cls : ''}" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" ` +
    `stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="${P[name]}"></path></svg>`;
}

// Each extension's icon, looked up instead of tested with case-blind patterns: compiling those took the page's
// first screen several milliseconds before its first row.
const BY_EXT = new Map<string, IconName>();
const kinds: [IconName, string][] = [
  ['archive', 'zip jar tar tgz gz 7z rar bz2 xz zst'],
  ['image', 'png jpg jpeg gif webp svg bmp ico avif'],
  ['audio', 'mp3 wav ogg oga flac m4a aac opus'],
  ['video', 'mp4 webm mkv mov ogv m4v avi'],
  ['pdf', 'pdf'],
  ['code', 'c cc cpp cxx h hpp js mjs ts tsx jsx py rs go java sh json xml html css yml yaml toml ini cmake'],
  ['text', 'txt md log csv conf cfg rst'],
  ['binary', 'bin exe dll so sys dat o a'],
];
for (const [icon, exts] of kinds) for (const ext of exts.split(' ')) BY_EXT.set(ext, icon);
const CODE_NAMES = new Set(['Makefile', 'CMakeLists.txt', 'Dockerfile']);

/** The text after a name's last ".", ASCII letters in lower case; '' when it holds any other letter or has no ".". */
function extension(name: string): string {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return '';
  let ext = '';
  for (let i = dot + 1; i < name.length; i++) {
    const c = name.charCodeAt(i);
    if (c > 0x7f) return '';
    ext += String.fromCharCode(c >= 0x41 && c <= 0x5a ? c + 0x20 : c);
  }
  return ext;
}

export function entryIcon(name: string, isDir: boolean): IconName {
  if (isDir) return 'folder';
  const byExt = BY_EXT.get(extension(name));
  if (byExt === 'archive' || byExt === 'image' || byExt === 'audio' || byExt === 'video' || byExt === 'pdf') return byExt;
  if (byExt === 'code' || CODE_NAMES.has(name)) return 'code';
  if (byExt === 'text' || name.startsWith('.')) return 'text';
  return byExt === 'binary' ? 'binary' : 'file';
}

/** Maps the server's icon file names ("home.svg", "drive.svg", ...) onto ours. */
export function sourceIcon(icon: string | undefined, kind?: string): IconName {
  const s = `${icon ?? ''} ${kind ?? ''}`.toLowerCase();
  // The file-system root carries "home.svg" while the user's home is "at-home.svg": tell them apart.
  if (kind === 'root') return 'computer';
  if (kind === 'home' || s.includes('at-home')) return 'home';
  if (icon === 'home.svg') return 'computer';
  if (s.includes('home')) return 'home';
  if (s.includes('ftp') || s.includes('sftp') || s.includes('server') || s.includes('ssh')) return 'server';
  if (s.includes('webdav') || s.includes('cloud') || s.includes('dav')) return 'cloud';
  if (s.includes('root') || s.includes('computer') || s.includes('pc')) return 'computer';
  if (s.includes('archive') || s.includes('zip')) return 'archive';
  if (s.includes('drive') || s.includes('disk') || s.includes('hdd')) return 'drive';
  if (s.includes('folder')) return 'folder';
  return 'drive';
}
