import { describe, expect, it } from 'vitest';
import { keyHeaders, takeKeyFromURL } from './key.js';

describe('takeKeyFromURL', () => {
  it.each([
    ['http://h:8090/?key=ABC-DEF-GHJK', 'ABC-DEF-GHJK', '/'],
    ['http://h:8090/setup?x=1&key=abc&y=2#top', 'abc', '/setup?x=1&y=2#top'],
    ['http://h:8090/?key=%20k1%20', 'k1', '/'],
    ['http://h:8090/?key=', '', '/'],
  ])('%s gives key %j and address %j', (href, key, cleaned) => {
    expect(takeKeyFromURL(href)).toEqual({ key, cleaned });
  });

  it('leaves an address without a key unchanged', () => {
    const href = 'http://h:8090/path?x=1';
    expect(takeKeyFromURL(href)).toEqual({ key: '', cleaned: href });
  });
});

describe('keyHeaders', () => {
  it('presents a key in X-Setup-Key and nothing without one', () => {
    expect(keyHeaders('K')).toEqual({ 'X-Setup-Key': 'K' });
    expect(keyHeaders('')).toEqual({});
  });
});
