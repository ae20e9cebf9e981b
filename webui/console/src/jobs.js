// The Scheduled Jobs screen's rules: request ids of manual runs, the edit
// form's request body, operation states and the operator's reason.

// The engine accepts 1 to 128 of these characters as a run's request id.
const ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-';
export const REQUEST_ID = /^[A-Za-z0-9_-]{1,128}$/;

// A fresh request id from the browser's cryptographic source: 24 characters
// of a 64-letter alphabet (144 bits), so two runs never share one. A repeat
// of the same request (a retried click) reuses its id and queues nothing new.
export function newRequestId(random = (n) => crypto.getRandomValues(new Uint8Array(n))) {
  const bytes = random(24);
  let out = '';
  for (const b of bytes) out += ID_ALPHABET[b & 63];
  return out;
}

export const MAX_INTERVAL_SEC = 9223372036;

// The interval text of the form as a number of seconds, or null when it is
// not a whole number: the engine's range check answers the rest.
export function intervalValue(text) {
  const t = String(text ?? '').trim();
  return /^-?\d+$/.test(t) ? Number(t) : null;
}

// How a setting is edited: "int" a number, "bool" a switch, anything else text.
export function settingKind(setting) {
  if (setting.type === 'int') return 'int';
  if (setting.type === 'bool') return 'bool';
  return 'text';
}

// The form's starting values: the stored params, else each setting's default.
export function jobForm(job) {
  const params = job.params && typeof job.params === 'object' ? job.params : {};
  const values = {};
  for (const s of job.settings || []) {
    const v = Object.hasOwn(params, s.key) ? params[s.key] : s.default;
    if (settingKind(s) === 'bool') values[s.key] = v === true;
    else values[s.key] = v === undefined || v === null ? '' : String(v);
  }
  return { enabled: !!job.enabled, interval: String(job.interval_sec || job.default_interval_sec || ''), values };
}

// The PATCH body: both the flag and the interval always, and only the params
// that changed. A number field that is not a number goes as typed, so the
// engine's own message names the setting.
export function updateBody(job, form) {
  const start = jobForm(job);
  const params = {};
  for (const s of job.settings || []) {
    const v = form.values[s.key];
    if (v === start.values[s.key]) continue;
    if (settingKind(s) === 'int') {
      const t = String(v).trim();
      params[s.key] = t !== '' && Number.isFinite(Number(t)) ? Number(t) : t;
    } else {
      params[s.key] = v;
    }
  }
  const interval = intervalValue(form.interval);
  const body = { enabled: form.enabled, interval_sec: interval === null ? form.interval : interval };
  if (Object.keys(params).length > 0) body.params = params;
  return body;
}

export function formChanged(job, form) {
  const start = jobForm(job);
  return form.enabled !== start.enabled || String(form.interval).trim() !== start.interval || (job.settings || []).some((s) => form.values[s.key] !== start.values[s.key]);
}

// An operation's run has ended (or waits on an operator): nothing more
// happens to it by itself.
export const FINAL_STATUSES = ['succeeded', 'failed', 'canceled', 'needs_attention'];
export const isSettled = (op) => !!op && FINAL_STATUSES.includes(op.status);

const BADGES = { queued: 'informative', running: 'brand', succeeded: 'success', failed: 'danger', canceled: 'subtle', needs_attention: 'warning', ok: 'success', error: 'danger' };
export const statusColor = (status) => BADGES[status] || 'subtle';
export const statusLabel = (status) => (status === 'needs_attention' ? 'needs attention' : status || '—');

export const MAX_REASON_BYTES = 500;
const utf8Length = (s) => new TextEncoder().encode(s).length;

// The operator's reason for a cancel or a resolution: 1 to 500 bytes once
// trimmed, as the engine counts it.
export function reasonProblem(reason) {
  const n = utf8Length(String(reason ?? '').trim());
  if (n === 0) return 'A reason is required.';
  if (n > MAX_REASON_BYTES) return `At most ${MAX_REASON_BYTES} bytes (now ${n}).`;
  return '';
}

// A job's interval as people say it.
export function everyText(sec) {
  const n = Number(sec) || 0;
  if (n <= 0) return '—';
  const units = [
    [86400, 'd'],
    [3600, 'h'],
    [60, 'min'],
  ];
  for (const [size, unit] of units) if (n % size === 0) return `every ${n / size} ${unit}`;
  return `every ${n} s`;
}

export function durationText(ms) {
  const n = Number(ms) || 0;
  if (n <= 0) return '';
  if (n < 1000) return `${n} ms`;
  if (n < 60000) return `${(n / 1000).toFixed(1)} s`;
  return `${Math.round(n / 1000)} s`;
}
