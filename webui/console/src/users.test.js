import { describe, expect, it } from 'vitest';
import { canSubmitUser, createUserRequest, updateUserRequest } from './users.js';

const form = (change) => ({ username: 'ops', name: 'Ops', email: 'ops@example.com', role: 'operator', password: '', ...change });

describe('canSubmitUser', () => {
  it.each([
    ['create', {}, false],
    ['create', { password: '1234567' }, false],
    ['create', { password: '12345678' }, true],
    ['create', { username: '   ', password: '12345678' }, false],
    ['edit', {}, true],
    ['edit', { password: 'short' }, false],
    ['edit', { password: 'longenough' }, true],
  ])('%s %j → %s', (mode, change, want) => {
    expect(canSubmitUser(mode, form(change))).toBe(want);
  });
});

describe('request bodies', () => {
  it('creates with the trimmed user name', () => {
    expect(createUserRequest(form({ username: '  Ops ', password: 'secret123' }))).toEqual({
      username: 'Ops',
      name: 'Ops',
      email: 'ops@example.com',
      role: 'operator',
      password: 'secret123',
    });
  });

  it('updates e-mail, name and role always and the password only when typed', () => {
    expect(updateUserRequest(form({}))).toEqual({ email: 'ops@example.com', name: 'Ops', role: 'operator' });
    expect(updateUserRequest(form({ password: 'newpass99' }))).toEqual({ email: 'ops@example.com', name: 'Ops', role: 'operator', password: 'newpass99' });
  });
});
