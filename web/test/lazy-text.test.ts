import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BUNDLE_URL, LAZY_MARKER, carriedCode, decodeCarried, evaluateCarried } from '../src/lazy-text';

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
  for (const [comment, code] of cases) assert.equal(decodeCarried(comment), code, comment);
});

// A bundle as build.mjs lays it out: the start-up code, the marker, then one comment per module.
const bundle = `(()=>{var s="/*editor aaaa\\n";})();\n${LAZY_MARKER}\n/*editor aaaa\nlet e=1;~1*/\n/*terminal bbbb\nlet t=2;*/\n`;

test('a module is found in the section after the marker, by its name and stamp', () => {
  const cases: [string, string, string, string | null][] = [
    [bundle, 'editor', 'aaaa', 'let e=1;*/'],
    [bundle, 'terminal', 'bbbb', 'let t=2;'],
    // built from other sources: the page must not run it
    [bundle, 'editor', 'cccc', null],
    [bundle, 'viewer', 'aaaa', null],
    // the same text in the start-up code, before the marker, is not a section
    [bundle.replace(LAZY_MARKER, ''), 'editor', 'aaaa', null],
    // a section cut short
    [`${LAZY_MARKER}\n/*editor aaaa\nlet e=1;`, 'editor', 'aaaa', null],
  ];
  for (const [text, name, stamp, code] of cases) assert.equal(carriedCode(text, name, stamp), code, `${name} ${stamp}`);
});

test('a failed or mismatched load rejects with its reason, and the next use fetches again', async () => {
  const asked: string[] = [];
  const failing = (url: string) => { asked.push(url); return Promise.reject(new Error(`${url}: HTTP 503`)); };
  await assert.rejects(evaluateCarried('editor', 'aaaa', failing), /HTTP 503/);
  const older = (url: string) => { asked.push(url); return Promise.resolve(bundle); };
  await assert.rejects(evaluateCarried('editor', 'dddd', older), /reload the page/);
  await assert.rejects(evaluateCarried('editor', 'dddd', older), /reload the page/);
  assert.deepEqual(asked, [BUNDLE_URL, BUNDLE_URL]);
});
