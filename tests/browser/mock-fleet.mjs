// The fleet part of the mock engine: nodes, groups, node commands, agent
// update, telemetry and the node stream, with the engine's request and
// reply shapes and refusal texts. State lives in `state.fleet`; tests fill
// it directly for states a real engine rarely shows.
import { createHash, randomBytes } from 'node:crypto';

const newID = () => randomBytes(10).toString('hex');

export function newFleet() {
  return {
    nodes: [], // node records as the engine keeps them, plus `health`
    groups: [],
    metrics: new Map(), // node id → MetricPoint list, oldest first
    processes: new Map(), // node id → Map(ts → ProcSample list)
    logs: new Map(), // node id → LogLine list
    commands: new Map(), // node id → NodeCommand list, newest first
    verdicts: new Map(), // node id → destroy preflight verdict
    latest: { arch: 'linux-x86_64', version: '1.4.0', sha256: 'a'.repeat(64), url: 'https://engine.invalid/bootstrap/agent/linux-x86_64', size: 1000 },
    updateRefusal: null, // {status, error} to answer agent updates with
    latestRefusal: null, // {status, error} to answer GET /api/agent/latest with
    streams: new Map(), // node id → Set of open responses
  };
}

// A node record as a test or the create route makes it.
export function addNode(fleet, fields = {}) {
  const node = {
    id: newID(),
    name: 'node',
    status: 'pending',
    online: false,
    created: Math.floor(Date.now() / 1000),
    quota_cpu: 0,
    quota_mem_mb: 0,
    quota_disk_gb: 0,
    ...fields,
  };
  fleet.nodes.push(node);
  return node;
}

export function addGroup(fleet, name, color) {
  const g = { id: newID(), name, color, created: Math.floor(Date.now() / 1000) };
  fleet.groups.push(g);
  return g;
}

function nodeJSON(fleet, n) {
  const { health, ...rest } = n;
  const out = { ...rest };
  const g = fleet.groups.find((x) => x.id === n.group_id);
  if (g) out.group = g.name;
  else delete out.group;
  return out;
}

function capacity(n) {
  const s = n.health?.snapshot;
  if (!s || !s.cpu_count) return undefined;
  const c = {};
  for (const k of ['cpu_count', 'mem_total', 'mem_used', 'disk_total', 'disk_used']) if (s[k]) c[k] = s[k];
  return c;
}

const atoiDefault = (text, def) => (/^\d+$/.test(text || '') ? Number(text) : def);

function sortedNodes(fleet, group, sort, dir) {
  let list = fleet.nodes.filter((n) => !group || n.group_id === group);
  const key = { name: (n) => n.name, status: (n) => n.status, group: (n) => nodeJSON(fleet, n).group || '', last_seen: (n) => n.last_seen || 0, created: (n) => n.created }[sort];
  if (!key) return list;
  const desc = dir === 'desc' || (sort === 'created' && dir !== 'asc');
  list = [...list].sort((a, b) => {
    const x = key(a);
    const y = key(b);
    const c = typeof x === 'number' ? x - y : x < y ? -1 : x > y ? 1 : 0;
    return desc ? -c : c;
  });
  return list;
}

const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);

function installReply(publicURL) {
  const token = randomBytes(24).toString('hex');
  const url = publicURL.replace(/\/$/, '');
  const installURL = `${url}/bootstrap/install/${token}`;
  const host = new URL(url).hostname;
  const warning = LOOPBACK.has(host)
    ? `The control plane's public URL (${url}) is a loopback address: fine for a node on this machine, but servers elsewhere cannot reach it. For them, set public_url to an address they can reach: it is the setting public_url in the engine's database, taken from the key public_url of the configuration file (quarnel-engine.json) only while the setting is empty. Then restart the engine and show the install command again.`
    : '';
  return { token, install_command: `curl -fsSL '${installURL}' | sh`, install_url: installURL, warning, hash: createHash('sha256').update(token).digest('hex') };
}

function queue(fleet, node, me, fields) {
  const list = fleet.commands.get(node.id) || [];
  const cmd = { id: `cmd_${randomBytes(8).toString('hex')}`, node: node.id, status: 'pending', requested_by: me.username, requested_at: Date.now(), ...fields };
  list.unshift(cmd);
  fleet.commands.set(node.id, list);
  return cmd;
}

// Sends one live event to every open stream of the node.
export function publish(fleet, nodeID, event) {
  for (const res of fleet.streams.get(nodeID) || []) res.write(`data: ${JSON.stringify(event)}\n\n`);
}

// Answers a fleet route, or returns false for any other path. `send`,
// `fail`, `readBody` and `text` are the mock engine's helpers; `me` the
// signed-in user (null when none) and `rank` their rank.
export async function fleetAPI(state, req, res, url, { send, fail, readBody, text, me, rank }) {
  const fleet = state.fleet;
  const p = url.pathname;
  const m = /^\/api\/nodes\/([^/]+)(\/[a-z-]+)?$/.exec(p);
  const g = /^\/api\/groups(?:\/([^/]+))?$/.exec(p);
  const known = p === '/api/nodes' || p === '/api/agent/latest' || m || g;
  if (!known) return false;
  if (!me) return fail(res, 401, 'not signed in');
  const reading = req.method === 'GET' && !(m && m[2] === '/destroy-preflight');
  if (rank < (reading ? 1 : 2)) return fail(res, 403, 'insufficient role');
  const q = (k) => url.searchParams.get(k) || '';
  const route = `${req.method} ${p.replace(/^\/api\/nodes\/[^/]+/, '/api/nodes/{id}').replace(/^\/api\/groups\/[^/]+/, '/api/groups/{id}')}`;
  const body = async () => {
    const b = await readBody(req);
    if (!b) {
      fail(res, 400, 'bad request');
      return null;
    }
    state.requests.push({ route, body: b });
    return b;
  };

  if (route === 'GET /api/agent/latest') {
    if (fleet.latestRefusal) return fail(res, fleet.latestRefusal.status, fleet.latestRefusal.error);
    return send(res, 200, fleet.latest);
  }

  if (route === 'GET /api/groups') {
    return send(res, 200, { groups: fleet.groups.map((x) => ({ ...x, nodes: fleet.nodes.filter((n) => n.group_id === x.id).length })) });
  }
  if (g) {
    const grp = g[1] ? fleet.groups.find((x) => x.id === decodeURIComponent(g[1])) : null;
    if (g[1] && !grp) return fail(res, 404, 'no such group');
    if (req.method === 'DELETE') {
      fleet.groups = fleet.groups.filter((x) => x !== grp);
      state.requests.push({ route, body: {} });
      return send(res, 200, { ok: true });
    }
    const b = await body();
    if (!b) return undefined;
    const name = text(b, 'name').trim();
    const color = text(b, 'color').trim();
    if (!name) return fail(res, 400, 'group name is required');
    if (fleet.groups.some((x) => x.name === name && x !== grp)) return fail(res, 409, 'a group with that name already exists');
    if (grp) {
      Object.assign(grp, { name, color });
      return send(res, 200, { group: { ...grp, nodes: 0 } });
    }
    return send(res, 200, { group: { ...addGroup(fleet, name, color), nodes: 0 } });
  }

  if (route === 'GET /api/nodes') {
    const group = q('group').trim();
    const all = sortedNodes(fleet, group, q('sort'), q('dir'));
    const limit = atoiDefault(q('limit'), 10);
    const offset = atoiDefault(q('offset'), 0);
    const page = limit === 0 ? all.slice(offset) : all.slice(offset, offset + limit);
    return send(res, 200, {
      nodes: page.map((n) => {
        const c = capacity(n);
        return c ? { ...nodeJSON(fleet, n), capacity: c } : nodeJSON(fleet, n);
      }),
      total: all.length,
    });
  }
  if (route === 'POST /api/nodes') {
    const b = await body();
    if (!b) return undefined;
    const name = text(b, 'name').trim();
    const group = text(b, 'group').trim();
    if (!name) return fail(res, 400, 'node name is required');
    if (fleet.nodes.some((n) => n.name === name)) return fail(res, 409, 'a node with that name already exists');
    if (group && !fleet.groups.some((x) => x.id === group)) return fail(res, 400, 'no such group');
    const r = installReply(state.publicURL);
    const node = addNode(fleet, { name, group_id: group || undefined });
    const enroll_expires = Math.floor(Date.now() / 1000) + 3600;
    return send(res, 200, { node: nodeJSON(fleet, node), token: r.token, install_command: r.install_command, install_url: r.install_url, enroll_expires, warning: r.warning });
  }

  const node = fleet.nodes.find((n) => n.id === decodeURIComponent(m[1]));
  if (route === 'GET /api/nodes/{id}/destroy-preflight') {
    return send(res, 200, fleet.verdicts.get(m[1]) || { node_id: m[1], destroyable: true, instances: [], assigned_ips: [] });
  }
  if (!node) return fail(res, 404, 'no such node');

  switch (route) {
    case 'GET /api/nodes/{id}':
      return send(res, 200, { node: nodeJSON(fleet, node), health: node.health?.snapshot ?? null, updated: node.health?.updated || 0, ips: node.ips || [] });
    case 'POST /api/nodes/{id}/reissue': {
      state.requests.push({ route, body: {} });
      const r = installReply(state.publicURL);
      Object.assign(node, { status: 'pending', online: false });
      delete node.cert_fingerprint;
      return send(res, 200, { install_command: r.install_command, install_url: r.install_url, token: r.token, warning: r.warning });
    }
    case 'DELETE /api/nodes/{id}': {
      state.requests.push({ route: `${route}${url.search}`, body: {} });
      const v = fleet.verdicts.get(node.id);
      if (v && !v.destroyable) {
        const blockers = [];
        if (v.instances.length) blockers.push(`${v.instances.length} hosted instance(s) still on this node`);
        if (v.assigned_ips.length) blockers.push(`${v.assigned_ips.length} IP(s) dedicated to a subscription`);
        return fail(res, 409, `this node still hosts workloads — ${blockers.join('; ')}; move or cancel them first`);
      }
      fleet.nodes = fleet.nodes.filter((n) => n !== node);
      return send(res, 200, { ok: true, server_deleted: q('delete_server') === 'true' && !!node.origin });
    }
    case 'GET /api/nodes/{id}/commands': {
      const list = fleet.commands.get(node.id) || [];
      const limit = Math.min(100, atoiDefault(q('limit'), 20) || 20);
      return send(res, 200, { commands: list.slice(0, limit), total: list.length });
    }
    case 'GET /api/nodes/{id}/metrics': {
      const mins = atoiDefault(q('mins'), 60);
      const from = Date.now() - (mins >= 1 && mins <= 1440 ? mins : 60) * 60000;
      return send(res, 200, { points: (fleet.metrics.get(node.id) || []).filter((x) => x.ts >= from) });
    }
    case 'GET /api/nodes/{id}/processes': {
      const ts = /^\d+$/.test(q('ts')) ? Number(q('ts')) : 0;
      if (ts <= 0) return fail(res, 400, 'ts is required');
      const at = fleet.processes.get(node.id);
      if (at && at.get(ts) === 'fail') return fail(res, 502, 'store: sample unreadable');
      return send(res, 200, { processes: (at && at.get(ts)) || [] });
    }
    case 'GET /api/nodes/{id}/proc-trend': {
      if (!q('name')) return fail(res, 400, 'name is required');
      const points = [];
      for (const [ts, list] of fleet.processes.get(node.id) || []) {
        const hit = Array.isArray(list) ? list.filter((x) => x.name === q('name')) : [];
        if (hit.length) points.push({ ts, cpu_pct: hit.reduce((a, x) => a + x.cpu_pct, 0), mem_kb: hit.reduce((a, x) => a + x.mem_kb, 0) });
      }
      return send(res, 200, { points: points.sort((a, b) => a.ts - b.ts) });
    }
    case 'GET /api/nodes/{id}/logs':
      return send(res, 200, { logs: fleet.logs.get(node.id) || [] });
    case 'GET /api/nodes/{id}/stream': {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      res.flushHeaders();
      const set = fleet.streams.get(node.id) || new Set();
      set.add(res);
      fleet.streams.set(node.id, set);
      req.on('close', () => set.delete(res));
      return undefined;
    }
    case 'POST /api/nodes/{id}/power': {
      const b = await body();
      if (!b) return undefined;
      const action = text(b, 'action');
      if (!['reset', 'restart', 'shutdown'].includes(action)) return fail(res, 400, 'unknown action');
      return send(res, 200, { ok: true, command: queue(fleet, node, me, { action }) });
    }
    case 'POST /api/nodes/{id}/service': {
      const b = await body();
      if (!b) return undefined;
      const unit = text(b, 'unit').trim().replace(/\.service$/, '');
      const op = text(b, 'op');
      if (!/^[A-Za-z0-9@._-]{1,128}$/.test(unit)) return fail(res, 400, 'invalid unit name');
      if (unit === 'quarnel-agent') return fail(res, 400, "the agent's own unit is managed from Power → reset");
      if (!['start', 'stop', 'restart', 'enable', 'disable'].includes(op)) return fail(res, 400, 'op must be start|stop|restart|enable|disable');
      return send(res, 200, { ok: true, command: queue(fleet, node, me, { action: 'service', signal: op, pname: unit }) });
    }
    case 'POST /api/nodes/{id}/kill': {
      const b = await body();
      if (!b) return undefined;
      const pid = Number(b.pid);
      if (!(pid >= 2)) return fail(res, 400, 'invalid pid');
      const signal = b.signal === 'KILL' ? 'KILL' : 'TERM';
      return send(res, 200, { ok: true, command: queue(fleet, node, me, { action: 'kill', pid, signal, pname: String(b.name || '').trim().slice(0, 64) }) });
    }
    case 'POST /api/nodes/{id}/agent-update': {
      state.requests.push({ route, body: {} });
      if (fleet.updateRefusal) return fail(res, fleet.updateRefusal.status, fleet.updateRefusal.error);
      const { sha256, url: u, version } = fleet.latest;
      return send(res, 200, { ok: true, command: queue(fleet, node, me, { action: 'agent.update', spec: JSON.stringify({ sha256, url: u, version }) }), latest: fleet.latest });
    }
    default:
      return fail(res, 404, 'no such API route');
  }
}
