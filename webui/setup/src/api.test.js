import { describe, expect, it } from 'vitest';
import { ApiError, classifyStatus, createClient, readReply, replyErrorMessage } from './api.js';

function reply(status, body, statusText = '') {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return { status, statusText, text: async () => text };
}

describe('replyErrorMessage', () => {
  it.each([
    [400, 'Bad Request', { error: 'an engine admin username is required' }, 'an engine admin username is required'],
    [403, 'Forbidden', { error: 'setup key required' }, 'setup key required'],
    [502, 'Bad Gateway', null, 'Bad Gateway'],
    [500, 'Internal Server Error', { error: '' }, 'Internal Server Error'],
    [500, 'Internal Server Error', { error: 7 }, 'Internal Server Error'],
    [500, '', null, 'request failed (HTTP 500)'],
  ])('status %d %j with %j shows %j', (status, statusText, body, want) => {
    expect(replyErrorMessage(status, statusText, body)).toBe(want);
  });
});

describe('readReply', () => {
  it('returns the object of a success', async () => {
    await expect(readReply(reply(200, { ok: true, console: ':8090' }))).resolves.toEqual({ ok: true, console: ':8090' });
  });

  it('throws the error text with status and body of a failure', async () => {
    const err = await readReply(reply(409, { error: 'this database is already an Quarnel installation (admin: a)' })).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(409);
    expect(err.message).toMatch(/already an Quarnel installation/);
    expect(err.body.error).toBe(err.message);
  });

  it('uses the status text when the failure is not JSON', async () => {
    const err = await readReply(reply(500, 'installer UI is not built into this binary', 'Internal Server Error')).catch((e) => e);
    expect(err.message).toBe('Internal Server Error');
  });

  it('refuses a success that is not a JSON object', async () => {
    await expect(readReply(reply(200, '<html>'))).rejects.toThrow(/unreadable/);
    await expect(readReply(reply(200, [1]))).rejects.toThrow(/unreadable/);
  });
});

describe('createClient', () => {
  function recorder(res) {
    const calls = [];
    const fetchFn = async (path, init) => {
      calls.push({ path, init });
      return res;
    };
    return { calls, fetchFn };
  }

  it('sends the key in force on every call, JSON bodies with their type', async () => {
    let key = 'AAA-BBB-CCCC';
    const { calls, fetchFn } = recorder(reply(200, { ok: true }));
    const api = createClient(fetchFn, () => key);
    await api.version();
    await api.testDB({ host: '' });
    key = 'NEW';
    await api.finish({ listen: ':8090' });
    expect(calls.map((c) => c.init.headers['X-Setup-Key'])).toEqual(['AAA-BBB-CCCC', 'AAA-BBB-CCCC', 'NEW']);
    expect(calls[1]).toMatchObject({ path: '/api/setup/test-db', init: { method: 'POST' } });
    expect(calls[1].init.headers['Content-Type']).toBe('application/json');
    expect(JSON.parse(calls[2].init.body)).toEqual({ listen: ':8090' });
    expect(calls[0].init.headers['Content-Type']).toBeUndefined();
  });

  it('posts every state-changing call as JSON with its type', async () => {
    const { calls, fetchFn } = recorder(reply(200, { ok: true }));
    const api = createClient(fetchFn, () => '');
    await api.testDB({ host: '' });
    await api.finish({ listen: ':8090' });
    await api.reconnect({ listen: '' });
    expect(calls.map((c) => [c.path, c.init.method, c.init.headers['Content-Type']])).toEqual([
      ['/api/setup/test-db', 'POST', 'application/json'],
      ['/api/setup/finish', 'POST', 'application/json'],
      ['/api/setup/reconnect', 'POST', 'application/json'],
    ]);
    expect(calls.map((c) => JSON.parse(c.init.body))).toEqual([{ host: '' }, { listen: ':8090' }, { listen: '' }]);
  });

  it('can poll the status without the key', async () => {
    const { calls, fetchFn } = recorder(reply(200, { mode: 'setup' }));
    const api = createClient(fetchFn, () => 'K');
    await api.status({ withKey: false });
    expect(calls[0].init.headers['X-Setup-Key']).toBeUndefined();
  });

  it('reports a network failure as an unreachable engine', async () => {
    const api = createClient(async () => {
      throw new TypeError('Failed to fetch');
    }, () => '');
    const err = await api.status().catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(0);
    expect(err.message).toBe('cannot reach the engine');
  });
});

describe('classifyStatus', () => {
  const fail = (status) => ({ ok: false, error: new ApiError('x', status, null) });
  it.each([
    [{ ok: true, body: { mode: 'setup', listen: ':8090' } }, 'setup'],
    [{ ok: true, body: { mode: 'console' } }, 'installed'],
    [{ ok: true, body: {} }, 'installed'],
    [fail(410), 'installed'],
    [fail(200), 'installed'],
    [fail(403), 'locked'],
    [fail(0), 'locked'],
    [fail(500), 'locked'],
  ])('%j is %s', (result, want) => {
    expect(classifyStatus(result)).toBe(want);
  });
});
