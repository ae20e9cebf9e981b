// The wizard's field rules and the request bodies it sends; kept free of
// React so they can be checked on their own.

export const DOMAIN_PATTERN = /^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}$/;
export const MIN_PASSWORD = 8;

export const DEFAULT_DB = { host: '127.0.0.1', port: '5432', name: 'quarnel', user: 'dovrin', pass: '', ssl: false };

export function normalizeDomain(text) {
  return (text || '').trim().toLowerCase();
}

// An error text for the system domain, or '' when it is acceptable.
export function domainError(text) {
  const d = normalizeDomain(text);
  if (!d) return 'A system domain is required.';
  if (!DOMAIN_PATTERN.test(d)) return 'This does not look like a valid domain name (for example example.com).';
  return '';
}

// The dbReq body: texts as typed (the engine trims), the password untouched.
export function dbRequest(db) {
  return {
    host: db.host,
    port: db.port,
    name: db.name,
    user: db.user,
    pass: db.pass,
    ssl: !!db.ssl,
  };
}

export function dbError(db) {
  if (!db.user.trim()) return 'A database login is required.';
  if (!db.pass) return 'The database password is required.';
  const port = db.port.trim();
  if (port && !validPort(port)) return 'The port must be a number from 1 to 65535.';
  return '';
}

function validPort(text) {
  return /^[0-9]{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535;
}

// What a failed database check means for the operator, from the engine's
// text: a sentence that names what to check, and the text itself for the
// details; the text alone when no rule knows it.
export function dbProblem(raw, db) {
  const text = String(raw || '');
  const { addr } = engineTarget(db);
  const host = db.host.trim() || '127.0.0.1';
  const rules = [
    [/password authentication failed|wrong user or password|fe_sendauth/i, 'The database refused the login. Check the user name and the password.'],
    [/connection refused|econnrefused/i, `Nothing accepts connections at ${addr}. Check that the database server runs there and that the host and port are right.`],
    [/resolve|name or service not known|no such host|nodename nor servname|temporary failure in name resolution/i, `The host name ${host} could not be found. Check its spelling, or enter an IP address.`],
    [/timed out|timeout|deadline exceeded|no route to host|network is unreachable/i, `${addr} does not answer. Check the host and port, and that no firewall drops the connection.`],
    [/tls|ssl|certificate|handshake/i, 'The encrypted (TLS) connection to the database failed. Turn TLS off if the server does not offer it, or check its certificate.'],
  ];
  for (const [pattern, words] of rules) {
    if (pattern.test(text)) return { text: words, details: text };
  }
  return { text, details: '' };
}

// An error text for the console's listen address, or '' when it is a
// host (or nothing, for every interface) and a port from 1 to 65535.
export function listenError(text) {
  const s = (text || '').trim();
  if (!s) return 'A listen address is required, such as 0.0.0.0:8090.';
  if (/\s/.test(s)) return 'The listen address cannot contain spaces.';
  const { host, port } = splitListen(s);
  if (!port) return 'Add the port after a colon, such as 0.0.0.0:8090.';
  if (!validPort(port)) return 'The port must be a number from 1 to 65535.';
  const v6 = s.startsWith('[');
  if (v6 ? !/^[0-9a-fA-F:.]+$/.test(host) : host !== '' && !/^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$/.test(host)) {
    return 'The host must be an IP address or a host name, such as 0.0.0.0 or 127.0.0.1.';
  }
  return '';
}

function hostForURL(host) {
  return host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
}

// Splits a listen address into host and port; port '' when it has none.
export function splitListen(listen) {
  const s = (listen || '').trim();
  if (s.startsWith('[')) {
    const end = s.indexOf(']');
    if (end < 0) return { host: s, port: '' };
    const rest = s.slice(end + 1);
    return { host: s.slice(1, end), port: rest.startsWith(':') ? rest.slice(1) : '' };
  }
  const first = s.indexOf(':');
  if (first < 0) return { host: s, port: '' };
  if (s.indexOf(':', first + 1) >= 0) return { host: s, port: '' }; // bare IPv6
  return { host: s.slice(0, first), port: s.slice(first + 1) };
}

const LOOPBACK_V4 = /^127(\.\d{1,3}){3}$/;
const MAPPED_LOOPBACK_V4 = /^::ffff:(127(\.\d{1,3}){3}|7f[0-9a-f]{2}:[0-9a-f]{1,4})$/;

// A host as URL parsing leaves it: names lower-cased, IPv4 in dotted form,
// IPv6 in brackets and compressed (so IPv4-mapped loopback reads ::ffff:7fxx:x).
export function isLoopbackHost(host) {
  const h = (host || '')
    .toLowerCase()
    .replace(/^\[(.*)\]$/, '$1')
    .replace(/\.$/, '');
  if (h === 'localhost' || h.endsWith('.localhost') || h === '::1') return true;
  return LOOPBACK_V4.test(h) || MAPPED_LOOPBACK_V4.test(h);
}

// Parses a public URL; null unless it is an absolute http(s) address.
export function parsePublicURL(text) {
  const s = (text || '').trim();
  if (!s) return null;
  try {
    const u = new URL(s);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    if (!u.hostname) return null;
    return u;
  } catch {
    return null;
  }
}

export function publicURLError(text) {
  if (!(text || '').trim()) return 'A public URL is required.';
  if (/\s/.test(text.trim())) return 'The public URL cannot contain spaces.';
  if (!parsePublicURL(text)) return 'Enter a full address such as https://console.example.com.';
  return '';
}

// True when a public URL points at this machine only.
export function publicURLIsLoopback(text) {
  const u = parsePublicURL(text);
  return !!u && isLoopbackHost(u.hostname);
}

export function adminError(admin) {
  if (!admin.user.trim()) return 'An administrator user name is required.';
  if ([...admin.password].length < MIN_PASSWORD) return `The password must be at least ${MIN_PASSWORD} characters.`;
  if (admin.password !== admin.confirm) return 'The two passwords do not match.';
  return '';
}

// The console listen address the engine writes: the typed one trimmed, else
// the wizard's own.
export function consoleListen(listen, wizardListen) {
  return (listen || '').trim() || wizardListen || '';
}

// What submitting the step form does: 'test' the database fields, go to the
// 'next' step, or nothing. The last step acts only through its own button.
export function submitAction({ step, probe, testing, dbErr, complete, last }) {
  if (step === 'engine' && !probe) return testing || dbErr ? 'none' : 'test';
  if (last || !complete[step]) return 'none';
  return 'next';
}

export function finishRequest({ db, network, domain, admin }) {
  return {
    db: dbRequest(db),
    listen: network.listen,
    public_url: network.publicURL,
    system_domain: normalizeDomain(domain),
    admin_user: admin.user,
    admin_password: admin.password,
  };
}

export function reconnectRequest({ db, network }) {
  return { db: dbRequest(db), listen: network.listen, public_url: network.publicURL };
}

// What a test-db probe found, as a kind and a sentence for the operator.
export function describeProbe(p) {
  const version = p.engine_version ? ` (server version ${p.engine_version})` : '';
  if (p.installed) {
    const admin = p.admin_user ? ` Its administrator is ${p.admin_user}.` : '';
    return {
      kind: 'installed',
      intent: 'warning',
      text: `This database already holds a Quarnel installation${version}.${admin} You can reconnect this engine to it.`,
    };
  }
  if (!p.db_exists) {
    return { kind: 'create', intent: 'success', text: `The database does not exist yet and will be created${version}.` };
  }
  if (p.schema_version > 0) {
    return {
      kind: 'unfinished',
      intent: 'warning',
      text: `This database holds an unfinished installation (schema revision ${p.schema_version}) that will be completed${version}.`,
    };
  }
  if (p.empty) {
    return { kind: 'empty', intent: 'success', text: `The database exists and is empty${version}.` };
  }
  return {
    kind: 'foreign',
    intent: 'warning',
    text: `The database exists and holds other tables; Quarnel will add its own beside them${version}.`,
  };
}

// The console's address after the restart: the page's scheme, the listen
// address's host (the page's own host for a wildcard or empty one) and port.
export function consoleURL(listen, page) {
  const { host, port } = splitListen(listen);
  const wildcard = host === '' || host === '0.0.0.0' || host === '::';
  const h = wildcard ? page.hostname : host;
  return `${page.protocol}//${hostForURL(h)}:${port || '8090'}/`;
}

// The server address and database as the engine will read the fields
// (blank fields take the engine's defaults), for the summary.
export function engineTarget(db) {
  const host = db.host.trim() || '127.0.0.1';
  const port = db.port.trim() || '5432';
  return {
    addr: host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`,
    name: db.name.trim() || 'quarnel',
    user: db.user.trim(),
  };
}
