// The operator console's navigation: entries by section with the rank each
// needs, extension contributions merged in, and which page a path opens.
import routes from '../../shared/console-routes.json';

// A role's rank by the engine's own table (the client configuration's
// `role_ranks` and `default_rank`), so the navigation ranks as the guards
// do; without a table every role ranks as the lowest operator rank, 1. The
// server's guards decide for real.
export function consoleRank(role, config) {
  const ranks = config && typeof config.role_ranks === 'object' && config.role_ranks ? config.role_ranks : null;
  if (ranks && Object.hasOwn(ranks, role) && Number.isInteger(ranks[role])) return ranks[role];
  if (ranks && Number.isInteger(config.default_rank)) return config.default_rank;
  return 1;
}

// Kept beside the pages outside the navigation in one file, from which the
// engine also learns the paths an extension's public pages may not claim.
export const NAV = routes.nav;

// Sections whose contributions belong inside their own pages.
const PAGE_SECTIONS = new Set(['providers', 'node', 'organization', 'subscription']);

// Minimum ranks of the pages that exist only for some users; every other
// operator page exists for all.
const PAGE_RANK = { admins: 3, settings: 3, jobs: 3, audit: 2 };

// The navigation contributions that are entries of the sidebar.
export function navContributions(list) {
  return (Array.isArray(list) ? list : [])
    .filter((c) => c && c.ext_id && (c.page || c.nav_id) && !c.slot)
    .filter((c) => !PAGE_SECTIONS.has(String(c.section || '').toLowerCase()))
    .map((c) => ({
      section: c.section || 'Extensions',
      label: c.label || contributionPage(c),
      path: `/ext/${encodeURIComponent(c.ext_id)}/${encodeURIComponent(contributionPage(c))}`,
      icon: c.icon || 'puzzle',
      ext: true,
    }));
}

// The contributions a page shows itself, in their order: a node's page asks
// for section "node" (exactly, as stored) and a provider's page for
// "providers" (any case), each with a slot ("" for its own tabs). `subject`
// is what the page is about: a node (its `origin` decides the condition
// "provider") or a provider ({ext_id}, whose items only it shows).
export function contributionsFor(list, section, slot, subject) {
  const want = String(section || '');
  const matches = (c) => {
    const s = String(c.section || '');
    return want === 'node' ? s === 'node' : s.toLowerCase() === want.toLowerCase();
  };
  return (Array.isArray(list) ? list : []).filter((c) => {
    if (!c || !c.ext_id || !(c.page || c.nav_id) || !matches(c)) return false;
    if ((c.slot || '') !== (slot || '')) return false;
    if (want.toLowerCase() === 'providers' && subject && subject.ext_id && c.ext_id !== subject.ext_id) return false;
    if (want === 'node' && c.when === 'provider') return !!subject?.origin && subject.origin.ext_id === c.ext_id;
    return true;
  });
}

// The page of an extension a contribution opens.
export const contributionPage = (c) => c.page || c.nav_id;

// Sections in order, each with the entries this rank sees; contributions go
// after the last entry of a matching section, or into sections of their own
// at the end.
export function buildNav(rank, contributions = []) {
  const sections = [];
  const find = (name) => sections.find((s) => s.name.toLowerCase() === String(name).toLowerCase());
  for (const e of NAV) {
    let s = find(e.section);
    if (!s) {
      s = { name: e.section, entries: [] };
      sections.push(s);
    }
    if (rank >= e.rank) s.entries.push(e);
  }
  for (const c of navContributions(contributions)) {
    let s = find(c.section);
    if (!s) {
      s = { name: c.section, entries: [] };
      sections.push(s);
    }
    s.entries.push(c);
  }
  return sections.filter((s) => s.entries.length > 0);
}

// The page a path opens for a rank: {page, rest} or {redirect}.
export function resolvePage(path, rank) {
  const parts = path.split('/').filter(Boolean);
  const first = parts[0] || '';
  if (first === 'ext' && parts.length >= 3) return { page: 'ext', rest: parts.slice(1) };
  const known = NAV.some((e) => e.path === `/${first}`);
  if (!known || rank < (PAGE_RANK[first] || 1)) return { redirect: '/nodes' };
  return { page: first, rest: parts.slice(1) };
}

// The customer portal's section and optional subscription id of a path, or
// a redirect to the portal's default page.
export function resolvePortal(path) {
  const parts = path.split('/').filter(Boolean);
  if (parts[0] !== 'portal' || !parts[1]) return { redirect: '/portal/overview' };
  return { section: parts[1], subscription: parts[2] || '' };
}
