import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cutPage, looksLikeText } from '../src/large-text';

const te = new TextEncoder();
const b = (s: string) => te.encode(s);

test('pages read forward and backward join on line breaks and never split a character', () => {
  // "é" is two bytes, "€" three: any cut through them must fall back to a whole character.
  const file = b('one\ntwo é\nthree €\nfour');
  const total = file.length;
  const cases: [string, number, number, boolean, { start: number; end: number; text: string }][] = [
    ['forward, cut after the last whole line', 0, 12, true, { start: 0, end: 11, text: 'one\ntwo é\n' }],
    ['forward, up to the end of the file keeps the last line', 11, total - 11, true, { start: 11, end: total, text: 'three €\nfour' }],
    ['backward, cut before the first whole line', 5, total - 5, false, { start: 11, end: total, text: 'three €\nfour' }],
    ['backward from the file start keeps everything', 0, 4, false, { start: 0, end: 4, text: 'one\n' }],
    ['forward, no line break: ends before a split "€"', 12, 7, true, { start: 12, end: 17, text: 'hree ' }],
  ];
  for (const [what, at, len, forward, want] of cases) {
    const got = cutPage(file.subarray(at, at + len), at, total, forward);
    assert.deepEqual(got, want, what);
  }
  // Backward with no line break: the start skips the continuation bytes of a split character.
  const euro = b('€€€');
  assert.deepEqual(cutPage(euro.subarray(1), 1, 20, false), { start: 3, end: 9, text: '€€' });
});

test('the head of a file tells text from binary', () => {
  const cases: [string, Uint8Array, boolean][] = [
    ['plain text', b('hello\nworld\n'), true],
    ['text whose head ends inside a character', b('abc €').subarray(0, 6), true],
    ['a NUL byte', new Uint8Array([0x61, 0x00, 0x62, 0x0a]), false],
    ['invalid UTF-8', new Uint8Array([0x61, 0xff, 0xfe, 0x0a, 0x62]), false],
  ];
  for (const [what, head, text] of cases) assert.equal(looksLikeText(head, head.length + 1000), text, what);
});
