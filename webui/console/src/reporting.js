// Browser error reporting to the endpoint the engine hands out in its client
// configuration (a DSN of the form scheme://key@host[/path]/project). Events
// are sent as envelopes; a page sends at most MAX_EVENTS, each distinct
// message once, so a failing render loop cannot flood the endpoint.

export const MAX_EVENTS = 10;

// The envelope address and public key of a DSN; null when it is not one.
export function parseDSN(dsn) {
  let u;
  try {
    u = new URL(dsn);
  } catch {
    return null;
  }
  if ((u.protocol !== 'https:' && u.protocol !== 'http:') || !u.username) return null;
  const parts = u.pathname.split('/').filter(Boolean);
  const project = parts.pop();
  if (!project) return null;
  const prefix = parts.length ? `/${parts.join('/')}` : '';
  return {
    url: `${u.protocol}//${u.host}${prefix}/api/${project}/envelope/`,
    key: decodeURIComponent(u.username),
    dsn,
  };
}

function eventId(random) {
  const bytes = random(16);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// One event for an error, as the envelope's payload.
export function errorEvent(err, { environment, release, url, nowMs, id }) {
  const e = err instanceof Error ? err : new Error(typeof err === 'string' ? err : JSON.stringify(err));
  const ev = {
    event_id: id,
    timestamp: nowMs / 1000,
    platform: 'javascript',
    level: 'error',
    exception: { values: [{ type: e.name || 'Error', value: e.message || String(e) }] },
    request: { url },
  };
  if (environment) ev.environment = environment;
  if (release) ev.release = release;
  if (e.stack) ev.extra = { stack: String(e.stack).slice(0, 8000) };
  return ev;
}

// The envelope text: header, item header, payload, one JSON document a line.
export function envelope(event, target, nowMs) {
  const header = { event_id: event.event_id, sent_at: new Date(nowMs).toISOString(), dsn: target.dsn };
  const payload = JSON.stringify(event);
  return `${JSON.stringify(header)}\n${JSON.stringify({ type: 'event' })}\n${payload}\n`;
}

// A reporter for one page; send and the clock are injected for tests.
export function createReporter({ dsn, environment, release, send, now = () => Date.now(), random, url = () => '' }) {
  const target = parseDSN(dsn);
  const seen = new Set();
  let sent = 0;
  return {
    enabled: !!target,
    capture(err) {
      if (!target || sent >= MAX_EVENTS) return false;
      const key = err instanceof Error ? `${err.name}:${err.message}` : String(err);
      if (seen.has(key)) return false;
      seen.add(key);
      sent++;
      const ev = errorEvent(err, { environment, release, url: url(), nowMs: now(), id: eventId(random) });
      const address = `${target.url}?sentry_version=7&sentry_key=${encodeURIComponent(target.key)}`;
      try {
        send(address, envelope(ev, target, now()));
      } catch {
        // reporting never breaks the page
      }
      return true;
    },
  };
}

let active = null;

// Starts reporting for this page: uncaught errors and unhandled rejections.
export function startReporting({ dsn, environment, release }) {
  const reporter = createReporter({
    dsn,
    environment,
    release,
    random: (n) => crypto.getRandomValues(new Uint8Array(n)),
    url: () => window.location.href,
    send: (address, body) => {
      fetch(address, { method: 'POST', body, keepalive: true, headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }).catch(() => {});
    },
  });
  if (!reporter.enabled) return;
  active = reporter;
  window.addEventListener('error', (e) => reporter.capture(e.error || e.message));
  window.addEventListener('unhandledrejection', (e) => reporter.capture(e.reason));
}

// Reports an error caught by the page itself (the render fallback).
export function reportError(err) {
  if (active) active.capture(err);
}
