// The text editor of F4: CodeMirror 6, imported on first use only.
import { EditorState } from '@codemirror/state';
import { EditorView, drawSelection, highlightActiveLine, highlightSpecialChars, keymap, lineNumbers } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search';
import { utf8Length, type TextStats } from './text-stats';
import { endsLabel, extraBytes, fileText, lineEndsField, splitFile } from './line-ends';

/** `text()` is the file as a save writes it; `ends()` what the status line says of its line ends and BOM. */
export interface CodeEditor { text(): string; ends(): string; focus(): void; destroy(): void }

/**
 * `content` is the file's text as read; the editor shows it without its BOM and with LF breaks, and gives it
 * back with both as the file had them. `onChange` gets the file's lines and bytes after every change.
 */
export function createEditor(parent: HTMLElement, content: string, hooks: { onChange(stats: TextStats): void; onSave(): void },
  label: string): CodeEditor {
  const save = () => { hooks.onSave(); return true; };
  const file = splitFile(content);
  const doc = file.text;
  const { field: ends, extension: keepEnds } = lineEndsField(file);
  // The byte count follows each change by what it took out and put in, never by encoding the whole text.
  let bytes = utf8Length(doc);
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [keepEnds,
        lineNumbers(), highlightSpecialChars(), history(), drawSelection(), highlightActiveLine(),
        search({ top: true }), highlightSelectionMatches(),
        keymap.of([{ key: 'Mod-s', run: save, preventDefault: true }, { key: 'F2', run: save, preventDefault: true },
          ...searchKeymap, ...historyKeymap, indentWithTab, ...defaultKeymap]),
        EditorView.updateListener.of((u) => {
          if (!u.docChanged) return;
          u.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
            bytes += utf8Length(inserted.toString()) - utf8Length(u.startState.sliceDoc(fromA, toA));
          });
          // The empty end after a final line break is no line of the file (as textStats counts).
          const d = u.state.doc;
          const lines = d.lines - (d.line(d.lines).length === 0 ? 1 : 0);
          hooks.onChange({ lines, bytes: bytes + extraBytes(u.state.field(ends), d.lines) });
        }),
        EditorView.theme({ '&': { height: '100%' }, '.cm-scroller': { fontFamily: 'inherit' } }),
        // The text box says whose text it holds.
        EditorView.contentAttributes.of({ 'aria-label': label }),
      ],
    }),
  });
  return { text: () => fileText(view.state, ends), ends: () => endsLabel(view.state.field(ends)), focus: () => view.focus(), destroy: () => view.destroy() };
}
