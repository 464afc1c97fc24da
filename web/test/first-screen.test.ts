import { test } from 'node:test';
import assert from 'node:assert/strict';
import { firstView } from '../src/first-screen';
import type { ApiFileEntry, ApiPanelState } from '../src/types';

// A state in the server's layout: its keys in this order, entries' keys in theirs, no spaces.
const state = (entries: ApiFileEntry[], more: Partial<ApiPanelState> = {}): ApiPanelState => ({
  levels: [{ name: 'C:', is_archive: false, label: 'C:', icon: 'drive.svg' } as ApiPanelState['levels'][0], { name: 'w', is_archive: false } as ApiPanelState['levels'][0]],
  path: 'C:/w', entries, showing_selector: false, view_mode: 'list', ...more, tabs: [{ id: 0, title: 'w' }], active_tab: 0,
});
const f = (name: string, size: number | null = 1, modified: string | null = '2026-01-02 03:04:05'): ApiFileEntry =>
  ({ name, path: `C:/w/${name}`, is_dir: false, size, modified });
const d = (name: string): ApiFileEntry => ({ name, path: `C:/w/${name}`, is_dir: true, size: null, modified: '2026-01-02 03:04:05' });
// What the first screen reads of an entry.
const shown = (e: ApiFileEntry) => ({ name: e.name, is_dir: e.is_dir, size: e.size, modified: e.modified });

test('the first screen reads from the text what a full parse gives, for names of every kind', () => {
  const cases: [string, ApiPanelState][] = [
    ['plain', state([d('sub'), f('a.txt'), f('b.bin', 123456789012)])],
    ['empty folder', state([])],
    ['one entry', state([f('only')])],
    ['quotes, backslashes, a name ending in a backslash', state([f('a"b'), f('c\\d'), f('e\\'), f('\\"'), d('x\\\\')])],
    ['names that read like the layout', state([
      f('},{"name":"x'), f('","path":"y'), f('","is_dir":true,"size":1,"modified":"z'), f('],"showing_selector":true'),
      f('"entries":['), d('"}'),
    ])],
    ['controls and non-ASCII', state([f('tab\there\nnl'), f('naïve €'), f('\u{1F600}'), f('\u0001')])],
    ['no size, no time', state([f('n', null, null), f('z', 0, null)])],
    ['a remembered entry and a time with a quote', state([f('b', 2, 'x"y'), f('a')], { selected: 'b' })],
    ['the source selector', state([], { showing_selector: true, levels: [] })],
  ];
  for (const [what, st] of cases) {
    const text = JSON.stringify(st);
    const view = firstView(text);
    assert.ok(view, what);
    const { entries, ...rest } = JSON.parse(text) as ApiPanelState;
    assert.deepEqual(view.state, { ...rest, entries: [] }, what);
    assert.deepEqual(view.entries.map(shown), entries.map(shown), what);
  }
});

test('a text in another layout is parsed whole, and one that is no state gives nothing', () => {
  const entries = [f('a'), d('b')];
  const other: [string, string][] = [
    ['entries with a number more', JSON.stringify(state([{ ...f('a'), mode: 644 } as ApiFileEntry, d('b')]))],
    ['entries with a text more', JSON.stringify(state([{ ...f('a'), owner: 'me' } as ApiFileEntry, d('b')]))],
    ['entries with a text more and escapes', JSON.stringify(state([d('b'), { ...f('a'), modified: 'x\\', owner: 'm"e' } as ApiFileEntry]))],
    ['a field between', JSON.stringify(state(entries)).replace('"is_dir":false,', '"is_dir":false,"mode":1,')],
    ['entries last', JSON.stringify({ ...state([]), entries: undefined, tail: 1 }).replace(/\}$/, `,"entries":${JSON.stringify(entries)}}`)],
    ['spaces', JSON.stringify(state(entries), null, 1)],
  ];
  for (const [what, text] of other) {
    const view = firstView(text);
    assert.ok(view, what);
    assert.deepEqual(view.entries, (JSON.parse(text) as ApiPanelState).entries, `${what}: the full entries`);
  }
  for (const text of ['', 'not json', '{"error":"no"}', '[1,2]', 'null', '{"entries":[{"name":"a"']) assert.equal(firstView(text), null, text);
});
