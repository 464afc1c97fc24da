// A dialog over the page, and the keys inside it: the focus stays in the dialog (Tab and Shift+Tab cycle
// its controls), the arrow keys move between the buttons of a row, Enter takes the focused button (the
// browser's own), Esc cancels. When dialogs stack (the editor's question over the editor), only the top
// one takes keys.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from './icons';
import { plainText } from './names';
import { Shown } from './shown';
import { PANEL_KEYS } from './keys';

const stack: HTMLElement[] = [];

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex], [contenteditable="true"]';

/** The controls Tab reaches inside `root`, in document order. */
export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) =>
    el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0);
}

/** The index a step of `by` reaches in a list of `count`: Tab wraps around, the arrows stop at the ends. */
export function step(current: number, count: number, by: 1 | -1, wrap: boolean): number {
  if (count <= 0) return -1;
  if (current < 0) return by > 0 ? 0 : count - 1;
  const next = current + by;
  if (wrap) return (next + count) % count;
  return Math.min(Math.max(next, 0), count - 1);
}

/** On a button's mousedown: a click does not take the focus from where the keys work (the panel's list). */
export const keepFocus = (e: MouseEvent) => e.preventDefault();

const ARROWS: Record<string, 1 | -1> = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };

function dialogKey(box: HTMLElement, e: KeyboardEvent, cancel: () => void) {
  if (e.key === 'Escape') { e.preventDefault(); cancel(); return; }
  const active = document.activeElement as HTMLElement | null;
  if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
    const all = focusables(box);
    e.preventDefault();
    const to = all[step(active ? all.indexOf(active) : -1, all.length, e.shiftKey ? -1 : 1, true)];
    to?.focus();
    return;
  }
  const by = ARROWS[e.key];
  if (by && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && active?.tagName === 'BUTTON' && box.contains(active)) {
    // The buttons of the row the focused one sits in.
    const row = [...active.parentElement!.children].filter((c): c is HTMLButtonElement =>
      c.tagName === 'BUTTON' && !(c as HTMLButtonElement).disabled && c.getClientRects().length > 0);
    e.preventDefault();
    row[step(row.indexOf(active as HTMLButtonElement), row.length, by, false)]?.focus();
  }
}

export function Modal(props: { title: string; onClose(): void; children: ComponentChildren; wide?: boolean; class?: string; actions?: ComponentChildren }) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  useLayoutEffect(() => {
    const el = box.current!;
    stack.push(el);
    // The dialog takes the focus (its own control, when one of its parts took it first) and gives it back
    // where it was when it closes.
    const before = document.activeElement as HTMLElement | null;
    if (!el.contains(document.activeElement)) {
      const all = focusables(el);
      (all.find((c) => !c.closest('header')) ?? all[0] ?? el).focus();
    }
    // A key taken inside the dialog (the editor's Tab, its search panel's Escape) is left to it.
    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] === el && !e.defaultPrevented) dialogKey(el, e, () => close.current());
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      stack.splice(stack.indexOf(el), 1);
      // After the element that had it left the page, the active panel's list takes it.
      const to = before && before !== document.body && before.isConnected && !el.contains(before) ? before
        : document.querySelector<HTMLElement>(`.panel.active :is(${PANEL_KEYS})`);
      to?.focus({ preventScroll: true });
    };
  }, []);
  return (
    <div class="backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) props.onClose(); }}>
      <div ref={box} class={'modal' + (props.wide ? ' wide' : '') + (props.class ? ' ' + props.class : '')} role="dialog" aria-modal="true"
        aria-label={plainText(props.title)} tabIndex={-1}>
        <header><h2 title={plainText(props.title)}><Shown text={props.title} /></h2><span class="spacer" />{props.actions}
          <button class="icon-btn" title="Close (Esc)" onClick={props.onClose}><Icon name="close" /></button></header>
        {props.children}
      </div>
    </div>
  );
}
