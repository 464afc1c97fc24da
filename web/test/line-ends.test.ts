import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EditorState, type TransactionSpec } from '@codemirror/state';
import { history, isolateHistory, redo, undo } from '@codemirror/commands';
import { endsLabel, extraBytes, fileText, joinFile, lineEndsField, splitFile } from '../src/line-ends';

const show = (s: string) => JSON.stringify(s);

test('a file taken apart for the editor comes back byte for byte, its text without BOM or CR', () => {
  const cases = ['', 'a', 'line one\r\nline two\r\n', 'old\rmac\r', 'a\r\nb\nc\r\nd\re', '\r\r\n\n\r', 'no end\r\nhere',
    '\ufeff', '\ufeffbom\r\nline\r\n', '\ufeff\ufeffsecond stays text\n', 'x\ufeff\r\n', '\r\n\r\n\n'];
  for (const content of cases) {
    const f = splitFile(content);
    assert.equal(joinFile(f), content, show(content));
    assert.ok(!f.text.includes('\r'), `${show(content)}: the editor's text breaks at LF only`);
    assert.equal(f.text.split('\n').length, content.replace(/^\ufeff/, '').split(/\r\n?|\n/).length, `${show(content)}: same lines`);
  }
  assert.equal(splitFile('\ufeff\ufeffx').text, '\ufeffx', 'only the first BOM is the mark');
  assert.deepEqual([splitFile('a\r\nb\r\nc\n').usual, splitFile('a\rb\rc\n').usual, splitFile('a\r\nb\n').usual, splitFile('one').usual],
    ['\r\n', '\r', '\n', '\n'], 'the usual end is the most common one, LF on a tie or none');
});

/** An editor state over `content` with the ends kept, and what a save of it would write. */
function editing(content: string) {
  const { field, extension } = lineEndsField(splitFile(content));
  let state = EditorState.create({ doc: splitFile(content).text, extensions: [extension, history()] });
  const saved = () => fileText(state, field);
  const bytesOk = () => assert.equal(new TextEncoder().encode(state.doc.toString()).length + extraBytes(state.field(field), state.doc.lines),
    new TextEncoder().encode(saved()).length, `the status line's bytes for ${show(saved())}`);
  return {
    saved, bytesOk, label: () => endsLabel(state.field(field)),
    // Each edit its own undo step, as edits apart in time are.
    edit(spec: TransactionSpec) { state = state.update(spec, { annotations: isolateHistory.of('full') }).state; bytesOk(); },
    undo() { assert.ok(undo({ state, dispatch: (tr) => { state = tr.state; } })); bytesOk(); },
    redo() { assert.ok(redo({ state, dispatch: (tr) => { state = tr.state; } })); bytesOk(); },
    at: (text: string) => state.doc.toString().indexOf(text),
  };
}

test('an edit changes only what it touched: each line keeps its end, a BOM stays in front', () => {
  // One typed letter at the start of a CRLF file, and of a file with a BOM.
  const crlf = editing('line one\r\nline two\r\n');
  crlf.edit({ changes: { from: 0, insert: 'X' } });
  assert.equal(crlf.saved(), 'Xline one\r\nline two\r\n');
  const bom = editing('\ufeffline one\nline two\n');
  bom.edit({ changes: { from: 0, insert: 'X' } });
  assert.equal(bom.saved(), '\ufeffXline one\nline two\n');
  const cr = editing('a\rb\r');
  cr.edit({ changes: { from: 1, insert: '\nnew' } });
  assert.equal(cr.saved(), 'a\rnew\rb\r', 'a new line takes the usual end');

  // Mixed: the LF after "b" is the odd one out and follows its line through edits around it.
  const mixed = editing('a\r\nb\nc\r\nd');
  assert.equal(mixed.label(), 'mixed line ends (CRLF, LF)');
  mixed.edit({ changes: [{ from: 0, insert: 'top\n' }, { from: mixed.at('b') + 1, insert: ' more' }] });
  assert.equal(mixed.saved(), 'top\r\na\r\nb more\nc\r\nd');
  mixed.edit({ changes: { from: mixed.at('c'), insert: 'start of ' } });
  assert.equal(mixed.saved(), 'top\r\na\r\nb more\nstart of c\r\nd', 'text typed at the start of the next line stays after the break');
  // Joining "b more" with the next line removes the odd break; undo puts it back as it was, redo takes it again.
  mixed.edit({ changes: { from: mixed.at('b more') + 6, to: mixed.at('b more') + 7 } });
  assert.equal(mixed.saved(), 'top\r\na\r\nb morestart of c\r\nd');
  assert.equal(mixed.label(), 'CRLF');
  mixed.undo();
  assert.equal(mixed.saved(), 'top\r\na\r\nb more\nstart of c\r\nd');
  mixed.redo();
  assert.equal(mixed.saved(), 'top\r\na\r\nb morestart of c\r\nd');
  mixed.undo();
  mixed.undo();
  mixed.undo();
  assert.equal(mixed.saved(), 'a\r\nb\nc\r\nd', 'undone to the start, the file is what it was');

  // The whole text replaced: every break is a new one.
  const all = editing('\ufeffx\r\ny\nz');
  all.edit({ changes: { from: 0, to: 5, insert: 'p\nq\nr' } });
  assert.equal(all.saved(), '\ufeffp\nq\nr', 'new breaks take the usual end, LF on a tie');
});
