// What the user sees of the operations: the overwrite question, the notices and busy line of a panel,
// and the list of this browser's operations in flight.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Modal } from './dialogs';
import { Icon } from './icons';
import { busyText, type OverwriteAnswer, type PendingOp } from './operations';

export interface ClashSpec { name: string; folder: string; clashesLeft: number; answer(a: OverwriteAnswer): void }

export function OverwriteDialog({ spec }: { spec: ClashSpec }) {
  const first = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => { first.current?.focus(); }, [spec]);
  const many = spec.clashesLeft > 1;
  const b = (a: OverwriteAnswer, label: string, cls = 'btn') => (
    <button type="button" class={cls} data-answer={a} ref={a === 'overwrite' ? first : undefined} onClick={() => spec.answer(a)}>{label}</button>
  );
  return (
    <Modal title="File already exists" class="overwrite" onClose={() => spec.answer('cancel')}>
      <div class="ask">
        <p>"{spec.name}" already exists in {spec.folder}. Overwrite it?</p>
        {many && <p class="muted">{spec.clashesLeft} names clash in all.</p>}
        <div class="buttons">
          {b('cancel', 'Cancel')}
          {many && b('skip-all', 'Skip all')}
          {many && b('overwrite-all', 'Overwrite all', 'btn danger')}
          {b('skip', 'Skip')}
          {b('overwrite', 'Overwrite', 'btn primary danger')}
        </div>
      </div>
    </Modal>
  );
}

export interface Notice { id: number; text: string }

/** Failures of one panel, kept until the user dismisses them, and the work it is busy with. */
export function PanelNotices(props: { notices: Notice[]; ops: PendingOp[]; onDismiss(id: number): void }) {
  if (!props.notices.length && !props.ops.length) return null;
  const count = props.ops.reduce((n, o) => n + o.count, 0);
  return (
    <div class="panel-notices">
      {props.ops.length > 0 && (
        <div class="panel-busy" role="status">
          <span class="spinner" />
          <span>{props.ops.length === 1 ? busyText(props.ops[0]) : `${props.ops.length} operations, ${count} items…`}</span>
        </div>
      )}
      {props.notices.map((n) => (
        <div key={n.id} class="panel-notice" role="alert">
          <Icon name="alert" size={14} /><span class="notice-text">{n.text}</span>
          <button class="icon-btn" title="Dismiss" onClick={() => props.onDismiss(n.id)}><Icon name="close" size={12} /></button>
        </div>
      ))}
    </div>
  );
}

/** This browser's work in flight; shown only while there is some. */
export function LocalOps({ ops }: { ops: PendingOp[] }) {
  return (
    <div class="local-ops">
      <h3>From this browser</h3>
      {ops.map((o) => (
        <div class="op local" key={o.id}>
          <div class="op-line"><span class="badge">{o.kind}</span><span class="op-file" title={o.label}>{o.label}</span>
            <span class="muted">{o.side} panel · {busyText(o)}</span></div>
        </div>
      ))}
    </div>
  );
}
