// Rules and request bodies of the administrators form.

export const ROLES = ['admin', 'operator', 'viewer'];
export const MIN_PASSWORD = 8;

const length = (s) => [...(s || '')].length;

export function canSubmitUser(mode, form) {
  if (mode === 'create') return form.username.trim() !== '' && length(form.password) >= MIN_PASSWORD;
  return form.password === '' || length(form.password) >= MIN_PASSWORD;
}

export function createUserRequest(form) {
  return { username: form.username.trim(), name: form.name, email: form.email, role: form.role, password: form.password };
}

// The engine replaces e-mail, name and role on every update, so all three are
// always sent; the password only when a new one was typed.
export function updateUserRequest(form) {
  const body = { email: form.email, name: form.name, role: form.role };
  if (form.password) body.password = form.password;
  return body;
}
