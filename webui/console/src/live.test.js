import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLive, DEBOUNCE_MS, IDLE_CLOSE_MS, RETRY_MS } from './live.js';

class FakeSource {
  static all = [];
  constructor(url, opts) {
    this.url = url;
    this.opts = opts;
    this.readyState = 0;
    this.closed = false;
    FakeSource.all.push(this);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  emit(change) {
    this.onmessage?.({ data: JSON.stringify(change) });
  }
  drop() {
    // a broken connection the browser will retry itself
    this.readyState = 0;
    this.onerror?.();
  }
  refuse() {
    // a reply that is not an event stream (404, 401): the browser gives up
    this.readyState = 2;
    this.onerror?.();
  }
  close() {
    this.readyState = 2;
    this.closed = true;
  }
}

const live = () => createLive({ EventSourceImpl: FakeSource, setTimer: setTimeout, clearTimer: clearTimeout });
const open = () => FakeSource.all.filter((s) => !s.closed);

beforeEach(() => {
  vi.useFakeTimers();
  FakeSource.all = [];
});
afterEach(() => vi.useRealTimers());

describe('live refresh', () => {
  it('shares one connection per stream path, with credentials', () => {
    const l = live();
    l.subscribe('/api/stream', ['user'], () => {});
    l.subscribe('/api/stream', ['node'], () => {});
    l.subscribe('/api/portal/stream', ['*'], () => {});
    expect(FakeSource.all.map((s) => s.url)).toEqual(['/api/stream', '/api/portal/stream']);
    expect(FakeSource.all[0].opts).toEqual({ withCredentials: true });
  });

  it('reloads a follower 250 ms after the last matching change only', () => {
    const l = live();
    const users = vi.fn();
    const nodes = vi.fn();
    const all = vi.fn();
    l.subscribe('/api/stream', ['user'], users);
    l.subscribe('/api/stream', ['node', 'command'], nodes);
    l.subscribe('/api/stream', ['*'], all);
    const src = FakeSource.all[0];
    src.open();
    src.emit({ id: '1', aggregate: 'user' });
    vi.advanceTimersByTime(200);
    src.emit({ id: '2', aggregate: 'user' });
    vi.advanceTimersByTime(DEBOUNCE_MS - 1);
    expect(users).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(users).toHaveBeenCalledTimes(1);
    expect(all).toHaveBeenCalledTimes(1);
    expect(nodes).not.toHaveBeenCalled();
    src.emit({ id: '3', aggregate: 'command' });
    src.onmessage({ data: 'not json' });
    vi.advanceTimersByTime(DEBOUNCE_MS);
    expect(nodes).toHaveBeenCalledTimes(1);
    expect(users).toHaveBeenCalledTimes(1);
  });

  it('reloads every follower when the connection opens again after a break', () => {
    const l = live();
    const a = vi.fn();
    const b = vi.fn();
    l.subscribe('/api/stream', ['user'], a);
    l.subscribe('/api/stream', ['node'], b);
    const src = FakeSource.all[0];
    src.open();
    vi.advanceTimersByTime(1000);
    expect(a).not.toHaveBeenCalled();
    src.drop();
    src.open();
    vi.advanceTimersByTime(DEBOUNCE_MS);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
  });

  it('closes the connection 15 s after the last follower leaves, unless one comes back', () => {
    const l = live();
    const stop1 = l.subscribe('/api/stream', ['user'], () => {});
    stop1();
    vi.advanceTimersByTime(IDLE_CLOSE_MS - 1);
    const stop2 = l.subscribe('/api/stream', ['node'], () => {});
    vi.advanceTimersByTime(IDLE_CLOSE_MS);
    expect(open()).toHaveLength(1);
    stop2();
    stop2();
    vi.advanceTimersByTime(IDLE_CLOSE_MS);
    expect(open()).toHaveLength(0);
    expect(FakeSource.all).toHaveLength(1);
  });

  it('does not reload a follower that has left', () => {
    const l = live();
    const f = vi.fn();
    const stop = l.subscribe('/api/stream', ['user'], f);
    FakeSource.all[0].open();
    FakeSource.all[0].emit({ aggregate: 'user' });
    stop();
    vi.advanceTimersByTime(DEBOUNCE_MS);
    expect(f).not.toHaveBeenCalled();
  });

  it('retries a refused stream every 3 s, one attempt at a time, and stops when nobody follows', () => {
    const l = live();
    const stop1 = l.subscribe('/api/stream', ['user'], () => {});
    FakeSource.all[0].refuse();
    FakeSource.all[0].onerror();
    vi.advanceTimersByTime(RETRY_MS - 1);
    expect(FakeSource.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSource.all).toHaveLength(2);
    const stop2 = l.subscribe('/api/stream', ['node'], () => {});
    expect(FakeSource.all).toHaveLength(2);
    FakeSource.all[1].refuse();
    vi.advanceTimersByTime(RETRY_MS);
    expect(FakeSource.all).toHaveLength(3);
    stop1();
    stop2();
    FakeSource.all[2].refuse();
    vi.advanceTimersByTime(10 * RETRY_MS);
    expect(FakeSource.all).toHaveLength(3);
    expect(open()).toHaveLength(0);
  });

  it('closes a pending retry when the stream goes idle', () => {
    const l = live();
    const stop = l.subscribe('/api/stream', ['user'], () => {});
    FakeSource.all[0].refuse();
    stop();
    vi.advanceTimersByTime(IDLE_CLOSE_MS + RETRY_MS * 10);
    expect(FakeSource.all).toHaveLength(2);
    expect(open()).toHaveLength(0);
  });
});
