import { describe, expect, it } from 'vitest';
import { createLink, watchedFetch } from './link.js';

describe('engine link', () => {
  it('is lost from a failed call until a call is answered, with the times of both', () => {
    let t = 1000;
    const link = createLink(() => t);
    let heard = 0;
    link.subscribe(() => heard++);
    expect(link.snapshot()).toEqual({ lost: false, lostAt: 0, resumedAt: 0 });
    t = 2000;
    link.apiUp(false);
    t = 3000;
    link.apiUp(false);
    expect(link.snapshot()).toEqual({ lost: true, lostAt: 2000, resumedAt: 0 });
    t = 4000;
    link.apiUp(true);
    link.apiUp(true);
    expect(link.snapshot()).toEqual({ lost: false, lostAt: 2000, resumedAt: 4000 });
    expect(heard).toBe(2);
  });

  it.each([
    ['a reply', () => Promise.resolve({ status: 200, headers: new Headers() }), false],
    ['a refusal', () => Promise.resolve({ status: 404, headers: new Headers() }), false],
    ['a database failure', () => Promise.resolve({ status: 502, headers: new Headers() }), false],
    ["a route's own 503", () => Promise.resolve({ status: 503, headers: new Headers() }), false],
    ['a restarting engine', () => Promise.resolve({ status: 503, headers: new Headers({ 'Retry-After': '1' }) }), true],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch')), true],
  ])('%s marks the link lost: %s', async (_, fetchFn, lost) => {
    const link = createLink();
    await watchedFetch(fetchFn, link)('/api/x').catch(() => {});
    expect(link.snapshot().lost).toBe(lost);
  });
});
