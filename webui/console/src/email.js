// The e-mail screens' rules: the templates list's filter and sort, when a
// template may be saved or tested, and placeholders put in at the caret.

export const placeholder = (key) => `{{${key}}}`;

// `text` with `snippet` in place of its selection from `start` to `end`, and
// the caret just after the snippet. Positions out of range are clamped, so a
// field that never had the focus takes the snippet at its end.
export function insertAt(text, start, end, snippet) {
  const s = String(text ?? '');
  const clamp = (n, d) => (Number.isInteger(n) ? Math.max(0, Math.min(s.length, n)) : d);
  const a = clamp(start, s.length);
  const b = Math.max(a, clamp(end, a));
  return { text: s.slice(0, a) + snippet + s.slice(b), caret: a + snippet.length };
}

export const templateStatus = (t) => (t.customized ? 'edited' : 'default');

// Templates whose name, key or trigger holds the text (any case).
export function filterTemplates(list, text) {
  const needle = String(text ?? '').trim().toLowerCase();
  const rows = Array.isArray(list) ? list : [];
  if (!needle) return rows;
  return rows.filter((t) => [t.name, t.key, t.trigger].some((v) => String(v ?? '').toLowerCase().includes(needle)));
}

const SORT_KEYS = { name: (t) => t.name, trigger: (t) => t.trigger || '', status: templateStatus };

// A sorted copy by name, trigger or status; equal rows keep the engine's order.
export function sortTemplates(list, { sort, dir }) {
  const key = SORT_KEYS[sort] || SORT_KEYS.name;
  const sign = dir === 'desc' ? -1 : 1;
  return (list || [])
    .map((t, i) => [t, i])
    .sort(([a, i], [b, j]) => sign * String(key(a)).localeCompare(String(key(b)), undefined, { sensitivity: 'base' }) || i - j)
    .map(([t]) => t);
}

// A save is offered when the subject is not blank and something changed.
export function canSaveTemplate(template, form) {
  if (String(form.subject ?? '').trim() === '') return false;
  return form.subject !== template.subject || form.html !== template.html;
}

// A test needs a default provider and an address with "@".
export function canSendTest(provider, to) {
  return !!provider && String(to ?? '').trim().includes('@');
}
