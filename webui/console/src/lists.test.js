import { describe, expect, it } from 'vitest';
import { listQuery, nextSort, pageInfo, parseDay, searchPage, sortRows, timeRange } from './lists.js';

const DAY = 86400000;
// 2026-03-15 17:30 UTC
const now = Date.UTC(2026, 2, 15, 17, 30);

describe('timeRange presets', () => {
  it.each([
    ['7d', { from: Date.UTC(2026, 2, 9) }],
    ['30d', { from: Date.UTC(2026, 1, 14) }],
    ['90d', { from: Date.UTC(2025, 11, 16) }],
    ['this-month', { from: Date.UTC(2026, 2, 1) }],
    ['last-month', { from: Date.UTC(2026, 1, 1), to: Date.UTC(2026, 2, 1) }],
  ])('%s', (preset, want) => {
    expect(timeRange(preset, now)).toEqual(want);
  });

  it('counts whole UTC days ending with today', () => {
    const r = timeRange('7d', now);
    expect((startOfNextDay(now) - r.from) / DAY).toBe(7);
  });

  it('takes last month across a year boundary', () => {
    expect(timeRange('last-month', Date.UTC(2026, 0, 3, 1))).toEqual({ from: Date.UTC(2025, 11, 1), to: Date.UTC(2026, 0, 1) });
  });

  it('includes the end day of a custom range', () => {
    expect(timeRange('custom', now, { from: '2026-02-01', to: '2026-02-28' })).toEqual({ from: Date.UTC(2026, 1, 1), to: Date.UTC(2026, 2, 1) });
    expect(timeRange('custom', now, { from: '2026-02-10', to: '2026-02-10' })).toEqual({ from: Date.UTC(2026, 1, 10), to: Date.UTC(2026, 1, 11) });
  });

  // The list endpoints keep rows with from <= t < to.
  const inRange = (r, t) => t >= r.from && (r.to === undefined || t < r.to);

  it.each([
    ['custom', { from: '2026-02-10', to: '2026-02-12' }, Date.UTC(2026, 1, 10), Date.UTC(2026, 1, 13) - 1, Date.UTC(2026, 1, 13)],
    ['last-month', {}, Date.UTC(2026, 1, 1), Date.UTC(2026, 2, 1) - 1, Date.UTC(2026, 2, 1)],
  ])('%s keeps its first and last millisecond and nothing after', (preset, custom, first, last, after) => {
    const r = timeRange(preset, now, custom);
    expect(inRange(r, first - 1)).toBe(false);
    expect(inRange(r, first)).toBe(true);
    expect(inRange(r, last)).toBe(true);
    expect(inRange(r, after)).toBe(false);
  });

  it.each([
    [{ from: '2026-02-10', to: '2026-02-01' }, null],
    [{ from: '', to: '2026-02-01' }, null],
    [{ from: '2026-02-30', to: '' }, null],
    [{ from: '2026-02-10', to: 'soon' }, null],
    [{ from: '2026-02-10', to: '' }, { from: Date.UTC(2026, 1, 10) }],
  ])('custom %j', (custom, want) => {
    expect(timeRange('custom', now, custom)).toEqual(want);
  });
});

function startOfNextDay(ms) {
  return Math.floor(ms / DAY) * DAY + DAY;
}

describe('parseDay', () => {
  it('accepts real dates only', () => {
    expect(parseDay('2024-02-29')).toBe(Date.UTC(2024, 1, 29));
    expect(parseDay('2025-02-29')).toBeNull();
    expect(parseDay('2025-2-1')).toBeNull();
  });
});

describe('listQuery', () => {
  it('sends paging, sorting and the range, leaving out what is absent', () => {
    expect(listQuery({ limit: 25, offset: 50, sort: 'created', dir: 'desc', from: 1000 })).toBe('limit=25&offset=50&sort=created&dir=desc&from=1000');
    expect(listQuery({ limit: 10, offset: 0, extra: { status: 'active', owner: '' } })).toBe('limit=10&offset=0&status=active');
  });
});

describe('pageInfo', () => {
  it.each([
    [0, 10, 0, { page: 1, pages: 1, first: 0, last: 0, prevOffset: null, nextOffset: null }],
    [0, 10, 25, { page: 1, pages: 3, first: 1, last: 10, prevOffset: null, nextOffset: 10 }],
    [20, 10, 25, { page: 3, pages: 3, first: 21, last: 25, prevOffset: 10, nextOffset: null }],
    [10, 10, 20, { page: 2, pages: 2, first: 11, last: 20, prevOffset: 0, nextOffset: null }],
    [90, 25, 30, { page: 2, pages: 2, first: 26, last: 30, prevOffset: 0, nextOffset: null }],
  ])('offset %d limit %d total %d', (offset, limit, total, want) => {
    expect(pageInfo(offset, limit, total)).toEqual(want);
  });
});

describe('searchPage and sortRows', () => {
  const rows = [
    { username: 'carol', role: 'viewer', email: 'c@x.io' },
    { username: 'Alice', role: 'admin', email: '' },
    { username: 'bob', role: 'operator', email: 'BOB@corp.example' },
  ];

  it('filters the loaded rows on any named field without regard to case', () => {
    expect(searchPage(rows, 'corp', ['username', 'email']).map((r) => r.username)).toEqual(['bob']);
    expect(searchPage(rows, '  ', ['username'])).toBe(rows);
    expect(searchPage(rows, 'ADM', ['role', (r) => r.username])).toHaveLength(1);
  });

  it('sorts without regard to case in both directions and leaves the input alone', () => {
    expect(sortRows(rows, 'username', 'asc').map((r) => r.username)).toEqual(['Alice', 'bob', 'carol']);
    expect(sortRows(rows, 'role', 'desc').map((r) => r.role)).toEqual(['viewer', 'operator', 'admin']);
    expect(rows[0].username).toBe('carol');
  });

  it('toggles the direction on the same column and starts ascending on a new one', () => {
    expect(nextSort({ sort: 'name', dir: 'asc' }, 'name')).toEqual({ sort: 'name', dir: 'desc' });
    expect(nextSort({ sort: 'name', dir: 'desc' }, 'name')).toEqual({ sort: 'name', dir: 'asc' });
    expect(nextSort({ sort: 'name', dir: 'desc' }, 'role')).toEqual({ sort: 'role', dir: 'asc' });
  });
});
