import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nameBlanks, nameProblem, webdavUrlPort, webdavUrlProblem } from '../src/input-checks';

test('a typed name is refused before it is sent when it could reach another folder; blanks are part of it', () => {
  const cases: [string, RegExp | null][] = [
    ['new', null], ['  spaced  ', null], ['a.b', null], ['...', null], ['.hidden', null], ['..x', null], ['é 漢字', null],
    [' .. ', null], ['. ', null], ['\t.', null],
    ['', /Type a name/], ['   ', /Type a name/], ['.', /"\."/], ['..', /"\.\."/],
    ['../escaped', /"\/" or "\\"/], ['a/b', /"\/" or "\\"/], ['a\\b', /"\/" or "\\"/], ['/', /"\/" or "\\"/], ['..\\up', /"\/" or "\\"/],
    ['a\0b', /NUL/],
  ];
  for (const [name, want] of cases) {
    const got = nameProblem(name);
    if (want === null) assert.equal(got, null, JSON.stringify(name));
    else assert.match(got ?? '', want, JSON.stringify(name));
  }
});

test('blanks at either end of a name are pointed out, and kept', () => {
  const cases: [string, string | null][] = [
    ['plain name', null], ['', null], ['   ', null], ['  padded.txt', 'begins'], ['padded.txt ', 'ends'], [' both ', 'begins and ends'], ['tab\t', 'ends'],
  ];
  for (const [name, where] of cases) {
    assert.equal(nameBlanks(name), where && `The name ${where} with a blank, which it keeps.`, JSON.stringify(name));
  }
});

test('a WebDAV share is an http or https URL with a host; its port comes from it', () => {
  const cases: [string, RegExp | null, number][] = [
    ['https://dav.example/share', null, 443], ['http://127.0.0.1:60875/', null, 60875], ['HTTP://host', null, 80],
    ['  https://h:8443/a/b  ', null, 8443],
    ['127.0.0.1', /http:\/\/ or https:\/\//, 443], ['dav.example:8080/share', /http:\/\/ or https:\/\//, 443],
    ['ftp://host/x', /http:\/\/ or https:\/\//, 443], ['', /Type the address/, 443], ['http://', /not an address|server name/, 443],
    ['https://exa mple/', /not an address/, 443],
  ];
  for (const [url, want, port] of cases) {
    const got = webdavUrlProblem(url);
    if (want === null) assert.equal(got, null, url); else assert.match(got ?? '', want, url);
    if (want === null) assert.equal(webdavUrlPort(url), port, url);
  }
});
