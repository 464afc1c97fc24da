// What the user sees of the operations: the overwrite question, the notices and busy line of a panel,
// and the list of this browser's operations in flight.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Modal } from './dialogs';
import { Icon } from './icons';
import { busyText, type OverwriteAnswer, type PendingOp } from './operations';
import { formatSize } from './keys';
import { plainText } from './names';
import { Name, Shown } from './shown';

/** What the overwrite question tells of a file: its size and time, or that it is a folder. */
export interface ClashFacts { size: number | null; modified: string | null; is_dir: boolean }

export interface ClashSpec {
  /** `folder`: where, as pathText gives it (names.ts). */
  name: string; folder: string; clashesLeft: number; answer(a: OverwriteAnswer): void;
  /** The item being written, and the entry in its way. */
  source?: ClashFacts; target?: ClashFacts;
}

/** The answers and their letter keys, in the order the buttons stand. */
const ANSWERS: { a: OverwriteAnswer; label: string; key: string; many?: boolean; replaces?: boolean; cls?: string }[] = [
  { a: 'cancel', label: 'Cancel', key: 'c' },
  { a: 'skip-all', label: 'Skip all', key: 'k', many: true },
  { a: 'overwrite-all', label: 'Overwrite all', key: 'a', many: true, replaces: true, cls: 'danger' },
  { a: 'skip', label: 'Skip', key: 's' },
  { a: 'overwrite', label: 'Overwrite', key: 'o', replaces: true, cls: 'primary danger' },
];

const factsText = (f: ClashFacts | undefined) =>
  !f ? '' : f.is_dir ? 'a folder' : [formatSize(f.size) || 'size unknown', f.modified ?? 'time unknown'].join(', ');

/** The answers a clash offers: a folder in the way can only be skipped; "… all" only when more names clash. */
export function clashAnswers(spec: Pick<ClashSpec, 'clashesLeft' | 'target'>) {
  const folder = !!spec.target?.is_dir;
  return ANSWERS.filter((x) => (!x.many || spec.clashesLeft > 1) && (!x.replaces || !folder || x.many));
}

export function OverwriteDialog({ spec }: { spec: ClashSpec }) {
  // Skip is the default: Enter alone never replaces a file.
  const skip = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => { skip.current?.focus(); }, [spec]);
  const folder = !!spec.target?.is_dir;
  const answers = clashAnswers(spec);
  const answer = useRef(spec.answer);
  answer.current = spec.answer;
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
      const hit = answers.find((x) => x.key === e.key.toLowerCase());
      if (hit) { e.preventDefault(); answer.current(hit.a); }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [spec]);
  return (
    <Modal title={folder ? 'A folder is in the way' : 'File already exists'} class="overwrite" onClose={() => spec.answer('cancel')}>
      <div class="ask">
        {folder
          ? <p>"<Name name={spec.name} />" is a folder in <Shown text={spec.folder} />: a file cannot replace it. Skip it?</p>
          : <p>"<Name name={spec.name} />" already exists in <Shown text={spec.folder} />. Overwrite it?</p>}
        {(spec.source || spec.target) && (
          <dl class="clash-facts">
            {spec.source && <><dt>New</dt><dd data-fact="source">{factsText(spec.source)}</dd></>}
            {spec.target && <><dt>Existing</dt><dd data-fact="target">{factsText(spec.target)}</dd></>}
          </dl>
        )}
        {spec.clashesLeft > 1 && <p class="muted">{spec.clashesLeft} names clash in all.</p>}
        <div class="buttons">
          {answers.map((x) => (
            <button key={x.a} type="button" class={'btn' + (x.cls ? ' ' + x.cls : '')} data-answer={x.a} aria-keyshortcuts={x.key.toUpperCase()}
              ref={x.a === 'skip' ? skip : undefined} onClick={() => spec.answer(x.a)}>
              {x.label} <kbd>{x.key.toUpperCase()}</kbd>
            </button>
          ))}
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
          <span><Shown text={props.ops.length === 1 ? busyText(props.ops[0]) : `${props.ops.length} operations, ${count} items…`} /></span>
        </div>
      )}
      {props.notices.map((n) => (
        <div key={n.id} class="panel-notice" role="alert">
          <Icon name="alert" size={14} /><span class="notice-text"><Shown text={n.text} /></span>
          <button class="icon-btn" title="Dismiss" aria-keyshortcuts="Escape" onClick={() => props.onDismiss(n.id)}><Icon name="close" size={12} /></button>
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
          <div class="op-line"><span class="badge">{o.kind}</span><span class="op-file" title={plainText(o.label)}><Shown text={o.label} /></span>
            <span class="muted">{o.side} panel · {busyText(o)}</span></div>
        </div>
      ))}
    </div>
  );
}
