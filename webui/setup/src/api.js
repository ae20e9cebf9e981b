// Calls of the wizard API under /api/setup/. Every reply is either a JSON
// object or an object with `error`; failures become an ApiError whose message
// is what the operator is shown.
import { keyHeaders } from './key.js';
import { ApiError } from '../../shared/api-error.js';
import { createApiClient, readReply as readSharedReply, replyMessage } from '../../shared/api-client.js';

export { ApiError };

// The text shown for a failed reply: the reply's `error`, else its status text.
export function replyErrorMessage(status, statusText, body) {
  return replyMessage(status, statusText, body, {
    usable: (t) => t.trim() !== '',
    fallback: (s) => `request failed (HTTP ${s})`,
  });
}

// Turns a fetch Response (status, statusText, text()) into the reply object
// or throws ApiError.
export async function readReply(res) {
  const body = await readSharedReply(res, replyErrorMessage);
  if (!body || typeof body !== 'object' || Array.isArray(body)) {
    throw new ApiError('the engine sent an unreadable reply', res.status, body);
  }
  return body;
}

// A client bound to a fetch function and a way to read the key in force.
export function createClient(fetchFn, getKey) {
  const withKey = createApiClient(fetchFn, { headers: () => keyHeaders(getKey()), read: readReply });
  const without = createApiClient(fetchFn, { read: readReply });
  const call = (method, path, body, { withKey: keyed = true } = {}) =>
    (keyed ? withKey : without).request(method, path, body);
  return {
    version: () => call('GET', '/api/setup/version'),
    status: (opts) => call('GET', '/api/setup/status', undefined, opts),
    testDB: (db) => call('POST', '/api/setup/test-db', db),
    finish: (req) => call('POST', '/api/setup/finish', req),
    reconnect: (req) => call('POST', '/api/setup/reconnect', req),
  };
}

// What the status reply means for the page: the wizard, an engine that is
// already installed, or a key problem.
export function classifyStatus(result) {
  if (result.ok) {
    return result.body && result.body.mode === 'setup' ? 'setup' : 'installed';
  }
  const { status } = result.error;
  // A 2xx that is not a JSON object is still an answer without mode "setup".
  return status === 410 || (status >= 200 && status <= 299) ? 'installed' : 'locked';
}

// Runs a client call and returns {ok, body} or {ok: false, error}.
export async function settle(promise) {
  try {
    return { ok: true, body: await promise };
  } catch (error) {
    return { ok: false, error };
  }
}
