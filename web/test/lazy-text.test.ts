import { test } from 'node:test';
import assert from 'node:assert/strict';
import { carriedText } from '../src/lazy-text';

// A carrier as the page has it: its source text is a function whose one comment holds the encoded code.
const carrier = (comment: string) => ({ toString: () => `function(){/*${comment}*/}` }) as unknown as () => void;

test('carried code comes back byte for byte from its encoded comment', () => {
  const cases: [string, string][] = [
    ['', ''],
    ['let a = b < c;', 'let a = b < c;'],
    ['x = ~0y', 'x = ~y'],
    ['/* doc ~1 f()', '/* doc */ f()'],
    ['s = "~2/script>"; t = "~2!--"', 's = "</script>"; t = "<!--"'],
    // An escape never reads into the characters after it.
    ['~010 ~110 ~00', '~10 */10 ~0'],
    ['a\nb\u2028c', 'a\nb\u2028c'],
  ];
  for (const [comment, code] of cases) assert.equal(carriedText(carrier(comment)), code, comment);
});

test('a carrier minified onto one line still gives only its comment', () => {
  const minified = { toString: () => '(function(){/*var a=1;~1*/})' } as unknown as () => void;
  assert.equal(carriedText(minified), 'var a=1;*/');
});
