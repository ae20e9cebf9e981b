import { describe, expect, it } from 'vitest';
import { createReporter, envelope, errorEvent, MAX_EVENTS, parseDSN } from './reporting.js';

describe('parseDSN', () => {
  it.each([
    ['https://abc123@errors.example.com/42', { url: 'https://errors.example.com/api/42/envelope/', key: 'abc123' }],
    ['http://k@127.0.0.1:9000/sub/path/7', { url: 'http://127.0.0.1:9000/sub/path/api/7/envelope/', key: 'k' }],
  ])('%s', (dsn, want) => {
    expect(parseDSN(dsn)).toEqual({ ...want, dsn });
  });

  it.each(['', 'not a url', 'https://errors.example.com/42', 'https://k@errors.example.com/', 'ftp://k@h/1'])('refuses %j', (dsn) => {
    expect(parseDSN(dsn)).toBeNull();
  });
});

describe('envelope', () => {
  it('is three JSON lines: header with the DSN, item type, event', () => {
    const target = parseDSN('https://k@e.example/1');
    const ev = errorEvent(new TypeError('x is undefined'), { environment: 'prod', release: '1.2.3', url: 'http://c/', nowMs: 1700000000000, id: 'ab'.repeat(16) });
    const lines = envelope(ev, target, 1700000000500).trimEnd().split('\n').map((l) => JSON.parse(l));
    expect(lines[0]).toEqual({ event_id: 'ab'.repeat(16), sent_at: '2023-11-14T22:13:20.500Z', dsn: 'https://k@e.example/1' });
    expect(lines[1]).toEqual({ type: 'event' });
    expect(lines[2]).toMatchObject({
      platform: 'javascript',
      level: 'error',
      environment: 'prod',
      release: '1.2.3',
      timestamp: 1700000000,
      exception: { values: [{ type: 'TypeError', value: 'x is undefined' }] },
      request: { url: 'http://c/' },
    });
  });

  it('leaves out an empty environment and release', () => {
    const ev = errorEvent('boom', { environment: '', release: '', url: '', nowMs: 0, id: '0' });
    expect(ev).not.toHaveProperty('environment');
    expect(ev).not.toHaveProperty('release');
    expect(ev.exception.values[0].value).toBe('boom');
  });
});

describe('createReporter', () => {
  const fixed = { now: () => 1000, random: (n) => new Uint8Array(n), url: () => 'http://c/' };

  it('posts to the envelope address with the public key', () => {
    const sent = [];
    const r = createReporter({ dsn: 'https://pub@e.example/5', environment: 'e', release: 'r', send: (a, b) => sent.push([a, b]), ...fixed });
    expect(r.capture(new Error('one'))).toBe(true);
    expect(sent[0][0]).toBe('https://e.example/api/5/envelope/?sentry_version=7&sentry_key=pub');
    expect(sent[0][1]).toContain('"value":"one"');
  });

  it('sends each message once and at most a fixed number per page', () => {
    const sent = [];
    const r = createReporter({ dsn: 'https://pub@e.example/5', send: (a, b) => sent.push(b), ...fixed });
    r.capture(new Error('same'));
    r.capture(new Error('same'));
    for (let i = 0; i < 50; i++) r.capture(new Error(`e${i}`));
    expect(sent).toHaveLength(MAX_EVENTS);
  });

  it('does nothing without a usable DSN and survives a failing sender', () => {
    const off = createReporter({ dsn: '', send: () => {
      throw new Error('unreachable');
    }, ...fixed });
    expect(off.enabled).toBe(false);
    expect(off.capture(new Error('x'))).toBe(false);
    const failing = createReporter({ dsn: 'https://p@e/1', send: () => {
      throw new Error('offline');
    }, ...fixed });
    expect(failing.capture(new Error('x'))).toBe(true);
  });
});
