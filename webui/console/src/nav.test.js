import { describe, expect, it } from 'vitest';
import { buildNav, consoleRank, contributionsFor, navContributions, resolvePage, resolvePortal } from './nav.js';

const paths = (sections) => sections.flatMap((s) => s.entries.map((e) => e.path));

describe('consoleRank', () => {
  // The table as the engine's client configuration sends it.
  const config = { role_ranks: { admin: 3, operator: 2, viewer: 1, customer: 0 }, default_rank: 1 };
  it.each([
    ['admin', 3],
    ['operator', 2],
    ['viewer', 1],
    ['Admin', 1],
    ['', 1],
    ['customer', 0],
    ['toString', 1],
  ])('%j → %d by the engine table', (role, rank) => {
    expect(consoleRank(role, config)).toBe(rank);
  });

  it('follows whatever table the engine sends', () => {
    expect(consoleRank('operator', { role_ranks: { operator: 3 }, default_rank: 0 })).toBe(3);
    expect(consoleRank('viewer', { role_ranks: { operator: 3 }, default_rank: 0 })).toBe(0);
  });

  it('ranks every role 1 without a table', () => {
    for (const config of [undefined, {}, { role_ranks: null }]) {
      expect(consoleRank('admin', config)).toBe(1);
    }
  });
});

describe('buildNav', () => {
  it('shows a viewer only the rank-1 entries, in section order', () => {
    const nav = buildNav(1);
    expect(nav.map((s) => s.name)).toEqual(['Fleet', 'Billing', 'Extensions']);
    expect(paths(nav)).toEqual(['/nodes', '/billing', '/payments', '/subscriptions', '/plans', '/organizations', '/marketplace']);
  });

  it('adds the rank-2 entries for an operator and everything for an admin', () => {
    expect(paths(buildNav(2))).toEqual(expect.arrayContaining(['/logical-servers', '/dns', '/providers', '/audit']));
    expect(paths(buildNav(2))).not.toContain('/jobs');
    expect(paths(buildNav(3))).toHaveLength(14);
    expect(buildNav(3).map((s) => s.name)).toEqual(['Fleet', 'Billing', 'Extensions', 'Operations', 'Administration']);
  });

  it('places contributions after their section, else in new sections at the end', () => {
    const nav = buildNav(1, [
      { ext_id: 'mon', page: 'dash', label: 'Monitoring', section: 'fleet' },
      { ext_id: 'bk', nav_id: 'jobs', label: 'Backups' },
      { ext_id: 'wh', page: 'hooks', label: 'Webhooks', section: 'Integrations' },
    ]);
    const fleet = nav.find((s) => s.name === 'Fleet');
    expect(fleet.entries.at(-1)).toMatchObject({ label: 'Monitoring', path: '/ext/mon/dash' });
    expect(nav.find((s) => s.name === 'Extensions').entries.map((e) => e.label)).toEqual(['Marketplace', 'Backups']);
    expect(nav.at(-1)).toMatchObject({ name: 'Integrations', entries: [{ path: '/ext/wh/hooks' }] });
  });

  it('leaves slot entries and page sections to their pages', () => {
    expect(
      navContributions([
        { ext_id: 'a', page: 'p', label: 'Slot', slot: 'node.tabs' },
        { ext_id: 'b', page: 'p', label: 'Prov', section: 'Providers' },
        { ext_id: 'c', page: 'p', label: 'Node', section: 'NODE' },
        { ext_id: 'd', page: 'p', label: 'Org', section: 'organization' },
        { ext_id: 'e', page: 'p', label: 'Sub', section: 'Subscription' },
        { ext_id: 'f', page: 'p', label: 'Kept', section: 'Operations' },
        { page: 'p', label: 'No extension' },
      ]).map((e) => e.label),
    ).toEqual(['Kept']);
  });

  it('shows a section that only contributions fill', () => {
    const nav = buildNav(1, [{ ext_id: 'x', page: 'y', label: 'Tool', section: 'Administration' }]);
    expect(nav.find((s) => s.name === 'Administration').entries.map((e) => e.label)).toEqual(['Tool']);
  });
});

describe('resolvePage', () => {
  it.each([
    ['/nodes', 1, { page: 'nodes', rest: [] }],
    ['/nodes/n_1', 1, { page: 'nodes', rest: ['n_1'] }],
    ['/dns', 1, { page: 'dns', rest: [] }],
    ['/audit', 1, { redirect: '/nodes' }],
    ['/audit', 2, { page: 'audit', rest: [] }],
    ['/admins', 2, { redirect: '/nodes' }],
    ['/admins', 3, { page: 'admins', rest: [] }],
    ['/jobs', 3, { page: 'jobs', rest: [] }],
    ['/settings', 1, { redirect: '/nodes' }],
    ['/', 3, { redirect: '/nodes' }],
    ['/nowhere', 3, { redirect: '/nodes' }],
    ['/ext/mon/dash', 1, { page: 'ext', rest: ['mon', 'dash'] }],
    ['/ext/mon', 1, { redirect: '/nodes' }],
  ])('%s at rank %d', (path, rank, want) => {
    expect(resolvePage(path, rank)).toEqual(want);
  });
});

describe('resolvePortal', () => {
  it.each([
    ['/', { redirect: '/portal/overview' }],
    ['/nodes', { redirect: '/portal/overview' }],
    ['/portal', { redirect: '/portal/overview' }],
    ['/portal/billing', { section: 'billing', subscription: '' }],
    ['/portal/subscriptions/sub_9', { section: 'subscriptions', subscription: 'sub_9' }],
  ])('%s', (path, want) => {
    expect(resolvePortal(path)).toEqual(want);
  });
});

describe('contributionsFor', () => {
  const list = [
    { ext_id: 'cloud', nav_id: 'power', label: 'Cloud power', section: 'node', slot: 'node.power', when: 'provider' },
    { ext_id: 'cloud', nav_id: 'tab', label: 'Cloud tab', section: 'node' },
    { ext_id: 'mon', nav_id: 'graphs', page: 'node-graphs', label: 'Graphs', section: 'node' },
    { ext_id: 'mon', nav_id: 'net', label: 'Net', section: 'node', slot: 'node.networking' },
    { ext_id: 'mon', nav_id: 'ov', label: 'Overview', section: 'node', slot: 'node.overview' },
    { ext_id: 'mon', nav_id: 'upper', label: 'Upper', section: 'Node' },
    { ext_id: 'cloud', nav_id: 'accounts', label: 'Accounts', section: 'Providers' },
    { ext_id: 'cloud', nav_id: 'offers', label: 'Offers', section: 'providers', when: 'provider' },
    { ext_id: 'dns', nav_id: 'zones', label: 'Zones', section: 'PROVIDERS' },
    { ext_id: 'crm', nav_id: 'org', label: 'CRM', section: 'organization' },
    { ext_id: 'crm', nav_id: 'sub', label: 'Usage', section: 'Subscription' },
    { ext_id: 'crm', nav_id: 'side', label: 'Side', section: 'Operations' },
  ];
  const cloudNode = { id: 'n1', origin: { ext_id: 'cloud', provider_ref: 'vm-1' } };
  const plainNode = { id: 'n2', origin: null };
  const labels = (items) => items.map((c) => c.label);
  it.each([
    ['node tabs of a node of the provider', 'node', '', cloudNode, ['Cloud tab', 'Graphs']],
    ['node tabs of any node', 'node', '', plainNode, ['Cloud tab', 'Graphs']],
    ['the power slot, provider only', 'node', 'node.power', cloudNode, ['Cloud power']],
    ['the power slot of another node', 'node', 'node.power', plainNode, []],
    ['the power slot of a node of another provider', 'node', 'node.power', { origin: { ext_id: 'other' } }, []],
    ['the networking slot', 'node', 'node.networking', plainNode, ['Net']],
    ['the overview slot', 'node', 'node.overview', plainNode, ['Overview']],
    ['provider tabs, any case, of that provider', 'providers', '', { ext_id: 'cloud' }, ['Accounts', 'Offers']],
    ['provider tabs of another provider', 'providers', '', { ext_id: 'dns' }, ['Zones']],
    ['organization items', 'organization', '', {}, ['CRM']],
    ['subscription items', 'subscription', '', {}, ['Usage']],
  ])('%s', (_, section, slot, subject, want) => {
    expect(labels(contributionsFor(list, section, slot, subject))).toEqual(want);
  });
  it('page items are no sidebar entries', () => {
    expect(labels(navContributions(list))).toEqual(['Side']);
  });
});
