// The fleet screens' rules that need no React: node status and capacity
// texts, the graph's derived series and live window, the list's page
// filters, group colours and the labels of commands.

// How old a node's last report may be for the engine to read it as online.
export const LIVENESS_GAP_S = 90;

// A node counts as online only while enrolled and recently seen; the engine
// computes `online` on every read. A reply read earlier goes on saying
// "online" after the reports stopped, so with the time now (Unix seconds) a
// last report older than the gap reads as stale until the engine says more.
// `sinceS` is when the console reached the engine again after losing it:
// reports missed while the engine was unreachable do not make a node stale.
export function nodeStatus(node, nowS, sinceS = 0) {
  const n = node || {};
  const seen = Number(n.last_seen) || 0;
  if (n.status === 'enrolled' && n.online && nowS > 0 && seen > 0 && nowS - Math.max(seen, Number(sinceS) || 0) > LIVENESS_GAP_S) {
    return { key: 'stale', label: 'stale', color: 'warning', hint: `No report since ${ageText(seen, nowS)}; the engine has not marked it offline yet.` };
  }
  if (n.status === 'pending') {
    if (n.origin && n.origin.source === 'created') return { key: 'installing', label: 'installing', color: 'warning' };
    return { key: 'pending', label: 'pending', color: 'informative' };
  }
  if (n.status === 'provision_rejected') return { key: 'rejected', label: 'provision rejected', color: 'danger' };
  if (n.status === 'enrolled') return n.online ? { key: 'online', label: 'online', color: 'success' } : { key: 'offline', label: 'offline', color: 'severe' };
  return { key: 'unknown', label: n.status || 'unknown', color: 'subtle' };
}

export const isEnrolled = (node) => !!node && node.status === 'enrolled';
export const canPower = (node) => isEnrolled(node) && !!node.online;

// The reissue action names what it does to the node.
export const reissueLabel = (node) => (isEnrolled(node) ? 'Unregister' : 'Show install command');

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// Bytes in binary units with one decimal below 10 of a unit.
export function formatBytes(n) {
  let v = Number(n) || 0;
  if (v < 0) v = 0;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const text = i === 0 || v >= 10 ? String(Math.round(v)) : v.toFixed(1).replace(/\.0$/, '');
  return `${text} ${UNITS[i]}`;
}

export function formatRate(bytesPerSec) {
  return `${formatBytes(bytesPerSec)}/s`;
}

// A quota of 0 lifts the limit.
export const quotaText = (value, unit) => (Number(value) > 0 ? `${value} ${unit}` : 'unlimited');

export function percent(used, total) {
  const u = Number(used) || 0;
  const t = Number(total) || 0;
  if (t <= 0) return 0;
  return Math.max(0, Math.min(100, (u / t) * 100));
}

// The three capacity lines of a node: what it has, what is used and its
// quota. A node that never reported has no capacity: null.
export function capacityRows(capacity, node) {
  const n = node || {};
  if (!capacity) return null;
  return [
    { key: 'cpu', label: 'CPU', value: `${capacity.cpu_count || 0} CPU`, quota: quotaText(n.quota_cpu, 'CPU') },
    {
      key: 'mem',
      label: 'Memory',
      value: `${formatBytes(capacity.mem_used)} / ${formatBytes(capacity.mem_total)}`,
      pct: percent(capacity.mem_used, capacity.mem_total),
      quota: quotaText(n.quota_mem_mb, 'MB'),
    },
    {
      key: 'disk',
      label: 'Disk',
      value: `${formatBytes(capacity.disk_used)} / ${formatBytes(capacity.disk_total)}`,
      pct: percent(capacity.disk_used, capacity.disk_total),
      quota: quotaText(n.quota_disk_gb, 'GB'),
    },
  ];
}

// The capacity a snapshot reports, as the list's entries carry it; null
// when the snapshot has no CPU count (never reported or unreadable).
export function snapshotCapacity(snapshot) {
  if (!snapshot || !snapshot.cpu_count) return null;
  const pick = (k) => Number(snapshot[k]) || 0;
  return { cpu_count: pick('cpu_count'), mem_total: pick('mem_total'), mem_used: pick('mem_used'), disk_total: pick('disk_total'), disk_used: pick('disk_used') };
}

// Graph series from metric points in time order: CPU, memory and disk in
// percent, and the network rates in bytes per second from the counters of
// consecutive points. The first point, a zero or negative interval and a
// falling counter (agent restart, counter wrap) give 0.
export function graphSeries(points) {
  const list = Array.isArray(points) ? points : [];
  const rate = (prev, cur, key) => {
    if (!prev) return 0;
    const dt = (Number(cur.ts) - Number(prev.ts)) / 1000;
    const d = Number(cur[key]) - Number(prev[key]);
    if (!(dt > 0) || !(d >= 0)) return 0;
    return d / dt;
  };
  return list.map((p, i) => {
    const prev = i > 0 ? list[i - 1] : null;
    return {
      ts: Number(p.ts),
      cpu: Number(p.cpu_pct) || 0,
      mem: percent(p.mem_used, p.mem_total),
      disk: percent(p.disk_used, p.disk_total),
      netIn: rate(prev, p, 'net_in'),
      netOut: rate(prev, p, 'net_out'),
    };
  });
}

export const WINDOWS = [
  { mins: 15, label: '15 min' },
  { mins: 60, label: '1 h' },
  { mins: 360, label: '6 h' },
  { mins: 1440, label: '24 h' },
];
export const DEFAULT_WINDOW = 60;

// The window's points after a live point: it is appended when newer than
// the last one, and points older than the window before `nowMs` go.
export function mergePoint(points, point, windowMins, nowMs) {
  const list = Array.isArray(points) ? points : [];
  const last = list.length ? Number(list[list.length - 1].ts) : -Infinity;
  const next = point && Number(point.ts) > last ? [...list, point] : list;
  const from = nowMs - windowMins * 60000;
  return next.filter((p) => Number(p.ts) >= from);
}

// Rows of the loaded list page that match the provider choice ("" all,
// NO_PROVIDER for nodes without an origin, else an extension id) and the
// name search.
export const NO_PROVIDER = '__none__';

export function filterNodes(rows, { provider = '', search = '' } = {}) {
  const needle = search.trim().toLowerCase();
  return (rows || []).filter((n) => {
    if (provider === NO_PROVIDER && n.origin) return false;
    if (provider && provider !== NO_PROVIDER && (!n.origin || n.origin.ext_id !== provider)) return false;
    if (needle && !String(n.name || '').toLowerCase().includes(needle)) return false;
    return true;
  });
}

export const providerName = (origin) => (origin ? origin.ext_name || origin.ext_slug || origin.ext_id : '');

// The providers among the loaded rows, for the filter's choices.
export function providerChoices(rows) {
  const seen = new Map();
  for (const n of rows || []) if (n.origin && !seen.has(n.origin.ext_id)) seen.set(n.origin.ext_id, providerName(n.origin));
  return [...seen].map(([id, label]) => ({ id, label })).sort((a, b) => a.label.localeCompare(b.label));
}

// The groups form's palette: the engine stores any text, the console sends
// one of these.
export const GROUP_COLORS = [
  { name: 'Blue', hex: '#2563eb' },
  { name: 'Teal', hex: '#0d9488' },
  { name: 'Green', hex: '#16a34a' },
  { name: 'Amber', hex: '#d97706' },
  { name: 'Orange', hex: '#ea580c' },
  { name: 'Red', hex: '#dc2626' },
  { name: 'Pink', hex: '#db2777' },
  { name: 'Purple', hex: '#7c3aed' },
  { name: 'Slate', hex: '#475569' },
];

const HEX = /^#[0-9a-fA-F]{6}$/;

// The colour a group is drawn in; text that is no colour code draws neutral.
export const groupColor = (color) => (HEX.test(String(color || '').trim()) ? String(color).trim() : null);

export function colorName(color) {
  const c = groupColor(color);
  if (!c) return '';
  const hit = GROUP_COLORS.find((p) => p.hex.toLowerCase() === c.toLowerCase());
  return hit ? hit.name : c;
}

// What a command did, for the recent commands card.
export function commandLabel(cmd) {
  const c = cmd || {};
  if (c.action === 'kill') return `kill ${c.pid || ''}`.trim() + (c.signal === 'KILL' ? ' (force)' : '');
  if (c.action === 'service') return `service ${c.signal || ''} ${c.pname || ''}`.replace(/\s+/g, ' ').trim();
  return c.action || '';
}

const COMMAND_BADGES = { pending: 'informative', delivered: 'brand', succeeded: 'success', failed: 'danger', canceled: 'subtle', timed_out: 'warning' };
export const commandBadge = (status) => COMMAND_BADGES[status] || 'subtle';

export const RECENT_COMMANDS = 10;

// The banner of a command queued from this page: what was queued while the
// command waits, then what its status says. `notice` is {text, id}.
export function commandNotice(notice, commands) {
  if (!notice) return null;
  const cmd = notice.id ? (Array.isArray(commands) ? commands : []).find((c) => c.id === notice.id) : null;
  const what = cmd ? `"${commandLabel(cmd)}"` : '';
  const result = cmd && cmd.result ? `: ${cmd.result}` : '.';
  switch (cmd ? cmd.status : '') {
    case 'succeeded':
      return { intent: 'success', text: `Command ${what} succeeded${result}` };
    case 'failed':
      return { intent: 'error', text: `Command ${what} failed${result}` };
    case 'timed_out':
      return { intent: 'warning', text: `Command ${what} timed out: the node did not answer.` };
    case 'canceled':
      return { intent: 'warning', text: `Command ${what} was canceled${result}` };
    default:
      return { intent: 'info', text: notice.text };
  }
}

// The update button shows when the engine serves a version and the node
// reports a different one.
export function updateOffered(latest, node) {
  const served = latest && typeof latest.version === 'string' ? latest.version.trim() : '';
  const running = node && typeof node.agent_version === 'string' ? node.agent_version.trim() : '';
  return served !== '' && running !== '' && served !== running;
}

// The power card's actions: request, button, dialog and the notice after.
export const POWER_ACTIONS = [
  { action: 'restart', label: 'Restart', ask: (name) => `Reboot ${name}?`, done: 'Restart queued: the node reboots and reports again when it is back.' },
  { action: 'shutdown', label: 'Shut down', ask: (name) => `Power ${name} off? It stays off until someone starts it at its host.`, done: 'Shut down queued: the node powers off and stops reporting.' },
  { action: 'reset', label: 'Reset agent', ask: (name) => `Restart the agent service of ${name}?`, done: 'Reset queued: the agent restarts and reports again within a minute.' },
];

export const SERVICE_OPS = [
  { op: 'start', label: 'Start', confirm: false },
  { op: 'restart', label: 'Restart', confirm: false },
  { op: 'stop', label: 'Stop', confirm: true },
  { op: 'disable', label: 'Disable at boot', confirm: true },
  { op: 'enable', label: 'Enable at boot', confirm: false },
];

export const serviceNotice = (op, unit) => `${op} of ${unit} queued; the state here updates with the node's next report.`;

// Texts of the lines whose message contains the search, without regard to case.
export function searchLogs(lines, text) {
  const needle = (text || '').trim().toLowerCase();
  const list = Array.isArray(lines) ? lines : [];
  if (!needle) return list;
  return list.filter((l) => String(l.msg || '').toLowerCase().includes(needle));
}

// Uptime in days, hours and minutes.
export function uptimeText(sec) {
  let s = Math.max(0, Math.floor(Number(sec) || 0));
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s - h * 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

// Date and time in the browser's own locale, with the time zone named: a
// time read by someone elsewhere says which clock it is on.
const TIME_FORMAT = { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short' };

// Unix milliseconds as date and time; "—" for none. `locale` and `timeZone`
// are the browser's unless given.
export function timeText(ms, locale = undefined, timeZone = undefined) {
  if (!(Number(ms) > 0)) return '—';
  return new Date(Number(ms)).toLocaleString(locale, timeZone ? { ...TIME_FORMAT, timeZone } : TIME_FORMAT);
}

// Unix seconds or milliseconds as local date and time; "—" for none.
export const secondsText = (sec) => timeText(Number(sec) * 1000);

// A past time (Unix seconds) against now: "12 s ago", "4 min ago", "3 h ago",
// "2 d ago"; a time a little ahead of this browser's clock is "just now".
export function ageText(sec, nowS) {
  const t = Number(sec) || 0;
  if (t <= 0) return '—';
  const d = Math.floor(nowS - t);
  if (d < 5) return 'just now';
  if (d < 60) return `${d} s ago`;
  if (d < 3600) return `${Math.floor(d / 60)} min ago`;
  if (d < 86400) return `${Math.floor(d / 3600)} h ago`;
  return `${Math.floor(d / 86400)} d ago`;
}

// Milliseconds until the first node read as online would pass the liveness
// gap (a reload then tells whether it reported meanwhile); null when none is
// online.
export function nextLivenessCheck(nodes, nowS, sinceS = 0) {
  let first = null;
  for (const n of Array.isArray(nodes) ? nodes : []) {
    const seen = Number(n.last_seen) || 0;
    const from = Math.max(seen, Number(sinceS) || 0);
    // One already past the gap is marked stale; asking again would not help.
    if (n.status !== 'enrolled' || !n.online || seen <= 0 || nowS - from > LIVENESS_GAP_S) continue;
    const at = from + LIVENESS_GAP_S + 1;
    if (first === null || at < first) first = at;
  }
  return first === null ? null : Math.max(0, (first - nowS) * 1000);
}

// Agents report every 30 s; a list read a few seconds after a report was
// due shows it.
export const REPORT_INTERVAL_S = 30;
const REPORT_SLACK_S = 3;

// Milliseconds until the list should be read again to show the next report
// of an online node (or, failing reports, its passing the gap); null when
// no node is online.
export function nextListRead(nodes, nowS, sinceS = 0) {
  const gap = nextLivenessCheck(nodes, nowS, sinceS);
  let first = null;
  for (const n of Array.isArray(nodes) ? nodes : []) {
    const seen = Number(n.last_seen) || 0;
    if (n.status !== 'enrolled' || !n.online || seen <= 0) continue;
    const due = seen + REPORT_INTERVAL_S + REPORT_SLACK_S;
    if (due > nowS && (first === null || due < first)) first = due;
  }
  const report = first === null ? null : (first - nowS) * 1000;
  if (report === null) return gap;
  return gap === null ? report : Math.min(report, gap);
}
export const msText = (ms) => timeText(ms);
