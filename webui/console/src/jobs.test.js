import { describe, expect, it } from 'vitest';
import { everyText, formChanged, isSettled, jobForm, newRequestId, reasonProblem, REQUEST_ID, updateBody } from './jobs.js';

const sweeper = {
  key: 'command-sweeper',
  enabled: true,
  interval_sec: 60,
  default_interval_sec: 60,
  params: { lease_sec: 120 },
  settings: [
    { key: 'lease_sec', label: 'Delivered lease (seconds)', type: 'int', default: 120, min: 5, max: 86400 },
    { key: 'history_keep_days', label: 'Keep history (days)', type: 'int', default: 30, max: 3650 },
    { key: 'verbose', label: 'Verbose', type: 'bool', default: false },
    { key: 'note', label: 'Note', type: 'text' },
  ],
};

describe('newRequestId', () => {
  it('is what the engine accepts and new every time', () => {
    const ids = new Set(Array.from({ length: 200 }, () => newRequestId()));
    expect(ids.size).toBe(200);
    for (const id of ids) expect(id).toMatch(REQUEST_ID);
  });

  it('uses every byte value without leaving the alphabet', () => {
    const id = newRequestId((n) => Uint8Array.from({ length: n }, (_, i) => 255 - i));
    expect(id).toMatch(/^[A-Za-z0-9_-]{24}$/);
    expect(id.startsWith('-_')).toBe(true);
  });
});

describe('the edit form', () => {
  it('starts from the stored params, else the defaults', () => {
    expect(jobForm(sweeper)).toEqual({ enabled: true, interval: '60', values: { lease_sec: '120', history_keep_days: '30', verbose: false, note: '' } });
  });

  it('always sends the flag and interval, and only the params that changed', () => {
    const form = jobForm(sweeper);
    expect(updateBody(sweeper, { ...form, interval: ' 20 ' })).toEqual({ enabled: true, interval_sec: 20 });
    expect(updateBody(sweeper, { ...form, values: { ...form.values, lease_sec: '300', verbose: true } })).toEqual({
      enabled: true,
      interval_sec: 60,
      params: { lease_sec: 300, verbose: true },
    });
  });

  it('passes what is not a number as typed, for the engine to name', () => {
    const form = jobForm(sweeper);
    expect(updateBody(sweeper, { ...form, interval: '', values: { ...form.values, lease_sec: 'abc' } })).toEqual({ enabled: true, interval_sec: '', params: { lease_sec: 'abc' } });
    expect(updateBody(sweeper, { ...form, values: { ...form.values, lease_sec: '7.5' } }).params).toEqual({ lease_sec: 7.5 });
  });

  it('knows whether anything changed', () => {
    const form = jobForm(sweeper);
    expect(formChanged(sweeper, form)).toBe(false);
    expect(formChanged(sweeper, { ...form, enabled: false })).toBe(true);
    expect(formChanged(sweeper, { ...form, interval: '60 ' })).toBe(false);
    expect(formChanged(sweeper, { ...form, values: { ...form.values, note: 'x' } })).toBe(true);
  });
});

describe('operations', () => {
  it.each([
    ['queued', false],
    ['running', false],
    ['succeeded', true],
    ['failed', true],
    ['canceled', true],
    ['needs_attention', true],
  ])('%s settled: %s', (status, want) => {
    expect(isSettled({ status })).toBe(want);
  });

  it.each([
    ['', 'A reason is required.'],
    ['   ', 'A reason is required.'],
    ['checked the node', ''],
    ['x'.repeat(500), ''],
    [` ${'x'.repeat(500)} `, ''],
    ['é'.repeat(251), 'At most 500 bytes (now 502).'],
  ])('reason %j', (reason, want) => {
    expect(reasonProblem(reason)).toBe(want);
  });
});

it.each([
  [20, 'every 20 s'],
  [60, 'every 1 min'],
  [90, 'every 90 s'],
  [7200, 'every 2 h'],
  [86400, 'every 1 d'],
  [0, '—'],
])('everyText(%d)', (sec, want) => {
  expect(everyText(sec)).toBe(want);
});
