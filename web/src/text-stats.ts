// The editor's status line: lines and bytes of the text as it is now, kept up to date on every change
// without encoding the whole text again.

/** Bytes of `s` in UTF-8, as TextEncoder writes it (a lone surrogate as the 3 bytes of U+FFFD). */
export function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { n += 4; i++; }
    else n += 3;
  }
  return n;
}

export interface TextStats { lines: number; bytes: number }

/**
 * Lines of the text (CRLF, CR and LF each end one; the empty end after a final break is no line, as `wc -l`
 * counts a file that ends with one) and UTF-8 bytes.
 */
export function textStats(text: string): TextStats {
  let lines = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10 || (c === 13 && text.charCodeAt(i + 1) !== 10)) lines++;
  }
  const last = text.charCodeAt(text.length - 1);
  if (text.length && last !== 10 && last !== 13) lines++;
  return { lines, bytes: utf8Length(text) };
}
