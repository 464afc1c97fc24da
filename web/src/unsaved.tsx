// The editor's question before it closes with changes not saved: Save, Discard or Cancel.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Modal } from './modal';
import { nameText } from './names';
import { Shown } from './shown';

export type UnsavedAnswer = 'save' | 'discard' | 'cancel';

export function UnsavedDialog(props: { name: string; answer(a: UnsavedAnswer): void }) {
  const save = useRef<HTMLButtonElement>(null);
  // Enter saves: the answer that loses nothing.
  useLayoutEffect(() => { save.current?.focus(); }, []);
  const b = (a: UnsavedAnswer, label: string, cls: string) => (
    <button type="button" class={cls} data-answer={a} ref={a === 'save' ? save : undefined} onClick={() => props.answer(a)}>{label}</button>
  );
  return (
    <Modal title="Unsaved changes" class="unsaved" onClose={() => props.answer('cancel')}>
      <div class="ask">
        <p><Shown text={nameText(props.name)} /> has changes that are not saved. Save them before closing?</p>
        <div class="buttons">
          {b('cancel', 'Cancel', 'btn')}
          {b('discard', 'Discard', 'btn danger')}
          {b('save', 'Save', 'btn primary')}
        </div>
      </div>
    </Modal>
  );
}
