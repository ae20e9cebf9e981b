// The node page's extensions tab: the role form built from an extension's
// manifest, what it sends, and how a role test's answer reads.

export const MODES = ['managed', 'existing'];

export function manifestOf(ext) {
  try {
    const m = JSON.parse(ext?.manifest || '{}');
    return m && typeof m === 'object' && !Array.isArray(m) ? m : {};
  } catch {
    return {};
  }
}

// The role settings an extension's manifest declares; "secret" ones hold
// credentials that go only to the extension.
export function roleFields(ext) {
  const f = manifestOf(ext).role_fields;
  return (Array.isArray(f) ? f : []).filter((x) => x && typeof x.key === 'string' && x.key !== '');
}

export const isSecret = (field) => field.type === 'secret';

// The form's values from a stored configuration: declared fields take the
// stored value, else their default; secrets always start empty, since the
// engine never has them to give back.
export function roleValues(fields, config) {
  const stored = config && typeof config === 'object' && !Array.isArray(config) ? config : {};
  const values = {};
  for (const f of fields) {
    if (isSecret(f)) values[f.key] = '';
    else if (Object.hasOwn(stored, f.key)) values[f.key] = typeof stored[f.key] === 'string' ? stored[f.key] : JSON.stringify(stored[f.key]);
    else values[f.key] = f.default === undefined || f.default === null ? '' : String(f.default);
  }
  return values;
}

// A configuration typed as JSON: an object, or the reason it is not one.
export function parseConfig(text) {
  const t = String(text ?? '').trim();
  if (t === '') return { value: {}, error: '' };
  try {
    const v = JSON.parse(t);
    if (v && typeof v === 'object' && !Array.isArray(v)) return { value: v, error: '' };
  } catch {
    // falls through to the message
  }
  return { value: null, error: 'The configuration must be a JSON object, such as {"port": 5432}.' };
}

// What the role routes take from the form: the mode, the configuration
// (declared fields, or the JSON text when none are declared) and, for an
// existing installation, the secrets that were typed. `form` is {mode,
// values, json, firstSecrets}.
export function roleRequest(fields, form) {
  const secrets = {};
  let config = {};
  if (fields.length === 0) {
    const parsed = parseConfig(form.json);
    if (parsed.error) return { error: parsed.error };
    config = parsed.value;
  } else {
    for (const f of fields) {
      const v = form.values[f.key] ?? '';
      if (isSecret(f)) {
        if (form.mode === 'existing' && v !== '') secrets[f.key] = v;
      } else if (v !== '') {
        config[f.key] = v;
      }
    }
  }
  // A required secret is asked for when an installation is first attached;
  // later the extension already holds it.
  const needed = (f) => (isSecret(f) ? form.mode === 'existing' && !!form.firstSecrets : true);
  const missing = fields.find((f) => f.required && needed(f) && String(form.values[f.key] ?? '').trim() === '');
  if (missing) return { error: `${missing.label || missing.key} is required.` };
  const body = { mode: form.mode, config };
  if (Object.keys(secrets).length > 0) body.secrets = secrets;
  return { body };
}

// How the answer of a role test reads: a verdict of the control plane, or
// the node command a delegated test was queued as.
export function testOutcome(reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  if (r.accepted) return { intent: 'info', command: r.command || '', text: `Test queued as command ${r.command || ''}; its result shows when the node answers.` };
  if (r.unavailable) return { intent: 'warning', text: `The test could not run now${r.error ? `: ${r.error}` : '.'}` };
  if (r.ok) return { intent: 'success', text: `Test passed${r.summary ? `: ${r.summary}` : '.'}` };
  return { intent: 'error', text: `Test failed${r.error ? `: ${r.error}` : '.'}` };
}

// The registry resources an extension owns that a node may serve.
export function extensionResources(resources, extID) {
  return (Array.isArray(resources) ? resources : []).filter((r) => r.ext_id === extID && (r.status || 'active') === 'active');
}
