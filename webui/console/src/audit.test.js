import { describe, expect, it } from 'vitest';
import { aggregateHref, dataText, eventsQuery, filtersFromSearch, searchOfFilters } from './audit.js';

describe('audit filters', () => {
  it('reads the known keys of an address, trimmed, and drops the rest', () => {
    expect(filtersFromSearch('?aggregate=node&aggregate_id=%20n_1%20&x=1')).toEqual({ type: '', actor: '', aggregate: 'node', aggregate_id: 'n_1' });
    expect(filtersFromSearch('')).toEqual({ type: '', actor: '', aggregate: '', aggregate_id: '' });
  });

  it('writes only the set filters and survives its own round trip', () => {
    const f = { type: 'node.', actor: "o'brien & co", aggregate: ' ', aggregate_id: 'a/b?c' };
    const s = searchOfFilters(f);
    expect(s).toBe('type=node.&actor=o%27brien+%26+co&aggregate_id=a%2Fb%3Fc');
    expect(filtersFromSearch(`?${s}`)).toEqual({ ...f, aggregate: '' });
    expect(searchOfFilters({})).toBe('');
  });

  it('pages after the filters', () => {
    expect(eventsQuery({ type: 'job.' }, { offset: 50, limit: 25 })).toBe('type=job.&limit=25&offset=50');
    expect(eventsQuery({}, { offset: 0, limit: 10 })).toBe('limit=10&offset=0');
  });
});

describe('audit rows', () => {
  it.each([
    [{}, ''],
    [null, ''],
    [{ a: 1, b: 'x' }, '{"a":1,"b":"x"}'],
    [[], '[]'],
  ])('data %j reads %j', (data, want) => {
    expect(dataText(data)).toBe(want);
  });

  it('links node events to their node only', () => {
    expect(aggregateHref({ aggregate: 'node', type: 'node.enrolled', aggregate_id: 'n 1' })).toBe('/nodes/n%201');
    expect(aggregateHref({ aggregate: 'node', type: 'node.created', aggregate_id: 'edge-1' })).toBe(null);
    expect(aggregateHref({ aggregate: 'job', aggregate_id: 'j1' })).toBe(null);
    expect(aggregateHref({ aggregate: 'node', aggregate_id: '' })).toBe(null);
  });
});
