// A node's page: the detail reply, then the node's live stream replacing
// its snapshot, report time and latest metric point; panels for the graph,
// processes, services, networking, volumes, logs, quotas, provider and
// extensions; the power card and the recent commands.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  Badge,
  Body1,
  Button,
  Caption1,
  Dialog,
  Dropdown,
  Input,
  makeStyles,
  Menu,
  MenuItem,
  MenuList,
  MenuPopover,
  MenuTrigger,
  MessageBar,
  MessageBarBody,
  Option,
  Slider,
  Spinner,
  Subtitle2,
  Tab,
  TabList,
  Text,
  tokens,
} from '@fluentui/react-components';
import { ArrowLeftRegular, DeleteRegular, KeyResetRegular, MoreHorizontalRegular, SearchRegular } from '@fluentui/react-icons';
import { LineChart } from './Chart.jsx';
import { Clip, ConfirmSurface, DataTable, ErrorBar, Facts, PageHeader } from './components.jsx';
import { useConsole, useGet, useLive } from './context.js';
import {
  canPower,
  commandBadge,
  commandLabel,
  commandNotice,
  DEFAULT_WINDOW,
  formatBytes,
  formatRate,
  graphSeries,
  mergePoint,
  msText,
  nextLivenessCheck,
  percent,
  POWER_ACTIONS,
  providerName,
  RECENT_COMMANDS,
  reissueLabel,
  searchLogs,
  secondsText,
  SERVICE_OPS,
  serviceNotice,
  updateOffered,
  uptimeText,
  WINDOWS,
} from './fleet.js';
import { Age, DeleteNodeDialog, GroupTag, OriginText, ReissueDialog, StatusBadge, useFleetClock } from './fleetParts.jsx';
import { RETRY_MS } from './live.js';
import { NodeExtensions } from './NodeExtensions.jsx';
import { NodeQuotas } from './NodeQuotas.jsx';
import { consoleRank } from './nav.js';
import { NodeExtensionTab, nodeExtensionTabs, NodeSlot } from './NodeContributions.jsx';
import { Link, navigate } from './router.jsx';
import { searchOfFilters } from './audit.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  grid: { display: 'grid', gridTemplateColumns: 'minmax(0, 2fr) minmax(0, 1fr)', gap: tokens.spacingHorizontalL, alignItems: 'start' },
  buttons: { display: 'flex', gap: tokens.spacingHorizontalS, flexWrap: 'wrap' },
  charts: { display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(280px, 1fr))', gap: tokens.spacingHorizontalL },
  logs: { maxHeight: '360px', overflow: 'auto', margin: 0, padding: 0, listStyleType: 'none' },
  logLine: { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, whiteSpace: 'pre-wrap', padding: `1px 0` },
  slider: { display: 'flex', alignItems: 'center', gap: tokens.spacingHorizontalM, flexWrap: 'wrap', marginBottom: tokens.spacingVerticalS },
  notice: { marginBottom: tokens.spacingVerticalS },
  tabs: { marginBottom: tokens.spacingVerticalM },
});

const LOG_RELOAD_DELAY_MS = 1000;

const nodePath = (id, rest = '') => `/api/nodes/${encodeURIComponent(id)}${rest}`;

// What a queued command's banner starts from: the text, and the command it
// follows from then on.
const queued = (text, reply) => ({ text, id: reply?.command?.id || '' });

function WindowPicker({ value, onChange, label }) {
  const current = WINDOWS.find((w) => w.mins === value);
  return (
    <Dropdown aria-label={label} value={current ? current.label : ''} selectedOptions={[String(value)]} onOptionSelect={(_, d) => onChange(Number(d.optionValue))} style={{ minWidth: 100 }}>
      {WINDOWS.map((w) => (
        <Option key={w.mins} value={String(w.mins)}>
          {w.label}
        </Option>
      ))}
    </Dropdown>
  );
}

// A command's banner follows the command: queued, then its outcome.
function Notice({ notice, commands, onDismiss }) {
  const s = useStyles();
  const shown = commandNotice(notice, commands);
  if (!shown) return null;
  return (
    <MessageBar intent={shown.intent} role="status" className={s.notice}>
      <MessageBarBody>{shown.text}</MessageBarBody>
      <Button appearance="transparent" size="small" onClick={onDismiss}>
        Dismiss
      </Button>
    </MessageBar>
  );
}

function Overview({ node, snap, updated, ips, now, since }) {
  const shared = useSharedStyles();
  return (
    <div className={shared.card} aria-label="Overview" role="region">
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">Overview</Subtitle2>
        <StatusBadge node={node} now={now} since={since} />
      </div>
      <Facts
        items={[
          ['Host name', snap?.hostname || node.hostname],
          ['Operating system', snap?.os_version || node.os],
          ['Kernel', snap?.kernel],
          ['Agent', snap?.agent_version || node.agent_version],
          ['Uptime', snap ? uptimeText(snap.uptime_sec) : null],
          ['Last report', <Age sec={updated} now={now} never="never" />],
          ['Group', node.group ? <GroupTag name={node.group} color={node.group_color} /> : null],
          ['Origin', node.origin ? <OriginText origin={node.origin} /> : null],
          ['Addresses', ips.length ? ips.map((a) => `${a.ip} (${a.role})`).join(', ') : null],
          ['Certificate expires', node.cert_expires ? secondsText(node.cert_expires) : null],
          ['Created', secondsText(node.created)],
        ]}
      />
      <NodeSlot slot="node.overview" node={node} />
    </div>
  );
}

function PowerCard({ node, latest, operator, onAsk }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const allowed = operator && canPower(node);
  const offer = updateOffered(latest, node);
  return (
    <div className={shared.card} aria-label="Power" role="region">
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">Power</Subtitle2>
      </div>
      <div className={s.buttons}>
        {POWER_ACTIONS.map((p) => (
          <Button
            key={p.action}
            disabled={!allowed}
            onClick={() =>
              onAsk({
                title: `${p.label}: ${node.name}`,
                text: p.ask(node.name),
                confirm: p.label,
                run: async () => queued(p.done, await api.post(nodePath(node.id, '/power'), { action: p.action })),
              })
            }
          >
            {p.label}
          </Button>
        ))}
        {offer && (
          <Button
            appearance="primary"
            disabled={!allowed}
            onClick={() =>
              onAsk({
                title: `Update agent: ${node.name}`,
                text: `Replace the agent of ${node.name} ${node.agent_version} with ${latest.version}? The agent downloads the binary from the engine, checks it and restarts.`,
                confirm: 'Update',
                run: async () =>
                  queued(
                    `Update to ${latest.version} queued: the agent replaces itself and reports the new version with its next report.`,
                    await api.post(nodePath(node.id, '/agent-update'), {}),
                  ),
              })
            }
          >
            Update agent to {latest.version}
          </Button>
        )}
      </div>
      {!allowed && <Caption1 className={shared.muted}>{operator ? 'Available while the node is enrolled and online.' : 'Operators can act on nodes.'}</Caption1>}
      <NodeSlot slot="node.power" node={node} />
    </div>
  );
}

function RecentCommands({ commands }) {
  const s = useStyles();
  const shared = useSharedStyles();
  if (!commands || commands.length === 0) return null;
  return (
    <div className={shared.card} aria-label="Recent commands" role="region">
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">Recent commands</Subtitle2>
      </div>
      <DataTable
        label="Recent commands"
        columns={[{ label: 'Action', clip: true }, { label: 'Requested' }, { label: 'By', clip: true }, { label: 'Result', clip: true }, { label: 'Status', width: 110 }]}
        items={commands}
        rowKey={(c) => c.id}
        cells={(c) => [
          commandLabel(c),
          msText(c.requested_at),
          c.requested_by || '—',
          c.result || <span className={shared.muted}>—</span>,
          <Badge appearance="tint" color={commandBadge(c.status)}>
            {c.status}
          </Badge>,
        ]}
      />
    </div>
  );
}

function Graph({ id, live }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const [mins, setMins] = useState(DEFAULT_WINDOW);
  const got = useGet(`${nodePath(id, '/metrics')}?mins=${mins}`);
  const [points, setPoints] = useState(null);
  const error = got.error;

  useEffect(() => {
    if (got.data) setPoints(Array.isArray(got.data.points) ? got.data.points : []);
  }, [got.data]);

  useEffect(() => {
    if (live) setPoints((p) => (p === null ? p : mergePoint(p, live, mins, Date.now())));
  }, [live, mins]);

  const rows = useMemo(() => graphSeries(points || []), [points]);
  const pct = (v) => `${Math.round(Number(v) || 0)} %`;
  return (
    <div className={shared.card} aria-label="Graph" role="region">
      <div className={shared.cardHead}>
        <Subtitle2 as="h2">Graph</Subtitle2>
        <WindowPicker label="Graph window" value={mins} onChange={setMins} />
      </div>
      <ErrorBar error={error} />
      {points === null && !error ? (
        <Spinner size="small" />
      ) : (
        <div className={s.charts}>
          <LineChart
            title="Usage"
            rows={rows}
            from={Date.now() - mins * 60000}
            to={Date.now()}
            max={100}
            series={[
              { key: 'cpu', label: 'CPU', format: pct },
              { key: 'mem', label: 'Memory', format: pct },
              { key: 'disk', label: 'Disk', format: pct },
            ]}
          />
          <LineChart
            title="Network"
            rows={rows}
            from={Date.now() - mins * 60000}
            to={Date.now()}
            series={[
              { key: 'netIn', label: 'In', format: formatRate },
              { key: 'netOut', label: 'Out', format: formatRate },
            ]}
          />
        </div>
      )}
    </div>
  );
}

function ProcTrend({ id, name, onClose }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const [mins, setMins] = useState(DEFAULT_WINDOW);
  const path = `${nodePath(id, '/proc-trend')}?name=${encodeURIComponent(name)}&mins=${mins}`;
  const got = useGet(path);
  const points = got.path === path && Array.isArray(got.data?.points) ? got.data.points : [];
  const error = got.error;
  return (
    <div className={shared.card} aria-label={`Trend of ${name}`} role="region">
      <div className={shared.cardHead}>
        <Subtitle2 as="h3">Trend of {name}</Subtitle2>
        <div className={s.buttons}>
          <WindowPicker label="Trend window" value={mins} onChange={setMins} />
          <Button size="small" onClick={onClose}>
            Close
          </Button>
        </div>
      </div>
      <ErrorBar error={error} />
      {/* One chart per unit: a shared axis would mix percent and bytes. */}
      <div className={s.charts}>
        <LineChart title={`CPU of ${name}`} rows={points || []} from={Date.now() - mins * 60000} to={Date.now()} series={[{ key: 'cpu_pct', label: 'CPU', format: (v) => `${(Number(v) || 0).toFixed(1)} %` }]} />
        <LineChart
          title={`Memory of ${name}`}
          rows={points || []}
          from={Date.now() - mins * 60000}
          to={Date.now()}
          series={[{ key: 'mem_kb', label: 'Memory', format: (v) => formatBytes((Number(v) || 0) * 1024) }]}
        />
      </div>
    </div>
  );
}

function Processes({ id, snap, operator, onAsk }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const [mins, setMins] = useState(DEFAULT_WINDOW);
  const metrics = useGet(`${nodePath(id, '/metrics')}?mins=${mins}`);
  const times = useMemo(() => (Array.isArray(metrics.data?.points) ? metrics.data.points.map((p) => Number(p.ts)) : []), [metrics.data]);
  const [pos, setPos] = useState(null); // null: live
  const [trend, setTrend] = useState('');
  useEffect(() => setPos(null), [times]);

  const ts = pos === null ? null : times[pos];
  const samplePath = ts ? `${nodePath(id, '/processes')}?ts=${ts}` : null;
  const got = useGet(samplePath);
  // A sample that cannot be read shows as an empty list.
  const sample = samplePath && got.path === samplePath ? (got.error ? [] : Array.isArray(got.data?.processes) ? got.data.processes : []) : null;

  const live = ts === null || ts === undefined;
  const list = live ? (Array.isArray(snap?.processes) ? snap.processes : []) : sample || [];
  const rows = [...list].sort((a, b) => (Number(b.cpu_pct) || 0) - (Number(a.cpu_pct) || 0) || (Number(b.mem_kb) || 0) - (Number(a.mem_kb) || 0));
  const kill = (p, signal) =>
    onAsk({
      title: signal === 'KILL' ? 'Force kill' : 'End process',
      text: `${signal === 'KILL' ? 'Kill' : 'End'} process ${p.pid} (${p.name})${signal === 'KILL' ? ' at once, without letting it clean up' : ''}?`,
      confirm: signal === 'KILL' ? 'Force kill' : 'End process',
      run: async () =>
        queued(
          `Signal ${signal} to process ${p.pid} (${p.name}) queued; the list updates with the node's next report.`,
          await api.post(nodePath(id, '/kill'), { pid: p.pid, signal, name: p.name }),
        ),
    });

  return (
    <div>
      <div className={s.slider}>
        <WindowPicker label="Process window" value={mins} onChange={setMins} />
        <Slider
          aria-label="Process sample time"
          min={0}
          max={Math.max(0, times.length)}
          step={1}
          value={pos === null ? times.length : pos}
          disabled={times.length === 0}
          onChange={(_, d) => setPos(d.value >= times.length ? null : d.value)}
          style={{ minWidth: 240, flexGrow: 1 }}
        />
        <Badge appearance={live ? 'filled' : 'tint'} color={live ? 'success' : 'informative'} aria-label="Sample">
          {live ? 'Live' : msText(ts)}
        </Badge>
      </div>
      {!live && sample === null ? (
        <Spinner size="small" />
      ) : (
        <DataTable
          label="Processes"
          columns={[
            { label: 'PID', width: 70 },
            { label: 'Name' },
            { label: 'Owner', clip: true },
            { label: 'CPU', width: 70 },
            { label: 'Memory', width: 90 },
            { label: 'Threads', width: 70 },
            { label: 'Command', className: shared.mono, clip: true },
            { label: '', width: 50 },
          ]}
          items={rows}
          rowKey={(p) => `${p.pid}-${p.name}`}
          cells={(p) => [
            p.pid,
            <Button appearance="transparent" size="small" onClick={() => setTrend(p.name)} aria-label={`Trend of ${p.name}`} style={{ padding: 0, minWidth: 0, maxWidth: '100%' }}>
              <Clip text={p.name} />
            </Button>,
            p.owner,
            `${(Number(p.cpu_pct) || 0).toFixed(1)} %`,
            formatBytes((Number(p.mem_kb) || 0) * 1024),
            p.threads,
            p.command,
            operator && (
              <Menu>
                <MenuTrigger disableButtonEnhancement>
                  <Button size="small" appearance="subtle" icon={<MoreHorizontalRegular />} aria-label={`Actions for process ${p.pid}`} />
                </MenuTrigger>
                <MenuPopover>
                  <MenuList>
                    <MenuItem onClick={() => kill(p, 'TERM')}>End process</MenuItem>
                    <MenuItem onClick={() => kill(p, 'KILL')}>Force kill</MenuItem>
                  </MenuList>
                </MenuPopover>
              </Menu>
            ),
          ]}
          empty="No processes in this sample."
        />
      )}
      {trend && <ProcTrend key={trend} id={id} name={trend} onClose={() => setTrend('')} />}
    </div>
  );
}

function Services({ id, snap, operator, onAsk, onNotice }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api } = useConsole();
  const list = Array.isArray(snap?.services) ? snap.services : [];
  const [filter, setFilter] = useState('');
  const [error, setError] = useState(null);
  const needle = filter.trim().toLowerCase();
  const rows = needle ? list.filter((u) => `${u.name} ${u.description}`.toLowerCase().includes(needle)) : list;
  const send = async (unit, op) => queued(serviceNotice(op, unit), await api.post(nodePath(id, '/service'), { unit, op }));
  const act = (u, o) => {
    if (o.confirm) {
      onAsk({ title: `${o.label}: ${u.name}`, text: `${o.label} the service ${u.name} on this node?`, confirm: o.label, run: () => send(u.name, o.op) });
      return;
    }
    setError(null);
    send(u.name, o.op).then(onNotice, setError);
  };
  return (
    <div>
      <ErrorBar error={error} onDismiss={() => setError(null)} />
      <div className={s.slider}>
        <Input contentBefore={<SearchRegular />} placeholder="Search services" aria-label="Search services" value={filter} onChange={(_, d) => setFilter(d.value)} />
      </div>
      <DataTable
        label="Services"
        columns={[{ label: 'Service', clip: true }, { label: 'State' }, { label: 'At boot' }, { label: 'Description', clip: true }, { label: '', width: 50 }]}
        items={rows}
        rowKey={(u) => u.name}
        cells={(u) => [
          u.name,
          <Badge appearance="tint" color={u.active === 'active' ? 'success' : u.active === 'failed' ? 'danger' : 'subtle'}>
            {u.active}
            {u.sub ? ` (${u.sub})` : ''}
          </Badge>,
          u.enabled || '—',
          u.description,
          operator && (
            <Menu>
              <MenuTrigger disableButtonEnhancement>
                <Button size="small" appearance="subtle" icon={<MoreHorizontalRegular />} aria-label={`Actions for ${u.name}`} />
              </MenuTrigger>
              <MenuPopover>
                <MenuList>
                  {SERVICE_OPS.map((o) => (
                    <MenuItem key={o.op} onClick={() => act(u, o)}>
                      {o.label}
                    </MenuItem>
                  ))}
                </MenuList>
              </MenuPopover>
            </Menu>
          ),
        ]}
        empty={list.length ? 'No service matches.' : 'The node reported no services.'}
      />
    </div>
  );
}

function Networking({ snap, ips, node }) {
  const shared = useSharedStyles();
  const list = Array.isArray(snap?.network) ? snap.network : [];
  return (
    <div>
      <DataTable
        label="Network interfaces"
        columns={[{ label: 'Interface' }, { label: 'State' }, { label: 'MAC', className: shared.mono }, { label: 'Addresses', className: shared.mono }]}
        items={list}
        rowKey={(i) => i.name}
        cells={(i) => [
          i.name,
          <Badge appearance="tint" color={i.up ? 'success' : 'subtle'}>
            {i.up ? 'up' : 'down'}
          </Badge>,
          i.mac || '—',
          Array.isArray(i.addrs) && i.addrs.length ? i.addrs.join(', ') : '—',
        ]}
        empty="The node reported no interfaces."
      />
      {ips.length > 0 && (
        <DataTable
          label="Addresses"
          style={{ marginTop: tokens.spacingVerticalM }}
          columns={[{ label: 'Address', className: shared.mono }, { label: 'Role' }, { label: 'Assigned to' }]}
          items={ips}
          rowKey={(a) => a.ip}
          cells={(a) => [a.ip, a.role, a.assigned_sub || '—']}
        />
      )}
      <NodeSlot slot="node.networking" node={node} />
    </div>
  );
}

function Volumes({ snap }) {
  const shared = useSharedStyles();
  const list = Array.isArray(snap?.storage) ? snap.storage : [];
  return (
    <DataTable
      label="Volumes"
      columns={[{ label: 'Mount point', className: shared.mono }, { label: 'File system' }, { label: 'Used' }, { label: 'Size' }]}
      items={list}
      rowKey={(m) => m.path}
      cells={(m) => [m.path, m.fstype, `${formatBytes(m.used)} (${Math.round(percent(m.used, m.total))} %)`, formatBytes(m.total)]}
      empty="The node reported no volumes."
    />
  );
}

function Logs({ id, reports }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const [mins, setMins] = useState(DEFAULT_WINDOW);
  const [search, setSearch] = useState('');
  // The engine stores a report's lines after it has published the report,
  // so the reload waits a moment for them.
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!reports) return undefined;
    const t = setTimeout(() => setTick(reports), LOG_RELOAD_DELAY_MS);
    return () => clearTimeout(t);
  }, [reports]);
  const got = useGet(`${nodePath(id, '/logs')}?mins=${mins}`, tick);
  const lines = got.data ? (Array.isArray(got.data.logs) ? got.data.logs : []) : null;
  const error = got.error;
  const shown = searchLogs(lines || [], search);
  return (
    <div>
      <div className={s.slider}>
        <WindowPicker label="Log window" value={mins} onChange={setMins} />
        <Input contentBefore={<SearchRegular />} placeholder="Search the log" aria-label="Search the log" value={search} onChange={(_, d) => setSearch(d.value)} />
        <Caption1 className={shared.muted}>
          {shown.length} of {(lines || []).length} lines
        </Caption1>
      </div>
      <ErrorBar error={error} />
      {lines === null && !error ? (
        <Spinner size="small" />
      ) : (
        <ul className={s.logs} aria-label="Log lines">
          {shown.map((l, i) => (
            <li key={`${l.ts}-${i}`} className={s.logLine}>
              <span className={shared.muted}>{msText(l.ts)}</span> {l.msg}
            </li>
          ))}
          {shown.length === 0 && <li className={shared.muted}>No log lines{search ? ' match' : ' in this window'}.</li>}
        </ul>
      )}
    </div>
  );
}

function Provider({ node }) {
  const shared = useSharedStyles();
  const o = node.origin;
  if (!o) return <Body1 className={shared.muted}>This node was not created through a compute provider.</Body1>;
  return (
    <div>
      <Facts
        items={[
          ['Provider', providerName(o)],
          ['Account', o.account],
          ['Server reference', o.provider_ref],
          ['Region', o.region],
          ['Bound by', o.source],
        ]}
      />
      <Caption1 className={shared.muted}>Provider actions are not available yet.</Caption1>
    </div>
  );
}

const TABS = [
  ['processes', 'Processes'],
  ['services', 'Services'],
  ['networking', 'Networking'],
  ['volumes', 'Volumes'],
  ['logs', 'Logs'],
  ['quotas', 'Quotas'],
  ['provider', 'Provider'],
  ['extensions', 'Extensions'],
];

export function NodeDetail({ id }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api, user, config, contributions } = useConsole();
  const operator = consoleRank(user.role, config) >= 2;
  const [detail, setDetail] = useState(null);
  const [error, setError] = useState(null);
  const [live, setLive] = useState({ snap: null, updated: 0, point: null, reports: 0 });
  const { now, since, lost } = useFleetClock();
  const [commands, setCommands] = useState([]);
  const [latest, setLatest] = useState(null);
  const [groups, setGroups] = useState([]);
  const [tab, setTab] = useState('processes');
  const [ask, setAsk] = useState(null);
  const [notice, setNotice] = useState(null);
  const [reissuing, setReissuing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleted, setDeleted] = useState(false);

  const load = useCallback(async () => {
    try {
      const r = await api.get(nodePath(id));
      setDetail(r);
      // A live report may be newer than the stored one this reply carries.
      const updated = Number(r?.updated) || 0;
      setLive((l) => (updated >= l.updated ? { ...l, snap: r?.health || null, updated } : l));
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api, id]);

  const loadCommands = useCallback(async () => {
    try {
      const r = await api.get(`${nodePath(id, '/commands')}?limit=${RECENT_COMMANDS}`);
      setCommands(Array.isArray(r?.commands) ? r.commands.slice(0, RECENT_COMMANDS) : []);
    } catch {
      setCommands([]);
    }
  }, [api, id]);

  const reload = useCallback(() => {
    load();
    loadCommands();
  }, [load, loadCommands]);

  useEffect(() => {
    reload();
  }, [reload]);
  useLive(['node', 'command'], reload);

  useEffect(() => {
    api.get('/api/agent/latest').then(setLatest, () => setLatest(null));
    api.get('/api/groups').then((r) => setGroups(Array.isArray(r?.groups) ? r.groups : []), () => setGroups([]));
  }, [api]);

  // The node's own stream: each report replaces what the page shows. A
  // stream the browser gave up on (refused, engine restarting) is opened
  // again on the change streams' schedule.
  useEffect(() => {
    if (!window.EventSource) return undefined;
    let src = null;
    let timer = null;
    const open = () => {
      timer = null;
      src = new window.EventSource(nodePath(id, '/stream'), { withCredentials: true });
      src.onmessage = (ev) => {
        let e;
        try {
          e = JSON.parse(ev.data);
        } catch {
          return;
        }
        if (!e || typeof e !== 'object') return;
        setLive((l) => ({ snap: e.snapshot ?? l.snap, updated: Number(e.updated) || l.updated, point: e.point || null, reports: l.reports + 1 }));
        // Reports change no node record, so no change event says that the
        // node is online now or runs another agent: read the node again.
        load();
      };
      src.onerror = () => {
        if (src.readyState !== window.EventSource.CLOSED || timer) return;
        src.close();
        timer = setTimeout(open, RETRY_MS);
      };
    };
    open();
    return () => {
      if (timer) clearTimeout(timer);
      src.close();
    };
  }, [id, load]);

  // Leaves once the dialog's exit has finished: unmounting a modal during
  // its exit leaves the next page hidden from assistive technology. The
  // timer covers an exit that reports no finish.
  useEffect(() => {
    if (!deleted) return undefined;
    const t = setTimeout(() => navigate('/nodes'), 1500);
    return () => clearTimeout(t);
  }, [deleted]);
  const afterDeleteMotion = (_, d) => {
    if (deleted && d && d.direction === 'exit') navigate('/nodes');
  };

  const node = detail?.node;
  const ips = Array.isArray(detail?.ips) ? detail.ips : [];
  const extTabs = nodeExtensionTabs(contributions, node);
  const extTab = extTabs.find((t) => t.value === tab) || null;
  const snap = live.snap;
  // The stream's report time is newer than the reply's when reports come in.
  const seen = node ? { ...node, last_seen: Math.max(Number(node.last_seen) || 0, live.updated) } : null;
  const withColor = seen ? { ...seen, group_color: groups.find((g) => g.id === node.group_id)?.color } : null;
  // No change says that the reports stopped: read the node again once it
  // would have missed its gap.
  useEffect(() => {
    const wait = seen && !lost ? nextLivenessCheck([seen], Date.now() / 1000, since) : null;
    if (wait === null) return undefined;
    const t = setTimeout(load, wait);
    return () => clearTimeout(t);
  }, [seen?.status, seen?.online, seen?.last_seen, load, lost, since]);
  const runAsk = (a) =>
    setAsk({
      ...a,
      run: async () => {
        setNotice(null);
        const done = await a.run();
        setNotice(done);
        loadCommands();
      },
    });

  if (!node) {
    return (
      <section>
        <PageHeader title="Node">
          <Button icon={<ArrowLeftRegular />} onClick={() => navigate('/nodes')}>
            All nodes
          </Button>
        </PageHeader>
        <ErrorBar error={error} />
        {!error && <Spinner label="Loading…" />}
      </section>
    );
  }

  return (
    <section>
      <PageHeader title={node.name}>
        <Link href="/nodes">All nodes</Link>
        {operator && (
          <>
            <Link href={`/audit?${searchOfFilters({ aggregate: 'node', aggregate_id: node.id })}`}>Events</Link>
            <Button icon={<KeyResetRegular />} onClick={() => setReissuing(true)}>
              {reissueLabel(node)}
            </Button>
            <Button icon={<DeleteRegular />} onClick={() => setDeleting(true)}>
              Delete
            </Button>
          </>
        )}
      </PageHeader>
      <ErrorBar error={error} />
      <Notice notice={notice} commands={commands} onDismiss={() => setNotice(null)} />
      <div className={s.grid}>
        <Overview node={withColor} snap={snap} updated={live.updated} ips={ips} now={now} since={since} />
        <PowerCard node={node} latest={latest} operator={operator} onAsk={runAsk} />
      </div>
      <RecentCommands commands={commands} />
      <Graph id={id} live={live.point} />
      <div className={shared.card}>
        <TabList className={s.tabs} selectedValue={tab} onTabSelect={(_, d) => setTab(d.value)} aria-label="Node panels">
          {TABS.map(([k, label]) => (
            <Tab key={k} value={k}>
              {label}
            </Tab>
          ))}
          {extTabs.map((t) => (
            <Tab key={t.value} value={t.value}>
              {t.label}
            </Tab>
          ))}
        </TabList>
        <div role="tabpanel" aria-label={TABS.find(([k]) => k === tab)?.[1] || extTab?.label || ''}>
          {tab === 'processes' && <Processes id={id} snap={snap} operator={operator} onAsk={runAsk} />}
          {tab === 'services' && <Services id={id} snap={snap} operator={operator} onAsk={runAsk} onNotice={(t) => { setNotice(t); loadCommands(); }} />}
          {tab === 'networking' && <Networking snap={snap} ips={ips} node={node} />}
          {tab === 'volumes' && <Volumes snap={snap} />}
          {tab === 'logs' && <Logs id={id} reports={live.reports} />}
          {tab === 'quotas' && <NodeQuotas node={node} snap={snap} operator={operator} onSaved={load} />}
          {tab === 'provider' && <Provider node={node} />}
          {tab === 'extensions' && (
            <NodeExtensions
              id={id}
              operator={operator}
              onNotice={(t) => {
                setNotice(t);
                loadCommands();
              }}
            />
          )}
          {extTab && <NodeExtensionTab tab={extTab} node={node} />}
        </div>
      </div>
      <Dialog open={!!ask} modalType="alert" onOpenChange={(_, d) => !d.open && setAsk(null)}>
          {ask && (
          <ConfirmSurface title={ask.title} confirm={ask.confirm} run={ask.run} onClose={() => setAsk(null)} onDone={() => setAsk(null)}>
            <Text>{ask.text}</Text>
          </ConfirmSurface>
        )}
      </Dialog>
      <Dialog open={reissuing} modalType="modal" onOpenChange={(_, d) => !d.open && setReissuing(false)}>
        {reissuing && <ReissueDialog node={node} onClose={() => setReissuing(false)} onDone={reload} />}
      </Dialog>
      <Dialog open={deleting} modalType="alert" onOpenChange={(_, d) => !d.open && setDeleting(false)} surfaceMotion={{ onMotionFinish: afterDeleteMotion }}>
        {deleting && (
          <DeleteNodeDialog
            node={node}
            withServer
            onClose={() => setDeleting(false)}
            onDone={() => {
              setDeleting(false);
              setDeleted(true);
            }}
          />
        )}
      </Dialog>
    </section>
  );
}
