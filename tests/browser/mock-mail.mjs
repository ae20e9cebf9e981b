// The e-mail part of the mock engine: the built-in templates with their
// overrides, the default provider and the installed e-mail providers, with
// the engine's request and reply shapes and refusal texts. State lives in
// `state.mail`; tests fill it directly.

const HELP = {
  name: "The recipient's display name, or their email address when no name is set.",
  org: "The organization's name.",
  plan: "The plan's name.",
  amount: 'The amount, with its currency.',
  invoice: 'The invoice number.',
  due_date: 'The date the invoice is due.',
  link: 'A link to the customer portal.',
};

const SAMPLE = { name: 'Ada Lovelace', org: 'Analytical Engines Ltd', plan: 'Professional', amount: '$29.00', due_date: '2026-10-01', invoice: 'inv_example000000', link: 'https://portal.example.com/' };

function builtin(key, name, trigger, fields, subject, description) {
  return { key, name, description, trigger, fields: fields.map((k) => ({ key: k, help: HELP[k] || '' })), subject, html: `<p>Hello {{name}},</p>\n<p>${name}.</p>`, customized: false };
}

export function newMail() {
  return {
    builtins: [
      builtin('signup_welcome', 'Welcome', 'subscription.created', ['name', 'org', 'plan', 'link'], 'Welcome to Quarnel', 'Sent right after a customer signs up on this plenth.'),
      builtin('instance_ready', 'Instance ready', '', ['name', 'org', 'plan', 'link'], 'Your {{plan}} is ready — create your administrator account', 'Sent when a hosted instance is up.'),
      builtin('invoice_issued', 'Invoice issued', 'invoice.issued', ['name', 'org', 'amount', 'due_date', 'invoice', 'link'], 'Invoice {{invoice}} — {{amount}} due {{due_date}}', 'Sent when a new invoice is cut for a billing period.'),
      builtin('payment_received', 'Payment received', 'payment.recorded', ['name', 'org', 'amount', 'invoice'], 'Payment received — {{amount}}', 'A receipt sent when a payment is recorded.'),
    ],
    overrides: new Map(), // key → {subject, html}
    provider: '', // the setting "email.default_ext"
    providers: [], // installed e-mail providers: {ext_id, name, manifest}
    sent: [], // test sends: {key, to, subject}
  };
}

export function addProvider(mail, ext_id, name, manifest = {}) {
  const p = { ext_id, name, manifest: JSON.stringify({ id: ext_id, name, version: '1.0.0', implements: 'email-provider@1', ...manifest }) };
  mail.providers.push(p);
  return p;
}

function templates(mail) {
  return mail.builtins.map((t) => {
    const o = mail.overrides.get(t.key);
    const out = o ? { ...t, ...o, customized: true } : { ...t };
    if (!out.trigger) delete out.trigger;
    return { ...out, placeholders: t.fields.map((f) => f.key) };
  });
}

const render = (text, values) => text.replace(/\{\{\s*([a-z_]+)\s*\}\}/g, (_, k) => values[k] ?? '');

// Answers an e-mail route, or returns false for any other path.
export async function mailAPI(state, req, res, url, { send, fail, readBody, me, rank }) {
  const p = url.pathname;
  const tpl = /^\/api\/settings\/emails\/([^/]+)(\/test)?$/.exec(p);
  const known = p === '/api/settings/emails' || tpl || p === '/api/providers/email/default' || p === '/api/marketplace/implements/email-provider@1' || p === '/api/marketplace/implements/email-provider%401';
  if (!known) return false;
  if (!me) return fail(res, 401, 'not signed in');
  const mail = state.mail;
  const route = `${req.method} ${p.replace(/^\/api\/settings\/emails\/[^/]+/, '/api/settings/emails/{key}')}`;
  const need = { 'GET /api/settings/emails': 3, 'PUT /api/settings/emails/{key}': 3, 'DELETE /api/settings/emails/{key}': 3, 'POST /api/settings/emails/{key}/test': 2, 'POST /api/providers/email/default': 2 }[route] ?? 1;
  if (rank < need) return fail(res, 403, 'insufficient role');
  const body = async () => {
    const b = await readBody(req);
    if (!b) fail(res, 400, 'bad request');
    else state.requests.push({ route: `${req.method} ${p}`, body: b });
    return b;
  };
  const key = tpl ? decodeURIComponent(tpl[1]) : '';
  const known_key = mail.builtins.some((t) => t.key === key);

  switch (route) {
    case 'GET /api/marketplace/implements/email-provider@1':
    case 'GET /api/marketplace/implements/email-provider%401':
      return send(res, 200, { extensions: mail.providers });
    case 'GET /api/providers/email/default':
      return send(res, 200, { ext_id: mail.provider });
    case 'POST /api/providers/email/default': {
      const b = await body();
      if (!b) return undefined;
      const id = typeof b.ext_id === 'string' ? b.ext_id : '';
      if (id && !mail.providers.some((x) => x.ext_id === id)) return fail(res, 400, 'not an installed email provider');
      mail.provider = id;
      return send(res, 200, { ok: true, ext_id: id });
    }
    case 'GET /api/settings/emails':
      return send(res, 200, { templates: templates(mail), provider_ext: mail.provider, portal_link: SAMPLE.link });
    case 'PUT /api/settings/emails/{key}': {
      const b = await body();
      if (!b) return undefined;
      if (!known_key) return fail(res, 400, `no such email template: ${key}`);
      if (typeof b.subject !== 'string' || b.subject.trim() === '') return fail(res, 400, 'subject is required');
      mail.overrides.set(key, { subject: b.subject.trim(), html: typeof b.html === 'string' ? b.html : '' });
      return send(res, 200, { ok: true });
    }
    case 'DELETE /api/settings/emails/{key}':
      state.requests.push({ route: `${req.method} ${p}`, body: {} });
      if (!known_key) return fail(res, 404, `no such email template: ${key}`);
      mail.overrides.delete(key);
      return send(res, 200, { ok: true });
    case 'POST /api/settings/emails/{key}/test': {
      const b = await body();
      if (!b) return undefined;
      const to = typeof b.to === 'string' ? b.to.trim() : '';
      if (!to || !to.includes('@')) return fail(res, 400, 'a recipient email address is required');
      const t = templates(mail).find((x) => x.key === key);
      if (!t) return fail(res, 404, 'no such email template');
      if (!mail.provider) return fail(res, 400, 'no default email provider configured');
      const subject = render(t.subject, SAMPLE);
      mail.sent.push({ key, to, subject });
      return send(res, 200, { ok: true, subject, provider: mail.provider, message_id: `<test-${mail.sent.length}@mock>` });
    }
    default:
      return fail(res, 404, 'no such API route');
  }
}
