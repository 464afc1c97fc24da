// The interface's code rides in the page deflated and packed 15 bits to a character (pack.mjs), so that the
// page's parser scans about a fifth of its characters before the first screen can be drawn.
const PACK_BASE = 0x4000;

/** The bytes of a packed text (its count, a blank, the characters); null when it is not one. */
export function unpackBytes(text: string): Uint8Array<ArrayBuffer> | null {
  const blank = text.indexOf(' ');
  const count = blank > 0 ? Number(text.slice(0, blank)) : NaN;
  if (!Number.isSafeInteger(count) || count < 0 || (text.length - blank - 1) * 15 < count * 8) return null;
  const out = new Uint8Array(count);
  let acc = 0; let bits = 0; let n = 0;
  for (let i = blank + 1; i < text.length && n < count; i++) {
    const v = text.charCodeAt(i) - PACK_BASE;
    if (v < 0 || v > 0x7fff) return null;
    acc = (acc << 15) | v; bits += 15;
    while (bits >= 8 && n < count) { bits -= 8; out[n++] = acc >> bits; acc &= (1 << bits) - 1; }
  }
  return out;
}

/** The text deflated (raw) into a packed text; rejects when it is not one or the browser cannot inflate. */
export async function inflatePacked(text: string): Promise<string> {
  const bytes = unpackBytes(text);
  if (!bytes) throw new Error('not a packed text');
  const inflated = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return new Response(inflated).text();
}
