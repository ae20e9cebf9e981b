// A node's health snapshot, metric points and process samples in the
// agent's shapes, for the fleet screens' browser tests.
const GB = 2 ** 30;

export function snapshot({ hostname = 'web-1.example', agent = '1.3.0', uptime = 93784, processes, services, extra = {} } = {}) {
  return {
    delivery_capabilities: ['release@1', 'agent-update@1'],
    agent_version: agent,
    hostname,
    kernel: '6.1.0-18-amd64',
    os_name: 'Debian GNU/Linux',
    os_version: 'Debian GNU/Linux 12 (bookworm)',
    cpu_count: 4,
    mem_total: 8 * GB,
    mem_used: 2 * GB,
    disk_total: 100 * GB,
    disk_used: 40 * GB,
    uptime_sec: uptime,
    collected_at: '2026-12-16T11:00:00Z',
    storage: [
      { path: '/', fstype: 'ext4', used: 40 * GB, total: 100 * GB },
      { path: '/srv/data', fstype: 'xfs', used: 5 * GB, total: 50 * GB },
    ],
    network: [
      { name: 'eth0', mac: '52:54:00:12:34:56', addrs: ['203.0.113.10/24', '2001:db8::10/64'], up: true },
      { name: 'eth1', mac: '52:54:00:ab:cd:ef', addrs: null, up: false },
    ],
    processes: processes || [
      { name: 'nginx', pid: 812, owner: 'www-data', priority: 0, mem_kb: 51200, cpu_pct: 3.5, threads: 4, command: 'nginx: worker process' },
      { name: 'postgres', pid: 901, owner: 'postgres', priority: 0, mem_kb: 204800, cpu_pct: 1.25, threads: 1, command: 'postgres -D /var/lib/postgresql' },
      { name: 'sshd', pid: 640, owner: 'root', priority: 0, mem_kb: 8000, cpu_pct: 0, threads: 1, command: 'sshd: /usr/sbin/sshd -D' },
    ],
    services: services || [
      { name: 'nginx', active: 'active', sub: 'running', enabled: 'enabled', description: 'A high performance web server' },
      { name: 'cron', active: 'active', sub: 'running', enabled: 'enabled', description: 'Regular background program processing daemon' },
      { name: 'backup', active: 'failed', sub: 'failed', enabled: 'disabled', description: 'Nightly backup' },
    ],
    ...extra,
  };
}

// Points every 30 s ending at `endMs`, with counters growing by 3000 bytes
// in and 300 out per interval (100 B/s and 10 B/s).
export function metricPoints(count, endMs) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const ts = endMs - (count - 1 - i) * 30000;
    out.push({ ts, cpu_pct: 10 + (i % 5) * 5, mem_used: 2 * GB, mem_total: 8 * GB, disk_used: 40 * GB, disk_total: 100 * GB, net_in: 1e6 + i * 3000, net_out: 5e5 + i * 300 });
  }
  return out;
}
