import { describe, expect, it } from 'vitest';
import { ApiError } from './api.js';
import { meOutcome, replyUser, streamFor } from './session.js';

const root = { id: 'u1', username: 'root', email: '', name: 'Root', role: 'admin' };

describe('meOutcome', () => {
  it.each([
    ['a reply with a user', null, { user: root, org_id: '', version: '1.4.0' }, { state: 'ready', user: root, version: '1.4.0' }],
    ['a reply without a version', null, { user: root }, { state: 'ready', user: root, version: '' }],
    ['401', new ApiError('not signed in', 401, { error: 'not signed in' }), undefined, { state: 'signin' }],
    ['401 after a lost session', new ApiError('session no longer valid', 401, null), undefined, { state: 'signin' }],
    ['503 while the engine drains', new ApiError('Service is restarting. Retry shortly.', 503, null), undefined, { state: 'retry' }],
    ['503 while the store is down', new ApiError('the store is unavailable', 503, { error: 'the store is unavailable' }), undefined, { state: 'retry' }],
    ['403', new ApiError('cross-origin request blocked', 403, null), undefined, { state: 'retry' }],
    ['no connection', new ApiError('cannot reach the engine', 0, null), undefined, { state: 'retry' }],
    ['200 with the page shell', null, '<!doctype html>', { state: 'retry' }],
    ['200 with an empty body', null, null, { state: 'retry' }],
    ['200 with a user of no name', null, { user: { id: 'x', username: '' } }, { state: 'retry' }],
  ])('%s', (_, err, reply, want) => {
    expect(meOutcome(err, reply)).toEqual(want);
  });
});

describe('replyUser', () => {
  it.each([
    [{ user: root }, root],
    [{ user: null }, null],
    [{ user: 'root' }, null],
    [{ username: 'root' }, null],
    ['text', null],
    [undefined, null],
  ])('%j', (reply, want) => {
    expect(replyUser(reply)).toEqual(want);
  });
});

describe('streamFor', () => {
  it.each([
    [{ username: 'c', role: 'customer' }, '/api/portal/stream'],
    [{ username: 'a', role: 'admin' }, '/api/stream'],
    [{ username: 'v', role: 'viewer' }, '/api/stream'],
    [{ username: 'x', role: 'Customer' }, '/api/stream'],
    [null, '/api/stream'],
  ])('%j → %s', (user, want) => {
    expect(streamFor(user)).toBe(want);
  });
});
