// The placement part of the mock engine: logical servers and their
// members, the resource registry's list, references of a refused delete,
// node quotas and the extensions assigned to nodes, with the engine's
// request and reply shapes and refusal texts. State lives in `state.placement` (nodes are the fleet's); tests
// fill it directly.
import { randomBytes } from 'node:crypto';

export function newPlacement() {
  return {
    servers: [], // {ls_id, name, created}
    members: [], // {ls_id, node_id, created}
    caps: new Map(), // node id → resource keys it serves
    resources: [], // registry rows: {resource_key, label, ...}
    refs: new Map(), // ls id → PlacementRefs that refuse its delete
    installed: [], // InstalledExtension records of node extensions
    assigned: new Map(), // node id → NodeExtension list
    probes: new Map(), // ext id → the test route's answer: {status, body}
  };
}

// An installed node extension with its manifest.
export function addInstalled(placement, ext_id, name, manifest = {}) {
  const e = { ext_id, name, version: '1.0.0', status: 'installed', params: {}, installed_at: Date.now(), updated_at: Date.now(), manifest: JSON.stringify({ id: ext_id, name, version: '1.0.0', implements: 'role@1', ...manifest }) };
  placement.installed.push(e);
  return e;
}

export function addLogicalServer(placement, name, fields = {}) {
  const ls = { ls_id: `ls_${randomBytes(10).toString('hex')}`, name, created: Date.now(), ...fields };
  placement.servers.push(ls);
  return ls;
}

export function addMember(placement, lsID, nodeID, created = Date.now()) {
  placement.members.push({ ls_id: lsID, node_id: nodeID, created });
}

const MiB = 1048576;
const GiB = 1073741824;

function quotaRefusal(node, body) {
  const s = node.health?.snapshot || {};
  for (const k of ['cpu', 'mem_mb', 'disk_gb']) if (!Number.isInteger(body[k])) return 'bad request';
  if (body.cpu < 0 || body.mem_mb < 0 || body.disk_gb < 0) return 'store: invalid node quota: negative value';
  const checks = [
    ['cpu', body.cpu, s.cpu_count || 0],
    ['memory', body.mem_mb, Math.floor((s.mem_total || 0) / MiB)],
    ['disk', body.disk_gb, Math.floor((s.disk_total || 0) / GiB)],
  ];
  for (const [what, quota, capacity] of checks) {
    if (quota === 0) continue;
    if (capacity === 0) return `store: invalid node quota: ${what} capacity unknown — the node has not reported yet`;
    if (quota > capacity) return `store: invalid node quota: ${what} quota ${quota} exceeds the box's ${capacity}`;
  }
  return '';
}

// Answers a placement route, or returns false for any other path.
export async function placementAPI(state, req, res, url, { send, fail, readBody, me, rank }) {
  const p = url.pathname;
  const ls = /^\/api\/logical-servers(?:\/([^/]+)(?:\/(members|references)(?:\/([^/]+))?)?)?$/.exec(p);
  const quota = /^\/api\/nodes\/([^/]+)\/quotas$/.exec(p);
  const ext = /^\/api\/nodes\/([^/]+)\/extensions(?:\/([^/]+)(?:\/(role|test))?)?$/.exec(p);
  if (!ls && !quota && !ext && p !== '/api/resources') return false;
  if (!me) return fail(res, 401, 'not signed in');
  if (rank < (req.method === 'GET' ? 1 : 2)) return fail(res, 403, 'insufficient role');
  const pl = state.placement;
  const body = async () => {
    const b = await readBody(req);
    if (!b) fail(res, 400, 'bad request');
    else state.requests.push({ route: `${req.method} ${p}`, body: b });
    return b;
  };

  if (p === '/api/resources') return send(res, 200, { resources: pl.resources, features: [] });
  if (quota && req.method === 'POST') {
    const node = state.fleet.nodes.find((n) => n.id === decodeURIComponent(quota[1]));
    const b = await body();
    if (!b) return undefined;
    if (!node) return fail(res, 404, 'store: no such node');
    const refusal = quotaRefusal(node, b);
    if (refusal) return fail(res, 400, refusal);
    Object.assign(node, { quota_cpu: b.cpu, quota_mem_mb: b.mem_mb, quota_disk_gb: b.disk_gb });
    return send(res, 200, { ok: true });
  }
  if (ext) return nodeExtensions(state, req, res, ext, { send, fail, body, me });
  if (!ls) return fail(res, 404, 'no such API route');
  const id = ls[1] ? decodeURIComponent(ls[1]) : '';
  const server = pl.servers.find((x) => x.ls_id === id);
  const count = (lsID) => pl.members.filter((m) => m.ls_id === lsID).length;

  if (!ls[1] && req.method === 'GET') return send(res, 200, { logical_servers: pl.servers.map((x) => ({ ...x, members: count(x.ls_id) })) });
  if (!ls[1] && req.method === 'POST') {
    const b = await body();
    if (!b) return undefined;
    const name = typeof b.name === 'string' ? b.name.trim() : '';
    if (!name) return fail(res, 502, 'store: logical server needs a name');
    if (pl.servers.some((x) => x.name.toLowerCase() === name.toLowerCase())) return fail(res, 409, 'store: a logical server with this name already exists');
    return send(res, 200, { ls_id: addLogicalServer(pl, name).ls_id });
  }
  if (!ls[2] && req.method === 'GET') {
    if (!server) return fail(res, 404, 'no such logical server');
    const members = pl.members
      .filter((m) => m.ls_id === id)
      .map((m) => {
        const n = state.fleet.nodes.find((x) => x.id === m.node_id);
        return { node_id: m.node_id, node_name: n?.name || '', status: n?.status || '', capabilities: pl.caps.get(m.node_id) || [], created: m.created };
      });
    return send(res, 200, { logical_server: { ...server, created: 0, members: members.length }, members });
  }
  if (!ls[2] && req.method === 'DELETE') {
    state.requests.push({ route: `${req.method} ${p}`, body: {} });
    if (!server) return fail(res, 404, 'store: no such logical server');
    const refs = pl.refs.get(id);
    if (refs && refs.plans.length > 0) {
      const names = refs.plans.map((x) => x.name).join(', ');
      return send(res, 409, { error: `store: logical server is referenced by plan revisions by ${refs.plans.length} plan(s) (${names}) — rebind them to another logical server first`, references: refs });
    }
    pl.members = pl.members.filter((m) => m.ls_id !== id);
    pl.servers = pl.servers.filter((x) => x !== server);
    return send(res, 200, { ok: true });
  }
  if (ls[2] === 'references' && req.method === 'GET') return send(res, 200, pl.refs.get(id) || { plans: [], instances: [], records: 0 });
  if (ls[2] === 'members' && !ls[3] && req.method === 'POST') {
    const b = await body();
    if (!b) return undefined;
    if (!server) return fail(res, 404, 'store: no such logical server');
    const nodeID = typeof b.node_id === 'string' ? b.node_id : '';
    if (!state.fleet.nodes.some((n) => n.id === nodeID)) return fail(res, 404, 'store: no such node');
    if (!pl.members.some((m) => m.ls_id === id && m.node_id === nodeID)) addMember(pl, id, nodeID);
    return send(res, 200, { ok: true });
  }
  if (ls[2] === 'members' && ls[3] && req.method === 'DELETE') {
    state.requests.push({ route: `${req.method} ${p}`, body: {} });
    const nodeID = decodeURIComponent(ls[3]);
    const before = pl.members.length;
    pl.members = pl.members.filter((m) => !(m.ls_id === id && m.node_id === nodeID));
    if (pl.members.length === before) return fail(res, 404, 'store: no such logical server member');
    return send(res, 200, { ok: true });
  }
  return fail(res, 404, 'no such API route');
}

function nodeExtensions(state, req, res, m, { send, fail, body, me }) {
  const pl = state.placement;
  const nodeID = decodeURIComponent(m[1]);
  const list = pl.assigned.get(nodeID) || [];
  pl.assigned.set(nodeID, list);
  const extID = m[2] ? decodeURIComponent(m[2]) : '';
  const a = list.find((x) => x.ext_id === extID);
  const route = `${req.method} ${m[2] ? (m[3] ? `{ext}/${m[3]}` : '{ext}') : ''}`;
  const setRole = (target, mode, config) => {
    target.mode = mode;
    if (config && Object.keys(config).length) target.config = config;
    else delete target.config;
    target.state = mode === 'existing' ? 'configured' : '';
    if (!target.state) delete target.state;
    delete target.state_msg;
    delete target.checked;
  };
  return (async () => {
    switch (route) {
      case 'GET ':
        return send(res, 200, { assigned: list, hosted_contracts: ['role@1', 'provisioner@1'], installed: pl.installed });
      case 'POST ': {
        const b = await body();
        if (!b) return undefined;
        const inst = pl.installed.find((x) => x.ext_id === b.ext_id);
        if (!inst) return fail(res, 404, 'no such installed extension');
        if (!state.fleet.nodes.some((n) => n.id === nodeID)) return fail(res, 404, 'store: no such node');
        const keys = pl.resources.filter((r) => r.ext_id === inst.ext_id && (r.status || 'active') === 'active').map((r) => r.resource_key);
        const want = Array.isArray(b.capabilities) && b.capabilities.length ? b.capabilities : keys;
        const bad = want.find((k) => !keys.includes(k));
        if (bad) return fail(res, 502, `store: ${bad} is not a resource of this extension`);
        let row = list.find((x) => x.ext_id === inst.ext_id);
        if (!row) {
          row = { ext_id: inst.ext_id, name: inst.name, slug: '', version: inst.version, status: inst.status, created: Date.now(), capabilities: [], mode: 'managed', instances: 0 };
          list.push(row);
        }
        row.capabilities = [...want];
        if (b.mode) {
          if (!['managed', 'existing'].includes(b.mode)) return fail(res, 502, 'store: role mode must be managed or existing');
          setRole(row, b.mode, b.config);
        }
        return send(res, 200, { ok: true });
      }
      case 'DELETE {ext}':
        state.requests.push({ route: `${req.method} ${req.url}`, body: {} });
        if (!a) return fail(res, 404, 'store: extension is not assigned to this node');
        pl.assigned.set(nodeID, list.filter((x) => x !== a));
        return send(res, 200, { ok: true });
      case 'PUT {ext}/role': {
        const b = await body();
        if (!b) return undefined;
        const mode = b.mode || 'managed';
        if (!['managed', 'existing'].includes(mode)) return fail(res, 400, 'mode must be managed or existing');
        if (!a) return fail(res, 404, 'store: extension is not assigned to this node');
        setRole(a, mode, b.config);
        return send(res, 200, { ok: true });
      }
      case 'POST {ext}/test': {
        state.requests.push({ route: `${req.method} ${req.url}`, body: {} });
        if (!a) return fail(res, 404, 'extension is not assigned to this node');
        const probe = pl.probes.get(extID) || { status: 501, body: { error: 'this extension has no connection test (it does not implement role@1)' } };
        if (probe.status === 202) {
          const node = state.fleet.nodes.find((n) => n.id === nodeID);
          const cmds = state.fleet.commands.get(nodeID) || [];
          if (!cmds.some((c) => c.id === probe.body.command)) cmds.unshift({ id: probe.body.command, node: nodeID, action: 'ext.invoke', status: 'pending', requested_by: me.username, requested_at: Date.now() });
          state.fleet.commands.set(nodeID, cmds);
          return send(res, 202, { accepted: true, command: probe.body.command, node: node.id, ok: true });
        }
        return send(res, probe.status, probe.body);
      }
      default:
        return fail(res, 404, 'no such API route');
    }
  })();
}
