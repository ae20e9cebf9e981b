import { describe, expect, it } from 'vitest';
import {
  ageText,
  capacityRows,
  colorName,
  commandLabel,
  commandNotice,
  filterNodes,
  formatBytes,
  graphSeries,
  groupColor,
  mergePoint,
  nextListRead,
  nextLivenessCheck,
  NO_PROVIDER,
  POWER_ACTIONS,
  nodeStatus,
  providerChoices,
  quotaText,
  reissueLabel,
  searchLogs,
  snapshotCapacity,
  timeText,
  updateOffered,
  uptimeText,
} from './fleet.js';

const point = (ts, net_in, net_out, extra = {}) => ({ ts, cpu_pct: 5, mem_used: 1, mem_total: 4, disk_used: 3, disk_total: 4, net_in, net_out, ...extra });

describe('graphSeries rates', () => {
  it('divides counter differences by the seconds between points', () => {
    const s = graphSeries([point(0, 1000, 50), point(30000, 4000, 350), point(60000, 4000, 950)]);
    expect(s.map((p) => [p.netIn, p.netOut])).toEqual([
      [0, 0],
      [100, 10],
      [0, 20],
    ]);
  });

  it.each([
    ['a falling counter', [point(0, 5000, 5000), point(10000, 1000, 6000)], [0, 100]],
    ['a zero interval', [point(10000, 0, 0), point(10000, 900, 900)], [0, 0]],
    ['time running backwards', [point(20000, 0, 0), point(10000, 900, 900)], [0, 0]],
  ])('%s gives 0', (_, pts, [inRate, outRate]) => {
    const last = graphSeries(pts).at(-1);
    expect([last.netIn, last.netOut]).toEqual([inRate, outRate]);
  });

  it('gives the first point 0 whatever its counters', () => {
    expect(graphSeries([point(5000, 1e9, 1e9)])[0]).toMatchObject({ netIn: 0, netOut: 0 });
  });

  it('draws memory and disk in percent of their totals, 0 without a total', () => {
    const [a, b] = graphSeries([point(0, 0, 0), point(1000, 0, 0, { mem_total: 0, disk_used: 0 })]);
    expect([a.cpu, a.mem, a.disk]).toEqual([5, 25, 75]);
    expect([b.mem, b.disk]).toEqual([0, 0]);
  });
});

describe('mergePoint', () => {
  const now = 10 * 3600000;
  const pts = [point(now - 70 * 60000, 0, 0), point(now - 30 * 60000, 0, 0), point(now - 60000, 0, 0)];

  it('appends a newer point and drops what left the window', () => {
    const got = mergePoint(pts, point(now, 0, 0), 60, now);
    expect(got.map((p) => p.ts)).toEqual([now - 30 * 60000, now - 60000, now]);
  });

  it('ignores a point that is not newer than the last', () => {
    expect(mergePoint(pts, point(now - 60000, 9, 9), 1440, now).map((p) => p.ts)).toEqual(pts.map((p) => p.ts));
    expect(mergePoint(pts, point(now - 120000, 9, 9), 1440, now)).toHaveLength(3);
  });

  it('starts an empty window with the point', () => {
    expect(mergePoint([], point(now, 1, 1), 15, now)).toHaveLength(1);
  });
});

describe('node labels', () => {
  it.each([
    [{ status: 'pending' }, 'pending'],
    [{ status: 'pending', origin: { source: 'created' } }, 'installing'],
    [{ status: 'pending', origin: { source: 'declared' } }, 'pending'],
    [{ status: 'enrolled', online: true }, 'online'],
    [{ status: 'enrolled', online: false }, 'offline'],
    [{ status: 'provision_rejected' }, 'provision rejected'],
  ])('%j reads %s', (node, label) => {
    expect(nodeStatus(node).label).toBe(label);
  });

  // The gap is the engine's: 90 s old still online, 91 s not.
  it.each([
    [{ status: 'enrolled', online: true, last_seen: 1000 }, 1090, 'online'],
    [{ status: 'enrolled', online: true, last_seen: 1000 }, 1091, 'stale'],
    [{ status: 'enrolled', online: false, last_seen: 1000 }, 5000, 'offline'],
    [{ status: 'enrolled', online: true, last_seen: 0 }, 5000, 'online'],
    [{ status: 'pending', last_seen: 1000 }, 5000, 'pending'],
    [{ status: 'enrolled', online: true, last_seen: 1000 }, undefined, 'online'],
  ])('%j at %s reads %s', (node, now, label) => {
    expect(nodeStatus(node, now).label).toBe(label);
  });

  it('says how long a stale node has been silent', () => {
    expect(nodeStatus({ status: 'enrolled', online: true, last_seen: 1000 }, 1000 + 251).hint).toContain('4 min ago');
  });

  it('names the reissue after what it does', () => {
    expect(reissueLabel({ status: 'pending' })).toBe('Show install command');
    expect(reissueLabel({ status: 'enrolled' })).toBe('Unregister');
  });

  it('shows a quota of 0 as unlimited', () => {
    expect(quotaText(0, 'MB')).toBe('unlimited');
    expect(quotaText(undefined, 'MB')).toBe('unlimited');
    expect(quotaText(2048, 'MB')).toBe('2048 MB');
  });

  it('gives capacity with usage and quotas, none without a report', () => {
    expect(capacityRows(undefined, {})).toBeNull();
    const rows = capacityRows({ cpu_count: 4, mem_total: 8 * 2 ** 30, mem_used: 2 * 2 ** 30, disk_total: 100 * 2 ** 30, disk_used: 50 * 2 ** 30 }, { quota_cpu: 2, quota_mem_mb: 0, quota_disk_gb: 40 });
    expect(rows.map((r) => [r.value, r.quota])).toEqual([
      ['4 CPU', '2 CPU'],
      ['2 GB / 8 GB', 'unlimited'],
      ['50 GB / 100 GB', '40 GB'],
    ]);
    expect(rows[1].pct).toBe(25);
  });

  it('reads capacity from a snapshot only when it has a CPU count', () => {
    expect(snapshotCapacity({})).toBeNull();
    expect(snapshotCapacity(null)).toBeNull();
    expect(snapshotCapacity({ cpu_count: 2, mem_total: 10 })).toEqual({ cpu_count: 2, mem_total: 10, mem_used: 0, disk_total: 0, disk_used: 0 });
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024, '10 MB'],
    [-5, '0 B'],
  ])('formats %d bytes as %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [59, '0m'],
    [3660, '1h 1m'],
    [90000, '1d 1h'],
  ])('uptime %d s reads %s', (s, text) => {
    expect(uptimeText(s)).toBe(text);
  });

  it.each([
    [{ action: 'kill', pid: 4242, signal: 'TERM' }, 'kill 4242'],
    [{ action: 'kill', pid: 7, signal: 'KILL' }, 'kill 7 (force)'],
    [{ action: 'service', signal: 'restart', pname: 'nginx' }, 'service restart nginx'],
    [{ action: 'agent.update' }, 'agent.update'],
  ])('command %j reads %s', (cmd, text) => {
    expect(commandLabel(cmd)).toBe(text);
  });
});

describe('updateOffered', () => {
  it.each([
    [{ version: '1.2.0' }, { agent_version: '1.1.0' }, true],
    [{ version: '1.2.0' }, { agent_version: '1.2.0' }, false],
    [{ version: '' }, { agent_version: '1.1.0' }, false],
    [{ version: '1.2.0' }, {}, false],
    [null, { agent_version: '1.1.0' }, false],
  ])('%j against %j: %s', (latest, node, want) => {
    expect(updateOffered(latest, node)).toBe(want);
  });
});

describe('filterNodes', () => {
  const rows = [
    { name: 'web-1', origin: { ext_id: 'hz', ext_name: 'Hetzbox' } },
    { name: 'web-2' },
    { name: 'db-1', origin: { ext_id: 'dx', ext_slug: 'dropx' } },
  ];
  it.each([
    [{}, ['web-1', 'web-2', 'db-1']],
    [{ provider: NO_PROVIDER }, ['web-2']],
    [{ provider: 'hz' }, ['web-1']],
    [{ search: ' WEB ' }, ['web-1', 'web-2']],
    [{ provider: 'dx', search: 'web' }, []],
  ])('%j', (f, names) => {
    expect(filterNodes(rows, f).map((n) => n.name)).toEqual(names);
  });
  it('offers the providers of the page by name', () => {
    expect(providerChoices(rows)).toEqual([
      { id: 'dx', label: 'dropx' },
      { id: 'hz', label: 'Hetzbox' },
    ]);
  });
});

describe('group colours and log search', () => {
  it('draws only colour codes and names the palette ones', () => {
    expect(groupColor(' #16a34a ')).toBe('#16a34a');
    expect(groupColor('green')).toBeNull();
    expect(groupColor('#16a34')).toBeNull();
    expect(colorName('#16A34A')).toBe('Green');
    expect(colorName('#123456')).toBe('#123456');
  });

  it('filters log lines by text without regard to case', () => {
    const lines = [{ ts: 1, msg: 'report: sent' }, { ts: 2, msg: 'Renew: OK' }];
    expect(searchLogs(lines, 'renew').map((l) => l.ts)).toEqual([2]);
    expect(searchLogs(lines, '  ')).toHaveLength(2);
  });
});

describe('ages', () => {
  const now = 1_000_000;
  it.each([
    [0, '—'],
    [now, 'just now'],
    [now - 4, 'just now'],
    [now + 20, 'just now'],
    [now - 30, '30 s ago'],
    [now - 251, '4 min ago'],
    [now - 3 * 3600 - 5, '3 h ago'],
    [now - 2 * 86400, '2 d ago'],
  ])('%s is %s', (sec, want) => {
    expect(ageText(sec, now)).toBe(want);
  });

  it('asks again when the first online node would pass the gap, not for what already did', () => {
    const nodes = [
      { status: 'enrolled', online: true, last_seen: 980 },
      { status: 'enrolled', online: true, last_seen: 950 },
      { status: 'enrolled', online: true, last_seen: 800 },
      { status: 'enrolled', online: false, last_seen: 990 },
      { status: 'pending', last_seen: 0 },
    ];
    expect(nextLivenessCheck(nodes, 1000)).toBe((950 + 91 - 1000) * 1000);
    expect(nextLivenessCheck(nodes.slice(2), 1000)).toBeNull();
    expect(nextLivenessCheck([], 1000)).toBeNull();
    // Back from an outage at 990: the gap counts from then.
    expect(nextLivenessCheck(nodes.slice(2), 1000, 990)).toBe((990 + 91 - 1000) * 1000);
  });

  it('reads the list again when the next report is due, or at the gap when reports are overdue', () => {
    const online = (last_seen) => ({ status: 'enrolled', online: true, last_seen });
    expect(nextListRead([online(990), online(975)], 1000)).toBe((975 + 33 - 1000) * 1000);
    expect(nextListRead([online(960)], 1000)).toBe((960 + 91 - 1000) * 1000);
    expect(nextListRead([{ status: 'enrolled', online: false, last_seen: 990 }, { status: 'pending' }], 1000)).toBeNull();
  });

  it('does not blame a node for reports missed while the engine was unreachable', () => {
    const node = { status: 'enrolled', online: true, last_seen: 1000 };
    expect(nodeStatus(node, 1100).label).toBe('stale');
    expect(nodeStatus(node, 1100, 1050).label).toBe('online');
    expect(nodeStatus(node, 1141, 1050).label).toBe('stale');
  });
});

describe('times', () => {
  it('names the time zone and follows the given locale', () => {
    const ms = Date.UTC(2026, 11, 17, 19, 29, 50);
    expect(timeText(ms, 'en-GB', 'UTC')).toMatch(/17 Dec 2026.*19:29:50.*UTC/);
    expect(timeText(ms, 'en-US', 'America/New_York')).toMatch(/Dec 17, 2026.*02:29:50 PM.*EST/);
    expect(timeText(ms)).not.toBe(new Date(ms).toLocaleString());
    expect(timeText(0)).toBe('—');
  });

  it('confirmations name the node', () => {
    for (const p of POWER_ACTIONS) expect(p.ask('edge-7')).toContain('edge-7');
  });
});

describe('command banners', () => {
  const notice = { text: 'Reset queued: the agent restarts and reports again within a minute.', id: 'cmd_1' };
  const cmd = (status, result = '') => [{ id: 'cmd_0', action: 'kill', pid: 7, status: 'failed' }, { id: 'cmd_1', action: 'reset', status, result }];
  it.each([
    ['not listed yet', [], 'info', notice.text],
    ['pending', cmd('pending'), 'info', notice.text],
    ['delivered', cmd('delivered'), 'info', notice.text],
    ['succeeded', cmd('succeeded', 'agent restarted'), 'success', 'Command "reset" succeeded: agent restarted'],
    ['failed', cmd('failed', 'systemctl: unit not found'), 'error', 'Command "reset" failed: systemctl: unit not found'],
    ['failed without a result', cmd('failed'), 'error', 'Command "reset" failed.'],
    ['timed out', cmd('timed_out'), 'warning', 'Command "reset" timed out: the node did not answer.'],
    ['canceled', cmd('canceled'), 'warning', 'Command "reset" was canceled.'],
  ])('%s', (_, commands, intent, text) => {
    expect(commandNotice(notice, commands)).toEqual({ intent, text });
  });

  it('shows nothing without a notice, and the text alone without a command', () => {
    expect(commandNotice(null, cmd('failed'))).toBeNull();
    expect(commandNotice({ text: 'done', id: '' }, cmd('failed'))).toEqual({ intent: 'info', text: 'done' });
  });
});
