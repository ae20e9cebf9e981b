// @vitest-environment jsdom
import { describe, expect, test } from 'vitest';
import { isInlineSVG, makeSanitize } from './sanitize.js';

const sanitize = makeSanitize(window);

describe('sanitize', () => {
  const cases = [
    ['script element', '<p>hi</p><script>alert(1)</script>', '<p>hi</p>'],
    ['handler attributes', '<img src="x.png" onerror="alert(1)"><b onclick="x()">b</b>', '<img src="x.png"><b>b</b>'],
    ['script URLs', '<a href="javascript:alert(1)">a</a><a href="https://example.test/">b</a>', '<a>a</a><a href="https://example.test/">b</a>'],
    ['style tag', '<style>body{display:none}</style><p>x</p>', '<p>x</p>'],
    ['style attribute', '<p style="position:fixed">x</p>', '<p>x</p>'],
    ['iframe, object, embed', '<iframe src="/"></iframe><object data="x"></object><embed src="x">ok', 'ok'],
    ['link, meta, base', '<link rel="stylesheet" href="x.css"><meta http-equiv="refresh" content="0"><base href="http://x/">ok', 'ok'],
    [
      'SVG with script',
      '<svg viewBox="0 0 1 1" onload="alert(1)"><script>alert(2)</script><circle r="1"></circle></svg>',
      '<svg viewBox="0 0 1 1"><circle r="1"></circle></svg>',
    ],
    ['SVG with a script link', '<svg><a href="javascript:alert(1)"><text>t</text></a></svg>', '<svg><a><text>t</text></a></svg>'],
    [
      'harmless markup kept',
      '<h2>Title</h2><p>Some <strong>bold</strong>, <em>em</em> and <a href="https://example.test/x">a link</a>.</p><ul><li>one</li></ul>',
      '<h2>Title</h2><p>Some <strong>bold</strong>, <em>em</em> and <a href="https://example.test/x">a link</a>.</p><ul><li>one</li></ul>',
    ],
    ['nothing', null, ''],
  ];
  test.each(cases)('%s', (_, markup, want) => {
    expect(sanitize(markup)).toBe(want);
  });
});

test.each([
  ['<svg viewBox="0 0 1 1"></svg>', true],
  ['  <SVG>', true],
  ['mail-24-regular', false],
  ['<svgx>', false],
  ['', false],
])('isInlineSVG(%j) is %s', (text, want) => {
  expect(isInlineSVG(text)).toBe(want);
});
