// Building blocks of the console's lists: page and sort parameters, time
// ranges in Unix milliseconds (UTC days), and the in-browser page search.

export const PAGE_SIZES = [10, 25, 50];
const DAY = 86400000;

export const TIME_PRESETS = [
  { id: '7d', label: 'Last 7 days' },
  { id: '30d', label: 'Last 30 days' },
  { id: '90d', label: 'Last 90 days' },
  { id: 'this-month', label: 'This month' },
  { id: 'last-month', label: 'Last month' },
  { id: 'custom', label: 'Custom' },
];

function startOfUTCDay(ms) {
  return Math.floor(ms / DAY) * DAY;
}

// Parses "YYYY-MM-DD" as the start of that UTC day; null when malformed.
export function parseDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  if (!m) return null;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const d = new Date(ms);
  if (d.getUTCFullYear() !== Number(m[1]) || d.getUTCMonth() !== Number(m[2]) - 1 || d.getUTCDate() !== Number(m[3])) return null;
  return ms;
}

// The {from, to} of a time range. The list endpoints take `from` inclusive
// and `to` exclusive, so a range that ends with a day sends the start of the
// day after it; `to` is left out when the range is open at the end. Returns
// null for a custom range that cannot be used.
export function timeRange(preset, nowMs, custom = {}) {
  const today = startOfUTCDay(nowMs);
  const now = new Date(nowMs);
  const y = now.getUTCFullYear();
  const mo = now.getUTCMonth();
  switch (preset) {
    case '7d':
      return { from: today - 6 * DAY };
    case '30d':
      return { from: today - 29 * DAY };
    case '90d':
      return { from: today - 89 * DAY };
    case 'this-month':
      return { from: Date.UTC(y, mo, 1) };
    case 'last-month':
      return { from: Date.UTC(y, mo - 1, 1), to: Date.UTC(y, mo, 1) };
    case 'custom': {
      const from = parseDay(custom.from);
      const end = parseDay(custom.to);
      if (from === null) return null;
      if (end === null) return custom.to ? null : { from };
      if (end < from) return null;
      return { from, to: end + DAY };
    }
    default:
      return null;
  }
}

// The query string of a list request; absent values are left out.
export function listQuery(params) {
  const q = new URLSearchParams();
  for (const key of ['limit', 'offset', 'sort', 'dir', 'from', 'to']) {
    const v = params[key];
    if (v !== undefined && v !== null && v !== '') q.set(key, String(v));
  }
  for (const [k, v] of Object.entries(params.extra || {})) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  return q.toString();
}

// Page arithmetic for a list of `total` rows shown `limit` at a time.
export function pageInfo(offset, limit, total) {
  const pages = Math.max(1, Math.ceil(total / limit));
  const page = Math.min(pages, Math.floor(offset / limit) + 1);
  const first = total === 0 ? 0 : (page - 1) * limit + 1;
  const last = Math.min(total, page * limit);
  return { page, pages, first, last, prevOffset: page > 1 ? (page - 2) * limit : null, nextOffset: page < pages ? page * limit : null };
}

// Rows of the loaded page whose named fields contain the search text.
export function searchPage(rows, text, fields) {
  const needle = (text || '').trim().toLowerCase();
  if (!needle) return rows;
  return rows.filter((r) => fields.some((f) => String(typeof f === 'function' ? f(r) : r[f] ?? '').toLowerCase().includes(needle)));
}

// A sorted copy of rows by one key; text compares without regard to case.
export function sortRows(rows, key, dir, accessor = (r) => r[key]) {
  const sign = dir === 'desc' ? -1 : 1;
  return [...rows].sort((a, b) => {
    const x = accessor(a) ?? '';
    const y = accessor(b) ?? '';
    const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y), undefined, { sensitivity: 'base' });
    return c * sign;
  });
}

// The next sort state after a click on a column header.
export function nextSort(current, key) {
  if (current.sort !== key) return { sort: key, dir: 'asc' };
  return { sort: key, dir: current.dir === 'asc' ? 'desc' : 'asc' };
}
