// What is shown in front of the panels: the viewer, a question, the connections or operations window,
// the overwrite question, and the toasts. A dialog takes the keys from the moment it is asked for,
// not only after the next render: the state is read where it is kept.
import { useRef } from 'preact/hooks';
import type { AskSpec, ViewerSpec } from './dialogs';
import type { ClashFacts, ClashSpec } from './operations-ui';
import type { OverwriteAnswer } from './operations';
import type { Side } from './types';
import { browserTimers, nextId, useStore, type Store, type Timers } from './store';

export interface Toast { id: number; text: string; kind: 'error' | 'info' }

export interface DialogState {
  viewer: ViewerSpec | null;
  ask: AskSpec | null;
  modal: 'connections' | 'operations' | null;
  clash: ClashSpec | null;
  toasts: Toast[];
}

export const noDialogs: DialogState = { viewer: null, ask: null, modal: null, clash: null, toasts: [] };

/** An open dialog takes the keys; toasts do not. */
export const blocksKeys = (d: DialogState) => !!(d.viewer || d.ask || d.modal || d.clash);

/** At most five toasts, the newest last. */
export const withToast = (d: DialogState, t: Toast): DialogState => ({ ...d, toasts: [...d.toasts.slice(-4), t] });
export const withoutToast = (d: DialogState, id: number): DialogState =>
  (d.toasts.some((t) => t.id === id) ? { ...d, toasts: d.toasts.filter((t) => t.id !== id) } : d);

export function dialogs(store: Store<DialogState>, timers: Timers = browserTimers) {
  const { get, update } = store;
  const set = <K extends keyof DialogState>(k: K, v: DialogState[K]) => update((d) => (d[k] === v ? d : { ...d, [k]: v }));
  return {
    get,
    blocksKeys: () => blocksKeys(get()),
    /** A toast: an error stays 9 s, anything else 4 s, unless clicked away. */
    notify(text: string, kind: Toast['kind'] = 'error') {
      const id = nextId();
      update((d) => withToast(d, { id, text, kind }));
      timers.set(() => update((d) => withoutToast(d, id)), kind === 'error' ? 9000 : 4000);
    },
    dismissToast: (id: number) => update((d) => withoutToast(d, id)),
    showViewer: (spec: ViewerSpec) => set('viewer', spec),
    closeViewer: () => set('viewer', null),
    /** The server closed a side's viewer: one showing the other side's file stays. */
    closeViewerOf: (side: Side) => update((d) => (d.viewer && d.viewer.side === side ? { ...d, viewer: null } : d)),
    showAsk: (spec: AskSpec) => set('ask', spec),
    closeAsk: () => set('ask', null),
    openModal: (m: 'connections' | 'operations') => set('modal', m),
    closeModal: () => set('modal', null),
    /**
     * Asks the overwrite question for one item in `folder` (`facts`: what it says of the item and of the
     * entry in the way); resolves with the answer.
     */
    askClash: <T>(folder: string, facts: (item: T) => { source?: ClashFacts; target?: ClashFacts } = () => ({})) =>
      (name: string, clashesLeft: number, item: T) => new Promise<OverwriteAnswer>((resolve) => {
        set('clash', { name, folder, clashesLeft, ...facts(item), answer: (a) => { set('clash', null); resolve(a); } });
      }),
  };
}
export type Dialogs = ReturnType<typeof dialogs>;

export function useDialogs(): Dialogs {
  const store = useStore(() => noDialogs);
  const ctl = useRef<Dialogs | null>(null);
  if (!ctl.current) ctl.current = dialogs(store);
  return ctl.current;
}
