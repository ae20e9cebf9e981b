import { describe, expect, it } from 'vitest';
import { ApiError } from './api.js';
import { MAX_POLLS, waitForRestart, wizardStillRunning } from './restart.js';

const setup = { ok: true, body: { mode: 'setup', listen: ':8090' } };
const fail = (status) => ({ ok: false, error: new ApiError('x', status, null) });

describe('wizardStillRunning', () => {
  it.each([
    [setup, true],
    [fail(0), true],
    [fail(403), true],
    [fail(410), false],
    [fail(404), false],
    [{ ok: true, body: { mode: 'console' } }, false],
    [{ ok: true, body: {} }, false],
  ])('%j → %s', (result, want) => {
    expect(wizardStillRunning(result)).toBe(want);
  });
});

describe('waitForRestart', () => {
  function script(results) {
    const sleeps = [];
    let i = 0;
    return {
      sleeps,
      calls: () => i,
      status: async () => results[Math.min(i++, results.length - 1)],
      sleep: async (ms) => {
        sleeps.push(ms);
      },
    };
  }

  it('waits a second before each poll and stops at the first non-wizard reply', async () => {
    const s = script([setup, fail(0), fail(403), fail(410)]);
    await expect(waitForRestart(s)).resolves.toBe(4);
    expect(s.sleeps).toEqual([1000, 1000, 1000, 1000]);
    expect(s.calls()).toBe(4);
  });

  it('gives up after 21 polls', async () => {
    const s = script([fail(0)]);
    await expect(waitForRestart(s)).resolves.toBe(MAX_POLLS);
    expect(s.calls()).toBe(21);
  });

  it('stops polling when aborted', async () => {
    const ctl = new AbortController();
    const s = script([setup]);
    const sleep = async () => ctl.abort();
    await waitForRestart({ status: s.status, sleep, signal: ctl.signal });
    expect(s.calls()).toBe(0);
  });
});
