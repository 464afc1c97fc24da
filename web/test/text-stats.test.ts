import { test } from 'node:test';
import assert from 'node:assert/strict';
import { utf8Length, textStats } from '../src/text-stats';

test('the status line counts lines as the editor numbers them and bytes as UTF-8 holds them', () => {
  const cases = ['', 'a', 'a\n', 'alpha\nbeta\ngamma\n', 'é', '漢字\n', '😀 x', 'lone \ud800 high', 'lone \udc00 low', '\ud83d',
    'a\r\nb\r\n', 'old\rmac\r', '\r\r\n\n', '\ufeffbom\r\n'];
  for (const text of cases) {
    assert.equal(utf8Length(text), new TextEncoder().encode(text).length, JSON.stringify(text));
    assert.deepEqual(textStats(text), { lines: text.split(/\r\n?|\n/).length, bytes: new TextEncoder().encode(text).length }, JSON.stringify(text));
  }
});
