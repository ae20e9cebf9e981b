import { describe, expect, test } from 'vitest';
import { declaredResources, filledParams, formValues, listings, plainText, priceText, searchListings, startingDefaults, tabRows, updateTo, versionGreater } from './market.js';

describe('priceText', () => {
  test.each([
    ['no price', undefined, 'Free'],
    ['amount 0', { amount: 0, currency: 'EUR', unit: 'month' }, 'Free'],
    ['EUR', { amount: 500, currency: 'EUR', unit: 'month' }, '€5.00/month'],
    ['USD', { amount: 1999, currency: 'USD', unit: 'node' }, '$19.99/node'],
    ['another code', { amount: 1250, currency: 'CHF', unit: 'month' }, 'CHF 12.50/month'],
    ['empty unit', { amount: 100, currency: 'EUR' }, '€1.00/unit'],
    ['no currency', { amount: 300, unit: 'year' }, '3.00/year'],
  ])('%s', (_, price, want) => {
    expect(priceText(price)).toBe(want);
  });
});

describe('the update rule', () => {
  const entry = (version, available = true) => ({ manifest: { id: 'x', version }, available });
  test.each([
    ['1.10.0 over 1.9.0', entry('1.10.0'), { version: '1.9.0' }, '1.10.0'],
    ['1.2 equals 1.2.0', entry('1.2'), { version: '1.2.0' }, ''],
    ['1.2.1 over 1.2', entry('1.2.1'), { version: '1.2' }, '1.2.1'],
    ['an older catalogue', entry('1.0.0'), { version: '2.0.0' }, ''],
    ['none installed', entry('2.0.0'), null, ''],
    ['not available', entry('2.0.0', false), { version: '1.0.0' }, ''],
    ['a suffix is ignored', entry('1.2.3-rc1'), { version: '1.2.3' }, ''],
  ])('%s', (_, e, installed, want) => {
    expect(updateTo(e, installed)).toBe(want);
  });
  test('only the first three numbers count', () => {
    expect(versionGreater('1.2.3.9', '1.2.3')).toBe(false);
    expect(versionGreater('2', '1.99.99')).toBe(true);
  });
});

describe('listings', () => {
  const catalog = [
    { manifest: { id: 'a', name: 'Alpha', version: '1.1.0' }, featured: true, available: true },
    { manifest: { id: 'b', name: 'Beta', version: '1.0.0' }, available: false },
  ];
  const installed = [
    { ext_id: 'a', name: 'Alpha', version: '1.0.0', status: 'installed', manifest: '{"id":"a"}', params: '{}' },
    { ext_id: 'z', name: 'Zed', version: '3.0.0', status: 'disabled', manifest: '{"id":"z","slug":"zed","category":"email"}', params: '{}' },
  ];
  const rows = listings(catalog, installed);
  test('the catalogue first, then installed extensions no catalogue lists', () => {
    expect(rows.map((r) => [r.id, r.listed, !!r.installed, r.update])).toEqual([
      ['a', true, true, '1.1.0'],
      ['b', true, false, ''],
      ['z', false, true, ''],
    ]);
    expect(rows[2].manifest).toMatchObject({ id: 'z', name: 'Zed', version: '3.0.0', slug: 'zed' });
  });
  test('tabs', () => {
    expect(tabRows(rows, 'installed').map((r) => r.id)).toEqual(['a', 'z']);
    expect(tabRows(rows, 'all').map((r) => r.id)).toEqual(['a', 'b']);
    expect(listings([], installed).map((r) => r.id)).toEqual(['a', 'z']);
  });
});

describe('searchListings', () => {
  const rows = [
    { id: '1', manifest: { name: 'Mail Relay', slug: 'relay', summary: 'Sends mail' } },
    { id: '2', manifest: { name: 'DNS', slug: 'cloudns', summary: 'Zones and RECORDS' } },
    { id: '3', manifest: { name: 'Backups', description: 'mail in the description only' } },
  ];
  test.each([
    ['', ['1', '2', '3']],
    ['mail', ['1']],
    ['RELAY', ['1']],
    ['cloudns', ['2']],
    ['records', ['2']],
    ['  dns ', ['2']],
    ['nothing', []],
  ])('%j', (text, want) => {
    expect(searchListings(rows, text).map((r) => r.id)).toEqual(want);
  });
});

test('plainText', () => {
  expect(plainText('<p>One &amp; <b>two</b></p><script>x()</script>')).toBe('One & two');
});

describe('the setup form', () => {
  const params = [
    { key: 'region', type: 'text', default: 'eu' },
    { key: 'token', type: 'secret', default: 'never shown' },
    { key: 'port', type: 'text', default: 25 },
    { key: 'note', type: 'text' },
  ];
  test('stored values, else defaults; secrets start empty', () => {
    expect(formValues(params, '')).toEqual({ region: 'eu', token: '', port: '25', note: '' });
    expect(formValues(params, '{"region":"us","token":"x"}')).toEqual({ region: 'us', token: '', port: '25', note: '' });
  });
  test('only filled fields are sent', () => {
    expect(filledParams({ region: 'us', token: '', note: '' })).toEqual({ region: 'us' });
  });
});

test('resource defaults: keys by slug, stored over declared', () => {
  expect(declaredResources({ id: 'ext.x', slug: 'x', resources: [{ key: 'disk', defaults: { gb: 10 } }, { label: 'no key' }] })).toEqual([
    { key: 'disk', resourceKey: 'x.disk', label: 'disk', defaults: { gb: 10 } },
  ]);
  expect(declaredResources({ id: 'ext.x', resources: [{ key: 'disk' }] })[0].resourceKey).toBe('ext.x.disk');
  expect(startingDefaults({ gb: 10, iops: 1 }, { gb: 20 })).toEqual({ gb: 20, iops: 1 });
  expect(startingDefaults({ gb: 10 }, undefined)).toEqual({ gb: 10 });
});
