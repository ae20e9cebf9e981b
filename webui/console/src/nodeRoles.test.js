import { describe, expect, it } from 'vitest';
import { extensionResources, parseConfig, roleFields, roleRequest, roleValues, testOutcome } from './nodeRoles.js';

const ext = {
  manifest: JSON.stringify({
    role_fields: [
      { key: 'port', label: 'Port', type: 'text', default: 5432 },
      { key: 'host', label: 'Host', type: 'text', required: true },
      { key: 'password', label: 'Admin password', type: 'secret', required: true },
      { label: 'no key' },
    ],
  }),
};
const fields = roleFields(ext);

describe('the role form', () => {
  it('reads the declared settings, skipping ones without a key', () => {
    expect(fields.map((f) => f.key)).toEqual(['port', 'host', 'password']);
    expect(roleFields({ manifest: 'not json' })).toEqual([]);
  });

  it('fills settings from the stored configuration, else defaults, and never a secret', () => {
    expect(roleValues(fields, { host: 'db.local', password: 'leaked?' })).toEqual({ port: '5432', host: 'db.local', password: '' });
    expect(roleValues(fields, { port: 6432 })).toEqual({ port: '6432', host: '', password: '' });
  });

  it('sends secrets only for an existing installation and only when typed', () => {
    const values = { port: '5432', host: 'db.local', password: 's3cret' };
    expect(roleRequest(fields, { mode: 'existing', values, firstSecrets: true })).toEqual({ body: { mode: 'existing', config: { port: '5432', host: 'db.local' }, secrets: { password: 's3cret' } } });
    expect(roleRequest(fields, { mode: 'managed', values })).toEqual({ body: { mode: 'managed', config: { port: '5432', host: 'db.local' } } });
    expect(roleRequest(fields, { mode: 'existing', values: { ...values, password: '' }, firstSecrets: false })).toEqual({ body: { mode: 'existing', config: { port: '5432', host: 'db.local' } } });
  });

  it.each([
    [{ mode: 'existing', values: { host: 'h', password: '' }, firstSecrets: true }, 'Admin password is required.'],
    [{ mode: 'managed', values: { host: ' ', password: '' } }, 'Host is required.'],
  ])('refuses a missing required value %#', (form, error) => {
    expect(roleRequest(fields, form)).toEqual({ error });
  });

  it('takes the configuration as a JSON object when no settings are declared', () => {
    expect(roleRequest([], { mode: 'managed', json: '{"a": 1}' })).toEqual({ body: { mode: 'managed', config: { a: 1 } } });
    expect(roleRequest([], { mode: 'managed', json: '' })).toEqual({ body: { mode: 'managed', config: {} } });
    expect(roleRequest([], { mode: 'managed', json: '[1]' }).error).toMatch(/JSON object/);
  });

  it.each([['{"x":true}', { x: true }, ''], ['null', null, 'bad'], ['{', null, 'bad'], ['"text"', null, 'bad']])('parseConfig(%j)', (text, value, err) => {
    const r = parseConfig(text);
    expect(r.value).toEqual(value);
    expect(r.error !== '').toBe(err !== '');
  });
});

describe('a role test', () => {
  it.each([
    [{ accepted: true, command: 'cmd_1', node: 'n', ok: true }, 'info', 'Test queued as command cmd_1; its result shows when the node answers.'],
    [{ ok: true, summary: 'connected', error: '', unavailable: false }, 'success', 'Test passed: connected'],
    [{ ok: false, summary: '', error: 'auth failed', unavailable: false }, 'error', 'Test failed: auth failed'],
    [{ ok: false, summary: '', error: 'no route', unavailable: true }, 'warning', 'The test could not run now: no route'],
  ])('%j', (reply, intent, text) => {
    const o = testOutcome(reply);
    expect([o.intent, o.text]).toEqual([intent, text]);
  });
  it('names the command of a delegated test', () => {
    expect(testOutcome({ accepted: true, command: 'cmd_9' }).command).toBe('cmd_9');
  });
});

it('offers only the active resources of the extension', () => {
  const rows = [{ resource_key: 'a', ext_id: 'x', status: 'active' }, { resource_key: 'b', ext_id: 'x', status: 'deprecated' }, { resource_key: 'c', ext_id: 'y', status: 'active' }];
  expect(extensionResources(rows, 'x').map((r) => r.resource_key)).toEqual(['a']);
});
