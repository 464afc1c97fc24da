import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  arrive, clickRow, endLoading, initialSide, invertMarks, markAll, modeOf, panelSide, placeOfSide, resorted, searchStep, startLoading, step, stepMarking,
  stepTile, targets, toggleMark, withNotice, type SideState,
} from '../src/panel-side';
import type { ApiPanelState } from '../src/types';
import { createStore } from '../src/store';
import { FakeTimers } from './fakes';

const BY_NAME = { by: 'name', desc: false } as const;

/** A panel in `folder` (levels: the source, then each name) listing `names`; a trailing "/" makes a folder. */
function listed(folder: string, names: string[], extra: Partial<ApiPanelState> = {}): ApiPanelState {
  const parts = folder.split('/').filter(Boolean);
  return {
    levels: [{ name: 'C:', is_archive: false }, ...parts.map((name) => ({ name, is_archive: false }))],
    path: '/' + parts.join('/'),
    entries: names.map((n) => ({ name: n.replace(/\/$/, ''), path: `/${[...parts, n.replace(/\/$/, '')].join('/')}`, is_dir: n.endsWith('/'), size: 1, modified: null })),
    showing_selector: false, view_mode: 'list', tabs: [], active_tab: 0, ...extra,
  };
}
const at = (st: ApiPanelState, extra: Partial<SideState> = {}): SideState => ({ ...arrive(initialSide(BY_NAME), st), ...extra });
const cursorName = (s: SideState) => s.panel!.entries[s.cursor]?.name;
const marked = (s: SideState) => [...s.marks].sort();

test('a state from the server places the cursor: remembered entry, the level left, the same item on a refresh', () => {
  const home = listed('/home', ['a/', 'b/', 'c/', 'x.txt']);
  const cases: [string, SideState, ApiPanelState, string | undefined][] = [
    ['arrival takes the entry the server remembers', at(listed('/', ['home/'])), listed('/home', ['a/', 'b/', 'c/'], { selected: 'c' }), 'c'],
    ['going up lands on the folder left', at(listed('/home/b', ['in.txt'])), home, 'b'],
    ['a refresh keeps the item though rows moved', at(home, { cursor: 2 }), listed('/home', ['0/', 'a/', 'b/', 'c/', 'x.txt'], { selected: 'a' }), 'c'],
    ['the item gone, the cursor keeps its place', at(home, { cursor: 2 }), listed('/home', ['a/', 'b/', 'x.txt']), 'x.txt'],
    ['the last item gone, the cursor stays inside', at(home, { cursor: 3 }), listed('/home', ['a/', 'b/']), 'b'],
    ['nothing known: the first entry', initialSide(BY_NAME), home, 'a'],
    ['from the sources into a folder: the first entry', at({ ...home, showing_selector: true }), listed('/home/b', ['q', 'r']), 'q'],
  ];
  for (const [what, before, st, want] of cases) assert.equal(cursorName(arrive(before, st)), want, what);
  // Entries come sorted by the side's key, whatever order the server sent.
  const bySize = arrive(initialSide({ by: 'name', desc: true }), listed('/home', ['a', 'c', 'b']));
  assert.deepEqual(bySize.panel!.entries.map((e) => e.name), ['c', 'b', 'a']);
});

test('a folder just made or renamed takes the cursor once listed, and only once', () => {
  const before = at(listed('/w', ['a', 'b']), { cursor: 1, awaited: 'new' });
  const notYet = arrive(before, listed('/w', ['a', 'b']));
  assert.equal(notYet.awaited, 'new', 'waits while the name is not listed');
  assert.equal(cursorName(notYet), 'b');
  const listedNow = arrive(notYet, listed('/w', ['a', 'b', 'new/']));
  assert.equal(cursorName(listedNow), 'new');
  assert.equal(listedNow.awaited, null);
  assert.equal(notYet.awaited, 'new', 'the state before is left as it was');
  // Once taken, a later refresh keeps the user's own cursor.
  assert.equal(cursorName(arrive({ ...listedNow, cursor: 1 }, listed('/w', ['a', 'b', 'new/']))), 'a');
  // Another folder does not take the awaited name.
  assert.equal(arrive(before, listed('/other', ['new'])).awaited, 'new');
});

test('marks stay on entries still listed in the same folder and go on leaving it', () => {
  const st = listed('/w', ['a', 'b', 'c']);
  const s = at(st, { marks: new Set(['/w/a', '/w/c']) });
  assert.deepEqual(marked(arrive(s, listed('/w', ['b', 'c', 'd']))), ['/w/c']);
  assert.deepEqual(marked(arrive(s, listed('/v', ['a', 'c']))), []);
  assert.deepEqual(marked(arrive(s, { ...st, showing_selector: true })), []);
});

test('clicks, Insert and Ctrl+A mark entries; operations take the marks, else the cursor', () => {
  const s0 = at(listed('/w', ['a', 'b', 'c', 'd', 'e']));
  const plain = clickRow(s0, 1, { shift: false, ctrl: false });
  assert.deepEqual([plain.cursor, plain.anchor, marked(plain)], [1, 1, []]);
  const range = clickRow(plain, 3, { shift: true, ctrl: false });
  assert.deepEqual([range.cursor, range.anchor, marked(range)], [3, 1, ['/w/b', '/w/c', '/w/d']]);
  const upwards = clickRow(plain, 0, { shift: true, ctrl: false });
  assert.deepEqual(marked(upwards), ['/w/a', '/w/b']);
  const ctrl = clickRow(range, 2, { shift: false, ctrl: true });
  assert.deepEqual([ctrl.anchor, marked(ctrl)], [2, ['/w/b', '/w/d']]);
  assert.deepEqual(marked(clickRow(ctrl, 4, { shift: false, ctrl: true })), ['/w/b', '/w/d', '/w/e']);
  assert.deepEqual(marked(range), ['/w/b', '/w/c', '/w/d'], 'the state before is left as it was');

  // Insert marks and steps down, but not past the last entry; again it unmarks.
  const last = toggleMark({ ...s0, cursor: 4 });
  assert.deepEqual([last.cursor, marked(last)], [4, ['/w/e']]);
  assert.deepEqual(marked(toggleMark(last)), []);
  assert.equal(toggleMark(at(listed('/w', []))).cursor, 0, 'an empty folder has nothing to mark');

  assert.deepEqual(marked(markAll(s0)).length, 5);
  assert.deepEqual(marked(markAll(markAll(s0))), [], 'all marked: Ctrl+A unmarks');
  assert.deepEqual(marked(markAll({ ...s0, marks: new Set(['/w/a']) })).length, 5);

  assert.deepEqual(targets(range).map((e) => e.name), ['b', 'c', 'd']);
  assert.deepEqual(targets({ ...s0, cursor: 2 }).map((e) => e.name), ['c']);
  assert.deepEqual(targets(at({ ...listed('/w', ['a']), showing_selector: true })), []);
  assert.deepEqual(targets(initialSide(BY_NAME)), []);
});

test('Shift with the cursor keys marks what it passes over; * turns every mark over', () => {
  const s0 = at(listed('/w', ['a', 'b', 'c', 'd', 'e', 'f']));
  const g = { cols: 1, pageRows: 3 };
  const cases: [string, number, Parameters<typeof stepMarking>[1], number, string[]][] = [
    // what, cursor before, key, cursor after, marks
    ['down marks the row left', 1, 'down', 2, ['/w/b']],
    ['up marks the row left', 3, 'up', 2, ['/w/d']],
    ['a page down marks the page', 0, 'pagedown', 3, ['/w/a', '/w/b', '/w/c']],
    ['a page up marks the page', 5, 'pageup', 2, ['/w/d', '/w/e', '/w/f']],
    ['at the end the last row is marked', 5, 'down', 5, ['/w/f']],
    ['End marks down to the last but one', 3, 'end', 5, ['/w/d', '/w/e']],
  ];
  for (const [what, from, to, cursor, marks] of cases) {
    const r = stepMarking({ ...s0, cursor: from }, to, g);
    assert.deepEqual([r.cursor, marked(r)], [cursor, marks], what);
  }
  // Marks add up over several steps and keep those made before.
  const twice = stepMarking(stepMarking({ ...s0, marks: new Set(['/w/f']) }, 'down', g), 'down', g);
  assert.deepEqual(marked(twice), ['/w/a', '/w/b', '/w/f']);
  assert.deepEqual(marked(invertMarks(twice)), ['/w/c', '/w/d', '/w/e']);
  assert.deepEqual(marked(invertMarks(invertMarks(twice))), marked(twice));
  assert.equal(invertMarks(at(listed('/w', []))).marks.size, 0);
  // "*" is no quick search, except inside one.
  assert.equal(searchStep(s0, { key: '*' }).taken, false);
  assert.equal(searchStep({ ...s0, search: 'a' }, { key: '*' }).taken, true);
});

test('a folder being opened: its notices go, a later navigation outlives an earlier one', () => {
  const s = withNotice(withNotice(at(listed('/w', ['a'])), 1, 'Could not copy a'), 2, 'Could not copy b');
  const going = startLoading(s, 7, 'docs');
  assert.deepEqual([going.notices, going.loading], [[], { id: 7, label: 'docs' }]);
  assert.equal(endLoading(going, 7).loading, null);
  const again = startLoading(going, 8, 'src');
  assert.deepEqual(endLoading(again, 7).loading, { id: 8, label: 'src' }, 'the earlier one ended: the later still loads');
});

test('a reloaded page puts each cursor back on its item, once, when that folder is listed', () => {
  const w = listed('/w', ['a', 'b', 'c', 'd']);
  const before = placeOfSide(at(w, { cursor: 2 }))!;
  assert.equal(before.name, 'c');
  const fresh = initialSide(BY_NAME, { levels: before.levels.map((l) => ({ name: l.name, is_archive: false })), name: 'c' });
  const cases: [string, ApiPanelState, string][] = [
    ['the folder as it was', w, 'c'],
    ['rows added since: the same item', listed('/w', ['0', 'a', 'b', 'c', 'd'], { selected: 'a' }), 'c'],
    ['the item gone: the server\'s remembered entry', listed('/w', ['a', 'b', 'd'], { selected: 'b' }), 'b'],
    ['another folder: as without a place', listed('/v', ['c', 'x'], { selected: 'x' }), 'x'],
  ];
  for (const [what, st, want] of cases) assert.equal(cursorName(arrive(fresh, st)), want, what);
  // Used once: the next listing of that folder (the page's own cursor moved meanwhile) keeps the page's cursor.
  const first = arrive(fresh, w);
  assert.equal(first.restore, null);
  assert.equal(cursorName(arrive({ ...first, cursor: 0 }, listed('/w', ['a', 'b', 'c', 'd']))), 'a');
  // A place on the source list is none; one kept on another folder waits for that folder.
  assert.equal(placeOfSide(at({ ...w, showing_selector: true })), null);
  const waiting = arrive(arrive(fresh, listed('/v', ['x'])), w);
  assert.equal(cursorName(waiting), 'c');
});

test('cursor keys in the listing and on the source tiles stay inside', () => {
  const s = at(listed('/w', Array.from({ length: 10 }, (_, i) => `f${i}`)));
  assert.equal(step(s, 'end', { cols: 1, pageRows: 4 }).cursor, 9);
  assert.equal(step({ ...s, cursor: 1 }, 'pagedown', { cols: 1, pageRows: 4 }).cursor, 5);
  assert.equal(step(s, 'up', { cols: 1, pageRows: 4 }).cursor, 0);
  assert.equal(step({ ...s, cursor: 1 }, 'down', { cols: 3, pageRows: 4 }).cursor, 4, 'a grid steps by a row');
  assert.equal(step(at({ ...listed('/w', ['a', 'b']), showing_selector: true }), 'down', { cols: 1, pageRows: 4 }).cursor, 0);
  // Six tiles, four to a row; a tile cursor past a shrunken list starts from the last tile.
  assert.equal(stepTile({ ...s, tile: 1 }, 'down', 6, 4).tile, 5);
  assert.equal(stepTile({ ...s, tile: 9 }, 'left', 6, 4).tile, 4);
  assert.equal(stepTile({ ...s, tile: 0 }, 'end', 6, 4).tile, 5);
});

test('sorting again keeps the cursor on the same item; the chosen view mode wins over the server\'s', () => {
  const s = at(listed('/w', ['a', 'b', 'c']), { cursor: 0 });
  const desc = resorted(s, { by: 'name', desc: true });
  assert.deepEqual([desc.panel!.entries.map((e) => e.name), cursorName(desc)], [['c', 'b', 'a'], 'a']);
  assert.deepEqual(resorted(initialSide(BY_NAME), { by: 'size', desc: false }).sort, { by: 'size', desc: false });
  const cases: [string | undefined, SideState['viewMode'], string][] = [
    ['cards', null, 'cards'], ['cards', 'small', 'small'], ['bogus', null, 'list'], [undefined, null, 'list'],
  ];
  for (const [server, chosen, want] of cases) {
    const st = server === undefined ? null : listed('/w', [], { view_mode: server });
    assert.equal(modeOf({ ...initialSide(BY_NAME), panel: st, viewMode: chosen }), want, `${server} ${chosen}`);
  }
});

test('quick search: typed letters move the cursor, a pause or another key ends it', () => {
  const timers = new FakeTimers();
  const store = createStore(at(listed('/w', ['apple', 'Banana', 'berry', 'cherry'])));
  const side = panelSide('left', store, timers);
  const key = (k: string) => side.searchKey({ key: k });
  const now = () => [store.get().search, cursorName(store.get())];

  assert.equal(key('b'), true);
  assert.deepEqual(now(), ['b', 'Banana']);
  assert.equal(key('e'), true);
  assert.deepEqual(now(), ['be', 'berry']);
  assert.equal(key('x'), true, 'a prefix nothing starts with is taken, but not kept');
  assert.deepEqual(now(), ['be', 'berry']);
  assert.equal(key('Backspace'), true, 'Backspace shortens the prefix: back to its first match');
  assert.deepEqual(now(), ['b', 'Banana']);
  assert.deepEqual(timers.pending.map((t) => t.ms), [1500], 'one pause timer, restarted by each key');
  timers.fire();
  assert.deepEqual(now(), ['', 'Banana'], 'the pause ends the search');

  key('c');
  assert.equal(key('Escape'), true, 'Esc ends the search and goes no further');
  assert.deepEqual([now(), timers.pending], [['', 'cherry'], []]);
  key('a');
  assert.equal(key('ArrowDown'), false, 'another key ends the search and still acts');
  assert.deepEqual([now(), timers.pending], [['', 'apple'], []]);
  assert.equal(key('Escape'), false, 'Esc with no search is left to the panel');
  assert.equal(side.searchKey({ key: 'a', ctrlKey: true }), false);

  // A blank starts no search (Space marks), but inside one it is part of the name.
  store.update((s) => ({ ...s, panel: { ...s.panel!, entries: [...s.panel!.entries, { ...s.panel!.entries[0], name: 'be ready', path: '/w/be ready' }] } }));
  assert.equal(key(' '), false);
  for (const k of ['b', 'e', ' ']) assert.equal(key(k), true, JSON.stringify(k));
  assert.deepEqual([...now(), store.get().marks.size], ['be ', 'be ready', 0]);
  key('Escape');

  store.update((s) => ({ ...s, panel: { ...s.panel!, showing_selector: true } }));
  assert.equal(key('b'), false, 'the source selector has no quick search');
});

test('a quick search that finds nothing says what was typed until the next key, which goes on from the last match', () => {
  const timers = new FakeTimers();
  const store = createStore(at(listed('/w', ['apple', 'Banana', 'berry'])));
  const side = panelSide('left', store, timers);
  const now = () => { const s = store.get(); return [s.search, s.searchMiss, cursorName(s)]; };
  // keys pressed, then [taken by the last key, search, what found nothing, cursor, pause timers running]
  const cases: [string, string[], boolean, string, string, string, number][] = [
    ['a miss inside a search', ['b', 'e', 'x'], true, 'be', 'bex', 'berry', 1],
    ['the next letter goes on from the match', ['b', 'e', 'x', 'r'], true, 'ber', '', 'berry', 1],
    ['Backspace shortens the match, not the miss', ['b', 'e', 'x', 'Backspace'], true, 'b', '', 'Banana', 1],
    ['a first letter that finds nothing', ['z'], true, '', 'z', 'apple', 1],
    ['then Backspace takes only that away', ['z', 'Backspace'], true, '', '', 'apple', 0],
    ['then Esc too', ['z', 'Escape'], true, '', '', 'apple', 0],
    ['then another key acts and the miss goes', ['z', 'ArrowDown'], false, '', '', 'apple', 0],
    ['"*" still turns the marks over', ['z', '*'], false, '', '', 'apple', 0],
  ];
  for (const [what, keys, taken, search, miss, cursor, pending] of cases) {
    store.update((s) => ({ ...s, search: '', searchMiss: '', cursor: 0 }));
    timers.pending.length = 0;
    let last = false;
    for (const key of keys) last = side.searchKey({ key });
    assert.deepEqual([last, ...now(), timers.pending.length], [taken, search, miss, cursor, pending], what);
  }
  side.searchKey({ key: 'q' });
  timers.fire();
  assert.deepEqual(now(), ['', '', 'apple'], 'the pause ends what found nothing');
});

test('failures by a panel are kept once each, the last five; a terminal command lists again twice', () => {
  let s = initialSide(BY_NAME);
  for (let i = 1; i <= 7; i++) s = withNotice(s, i, `failure ${i}`);
  s = withNotice(s, 8, 'failure 7');
  assert.deepEqual(s.notices.map((n) => n.text), ['failure 3', 'failure 4', 'failure 5', 'failure 6', 'failure 7']);

  const timers = new FakeTimers();
  const side = panelSide('right', createStore(initialSide(BY_NAME)), timers);
  let lists = 0;
  side.relistSoon(() => lists++);
  side.relistSoon(() => lists++);
  assert.deepEqual(timers.pending.map((t) => t.ms), [700, 3000], 'a second command replaces the first one\'s plan');
  timers.fire();
  assert.equal(lists, 2);
});
