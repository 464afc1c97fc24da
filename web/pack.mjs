// Packs bytes 15 bits to a character, U+4000 to U+BFFF, behind their count: a text that a script's comment
// carries with no escape (no "*", "/", "<" or line end among those characters) in a fifth of the characters of
// the code it was deflated from. The inverse is unpackBytes in src/packed-text.ts.
export const PACK_BASE = 0x4000;

export function packBytes(bytes) {
  const out = [`${bytes.length} `];
  let acc = 0; let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b; bits += 8;
    if (bits >= 15) { bits -= 15; out.push(String.fromCharCode(PACK_BASE + (acc >> bits))); acc &= (1 << bits) - 1; }
  }
  if (bits > 0) out.push(String.fromCharCode(PACK_BASE + (acc << (15 - bits))));
  return out.join('');
}
