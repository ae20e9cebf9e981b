// What the frame does with the answer of GET /api/me or of a sign-in.

export const RETRY_ME_MS = 2000;

// The signed-in user of a reply, or null when the reply carries none: a 200
// that is not the engine's user record (a proxy page, an older engine) must
// not leave the frame with a session but no user.
export function replyUser(reply) {
  const user = reply && typeof reply === 'object' ? reply.user : null;
  if (!user || typeof user !== 'object' || typeof user.username !== 'string' || user.username === '') return null;
  return user;
}

// GET /api/me: a user starts the session, 401 asks for a sign-in, and
// anything else (no reply, another status, a reply without a user) is
// retried.
export function meOutcome(err, reply) {
  if (err) return err.status === 401 ? { state: 'signin' } : { state: 'retry' };
  const user = replyUser(reply);
  if (!user) return { state: 'retry' };
  return { state: 'ready', user, version: typeof reply.version === 'string' ? reply.version : '' };
}

// The stream of changes the signed-in user's frame follows.
export function streamFor(user) {
  return user && user.role === 'customer' ? '/api/portal/stream' : '/api/stream';
}
