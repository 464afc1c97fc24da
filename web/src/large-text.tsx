// A read-only view of a text too large for the text route: it is read through the stream route in
// ranged pages, and only a few pages around the visible part are kept.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export const PAGE_BYTES = 64 * 1024;
/** Pages kept in the view at once; farther ones are dropped and read again when scrolled back to. */
const KEPT = 4;

export interface TextPage { start: number; end: number; text: string }
export type ReadRange = (first: number, last: number) => Promise<{ bytes: Uint8Array; total: number }>;

const NL = 0x0a;
const decoder = new TextDecoder('utf-8', { fatal: true });

/** Length of the longest prefix of `b` that ends on a whole UTF-8 character. */
function wholeChars(b: Uint8Array): number {
  let i = b.length;
  // Step back over at most three continuation bytes to the lead byte of the last character.
  let k = i - 1;
  while (k >= 0 && i - k <= 4 && (b[k] & 0xc0) === 0x80) k--;
  if (k < 0) return i;
  const lead = b[k];
  const need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return i - k >= need ? i : k;
}
/** Offset of the first byte in `b` that starts a UTF-8 character. */
function firstChar(b: Uint8Array): number {
  let k = 0;
  while (k < b.length && k < 3 && (b[k] & 0xc0) === 0x80) k++;
  return k;
}

/**
 * Cuts bytes read at `at` into a page that begins and ends on a line break where the file goes on
 * (on a character boundary when the part holds no line break), so pages join without splitting a
 * line or a character. `forward`: the page starts at `at` and its end is cut; otherwise its end is
 * `at + bytes.length` and its start is cut. Throws when the bytes are not text.
 */
export function cutPage(bytes: Uint8Array, at: number, total: number, forward: boolean): TextPage {
  let from = 0; let to = bytes.length;
  if (forward && at + bytes.length < total) {
    const nl = bytes.lastIndexOf(NL);
    to = nl >= 0 ? nl + 1 : wholeChars(bytes);
  }
  if (!forward && at > 0) {
    const nl = bytes.indexOf(NL);
    from = nl >= 0 && nl + 1 < bytes.length ? nl + 1 : firstChar(bytes);
  }
  const part = bytes.subarray(from, to);
  if (part.includes(0)) throw new Error('binary');
  return { start: at + from, end: at + to, text: decoder.decode(part) };
}

/** Whether the first bytes of a file read as text: no NUL, and valid UTF-8 up to a character cut at the end. */
export function looksLikeText(head: Uint8Array, total: number): boolean {
  try { cutPage(head, 0, total, true); return true; } catch { return false; }
}

export function LargeText(props: { read: ReadRange; total: number; onError(msg: string): void; label: string }) {
  const { read, total } = props;
  const [pages, setPages] = useState<TextPage[]>([]);
  const pagesRef = useRef(pages);
  const show = (ps: TextPage[]) => { pagesRef.current = ps; setPages(ps); };
  const [notText, setNotText] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const busy = useRef(false);
  // The page that stays in place while others are added or dropped, and where it was on screen.
  const anchor = useRef<{ start: number; top: number } | null>(null);
  const toBottom = useRef(false);

  const fetchPage = async (at: number, forward: boolean): Promise<TextPage | null> => {
    const first = forward ? at : Math.max(0, at - PAGE_BYTES);
    const last = forward ? Math.min(total, at + PAGE_BYTES) - 1 : at - 1;
    if (last < first) return null;
    const r = await read(first, last);
    return cutPage(r.bytes, first, total, forward);
  };
  const remember = (start: number | undefined) => {
    const el = start === undefined ? null : box.current?.querySelector<HTMLElement>(`[data-start="${start}"]`);
    anchor.current = el ? { start: start!, top: el.offsetTop - box.current!.scrollTop } : null;
  };
  const guarded = async (f: () => Promise<void>) => {
    if (busy.current) return;
    busy.current = true;
    try { await f(); } catch (e) {
      if ((e as Error).message === 'binary' || e instanceof TypeError) setNotText(true);
      else props.onError((e as Error).message);
    } finally { busy.current = false; }
  };

  const jump = (toEnd: boolean) => guarded(async () => {
    const p = await fetchPage(toEnd ? total : 0, !toEnd);
    anchor.current = null;
    toBottom.current = toEnd;
    show(p ? [p] : []);
    if (!toEnd && box.current) box.current.scrollTop = 0;
  });
  useEffect(() => { jump(false); }, [read, total]);

  const onScroll = () => {
    const el = box.current;
    if (!el || !pagesRef.current.length) return;
    const margin = el.clientHeight;
    const ps = pagesRef.current;
    const last = ps[ps.length - 1]; const first = ps[0];
    if (el.scrollTop + el.clientHeight + margin >= el.scrollHeight && last.end < total) {
      guarded(async () => {
        const p = await fetchPage(last.end, true);
        if (!p) return;
        const kept = [...pagesRef.current, p].slice(-KEPT);
        remember(kept[0].start);
        show(kept);
      });
    } else if (el.scrollTop <= margin && first.start > 0) {
      guarded(async () => {
        const p = await fetchPage(first.start, false);
        if (!p) return;
        remember(pagesRef.current[0]?.start);
        show([p, ...pagesRef.current].slice(0, KEPT));
      });
    }
  };
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const a = anchor.current;
    anchor.current = null;
    if (toBottom.current) { toBottom.current = false; el.scrollTop = el.scrollHeight; return; }
    if (!a) return;
    const kept = el.querySelector<HTMLElement>(`[data-start="${a.start}"]`);
    if (kept) el.scrollTop = kept.offsetTop - a.top;
  }, [pages]);
  // A short first page leaves nothing to scroll: read on until the view is full.
  useEffect(() => { onScroll(); }, [pages]);

  const onKey = (e: KeyboardEvent) => {
    if (e.ctrlKey && e.key === 'End') { e.preventDefault(); jump(true); }
    if (e.ctrlKey && e.key === 'Home') { e.preventDefault(); jump(false); }
  };
  useEffect(() => { box.current?.focus(); }, []);

  if (notText) return <div class="viewer-msg"><p>This file is binary and cannot be shown as text.</p></div>;
  const shown = pages.length ? `${pages[0].start.toLocaleString('en')}–${pages[pages.length - 1].end.toLocaleString('en')}` : '…';
  return (
    <div class="large-text">
      <div class="large-text-body editor" ref={box} tabIndex={0} role="document" aria-label={props.label} onScroll={onScroll} onKeyDown={onKey}>
        {pages.map((p) => <pre key={p.start} data-start={p.start}>{p.text}</pre>)}
      </div>
      <footer class="viewer-foot">bytes {shown} of {total.toLocaleString('en')} · read only · pages read as you scroll (Ctrl+Home / Ctrl+End)</footer>
    </div>
  );
}
