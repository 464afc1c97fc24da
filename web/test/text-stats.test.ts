import { test } from 'node:test';
import assert from 'node:assert/strict';
import { utf8Length, textStats } from '../src/text-stats';

test('the status line counts the lines of the text and bytes as UTF-8 holds them', () => {
  const cases = ['', 'a', 'a\n', 'alpha\nbeta\ngamma\n', 'é', '漢字\n', '😀 x', 'lone \ud800 high', 'lone \udc00 low', '\ud83d',
    'a\r\nb\r\n', 'old\rmac\r', '\r\r\n\n', '\ufeffbom\r\n'];
  for (const text of cases) {
    assert.equal(utf8Length(text), new TextEncoder().encode(text).length, JSON.stringify(text));
    // The empty end after a final line break is no line: 5,000 lines that each end with one are 5,000.
    const pieces = text.split(/\r\n?|\n/);
    const lines = pieces.length - (pieces[pieces.length - 1] === '' ? 1 : 0);
    assert.deepEqual(textStats(text), { lines, bytes: new TextEncoder().encode(text).length }, JSON.stringify(text));
  }
  assert.equal(textStats('line\n'.repeat(5000)).lines, 5000);
  assert.equal(textStats('').lines, 0);
});
