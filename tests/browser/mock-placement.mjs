// The placement part of the mock engine: logical servers and their
// members, the resource registry's list, references of a refused delete,
// and node quotas, with the engine's request and reply shapes and refusal
// texts. State lives in `state.placement` (nodes are the fleet's); tests
// fill it directly.
import { randomBytes } from 'node:crypto';

export function newPlacement() {
  return {
    servers: [], // {ls_id, name, created}
    members: [], // {ls_id, node_id, created}
    caps: new Map(), // node id → resource keys it serves
    resources: [], // registry rows: {resource_key, label, ...}
    refs: new Map(), // ls id → PlacementRefs that refuse its delete
  };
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
  if (!ls && !quota && p !== '/api/resources') return false;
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
