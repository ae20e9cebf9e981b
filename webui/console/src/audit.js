// The Audit Log's filters: read from and written to the page's address, so
// that a link (a node's "Events") opens the log narrowed, and turned into
// the query of GET /api/events.

export const AUDIT_FILTERS = ['type', 'actor', 'aggregate', 'aggregate_id'];

// The filters an address's query names; unknown keys are ignored, values
// trimmed.
export function filtersFromSearch(search) {
  const q = new URLSearchParams(search || '');
  const out = {};
  for (const k of AUDIT_FILTERS) out[k] = (q.get(k) || '').trim();
  return out;
}

// The query of the filters that are set, in a fixed order; '' for none.
export function searchOfFilters(filters) {
  const q = new URLSearchParams();
  for (const k of AUDIT_FILTERS) {
    const v = String(filters?.[k] ?? '').trim();
    if (v !== '') q.set(k, v);
  }
  return q.toString();
}

// The event list's query: the set filters, then paging.
export function eventsQuery(filters, { offset, limit }) {
  const q = new URLSearchParams(searchOfFilters(filters));
  q.set('limit', String(limit));
  q.set('offset', String(offset));
  return q.toString();
}

// An event's data as one line of JSON; nothing for an empty object.
export function dataText(data) {
  if (data === undefined || data === null) return '';
  if (typeof data === 'object' && !Array.isArray(data) && Object.keys(data).length === 0) return '';
  try {
    return JSON.stringify(data);
  } catch {
    return String(data);
  }
}

// Where an event's aggregate has a page of its own. A node's creation names
// the node by its name, not its id, so it links nowhere.
export function aggregateHref(e) {
  if (!e || !e.aggregate_id) return null;
  if (e.aggregate === 'node' && e.type !== 'node.created') return `/nodes/${encodeURIComponent(e.aggregate_id)}`;
  return null;
}
