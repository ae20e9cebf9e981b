import { describe, expect, it } from 'vitest';
import { ApiError } from './api.js';
import { capabilityLabels, joinable, pageOf, quotaBody, quotaBounds, quotaForm, quotaProblem, referencesSummary, refusalReferences } from './placement.js';

describe('a refused delete', () => {
  const refs = { plans: [{ plan_id: 'pl_a', name: 'Advanced', revisions: [2], head_revision: 2 }, { plan_id: 'pl_b', name: '', revisions: [1, 3], head_revision: 3 }], instances: [{ sub_id: 'sub_1', hostname: '', status: 'running' }, { sub_id: 'sub_2', hostname: 'shop.example.com', status: 'paused' }], records: 2 };

  it('reads the references only from a 409 that carries them', () => {
    expect(refusalReferences(new ApiError('in use', 409, { error: 'in use', references: refs }))).toBe(refs);
    expect(refusalReferences(new ApiError('in use', 409, { error: 'in use' }))).toBe(null);
    expect(refusalReferences(new ApiError('bad gateway', 502, { error: 'x', references: refs }))).toBe(null);
    expect(refusalReferences(new ApiError('cannot reach the engine', 0, null))).toBe(null);
  });

  it('sums up plans with their revisions, instances by host name else subscription, and records', () => {
    expect(referencesSummary(refs)).toEqual({
      plans: [
        { id: 'pl_a', name: 'Advanced', revisions: [2], text: 'revision 2', head: 2 },
        { id: 'pl_b', name: 'pl_b', revisions: [1, 3], text: 'revisions 1, 3', head: 3 },
      ],
      instances: [
        { id: 'sub_1', label: 'sub_1', status: 'running' },
        { id: 'sub_2', label: 'shop.example.com', status: 'paused' },
      ],
      records: 2,
      total: 6,
    });
  });

  it('takes empty or missing lists as nothing', () => {
    expect(referencesSummary({ plans: [], instances: [], records: 0 }).total).toBe(0);
    expect(referencesSummary(null)).toEqual({ plans: [], instances: [], records: 0, total: 0 });
  });
});

describe('members', () => {
  it('offers the nodes that are not members yet, by name', () => {
    const nodes = [{ id: 'n3', name: 'web' }, { id: 'n1', name: 'Db' }, { id: 'n2', name: 'cache' }];
    expect(joinable(nodes, [{ node_id: 'n3' }]).map((n) => n.id)).toEqual(['n2', 'n1']);
    expect(joinable(null, [])).toEqual([]);
  });

  it('labels capabilities by the registry, unknown keys as themselves', () => {
    expect(capabilityLabels(['pg.db', 'x.y'], [{ resource_key: 'pg.db', label: 'PostgreSQL' }, { resource_key: 'x.z', label: 'Z' }])).toEqual(['PostgreSQL', 'x.y']);
  });
});

describe('pageOf', () => {
  const rows = Array.from({ length: 12 }, (_, i) => i);
  it.each([
    [0, 10, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], 0],
    [10, 10, [10, 11], 10],
    [20, 10, [10, 11], 10],
    [50, 25, rows, 0],
  ])('offset %d limit %d', (offset, limit, want, start) => {
    expect(pageOf(rows, offset, limit)).toEqual({ rows: want, offset: start, total: 12 });
  });
  it('an empty list is one empty page', () => {
    expect(pageOf([], 10, 10)).toEqual({ rows: [], offset: 0, total: 0 });
  });
});

describe('quota bounds', () => {
  const GiB = 1073741824;
  const snap = { cpu_count: 4, mem_total: 8 * GiB - 1, disk_total: 100.5 * GiB };
  const bounds = quotaBounds(snap);

  it('are the reported capacity in the quota units, rounded down', () => {
    expect(bounds.map((b) => [b.key, b.max])).toEqual([['cpu', 4], ['mem_mb', 8191], ['disk_gb', 100]]);
    expect(quotaBounds(null).map((b) => b.max)).toEqual([0, 0, 0]);
  });

  it('start from the node: a resource with a quota is on', () => {
    expect(quotaForm({ quota_cpu: 2, quota_mem_mb: 0, quota_disk_gb: 0 }, bounds)).toEqual({ cpu: { on: true, value: '2' }, mem_mb: { on: false, value: '8191' }, disk_gb: { on: false, value: '100' } });
  });

  it.each([
    ['cpu', { on: false, value: '99' }, ''],
    ['cpu', { on: true, value: '4' }, ''],
    ['cpu', { on: true, value: '5' }, "At most 4 CPU, the node's capacity."],
    ['cpu', { on: true, value: '0' }, 'A whole number of at least 1.'],
    ['cpu', { on: true, value: '1.5' }, 'A whole number of at least 1.'],
    ['mem_mb', { on: true, value: ' 8191 ' }, ''],
    ['disk_gb', { on: true, value: '101' }, "At most 100 GB, the node's capacity."],
  ])('%s %j', (key, entry, want) => {
    expect(quotaProblem(bounds.find((b) => b.key === key), entry)).toBe(want);
  });

  it('cannot be set where nothing is reported', () => {
    expect(quotaProblem(quotaBounds({}).find((b) => b.key === 'disk_gb'), { on: true, value: '1' })).toBe('The node has not reported its disk capacity.');
  });

  it('send 0 for a resource switched off', () => {
    expect(quotaBody(bounds, { cpu: { on: true, value: '3' }, mem_mb: { on: false, value: '100' }, disk_gb: { on: true, value: ' 50' } })).toEqual({ cpu: 3, mem_mb: 0, disk_gb: 50 });
  });
});
