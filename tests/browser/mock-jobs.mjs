// The jobs part of the mock engine: the job views, their operations, edit,
// manual runs, cancel and resolve, with the engine's request and reply
// shapes and refusal texts. State lives in `state.jobs`; tests move
// operations along themselves (see `setOperation`), so nothing here runs on
// a timer.
import { randomBytes } from 'node:crypto';

const HISTORY = { key: 'history_keep_days', label: 'Keep history (days)', type: 'int', default: 30, help: 'Finished operations older than this are pruned by the job history retention job; 0 keeps them forever.', max: 3650 };

function view(key, name, description, interval, settings = []) {
  return {
    key,
    name,
    description,
    default_interval_sec: interval,
    stale_policy: 'rerun',
    enabled: true,
    interval_sec: interval,
    running: false,
    last_run: 0,
    last_status: '',
    last_summary: '',
    last_error: '',
    last_duration_ms: 0,
    run_count: 0,
    settings: [...settings, HISTORY],
    params: {},
  };
}

export function newJobs() {
  return {
    list: [
      view('command-sweeper', 'Command sweeper', 'Times out delivered commands whose lease ran out.', 60, [
        { key: 'lease_sec', label: 'Delivered lease (seconds)', type: 'int', default: 120, help: 'How long a delivered command may run before it is timed out.', min: 5, max: 86400 },
      ]),
      view('liveness', 'Node liveness', 'Marks nodes offline when their reports stop.', 30),
    ],
    ops: new Map(), // job key → operations, newest first
  };
}

// A stored operation as a test arranges it.
export function addOperation(jobs, key, fields = {}) {
  const op = {
    runtime: 'local',
    definition_version: 1,
    sequence: (jobs.ops.get(key) || []).length + 1,
    revision: 1,
    id: `op_${randomBytes(16).toString('hex')}`,
    job_key: key,
    actor: `job:${key}`,
    origin: 'schedule',
    status: 'queued',
    created: Date.now(),
    started: 0,
    heartbeat: 0,
    finished: 0,
    summary: '',
    ...fields,
  };
  jobs.ops.set(key, [op, ...(jobs.ops.get(key) || [])]);
  return op;
}

// Moves an operation on as a scheduler would: a new status bumps its
// revision, and a finished run lands in its job's view.
export function setOperation(jobs, op, fields) {
  Object.assign(op, fields, { revision: op.revision + 1 });
  const job = jobs.list.find((j) => j.key === op.job_key);
  job.running = op.status === 'running';
  job.operation = ['queued', 'running', 'needs_attention'].includes(op.status) ? op : undefined;
  if (op.status === 'succeeded' || op.status === 'failed') {
    Object.assign(job, { last_run: op.started || Date.now(), last_status: op.status === 'succeeded' ? 'ok' : 'error', last_summary: op.summary, last_error: op.status === 'failed' ? op.summary : '', last_duration_ms: 1200, run_count: job.run_count + 1 });
  }
}

function whole(setting, v) {
  let n = null;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v.trim()))) n = Number(v.trim());
  if (n === null) return { error: `${setting.label} must be a whole number` };
  const min = setting.min || 0;
  const max = setting.max || 0;
  if (!Number.isInteger(n) || n < min || (min < max && n > max)) return { error: `${setting.label} must be a whole number between ${min} and ${max}` };
  return { value: n };
}

function validateParams(settings, params) {
  const out = {};
  for (const [k, v] of Object.entries(params || {})) {
    const s = settings.find((x) => x.key === k);
    if (!s) return { error: `${k} is not a setting of this job` };
    if (s.type === 'bool') {
      if (typeof v !== 'boolean') return { error: `${s.label} must be true or false` };
      out[k] = v;
    } else if (s.type === 'int') {
      const r = whole(s, v);
      if (r.error) return r;
      out[k] = r.value;
    } else {
      if (typeof v !== 'string') return { error: `${s.label} must be text` };
      out[k] = v.trim();
    }
  }
  return { params: out };
}

const CHANGED = 'store: operation changed or has already started; refresh before acting';

// Answers a jobs route, or returns false for any other path.
export async function jobsAPI(state, req, res, url, { send, fail, readBody, me, rank }) {
  const m = /^\/api\/jobs(?:\/([^/]+)(?:\/(run|operations)(?:\/([^/]+)(?:\/(cancel|resolve))?)?)?)?$/.exec(url.pathname);
  if (!m) return false;
  if (!me) return fail(res, 401, 'not signed in');
  if (rank < 3) return fail(res, 403, 'insufficient role');
  const jobs = state.jobs;
  const key = m[1] ? decodeURIComponent(m[1]) : '';
  const job = jobs.list.find((j) => j.key === key);
  const body = async () => {
    const b = await readBody(req);
    if (!b) fail(res, 400, 'bad request');
    else state.requests.push({ route: `${req.method} ${url.pathname}`, body: b });
    return b;
  };

  if (!m[1] && req.method === 'GET') return send(res, 200, { jobs: jobs.list });
  if (m[1] && !m[2] && req.method === 'PATCH') {
    if (!job) return fail(res, 404, 'no such job');
    const b = await body();
    if (!b) return undefined;
    const interval = b.interval_sec;
    if (!Number.isInteger(interval) || interval < 1 || interval > 9223372036) return fail(res, 400, 'interval must be between 1 and 9223372036 seconds');
    const v = validateParams(job.settings, b.params);
    if (v.error) return fail(res, 400, v.error);
    Object.assign(job, { enabled: b.enabled === true, interval_sec: interval, params: { ...job.params, ...v.params } });
    return send(res, 200, { ok: true });
  }
  if (m[2] === 'run' && req.method === 'POST') {
    if (!job) return fail(res, 404, 'no such job');
    const b = await body();
    if (!b) return undefined;
    const id = typeof b.request_id === 'string' ? b.request_id : '';
    if (!/^[A-Za-z0-9_-]{1,128}$/.test(id)) return fail(res, 400, 'store: invalid plan spec');
    const list = jobs.ops.get(key) || [];
    let op = list.find((o) => o.request_id === id);
    if (op && op.actor !== me.username) return fail(res, 409, 'store: request id was already used for a different change');
    if (!op) {
      if (list.filter((o) => o.status === 'queued').length >= 32) return fail(res, 429, 'store: job has too many pending operations');
      op = addOperation(jobs, key, { actor: me.username, origin: 'manual', request_id: id });
      job.operation = op;
    }
    const { request_id: _, ...shown } = op;
    return send(res, 202, { operation: shown }, { Location: `/api/jobs/${encodeURIComponent(key)}/operations/${op.id}` });
  }
  if (m[2] === 'operations' && !m[3] && req.method === 'GET') {
    if (!job) return fail(res, 404, 'no such job');
    return send(res, 200, { operations: jobs.ops.get(key) || [] });
  }
  const op = m[3] ? (jobs.ops.get(key) || []).find((o) => o.id === decodeURIComponent(m[3])) : null;
  if (m[3] && !m[4] && req.method === 'GET') {
    if (!op) return fail(res, 404, 'no such operation');
    return send(res, 200, { operation: op });
  }
  if (m[4] && req.method === 'POST') {
    const b = await body();
    if (!b) return undefined;
    const reason = typeof b.reason === 'string' ? b.reason.trim() : '';
    if (!(b.expected_revision > 0) || reason === '' || Buffer.byteLength(reason) > 500) return fail(res, 400, 'store: invalid plan spec');
    if (!op) return fail(res, 404, 'store: job operation not found');
    const want = m[4] === 'cancel' ? 'queued' : 'needs_attention';
    if (op.status !== want || op.revision !== b.expected_revision) return fail(res, 409, CHANGED);
    if (m[4] === 'cancel') setOperation(jobs, op, { status: 'canceled', finished: Date.now(), summary: 'Canceled before execution.', cancel_actor: me.username, cancel_reason: reason });
    else setOperation(jobs, op, { status: 'failed', finished: Date.now(), summary: `Interrupted execution closed by operator: ${reason}`, resolution_actor: me.username, resolution_reason: reason });
    return send(res, 200, { operation: op });
  }
  return fail(res, 404, 'no such API route');
}
