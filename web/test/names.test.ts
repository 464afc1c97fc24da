import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nameHtml, nameText, pathHtml, pathText, plainText, textHtml, typedName, visible } from '../src/names';
import { failureText } from '../src/operations';
import { deleteMessage } from '../src/refusals';

test('a name shows every character that hides or turns text around as an escape, and nothing else changes', () => {
  const cases: [string, string, string][] = [
    // what, name, shown
    ['plain', 'report 2024 (final).txt', 'report 2024 (final).txt'],
    ['right-to-left override', 'invoice-\u202Efdp.exe', 'invoice-\\u202Efdp.exe'],
    ['isolates and marks', '\u2066a\u2069\u200Fb\u061C', '\\u2066a\\u2069\\u200Fb\\u061C'],
    ['zero-width space, soft hyphen, byte order mark', 'a\u200Bb\u00ADc\uFEFF', 'a\\u200Bb\\u00ADc\\uFEFF'],
    ['control characters', 'tab\there\nNUL\u0000\u007F\u0085', 'tab\\u0009here\\u000ANUL\\u0000\\u007F\\u0085'],
    ['line separator', 'a\u2028b', 'a\\u2028b'],
    ['a tag character beyond the first plane', 'flag\u{E0041}', 'flag\\u{E0041}'],
    ['letters of a right-to-left script', 'שלום עולם.txt', 'שלום עולם.txt'],
    ['accents and other scripts', 'café 東京 Ελλάδα', 'café 東京 Ελλάδα'],
    ['a joiner inside an emoji', 'family \u{1F468}\u200D\u{1F469}', 'family \u{1F468}\u200D\u{1F469}'],
    ['a non-joiner between Persian letters', 'می\u200Cخواهم', 'می\u200Cخواهم'],
    ['a joiner between ASCII letters', 'a\u200Db', 'a\\u200Db'],
    ['a joiner after an escaped control', '\u00E9\u202E\u200D', '\u00E9\\u202E\\u200D'],
    ['a variation selector after ASCII', 'a\uFE0F', 'a\\uFE0F'],
    ['a backslash that reads as an escape', 'C\\u202E and \\u{41}', 'C\\u005Cu202E and \\u005Cu{41}'],
    ['any other backslash', 'a\\b\\user', 'a\\b\\user'],
  ];
  for (const [what, name, shown] of cases) {
    assert.equal(visible(name), shown, what);
    // Typed back as it is shown, it is the name again.
    assert.equal(typedName(shown), name, what);
  }
  // What is no escape of a character stays as typed.
  for (const typed of ['a\\uD800b', '\\u{110000}', '\\u202e', '\\u20', 'a\\b']) assert.equal(typedName(typed), typed);
});

test('names and paths inside a text are isolated where it matters, and drawn as isolated elements with their escapes marked', () => {
  const cases: [string, string, string][] = [
    // what, text, markup
    ['a dialog title', `Delete "${nameText('invoice-\u202Efdp.exe')}"`, 'Delete "<bdi dir="ltr">invoice-<span class="ctl">\\u202E</span>fdp.exe</bdi>"'],
    ['a name of a right-to-left script', `Delete "${nameText('שלום.txt')}"?`, 'Delete "<bdi dir="ltr">שלום.txt</bdi>"?'],
    ['a name that reads left to right anyway is plain text', `Delete "${nameText('report.txt')}"?`, 'Delete "report.txt"?'],
    ['a path on a drive', `Copy to ${pathText('C:\\Work\\a\u202Eb')}?`,
      'Copy to <bdi dir="ltr">C:\\Work\\<bdi dir="ltr">a<span class="ctl">\\u202E</span>b</bdi></bdi>?'],
    ['right-to-left names in a path keep their order', pathText('/שלום/עולם/x'),
      '<bdi dir="ltr">/<bdi dir="ltr">שלום</bdi>/<bdi dir="ltr">עולם</bdi>/x</bdi>'],
    ['a path on a server', `in ${pathText('docs:/pub/x')}`, 'in docs:/pub/x'],
    ['a server\'s words with a control of their own', 'Failed: x\u202Ey \u2069', 'Failed: x<span class="ctl">\\u202E</span>y <span class="ctl">\\u2069</span>'],
    ['markup in a name', nameText('<b>&"'), '&lt;b&gt;&amp;"'],
  ];
  for (const [what, text, html] of cases) assert.equal(textHtml(text), html, what);
  // A tooltip or a label keeps the isolation and shows every other control.
  assert.equal(plainText(`Failed: ${nameText('a\u202Eb')} c\u202Ed`), 'Failed: \u2066a\\u202Eb\u2069 c\\u202Ed');
  assert.equal(nameHtml('x\u202Ey'), '<bdi class="nm" dir="ltr" title="x\\u202Ey">x<span class="ctl">\\u202E</span>y</bdi>');
  assert.equal(nameHtml('t', 'tab-title', false), '<bdi class="tab-title" dir="ltr">t</bdi>');
  assert.equal(nameHtml('a"<'), '<bdi class="nm" dir="ltr" title="a&quot;&lt;">a"&lt;</bdi>');
  assert.equal(pathHtml('C:\\a\u202Eb', 'path-text'),
    '<bdi class="path-text" dir="ltr" title="\u2066\u2066C:\u2069\\\u2066a\\u202Eb\u2069\u2069">C:\\<bdi dir="ltr">a<span class="ctl">\\u202E</span>b</bdi></bdi>');
});

test('failures and questions name what they act on as it is shown', () => {
  const spoof = 'invoice-\u202Efdp.exe';
  const shown = '<bdi dir="ltr">invoice-<span class="ctl">\\u202E</span>fdp.exe</bdi>';
  const failed = failureText({ event: 'operation_failed', side: 'left', operation: 'delete', path: `/C:/d/${spoof}`, error: 'E' });
  assert.equal(textHtml(failed), `Could not delete ${shown}: E`);
  const listed = failureText({ event: 'operation_failed', side: 'left', operation: 'list', path: `/C:/${spoof}`, error: 'E' });
  assert.equal(textHtml(listed), `Could not list <bdi dir="ltr">C:\\${shown}</bdi>: E`);
  const asked = deleteMessage([{ name: spoof, path: '/C:/d/x', is_dir: true, size: null, modified: null }], null);
  assert.equal(textHtml(asked), `The folder "${shown}" and everything in it will be deleted permanently.`);
});
