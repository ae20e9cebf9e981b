// The extension part of the mock engine: catalogue, installed extensions,
// install, status, uninstall, the administrator's invoke, UI scripts with
// their tags, UI contributions and resource defaults (stored on the
// resources of mock-placement.mjs), in the engine's request and reply
// shapes. State lives in `state.market`; tests fill it directly.
import { createHash } from 'node:crypto';

export const CATEGORIES = [
  { id: 'platform', label: 'Platform', icon: 'apps-24-regular' },
  { id: 'compute', label: 'Compute', icon: 'server-24-regular' },
  { id: 'networking', label: 'Networking', icon: 'globe-24-regular' },
  { id: 'storage', label: 'Storage', icon: 'storage-24-regular' },
  { id: 'monitoring', label: 'Monitoring', icon: 'pulse-24-regular' },
  { id: 'security', label: 'Security', icon: 'shield-keyhole-24-regular' },
  { id: 'email', label: 'Email', icon: 'mail-24-regular' },
];

export function newMarket() {
  return {
    catalog: [], // CatalogEntry records
    installed: [], // {ext_id, name, version, manifest (text), status, params (text)}
    scripts: new Map(), // ext id → UI script text
    replies: new Map(), // "ext:verb" → reply object, or function(payload) → reply
    refusals: new Map(), // "METHOD /path" → {status, body}
  };
}

const manifestOf = (row) => {
  try {
    return JSON.parse(row.manifest);
  } catch {
    return {};
  }
};
const secretKeys = (m) => (Array.isArray(m.params) ? m.params.filter((p) => p.type === 'secret').map((p) => p.key) : []);

function redacted(row) {
  const params = JSON.parse(row.params || '{}');
  for (const k of secretKeys(manifestOf(row))) delete params[k];
  return { ...row, params: JSON.stringify(params) };
}

// The navigation items of the enabled extensions, in install order.
export function marketNav(market) {
  const out = [];
  for (const row of market.installed) {
    if (row.status !== 'installed') continue;
    const nav = manifestOf(row).ui?.nav || [];
    nav.forEach((n, i) => out.push({ ext_id: row.ext_id, nav_id: n.id, label: n.label, icon: n.icon, section: n.section, page: n.page, slot: n.slot, when: n.when, position: i || undefined }));
  }
  return out;
}

// Installs as the engine does from the catalogue: parameters replaced, a
// secret left out keeps its stored value.
function installFromCatalog(market, entry, params) {
  const m = entry.manifest;
  const row = market.installed.find((r) => r.ext_id === m.id);
  const next = { ...(params && typeof params === 'object' ? params : {}) };
  if (row) {
    const old = JSON.parse(row.params || '{}');
    for (const k of secretKeys(m)) if (!(k in next) && k in old) next[k] = old[k];
  }
  const fields = { ext_id: m.id, name: m.name || '', version: m.version, manifest: JSON.stringify(m), status: row?.status || 'installed', params: JSON.stringify(next), updated_at: Date.now() };
  if (row) Object.assign(row, fields);
  else market.installed.push({ ...fields, installed_at: Date.now() });
  if (entry.ui_js !== undefined) market.scripts.set(m.id, entry.ui_js);
}

export async function marketAPI(state, req, res, url, { send, fail, readBody, me, rank }) {
  const market = state.market;
  const p = url.pathname;
  const known = p.startsWith('/api/marketplace/');
  if (!known) return false;
  if (!me) return fail(res, 401, 'not signed in');
  const id = (re) => decodeURIComponent(re.exec(p)?.[1] || '');
  const route = `${req.method} ${p}`;
  const refusal = market.refusals.get(route);
  const body = async () => {
    const b = await readBody(req, 1 << 20);
    if (!b) {
      fail(res, 400, 'bad request');
      return null;
    }
    state.requests.push({ route, body: b });
    return b;
  };
  const need = (r) => {
    if (rank >= r) return true;
    fail(res, 403, 'insufficient role');
    return false;
  };

  if (req.method === 'GET') {
    if (p === '/api/marketplace/catalog') return send(res, 200, { catalog: market.catalog.map(({ ui_js, ...e }) => e), source: market.catalog.length ? 'publisher' : 'none' });
    if (p === '/api/marketplace/categories') return send(res, 200, { categories: CATEGORIES });
    if (p === '/api/marketplace/installed') return send(res, 200, { installed: market.installed.map(redacted) });
    const ui = /^\/api\/marketplace\/installed\/([^/]+)\/ui\.js$/;
    if (ui.test(p)) {
      const js = market.scripts.get(id(ui));
      if (js === undefined) {
        res.writeHead(204);
        return res.end();
      }
      const tag = `"${createHash('sha256').update(js).digest('hex')}"`;
      if (req.headers['if-none-match'] === tag) {
        res.writeHead(304, { ETag: tag });
        return res.end();
      }
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8', 'Cache-Control': 'no-store', ETag: tag });
      return res.end(js);
    }
  }
  if (req.method === 'POST') {
    if (p === '/api/marketplace/install') {
      if (!need(2)) return undefined;
      const b = await body();
      if (!b) return undefined;
      if (refusal) return send(res, refusal.status, refusal.body);
      const entry = market.catalog.find((e) => e.manifest.id === b.ext_id);
      if (!entry) return fail(res, 404, 'no such extension');
      if (!entry.available) return fail(res, 400, 'extension is not available yet');
      installFromCatalog(market, entry, b.params);
      return send(res, 200, { ok: true, ext_id: entry.manifest.id, bytes: 1000, nav: (entry.manifest.ui?.nav || []).length, public_http: 0 });
    }
    const status = /^\/api\/marketplace\/extension\/([^/]+)\/status$/;
    if (status.test(p)) {
      if (!need(2)) return undefined;
      const b = await body();
      if (!b) return undefined;
      const row = market.installed.find((r) => r.ext_id === id(status));
      if (!row) return fail(res, 404, 'not installed');
      if (b.status !== 'installed' && b.status !== 'disabled') return fail(res, 502, `store: bad extension status ${JSON.stringify(b.status)}`);
      row.status = b.status;
      return send(res, 200, { ok: true });
    }
    const uninstall = /^\/api\/marketplace\/uninstall\/([^/]+)$/;
    if (uninstall.test(p)) {
      if (!need(2)) return undefined;
      state.requests.push({ route, body: {} });
      if (refusal) return send(res, refusal.status, refusal.body);
      const ext = id(uninstall);
      market.installed = market.installed.filter((r) => r.ext_id !== ext);
      market.scripts.delete(ext);
      return send(res, 200, { ok: true });
    }
    const invoke = /^\/api\/marketplace\/installed\/([^/]+)\/invoke$/;
    if (invoke.test(p)) {
      if (!need(3)) return undefined;
      const b = await body();
      if (!b) return undefined;
      const reply = market.replies.get(`${id(invoke)}:${b.verb}`);
      if (reply === undefined) return fail(res, 502, `invoke: no reply for ${b.verb}`);
      return send(res, 200, typeof reply === 'function' ? reply(b.payload) : reply);
    }
    const defaults = /^\/api\/marketplace\/extension\/([^/]+)\/resource-defaults$/;
    if (defaults.test(p)) {
      if (!need(2)) return undefined;
      const b = await body();
      if (!b) return undefined;
      const r = state.placement.resources.find((x) => x.resource_key === b.resource_key);
      if (!r || r.ext_id !== id(defaults)) return fail(res, 400, 'resource does not belong to this extension');
      if (b.defaults === undefined) return fail(res, 502, 'store: defaults must be valid JSON');
      r.defaults = b.defaults;
      return send(res, 200, { ok: true });
    }
  }
  const detail = /^\/api\/marketplace\/extension\/([^/]+)$/;
  if (req.method === 'GET' && detail.test(p)) {
    const entry = market.catalog.find((e) => e.manifest.id === id(detail));
    if (!entry) return fail(res, 404, 'no such extension');
    const row = market.installed.find((r) => r.ext_id === entry.manifest.id);
    const { ui_js, ...catalog } = entry;
    return send(res, 200, { catalog, installed: !!row, ...(row ? { install: redacted(row) } : {}), preflight: { ok: true } });
  }
  return fail(res, 404, 'no such API route');
}
