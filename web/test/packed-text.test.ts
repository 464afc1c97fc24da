import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateRawSync } from 'node:zlib';
import { packBytes } from '../pack.mjs';
import { inflatePacked, unpackBytes } from '../src/packed-text';

test('packed bytes come back whole, at every length around a character\'s 15 bits', () => {
  const every = Uint8Array.from({ length: 256 }, (_, i) => i);
  const cases = [new Uint8Array(0), Uint8Array.of(0), Uint8Array.of(255), every.slice(0, 14), every.slice(0, 15),
    every.slice(0, 16), every.slice(241), every, Uint8Array.from({ length: 1000 }, (_, i) => (i * 7919) & 255)];
  for (const bytes of cases) {
    const text = packBytes(bytes);
    assert.deepEqual(unpackBytes(text), bytes, `${bytes.length} bytes`);
    // Nothing a script's comment would end or the page's parser would take for markup.
    const body = text.slice(text.indexOf(' ') + 1);
    assert.ok([...body].every((c) => c.charCodeAt(0) >= 0x4000 && c.charCodeAt(0) <= 0xbfff), `${bytes.length} bytes: characters in range`);
    assert.equal(body.length, Math.ceil(bytes.length * 8 / 15));
  }
});

test('a text that is not packed is refused', () => {
  const good = packBytes(Uint8Array.of(1, 2, 3));
  for (const text of ['', ' \u4000\u4000', 'x \u4000\u4000', '-1 ', '3 \u4000', `3 ${'\u4000'.repeat(1)}a`, good.replace(/.$/, '*'), `99${good}`]) {
    assert.equal(unpackBytes(text), null, JSON.stringify(text));
  }
});

test('the interface\'s code comes back from its deflated, packed text', async () => {
  const code = 'var s = "</script> ~ */ \u2028 ›";\n'.repeat(500);
  assert.equal(await inflatePacked(packBytes(deflateRawSync(code, { level: 9 }))), code);
  await assert.rejects(inflatePacked('not packed'));
  await assert.rejects(inflatePacked(packBytes(Uint8Array.of(1, 2, 3))));
});
