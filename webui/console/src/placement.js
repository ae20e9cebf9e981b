// The logical server screens' rules: the references of a refused delete,
// the nodes that may still join, what a member serves by its labels, and a
// page of the list. The node page's quota editor bounds live here too.

// The references of a refused delete, when the engine sent them (409 with
// "references"); null for any other failure, which shows as a plain error.
export function refusalReferences(err) {
  const refs = err && err.status === 409 && err.body && typeof err.body === 'object' ? err.body.references : null;
  return refs && typeof refs === 'object' ? refs : null;
}

const list = (v) => (Array.isArray(v) ? v : []);

// What still depends on a record, in lines to show: each plan with its
// revision numbers (in the engine's order, names ascending), each live
// instance by host name or else subscription, and the DNS record count.
export function referencesSummary(refs) {
  const plans = list(refs?.plans).map((p) => {
    const revs = list(p.revisions);
    return { id: p.plan_id, name: p.name || p.plan_id, revisions: revs, text: `${revs.length === 1 ? 'revision' : 'revisions'} ${revs.join(', ')}`, head: Number(p.head_revision) || 0 };
  });
  const instances = list(refs?.instances).map((i) => ({ id: i.sub_id || i.hostname, label: i.hostname || i.sub_id, status: i.status || '' }));
  const records = Number(refs?.records) || 0;
  return { plans, instances, records, total: plans.length + instances.length + records };
}

// Fleet nodes that are not members yet, by name.
export function joinable(nodes, members) {
  const inside = new Set(list(members).map((m) => m.node_id));
  return list(nodes)
    .filter((n) => n && n.id && !inside.has(n.id))
    .sort((a, b) => String(a.name).localeCompare(String(b.name), undefined, { sensitivity: 'base' }));
}

// A member's capabilities as the registry labels them; a key the registry
// does not know shows as itself.
export function capabilityLabels(capabilities, resources) {
  const byKey = new Map(list(resources).map((r) => [r.resource_key, r.label || r.resource_key]));
  return list(capabilities).map((k) => byKey.get(k) || k);
}

// One page of rows shown `limit` at a time; an offset past the end shows
// the last page, as after a delete or a narrower search.
export function pageOf(rows, offset, limit) {
  const all = list(rows);
  const last = Math.max(0, Math.floor((all.length - 1) / limit) * limit);
  const start = Math.min(Math.max(0, offset), last);
  return { rows: all.slice(start, start + limit), offset: start, total: all.length };
}

const MiB = 1048576;
const GiB = 1073741824;

// The quota editor's resources with the largest value each may take: the
// node's reported capacity in the quota's unit (the engine refuses more).
// A capacity the node has not reported gives 0, and its quota cannot be
// set.
export function quotaBounds(snapshot) {
  const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const n = (k) => Math.max(0, Math.floor(Number(s[k]) || 0));
  return [
    { key: 'cpu', field: 'quota_cpu', label: 'CPU', noun: 'CPU', unit: 'CPU', max: n('cpu_count') },
    { key: 'mem_mb', field: 'quota_mem_mb', label: 'Memory', noun: 'memory', unit: 'MB', max: Math.floor(n('mem_total') / MiB) },
    { key: 'disk_gb', field: 'quota_disk_gb', label: 'Disk', noun: 'disk', unit: 'GB', max: Math.floor(n('disk_total') / GiB) },
  ];
}

// The quota form from a node: each resource on when it has a quota.
export function quotaForm(node, bounds) {
  const form = {};
  for (const b of bounds) {
    const v = Math.max(0, Number(node?.[b.field]) || 0);
    form[b.key] = { on: v > 0, value: v > 0 ? String(v) : String(b.max || '') };
  }
  return form;
}

// What is wrong with one resource of the form, or ''.
export function quotaProblem(bound, entry) {
  if (!entry.on) return '';
  if (bound.max <= 0) return `The node has not reported its ${bound.noun} capacity.`;
  const t = String(entry.value).trim();
  if (!/^\d+$/.test(t) || Number(t) < 1) return 'A whole number of at least 1.';
  if (Number(t) > bound.max) return `At most ${bound.max} ${bound.unit}, the node's capacity.`;
  return '';
}

// The quotas request: a resource switched off is 0, no quota.
export function quotaBody(bounds, form) {
  const body = {};
  for (const b of bounds) body[b.key] = form[b.key].on ? Number(String(form[b.key].value).trim()) : 0;
  return body;
}
