import { test } from 'node:test';
import assert from 'node:assert/strict';
import { displayPath, fileKind, folderPath, formatSize, insideArchive, isArchiveName, joinPath, keyToAction, leftChild, moveCursor, placeOf, rangeIndices, shownPath } from '../src/keys';

test('keys map onto panel actions', () => {
  const cases: [Parameters<typeof keyToAction>[0], string | null][] = [
    [{ key: 'ArrowDown' }, 'move:down'], [{ key: 'PageUp' }, 'move:pageup'], [{ key: 'End' }, 'move:end'],
    [{ key: 'Insert' }, 'toggle-select'], [{ key: ' ' }, 'toggle-select'], [{ key: 'Tab' }, 'switch-panel'],
    [{ key: 'Enter' }, 'open'], [{ key: 'Backspace' }, 'parent'], [{ key: 'F3' }, 'view'], [{ key: 'F4' }, 'edit'],
    [{ key: 'F5' }, 'copy'], [{ key: 'F6' }, 'move-files'], [{ key: 'F6', shiftKey: true }, 'rename'],
    [{ key: 'F7' }, 'mkdir'], [{ key: 'F8' }, 'delete'], [{ key: 'Delete' }, 'delete'],
    [{ key: 'o', ctrlKey: true }, 'terminal'], [{ key: 'O', ctrlKey: true, shiftKey: true }, 'terminal'],
    [{ key: 'a', ctrlKey: true }, 'select-all'],
    [{ key: 'F1', altKey: true }, 'sources:left'], [{ key: 'F2', altKey: true }, 'sources:right'], [{ key: 'F1' }, null],
    [{ key: 'x' }, null], [{ key: 'F5', altKey: true }, null], [{ key: 'c', ctrlKey: true }, null],
    [{ key: 'ArrowLeft', altKey: true }, 'back'], [{ key: 'ArrowRight', altKey: true }, 'forward'],
    [{ key: 'F3', ctrlKey: true }, 'sort:name'], [{ key: 'F4', ctrlKey: true }, 'sort:ext'], [{ key: 'F5', ctrlKey: true }, 'sort:modified'],
    [{ key: 'F6', ctrlKey: true }, 'sort:size'], [{ key: 'F7', ctrlKey: true }, null],
    [{ key: 'PageUp', ctrlKey: true }, 'parent'], [{ key: 'PageDown', ctrlKey: true }, 'open'],
    [{ key: 'ArrowDown', shiftKey: true }, 'move:down+mark'], [{ key: 'PageUp', shiftKey: true }, 'move:pageup+mark'],
    [{ key: 'End', shiftKey: true }, 'move:end+mark'], [{ key: '*' }, 'invert'], [{ key: '*', shiftKey: true }, 'invert'],
  ];
  for (const [ev, want] of cases) {
    const a = keyToAction(ev);
    const got = a === null ? null : a.kind === 'move' ? `move:${a.to}${a.mark ? '+mark' : ''}` : a.kind === 'sources' ? `sources:${a.side}`
      : a.kind === 'sort' ? `sort:${a.by}` : a.kind;
    assert.equal(got, want, JSON.stringify(ev));
  }
});

test('cursor moves stay inside the listing, in lists and grids', () => {
  const cases: [number, number, string, number, number, number][] = [
    // index, count, to, cols, pageRows, expected
    [0, 10, 'up', 1, 5, 0], [9, 10, 'down', 1, 5, 9], [3, 10, 'down', 1, 5, 4],
    [3, 10000, 'pagedown', 1, 20, 23], [5, 10000, 'pageup', 1, 20, 0], [9990, 10000, 'pagedown', 1, 20, 9999],
    [4, 10, 'home', 1, 5, 0], [4, 10, 'end', 1, 5, 9], [2, 10, 'right', 1, 5, 7], [2, 10, 'left', 1, 5, 0],
    [5, 20, 'down', 4, 3, 9], [5, 20, 'up', 4, 3, 1], [5, 20, 'left', 4, 3, 4], [5, 20, 'right', 4, 3, 6],
    [18, 20, 'down', 4, 3, 19], [42, 10, 'up', 1, 5, 8], [0, 0, 'down', 1, 5, 0],
  ];
  for (const [i, n, to, c, p, want] of cases) assert.equal(moveCursor(i, n, to, c, p), want, `${to} from ${i}/${n} cols ${c}`);
});

test('shift-click ranges include both ends in either direction', () => {
  assert.deepEqual(rangeIndices(2, 5), [2, 3, 4, 5]);
  assert.deepEqual(rangeIndices(5, 2), [2, 3, 4, 5]);
  assert.deepEqual(rangeIndices(3, 3), [3]);
});

test('file kinds, archives, sizes and panel paths', () => {
  assert.deepEqual(['a.PNG', 'x.mp3', 'clip.webm', 'doc.pdf', 'notes.txt', 'Makefile', '.hidden', 'a.tar.gz'].map(fileKind),
    ['image', 'audio', 'video', 'pdf', 'text', 'text', 'text', 'text']);
  assert.deepEqual(['a.zip', 'b.tar.gz', 'c.TGZ', 'd.tar', 'e.txt', 'zip', 'f.7z', 'g.gz'].map(isArchiveName), [true, true, true, true, false, false, false, false]);
  assert.deepEqual([null, 0, 1023, 1024, 1536, 10 * 1024 * 1024, 5 * 1024 ** 4].map(formatSize),
    ['', '0 B', '1023 B', '1.0 KB', '1.5 KB', '10 MB', '5.0 TB']);
  assert.equal(folderPath([{ name: 'C:\\' }]), '/');
  assert.equal(folderPath([{ name: 'C:\\' }, { name: 'Users' }, { name: 'a.zip' }]), '/Users/a.zip');
  assert.equal(joinPath('/', 'f.txt'), '/f.txt');
  assert.equal(joinPath('/Users', 'f.txt'), '/Users/f.txt');
});

test('a question names a remote folder with its connection, a local one by its path', () => {
  const cases: [{ name: string; label?: string; icon?: string }[], string][] = [
    [[{ name: 'This PC', icon: 'home.svg' }, { name: 'D:\\' }, { name: 'scratch' }], 'D:\\scratch'],
    [[{ name: 'This PC', icon: 'home.svg' }, { name: 'home' }, { name: 'me' }], '/home/me'],
    [[{ name: 'down-ftp', label: 'down-ftp', icon: 'ftp.svg' }], 'down-ftp:/'],
    [[{ name: 'box', label: 'box', icon: 'sftp.svg' }, { name: 'pub' }, { name: 'a.zip' }], 'box:/pub/a.zip'],
  ];
  for (const [levels, want] of cases) assert.equal(placeOf(levels), want, want);
});

test('the level left by going up names the entry for the cursor', () => {
  const lv = (...names: string[]) => names.map((name) => ({ name }));
  assert.equal(leftChild(lv('vm', 'C:', 'a', 'b'), lv('vm', 'C:', 'a')), 'b');
  assert.equal(leftChild(lv('vm', 'C:', 'a', 'b.zip', 'c'), lv('vm', 'C:', 'a')), 'b.zip');
  assert.equal(leftChild(lv('vm', 'C:', 'a'), lv('vm', 'C:', 'a', 'b')), null, 'going down');
  assert.equal(leftChild(lv('vm', 'C:', 'a'), lv('vm', 'D:')), null, 'another branch');
  assert.equal(leftChild(lv('vm', 'C:'), lv('vm', 'C:')), null, 'the same folder');
});

test('paths are shown the way the user knows them', () => {
  const lv = (...names: string[]) => names.map((name) => ({ name }));
  const cases: [string[], string][] = [
    [['vm', 'D:', 'Backup'], 'D:\\Backup'], [['vm', 'C:', 'Work', 'src'], 'C:\\Work\\src'], [['vm', 'C:'], 'C:\\'],
    [['vm', 'home', 'me'], '/home/me'], [['vm'], '/'], [['vm', 'C:', 'a', 'pack.zip', 'in'], 'C:\\a\\pack.zip\\in'],
    [['srv', 'var', 'www'], '/var/www'],
    // Entered from the drive list, the drive level is named "C:\".
    [['vm', 'C:\\', 'Projects', 'app', 'src'], 'C:\\Projects\\app\\src'], [['vm', 'C:\\'], 'C:\\'],
  ];
  for (const [names, want] of cases) assert.equal(displayPath(lv(...names)), want, names.join(' '));
  // A file's path as the server sends it gets the same form: never "/C:/...".
  const files: [string, string][] = [
    ['/C:/large/big.log', 'C:\\large\\big.log'], ['/C:', 'C:\\'], ['/d:/x.txt', 'd:\\x.txt'],
    ['/home/me/x', '/home/me/x'], ['/', '/'], ['/C:/a/pack.zip/in/x.txt', 'C:\\a\\pack.zip\\in\\x.txt'],
    ['C:\\already\\shown.txt', 'C:\\already\\shown.txt'], ['/srv/C:/x', '/srv/C:/x'],
    ['/C:\\/Projects/app/src/main.c', 'C:\\Projects\\app\\src\\main.c'],
  ];
  for (const [path, want] of files) assert.equal(shownPath(path), want, path);
});

test('a folder is inside an archive when any level above it is one', () => {
  const lv = (...arch: boolean[]) => arch.map((is_archive) => ({ is_archive }));
  const cases: [boolean[], boolean][] = [[[], false], [[false, false], false], [[false, true], true], [[false, true, false], true]];
  for (const [levels, want] of cases) assert.equal(insideArchive(lv(...levels)), want, levels.join(' '));
});
