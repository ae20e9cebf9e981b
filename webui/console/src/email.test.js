import { describe, expect, it } from 'vitest';
import { canSaveTemplate, canSendTest, filterTemplates, insertAt, sortTemplates } from './email.js';

describe('insertAt', () => {
  it.each([
    ['at the caret', 'Hello , bye', 6, 6, 'Hello {{org}}, bye', 13],
    ['over a selection', 'Hello NAME', 6, 10, 'Hello {{org}}', 13],
    ['at the start', 'x', 0, 0, '{{org}}x', 7],
    ['at the end when the field never had the caret', 'abc', null, null, 'abc{{org}}', 10],
    ['clamped past the end', 'abc', 99, 120, 'abc{{org}}', 10],
    ['a reversed range as a caret', 'abcdef', 4, 2, 'abcd{{org}}ef', 11],
  ])('%s', (_, text, start, end, want, caret) => {
    expect(insertAt(text, start, end, '{{org}}')).toEqual({ text: want, caret });
  });
});

const templates = [
  { key: 'signup_welcome', name: 'Welcome', trigger: 'subscription.created', customized: true },
  { key: 'instance_ready', name: 'Instance ready' },
  { key: 'payment_received', name: 'Payment received', trigger: 'payment.recorded' },
  { key: 'invoice_issued', name: 'Invoice issued', trigger: 'invoice.issued' },
];
const keys = (list) => list.map((t) => t.key);

describe('the templates list', () => {
  it.each([
    ['welcome', ['signup_welcome']],
    ['SUBSCRIPTION', ['signup_welcome']],
    ['instance_', ['instance_ready']],
    ['invoice', ['invoice_issued']],
    ['  ', ['signup_welcome', 'instance_ready', 'payment_received', 'invoice_issued']],
    ['nothing', []],
  ])('filter %j', (text, want) => {
    expect(keys(filterTemplates(templates, text))).toEqual(want);
  });

  it('sorts by name, trigger and status, keeping the order of equals', () => {
    expect(keys(sortTemplates(templates, { sort: 'name', dir: 'asc' }))).toEqual(['instance_ready', 'invoice_issued', 'payment_received', 'signup_welcome']);
    expect(keys(sortTemplates(templates, { sort: 'trigger', dir: 'desc' }))).toEqual(['signup_welcome', 'payment_received', 'invoice_issued', 'instance_ready']);
    expect(keys(sortTemplates(templates, { sort: 'status', dir: 'asc' }))).toEqual(['instance_ready', 'payment_received', 'invoice_issued', 'signup_welcome']);
  });
});

describe('save and test', () => {
  const t = { subject: 'Hi', html: '<p>x</p>' };
  it.each([
    [{ subject: 'Hi', html: '<p>x</p>' }, false],
    [{ subject: 'Hi!', html: '<p>x</p>' }, true],
    [{ subject: 'Hi', html: '<p>y</p>' }, true],
    [{ subject: '  ', html: '<p>y</p>' }, false],
  ])('save %j: %s', (form, want) => {
    expect(canSaveTemplate(t, form)).toBe(want);
  });

  it.each([
    ['', 'a@b', false],
    ['mailer', 'nobody', false],
    ['mailer', '  a@example.com ', true],
    ['mailer', '   ', false],
  ])('provider %j, address %j: %s', (provider, to, want) => {
    expect(canSendTest(provider, to)).toBe(want);
  });
});
