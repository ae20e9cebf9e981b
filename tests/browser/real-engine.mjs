// The built programs for browser tests: a dovrin-db server on fresh data and
// a quarnel-engine in its own working directory, both on loopback, with their
// output kept for a failing test to print. Binaries come from
// QUARNEL_BUILD_DIR (default build/).
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot } from './browser.mjs';

const BUILD = process.env.QUARNEL_BUILD_DIR || join(repoRoot, 'build');
export const DOVRIN_DB = join(BUILD, 'dovrin-db-server', 'dovrin-db');
export const ENGINE = join(BUILD, 'cmd', 'quarnel-engine', 'quarnel-engine');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port the kernel just handed out; the engine must be told one up front
// because the console it restarts into listens on the same address.
export async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve, reject) => srv.listen(0, '127.0.0.1', resolve).on('error', reject));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// A child whose output is collected; stop() sends SIGTERM and waits, with
// SIGKILL after 15 s.
function run(bin, args, cwd, env = {}) {
  const child = spawn(bin, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let status;
  exited.then((s) => (status = s));
  return {
    child,
    output: () => output,
    status: () => status,
    exited,
    async stop() {
      if (status) return status;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      const s = await exited;
      clearTimeout(timer);
      return s;
    },
  };
}

async function waitFor(what, proc, ready, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (proc.status()) throw new Error(`${what} exited (${JSON.stringify(proc.status())}):\n${proc.output()}`);
    if (await ready().catch(() => false)) return;
    if (Date.now() > deadline) throw new Error(`${what} did not become ready in ${timeoutMs} ms:\n${proc.output()}`);
    await sleep(100);
  }
}

export async function startDovrinDb() {
  const dir = await mkdtemp(join(tmpdir(), 'quarnel-browser-db-'));
  const password = randomBytes(12).toString('base64url');
  await writeFile(join(dir, 'admin-password'), password, { mode: 0o600 });
  const ready = join(dir, 'ready');
  const proc = run(DOVRIN_DB, [
    '--listen', '127.0.0.1:0',
    '--data-dir', join(dir, 'data'),
    '--admin-password-file', join(dir, 'admin-password'),
    '--ready-file', ready,
  ], dir);
  let port = 0;
  await waitFor('dovrin-db', proc, async () => {
    port = Number((await readFile(ready, 'utf8')).trim());
    return port > 0;
  });
  return {
    host: '127.0.0.1',
    port,
    user: 'dovrin',
    password,
    output: proc.output,
    async close() {
      await proc.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The engine in a fresh working directory. Without a configuration file it
// runs the install wizard on `listen`; `restarted()` then waits for the
// console the wizard restarts into.
export async function startEngine({ env = {} } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'quarnel-browser-engine-'));
  const port = await freePort();
  const listen = `127.0.0.1:${port}`;
  const url = `http://${listen}`;
  const config = join(dir, 'quarnel-engine.json');
  const proc = run(ENGINE, ['-config', config, '-listen', listen], dir, {
    QUARNEL_TEST_ONLY_SHUTDOWN_GRACE_MS: '500',
    QUARNEL_TEST_ONLY_CONTROL_LISTEN: '127.0.0.1:0',
    ...env,
  });
  const answers = async (path, want) => {
    const r = await fetch(`${url}${path}`, { signal: AbortSignal.timeout(2000) });
    await r.arrayBuffer();
    return want(r.status);
  };
  await waitFor('quarnel-engine', proc, () => answers('/api/setup/version', (s) => s === 200));
  return {
    dir,
    config,
    listen,
    url,
    output: proc.output,
    status: proc.status,
    // The console is up once /api/me answers (401 before sign-in).
    // Stops the engine and keeps its files, as an outage would.
    stop: () => proc.stop(),
    restarted: (timeoutMs = 60000) =>
      waitFor('quarnel-engine console', proc, () => answers('/api/me', (s) => s === 401), timeoutMs),
    async close() {
      await proc.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Installs through the wizard API, as the wizard's Install button does, and
// waits for the console: for tests that start from an installed system.
export async function installViaApi(engine, db, { admin = 'admin', password = 'adminpass1', name = 'quarnel' } = {}) {
  const r = await fetch(`${engine.url}/api/setup/finish`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      db: { host: db.host, port: String(db.port), name, user: db.user, pass: db.password, ssl: false },
      listen: engine.listen,
      public_url: engine.url,
      system_domain: 'example.com',
      admin_user: admin,
      admin_password: password,
    }),
  });
  const reply = await r.text();
  if (r.status !== 200) throw new Error(`finish answered ${r.status}: ${reply}\n${engine.output()}`);
  await engine.restarted();
  return { admin, password };
}

// A signed-in API session for arranging state behind the browser's back.
export async function apiSession(engine, username, password) {
  const login = await fetch(`${engine.url}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password }),
  });
  if (login.status !== 200) throw new Error(`login answered ${login.status}: ${await login.text()}`);
  const cookie = login.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
  return async (method, path, body) => {
    const r = await fetch(`${engine.url}${path}`, {
      method,
      headers: { Cookie: cookie, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : undefined };
  };
}

// Enrols a created node as its agent would: a P-256 key and certificate
// request made by OpenSSL, posted to the enrolment service with the node's
// one-time token. Returns the PEM texts for the control API's mutual TLS.
export async function enrollNode(engine, nodeID, token) {
  const dir = await mkdtemp(join(tmpdir(), 'quarnel-browser-agent-'));
  try {
    const key = join(dir, 'agent.key');
    const csr = join(dir, 'agent.csr');
    await new Promise((resolve, reject) =>
      execFile(
        'openssl',
        ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', key, '-out', csr, '-subj', `/CN=${nodeID}`],
        (err, _out, stderr) => (err ? reject(new Error(`openssl: ${stderr}`)) : resolve()),
      ),
    );
    const r = await fetch(`${engine.url}/bootstrap/enroll`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ node_id: nodeID, token, csr_b64: (await readFile(csr)).toString('base64'), device_fp: 'browser-test' }),
    });
    const reply = await r.text();
    if (r.status !== 200) throw new Error(`enroll answered ${r.status}: ${reply}`);
    const body = JSON.parse(reply);
    return {
      key: await readFile(key, 'utf8'),
      cert: Buffer.from(body.agent_cert_b64, 'base64').toString('utf8'),
      ca: Buffer.from(body.ca_cert_b64, 'base64').toString('utf8'),
    };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// Runs SQL statements on the engine's database with the engine's own login
// (from its configuration file), through psql's simple query protocol: for
// rows that no console route writes, such as plan revisions.
export async function engineSQL(engine, statements) {
  const e = JSON.parse(await readFile(engine.config, 'utf8')).engine;
  const [host, port] = e.addr.split(':');
  for (const sql of statements) {
    await new Promise((resolve, reject) =>
      execFile(
        'psql',
        ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', host, '-p', port, '-U', e.user, '-d', e.db, '-c', sql],
        { env: { ...process.env, PGPASSWORD: e.pass, PGSSLMODE: 'disable', PGCONNECT_TIMEOUT: '10' } },
        (err, _out, stderr) => (err ? reject(new Error(`psql: ${stderr || err.message}`)) : resolve()),
      ),
    );
  }
}

// POSTs a JSON body to the control API with the node's client certificate.
// The engine's server certificate is checked against the enrolment's root;
// its names are those of the deployment, not of 127.0.0.1, so the host name
// check is left out.
export async function controlPost(controlListen, creds, path, body) {
  const [host, port] = controlListen.split(':');
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        host,
        port: Number(port),
        path,
        method: 'POST',
        key: creds.key,
        cert: creds.cert,
        ca: creds.ca,
        checkServerIdentity: () => undefined,
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
      },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

// What signing test extension bundles needs: the bundle tool, the build's
// development release key and the test extension's module; null when the
// build embeds a release key of its own, whose private half it lacks.
export function bundleSigning() {
  const tool = process.env.QUARNEL_BUNDLE_TOOL || join(BUILD, 'tools', 'quarnel-bundle');
  const key = process.env.QUARNEL_DEV_RELEASE_KEY ?? join(BUILD, 'release-dev', 'release.key');
  const module = process.env.QUARNEL_TESTEXT_WASM || join(BUILD, 'testing', 'ext', 'testext.wasm');
  return key ? { tool, key, module } : null;
}

// A bundle of the test extension's module with `manifest` (an object), an
// optional UI script and install parameters, signed as a publisher signs.
export async function signBundle(signing, { manifest, ui = '', params }) {
  const dir = await mkdtemp(join(tmpdir(), 'quarnel-browser-bundle-'));
  try {
    const args = ['sign', '--key', signing.key, '--module', signing.module, '--manifest', join(dir, 'manifest.json'), '--out', join(dir, 'bundle.json')];
    await writeFile(join(dir, 'manifest.json'), JSON.stringify(manifest));
    if (ui) {
      await writeFile(join(dir, 'ui.js'), ui);
      args.push('--ui', join(dir, 'ui.js'));
    }
    if (params !== undefined) {
      await writeFile(join(dir, 'params.json'), JSON.stringify(params));
      args.push('--params', join(dir, 'params.json'));
    }
    await new Promise((resolve, reject) =>
      execFile(signing.tool, args, (err, _out, stderr) => (err ? reject(new Error(`quarnel-bundle: ${stderr}`)) : resolve())),
    );
    return JSON.parse(await readFile(join(dir, 'bundle.json'), 'utf8'));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}
