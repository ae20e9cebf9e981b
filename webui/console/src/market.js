// The marketplace screen's rules that need no React: prices, the update
// rule, the merged list of catalogue entries and installed extensions, its
// tabs and search, and the setup form's values.

const SIGNS = { EUR: '€', USD: '$' };

// "Free" without a price or with amount 0; else sign or code, the amount in
// major units and its unit ("unit" when empty).
export function priceText(price) {
  const amount = Number(price?.amount) || 0;
  if (!price || amount === 0) return 'Free';
  const code = String(price.currency || '').trim();
  const prefix = SIGNS[code] ?? (code ? `${code} ` : '');
  return `${prefix}${(amount / 100).toFixed(2)}/${price.unit || 'unit'}`;
}

// The first three dot-separated numbers; missing or unreadable ones are 0.
export function versionParts(v) {
  const pieces = String(v ?? '').trim().split('.');
  return [0, 1, 2].map((i) => {
    const n = parseInt(pieces[i], 10);
    return Number.isFinite(n) ? n : 0;
  });
}

export function versionGreater(a, b) {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

// The catalogue version an installed extension can be updated to, or ''.
export function updateTo(entry, installed) {
  if (!entry || !installed || !entry.available || !entry.manifest) return '';
  return versionGreater(entry.manifest.version, installed.version) ? entry.manifest.version : '';
}

function parseJSON(text, fallback) {
  if (text && typeof text === 'object') return text;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' ? v : fallback;
  } catch {
    return fallback;
  }
}

// One row per extension: the catalogue's entries in their order, then the
// installed extensions no catalogue lists, described by their own manifest.
export function listings(catalog, installed) {
  const rows = Array.isArray(installed) ? installed : [];
  const byId = new Map(rows.map((r) => [r.ext_id, r]));
  const out = [];
  const seen = new Set();
  for (const e of Array.isArray(catalog) ? catalog : []) {
    const id = e?.manifest?.id;
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const row = byId.get(id) || null;
    out.push({ id, manifest: e.manifest, featured: !!e.featured, available: !!e.available, listed: true, installed: row, update: updateTo(e, row) });
  }
  for (const row of rows) {
    if (seen.has(row.ext_id)) continue;
    seen.add(row.ext_id);
    const manifest = { id: row.ext_id, name: row.name, version: row.version, ...parseJSON(row.manifest, {}) };
    out.push({ id: row.ext_id, manifest, featured: false, available: false, listed: false, installed: row, update: '' });
  }
  return out;
}

// Markup reduced to its words, for a listing without a summary.
export function plainText(markup) {
  return String(markup || '')
    .replace(/<(script|style)[\s\S]*?<\/\1\s*>/gi, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')
    .trim();
}

export const summaryOf = (m) => (m?.summary ? m.summary : plainText(m?.description));

// Rows whose name, slug or summary contains the text, ignoring case.
export function searchListings(rows, text) {
  const needle = String(text || '').trim().toLowerCase();
  if (!needle) return rows;
  return rows.filter((r) => [r.manifest?.name, r.manifest?.slug, r.manifest?.summary].some((f) => String(f || '').toLowerCase().includes(needle)));
}

export const TABS = ['recommended', 'all', 'installed'];

// The rows a tab lists: the recommended tab lists every catalogue entry
// below its banner; "all products" are the catalogue's.
export function tabRows(rows, tab) {
  if (tab === 'installed') return rows.filter((r) => r.installed);
  return rows.filter((r) => r.listed);
}

export const featuredOf = (rows) => rows.filter((r) => r.listed && r.featured);

export const BANNER_EVERY_MS = 6000;

// The setup form's starting values: the stored parameters, else the
// defaults; secrets always start empty.
export function formValues(params, stored) {
  const values = parseJSON(stored, {});
  const out = {};
  for (const p of Array.isArray(params) ? params : []) {
    if (!p || !p.key) continue;
    if (p.type === 'secret') {
      out[p.key] = '';
      continue;
    }
    const v = Object.hasOwn(values, p.key) ? values[p.key] : p.default;
    out[p.key] = v === undefined || v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v);
  }
  return out;
}

// What install and save send: only the fields that are filled in.
export function filledParams(values) {
  const out = {};
  for (const [k, v] of Object.entries(values || {})) if (String(v ?? '') !== '') out[k] = v;
  return out;
}

// The declared resources of a manifest with their registry keys: the slug
// (the id when empty), "." and the declared key.
export function declaredResources(manifest) {
  const prefix = manifest?.slug || manifest?.id || '';
  return (Array.isArray(manifest?.resources) ? manifest.resources : [])
    .filter((r) => r && r.key)
    .map((r) => ({ key: r.key, resourceKey: `${prefix}.${r.key}`, label: r.label || r.key, defaults: r.defaults && typeof r.defaults === 'object' ? r.defaults : {} }));
}

// A resource's editor starts from the manifest's defaults overlaid by the
// stored ones.
export function startingDefaults(declared, stored) {
  const base = declared && typeof declared === 'object' ? declared : {};
  const over = parseJSON(stored, null);
  return over && !Array.isArray(over) ? { ...base, ...over } : { ...base };
}
