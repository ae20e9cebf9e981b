import { describe, expect, it, vi } from 'vitest';
import { ApiError, createApi, errorMessage, readResponse } from './api.js';

function reply(status, body, statusText = '') {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  return { status, statusText, text: async () => text };
}

describe('errorMessage', () => {
  it.each([
    [401, 'Unauthorized', { error: 'invalid username or password' }, 'invalid username or password'],
    [403, 'Forbidden', { error: 'insufficient role' }, 'insufficient role'],
    [409, 'Conflict', { error: '' }, 'Conflict'],
    [502, 'Bad Gateway', { error: ['x'] }, 'Bad Gateway'],
    [500, 'Internal Server Error', 'console UI is not built into this binary', 'Internal Server Error'],
    [503, '', null, 'request failed'],
    [418, '', { message: 'teapot' }, 'request failed'],
  ])('%d %j %j → %j', (status, statusText, body, want) => {
    expect(errorMessage(status, statusText, body)).toBe(want);
  });
});

describe('readResponse', () => {
  it('parses JSON replies and keeps text that is not JSON', async () => {
    await expect(readResponse(reply(200, { users: [] }))).resolves.toEqual({ users: [] });
    await expect(readResponse(reply(200, 'plain'))).resolves.toBe('plain');
    await expect(readResponse(reply(204))).resolves.toBeNull();
  });

  it('keeps status and parsed body on failures', async () => {
    const err = await readResponse(reply(409, { error: 'a user with that username already exists' }, 'Conflict')).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status: 409, message: 'a user with that username already exists', body: { error: 'a user with that username already exists' } });
  });

  it('treats every status outside 200-299 as a failure', async () => {
    await expect(readResponse(reply(199, { ok: true }))).rejects.toBeInstanceOf(ApiError);
    await expect(readResponse(reply(300, { ok: true }))).rejects.toBeInstanceOf(ApiError);
    await expect(readResponse(reply(299, { ok: true }))).resolves.toEqual({ ok: true });
  });
});

describe('createApi', () => {
  it('sends credentials, no caching, and a JSON body only when there is one', async () => {
    const calls = [];
    const api = createApi(async (path, init) => {
      calls.push([path, init]);
      return reply(200, { ok: true });
    });
    await api.get('/api/me');
    await api.patch('/api/users/u1', { role: 'viewer' });
    expect(calls[0][1]).toMatchObject({ method: 'GET', credentials: 'same-origin', cache: 'no-store' });
    expect(calls[0][1].body).toBeUndefined();
    expect(calls[0][1].headers['Content-Type']).toBeUndefined();
    expect(calls[1][1]).toMatchObject({ method: 'PATCH', body: '{"role":"viewer"}' });
    expect(calls[1][1].headers['Content-Type']).toBe('application/json');
  });

  it('tells the frame about a lost session but not about a failed sign-in', async () => {
    const onUnauthorized = vi.fn();
    const api = createApi(async () => reply(401, { error: 'not signed in' }), { onUnauthorized });
    await expect(api.get('/api/users')).rejects.toMatchObject({ status: 401, message: 'not signed in' });
    await expect(api.post('/api/auth/login', { username: 'a', password: 'b' })).rejects.toMatchObject({ status: 401 });
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it('reports a failed connection with status 0', async () => {
    const api = createApi(async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(api.get('/api/me')).rejects.toMatchObject({ status: 0, message: 'cannot reach the engine' });
  });
});
