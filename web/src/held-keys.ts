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

/** A made event has no default action: a text box takes the character (or loses one), Enter sends its form, a button is pressed. */
function browserDefault(el: HTMLElement, k: HeldKey) {
  if (k.ctrlKey || k.altKey || k.metaKey) return;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
    if (el.readOnly) return;
    const from = el.selectionStart ?? el.value.length;
    const to = el.selectionEnd ?? from;
    if (k.key.length === 1) el.setRangeText(k.key, from, to, 'end');
    else if (k.key === 'Backspace' && to > 0) el.setRangeText('', from < to ? from : from - 1, to, 'end');
    else {
      if (k.key === 'Enter' && el instanceof HTMLInputElement) el.form?.requestSubmit();
      return;
    }
    el.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  if (el instanceof HTMLButtonElement && (k.key === 'Enter' || k.key === ' ')) el.click();
}
