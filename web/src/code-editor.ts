// The text editor of F4: CodeMirror 6, imported on first use only.
import { EditorState } from '@codemirror/state';
import { EditorView, drawSelection, highlightActiveLine, highlightSpecialChars, keymap, lineNumbers } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search';

export interface CodeEditor { text(): string; focus(): void; destroy(): void }

export function createEditor(parent: HTMLElement, doc: string, hooks: { onChange(): void; onSave(): void }): CodeEditor {
  const save = () => { hooks.onSave(); return true; };
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [
        lineNumbers(), highlightSpecialChars(), history(), drawSelection(), highlightActiveLine(),
        search({ top: true }), highlightSelectionMatches(),
        keymap.of([{ key: 'Mod-s', run: save, preventDefault: true }, { key: 'F2', run: save, preventDefault: true },
          ...searchKeymap, ...historyKeymap, indentWithTab, ...defaultKeymap]),
        EditorView.updateListener.of((u) => { if (u.docChanged) hooks.onChange(); }),
        EditorView.theme({ '&': { height: '100%' }, '.cm-scroller': { fontFamily: 'inherit' } }),
      ],
    }),
  });
  return { text: () => view.state.doc.toString(), focus: () => view.focus(), destroy: () => view.destroy() };
}
