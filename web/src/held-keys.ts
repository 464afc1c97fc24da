// Plays the keys the page's first script held while the interface was not ready (early-keys.ts): each as the
// keydown the browser would have sent to the element that has the focus now, and, where no handler took it,
// what the browser does with it in a text box or on a button.
import type { HeldKey, KeyHold } from './early-keys';

/** Hands the held keys over, one at a time, each once `settled` says what it started has settled. */
export function playHeldKeys(settled: () => Promise<void>) {
  (window as unknown as { __varnoltKeys?: KeyHold }).__varnoltKeys?.release(async (k) => {
    const at = (document.activeElement as HTMLElement | null) ?? document.body;
    const ev = new KeyboardEvent('keydown', { ...k, bubbles: true, cancelable: true, composed: true });
    if (at.dispatchEvent(ev)) browserDefault(at, k);
    await settled();
  });
}

/**
 * A made event has no default action: a text box takes the character (or loses one), its caret and selection move
 * (Ctrl+A, the arrows, Home, End), Enter sends its form, a button is pressed.
 */
function browserDefault(el: HTMLElement, k: HeldKey) {
  if (k.altKey || k.metaKey) return;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
    const end = el.value.length;
    const from = el.selectionStart ?? end;
    const to = el.selectionEnd ?? from;
    if (k.ctrlKey) {
      if (k.key.toLowerCase() === 'a') el.select();
      return;
    }
    // A selection collapses to its side; a caret steps.
    const caret = ({ ArrowLeft: from < to ? from : Math.max(0, from - 1), ArrowRight: from < to ? to : Math.min(end, to + 1), Home: 0, End: end } as Record<string, number>)[k.key];
    if (caret !== undefined) { el.setSelectionRange(caret, caret); return; }
    if (el.readOnly) return;
    if (k.key.length === 1) el.setRangeText(k.key, from, to, 'end');
    else if (k.key === 'Backspace' && to > 0) el.setRangeText('', from < to ? from : from - 1, to, 'end');
    else if (k.key === 'Delete' && from < end) el.setRangeText('', from, from < to ? to : from + 1, 'end');
    else {
      if (k.key === 'Enter' && el instanceof HTMLInputElement) el.form?.requestSubmit();
      return;
    }
    el.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  if (k.ctrlKey) return;
  if (el instanceof HTMLButtonElement && (k.key === 'Enter' || k.key === ' ')) el.click();
}
