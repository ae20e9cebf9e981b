// A stand-in for the engine's HTTP side, for browser tests of the two web
// applications: it serves the built apps from disk and answers the wizard
// API under /api/setup/ and the console API routes the console frame calls,
// with the request and reply shapes the engine uses, and the routes of the
// feature screens in mock-fleet, -jobs, -mail, -placement and -market.mjs.
// It starts in wizard mode; a successful finish or reconnect switches it to
// console mode after 300 ms, as the engine's restart does. State lives in
// memory only.
//
// As a program: node mock-engine.mjs --setup DIR --console DIR [--port N]
//   [--key KEY] [--mode setup|console]
import { randomBytes } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import http from 'node:http';
import { extname, join, normalize } from 'node:path';
import { pathToFileURL } from 'node:url';
import { fleetAPI, newFleet } from './mock-fleet.mjs';
import { jobsAPI, newJobs } from './mock-jobs.mjs';
import { mailAPI, newMail } from './mock-mail.mjs';
import { marketAPI, marketNav, newMarket } from './mock-market.mjs';
import { newPlacement, placementAPI } from './mock-placement.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

const DOMAIN = /^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}$/;
const KEY_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

function normalizeKey(text) {
  let out = '';
  for (const ch of text.toUpperCase()) {
    if (ch === ' ' || ch === '\t' || ch === '-') continue;
    if (ch === 'I' || ch === 'L') out += '1';
    else if (ch === 'O') out += '0';
    else if (/[0-9A-Z]/.test(ch)) out += ch;
  }
  return out;
}

export function newSetupKey() {
  const b = randomBytes(10);
  const c = [...b].map((x) => KEY_ALPHABET[x & 31]).join('');
  return `${c.slice(0, 3)}-${c.slice(3, 6)}-${c.slice(6)}`;
}

function send(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(text);
}

const fail = (res, status, error) => send(res, status, { error });

async function readBody(req, limit = 16384) {
  const chunks = [];
  let size = 0;
  for await (const c of req) {
    size += c.length;
    if (size > limit) return undefined;
    chunks.push(c);
  }
  try {
    const v = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

// Member lookup as the engine's decoder does it: exact name, then any case.
function member(obj, name) {
  if (Object.hasOwn(obj, name)) return obj[name];
  const k = Object.keys(obj).find((x) => x.toLowerCase() === name.toLowerCase());
  return k === undefined ? undefined : obj[k];
}

function text(obj, name) {
  const v = member(obj, name);
  if (v === undefined || v === null) return '';
  if (typeof v !== 'string') throw new TypeError(name);
  return v;
}

function decodeDB(raw) {
  const db = raw && typeof raw === 'object' ? raw : {};
  const ssl = member(db, 'ssl');
  if (ssl !== undefined && ssl !== null && typeof ssl !== 'boolean') throw new TypeError('ssl');
  return {
    host: text(db, 'host'),
    port: text(db, 'port'),
    name: text(db, 'name'),
    user: text(db, 'user'),
    pass: text(db, 'pass'),
    ssl: !!ssl,
  };
}

// Databases the mock knows, by name: what a probe of each finds.
function probeOf(state, db) {
  const name = db.name.trim() || 'quarnel';
  if (db.host.trim() === 'unreachable.invalid') {
    return { error: 'engine unreachable: dial tcp: lookup unreachable.invalid: no such host' };
  }
  if (state.installedDBs.has(name)) {
    return { ok: true, db_exists: true, schema_version: 93, empty: false, installed: true, admin_user: state.installedDBs.get(name), engine_version: '0.2.4' };
  }
  return { ok: true, db_exists: false, schema_version: 0, empty: true, installed: false, admin_user: '', engine_version: '0.2.4' };
}

function keyOK(state, req, url) {
  if (!state.key) return true;
  const presented = url.searchParams.get('key') || req.headers['x-setup-key'] || '';
  const a = normalizeKey(presented);
  return a !== '' && a === normalizeKey(state.key);
}

async function setupAPI(state, req, res, url) {
  const route = `${req.method} ${url.pathname}`;
  // An engine already in console mode whose wizard page a browser still shows.
  if (state.gone) return fail(res, 410, 'setup is complete; the installer is disabled');
  if (route === 'GET /api/setup/version') return send(res, 200, { version: state.version });
  const keyed = ['GET /api/setup/status', 'POST /api/setup/test-db', 'POST /api/setup/finish', 'POST /api/setup/reconnect'];
  if (!keyed.includes(route)) return false;
  if (!keyOK(state, req, url)) return fail(res, 403, 'setup key required');
  if (route === 'GET /api/setup/status') return send(res, 200, { mode: 'setup', listen: state.listen, config_path: '/etc/quarnel/config.json' });

  const body = await readBody(req);
  if (!body) return fail(res, 400, 'bad request');
  let db;
  try {
    db = decodeDB(member(body, 'db') ?? (route === 'POST /api/setup/test-db' ? body : {}));
  } catch {
    return fail(res, 400, 'bad request');
  }
  if (!db.user.trim()) return fail(res, 400, 'an engine admin username is required');
  state.requests.push({ route, body });
  const probe = probeOf(state, db);

  if (route === 'POST /api/setup/test-db') {
    if (probe.error) return fail(res, 400, probe.error);
    return send(res, 200, probe);
  }
  if (route === 'POST /api/setup/finish') {
    let adminUser;
    let adminPass;
    let domain;
    let listen;
    try {
      adminUser = text(body, 'admin_user').trim();
      adminPass = text(body, 'admin_password');
      domain = text(body, 'system_domain').trim().toLowerCase();
      listen = text(body, 'listen');
    } catch {
      return fail(res, 400, 'bad request');
    }
    if (!adminUser || !adminPass) return fail(res, 400, 'an admin username and password are required');
    if (Buffer.byteLength(adminPass) < 8) return fail(res, 400, 'the admin password must be at least 8 characters');
    if (!domain) return fail(res, 400, "a system domain is required — it becomes the installation's naming root (e.g. control.<domain>)");
    if (!DOMAIN.test(domain)) return fail(res, 400, 'system domain does not look like a valid domain name');
    if (probe.error) return fail(res, 400, probe.error);
    if (probe.installed) {
      return fail(res, 409, `this database is already an Quarnel installation (admin: ${probe.admin_user}) — reconnect to it instead of installing over it`);
    }
    state.users = [{ id: newID(), username: adminUser.toLowerCase(), email: '', name: '', role: 'admin', password: adminPass }];
    return finishWith(state, res, listen);
  }
  // reconnect
  if (probe.error) return fail(res, 400, probe.error);
  if (!probe.installed) return fail(res, 400, 'this database is not a finished Quarnel install — use a fresh install');
  return finishWith(state, res, text(body, 'listen'));
}

function finishWith(state, res, listen) {
  const written = listen.trim() || state.listen;
  send(res, 200, { ok: true, console: written });
  setTimeout(() => {
    state.mode = 'console';
  }, 300);
}

function newID() {
  return randomBytes(10).toString('hex');
}

const publicUser = (u) => ({ id: u.id, username: u.username, email: u.email, name: u.name, role: u.role });

function sessionOf(state, req) {
  const m = /(?:^|;\s*)quarnel_session=([^;]+)/.exec(req.headers.cookie || '');
  if (!m) return null;
  const name = state.sessions.get(m[1]);
  return name ? state.users.find((u) => u.username === name) || null : null;
}

const RANK = { admin: 3, operator: 2, customer: 0 };
const rankOf = (role) => (Object.hasOwn(RANK, role) ? RANK[role] : 1);

async function consoleAPI(state, req, res, url) {
  const route = `${req.method} ${url.pathname}`;
  if (url.pathname.startsWith('/api/setup/')) return fail(res, 410, 'setup is complete; the installer is disabled');
  if (route === 'GET /api/me' && state.meFailures > 0) {
    state.meFailures--;
    return fail(res, 503, 'Service is restarting. Retry shortly.');
  }
  if (route === 'GET /api/client-config') {
    const role_ranks = { admin: RANK.admin, operator: RANK.operator, viewer: 1, customer: RANK.customer };
    return send(res, 200, { sentry_dsn: '', environment: '', version: state.version, role_ranks, default_rank: 1 });
  }
  if (route === 'POST /api/auth/login') {
    const body = await readBody(req);
    if (!body) return fail(res, 400, 'bad request');
    const name = String(member(body, 'username') ?? '').trim().toLowerCase();
    const user = state.users.find((u) => u.username === name);
    if (!user || user.password !== member(body, 'password')) {
      await new Promise((r) => setTimeout(r, 400));
      return fail(res, 401, 'invalid username or password');
    }
    const token = randomBytes(16).toString('hex');
    state.sessions.set(token, user.username);
    return send(res, 200, { user: publicUser(user) }, { 'Set-Cookie': `quarnel_session=${token}; Path=/; HttpOnly; SameSite=Lax` });
  }
  if (route === 'POST /api/auth/logout') {
    return send(res, 200, { ok: true }, { 'Set-Cookie': 'quarnel_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0' });
  }

  const signedIn = sessionOf(state, req);
  if (route === 'GET /api/stream' && state.changeStream) {
    if (!signedIn) return fail(res, 401, 'not signed in');
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.write('retry: 3000\n: connected\n\n');
    state.changeClients.add(res);
    req.on('close', () => state.changeClients.delete(res));
    return;
  }
  const fleetCtx = { send, fail, readBody, text, me: signedIn, rank: signedIn ? rankOf(signedIn.role) : 0 };
  // Before the fleet's: node quotas sit under the fleet's node paths.
  if ((await placementAPI(state, req, res, url, fleetCtx)) !== false) return;
  if ((await fleetAPI(state, req, res, url, fleetCtx)) !== false) return;
  if ((await jobsAPI(state, req, res, url, fleetCtx)) !== false) return;
  if ((await mailAPI(state, req, res, url, fleetCtx)) !== false) return;
  if ((await marketAPI(state, req, res, url, fleetCtx)) !== false) return;

  const guarded = [
    ['GET', /^\/api\/me$/, 0],
    ['GET', /^\/api\/ui\/contributions$/, 1],
    ['GET', /^\/api\/users$/, 3],
    ['POST', /^\/api\/users$/, 3],
    ['PATCH', /^\/api\/users\/[^/]+$/, 3],
    ['DELETE', /^\/api\/users\/[^/]+$/, 3],
  ];
  const hit = guarded.find(([m, re]) => m === req.method && re.test(url.pathname));
  // Everything else, the change stream included, is not served here.
  if (!hit) return fail(res, 404, 'no such API route');
  const me = sessionOf(state, req);
  if (!me) return fail(res, 401, 'not signed in');
  if (rankOf(me.role) < hit[2]) return fail(res, 403, 'insufficient role');

  if (route === 'GET /api/me') return send(res, 200, { user: publicUser(me), org_id: '', version: state.version });
  if (route === 'GET /api/ui/contributions') return send(res, 200, { nav: [...state.contributions, ...marketNav(state.market)] });
  if (route === 'GET /api/users') return send(res, 200, { users: state.users.map(publicUser) });

  const body = req.method === 'DELETE' ? {} : await readBody(req);
  if (!body) return fail(res, 400, 'bad request');
  let f;
  try {
    f = { username: text(body, 'username'), email: text(body, 'email'), name: text(body, 'name'), role: text(body, 'role'), password: text(body, 'password') };
  } catch {
    return fail(res, 400, 'bad request');
  }
  if (route === 'POST /api/users') {
    const username = f.username.trim();
    if (!username) return fail(res, 400, 'username is required');
    if (Buffer.byteLength(f.password) < 8) return fail(res, 400, 'password must be at least 8 characters');
    if (Buffer.byteLength(f.password) > 72) return fail(res, 500, 'could not hash password');
    if (state.users.some((u) => u.username === username.toLowerCase())) return fail(res, 409, 'a user with that username already exists');
    const user = { id: newID(), username: username.toLowerCase(), email: f.email, name: f.name, role: f.role || 'admin', password: f.password };
    state.users.push(user);
    state.requests.push({ route, body });
    return send(res, 200, { user: publicUser(user) });
  }
  const id = decodeURIComponent(url.pathname.split('/').pop());
  const target = state.users.find((u) => u.id === id);
  if (!target) return fail(res, 404, 'no such user');
  state.requests.push({ route, body });
  if (req.method === 'PATCH') {
    if (f.password && Buffer.byteLength(f.password) < 8) return fail(res, 400, 'password must be at least 8 characters');
    Object.assign(target, { email: f.email, name: f.name, role: f.role || 'admin' });
    if (f.password) target.password = f.password;
    return send(res, 200, { user: publicUser(target) });
  }
  if (target.id === me.id) return fail(res, 400, 'you cannot delete your own account');
  if (state.users.length <= 1) return fail(res, 400, 'at least one administrator must remain');
  state.users = state.users.filter((u) => u !== target);
  return send(res, 200, { ok: true });
}

async function serveApp(dir, req, res, url, notBuilt) {
  if (!dir) {
    res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
    return res.end(notBuilt);
  }
  const clean = normalize(`/${decodeURIComponent(url.pathname)}`).replace(/^\/+/, '');
  let file = clean === '' ? 'index.html' : clean;
  let st = await stat(join(dir, file)).catch(() => null);
  if (!st || !st.isFile()) {
    file = 'index.html';
    st = await stat(join(dir, file)).catch(() => null);
  }
  if (!st) {
    res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
    return res.end(notBuilt);
  }
  const headers = { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' };
  if (file === 'index.html') headers['Cache-Control'] = 'no-cache';
  res.writeHead(200, headers);
  res.end(await readFile(join(dir, file)));
}

// Starts the mock on 127.0.0.1 (a free port unless one is given). Returns
// the base URL, the mutable state (mode, users, recorded requests) and close.
export async function startMockEngine({ setupDir, consoleDir, port = 0, key = '', mode = 'setup', users = [], changeStream = false } = {}) {
  const state = {
    mode,
    key,
    version: '0.1.0-mock',
    listen: '',
    gone: false,
    meFailures: 0, // answers of GET /api/me to refuse with 503 before serving it
    installedDBs: new Map([['existing', 'boss']]),
    users: users.map((u) => ({ id: newID(), email: '', name: '', role: 'admin', ...u })),
    sessions: new Map(),
    contributions: [],
    requests: [],
    calls: [], // every API call: method, path, query and the presented setup key
    streamAttempts: 0,
    changeStream, // serve GET /api/stream; otherwise it is refused like any unknown route
    changeClients: new Set(),
    fleet: newFleet(), // nodes, groups and telemetry (mock-fleet.mjs)
    jobs: newJobs(), // job views and operations (mock-jobs.mjs)
    mail: newMail(), // templates, overrides and e-mail providers (mock-mail.mjs)
    placement: newPlacement(), // logical servers, resources, references (mock-placement.mjs)
    market: newMarket(), // catalogue, installed extensions, UI scripts (mock-market.mjs)
    publicURL: '',
  };
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://mock');
      if (url.pathname.startsWith('/api/')) {
        res.setHeader('Cache-Control', 'no-store');
        state.calls.push({ method: req.method, path: url.pathname, query: url.search, key: req.headers['x-setup-key'] || '', at: Date.now() });
        if (url.pathname === '/api/stream') state.streamAttempts++;
        if (state.mode === 'setup') {
          if (url.pathname.startsWith('/api/setup/') && (await setupAPI(state, req, res, url)) !== false) return;
          return serveApp(setupDir, req, res, url, 'installer UI is not built into this binary');
        }
        return await consoleAPI(state, req, res, url);
      }
      if (state.mode === 'setup') return await serveApp(setupDir, req, res, url, 'installer UI is not built into this binary');
      return await serveApp(consoleDir, req, res, url, 'console UI is not built into this binary');
    } catch (err) {
      if (!res.headersSent) fail(res, 500, 'internal error');
      else res.end();
    }
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const addr = server.address();
  state.listen = `127.0.0.1:${addr.port}`;
  state.publicURL = `http://127.0.0.1:${addr.port}/`;
  let changes = 0;
  return {
    url: `http://127.0.0.1:${addr.port}`,
    state,
    // Sends a change of `aggregate` to every open change stream.
    change(aggregate, aggregateID = '') {
      const c = { id: String(++changes), type: `${aggregate}.changed`, aggregate, aggregate_id: aggregateID, at: Date.now() };
      for (const res of state.changeClients) res.write(`id: ${c.id}\ndata: ${JSON.stringify(c)}\n\n`);
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const args = Object.fromEntries(
    process.argv
      .slice(2)
      .join(' ')
      .split('--')
      .filter(Boolean)
      .map((s) => s.trim().split(/\s+/)),
  );
  const m = await startMockEngine({
    setupDir: args.setup,
    consoleDir: args.console,
    port: Number(args.port || 0),
    key: args.key || '',
    mode: args.mode || 'setup',
    users: [{ username: 'admin', password: 'adminpass1' }],
  });
  console.log(`mock engine on ${m.url} (mode ${m.state.mode}${m.state.key ? `, key ${m.state.key}` : ''})`);
}
