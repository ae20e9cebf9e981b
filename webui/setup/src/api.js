// Calls of the wizard API under /api/setup/. Every reply is either a JSON
// object or an object with `error`; failures become an ApiError whose message
// is what the operator is shown.
import { keyHeaders } from './key.js';
import { ApiError } from '../../shared/api-error.js';

export { ApiError };

// The text shown for a failed reply: the reply's `error`, else its status text.
export function replyErrorMessage(status, statusText, body) {
  if (body && typeof body === 'object' && typeof body.error === 'string' && body.error.trim() !== '') {
    return body.error;
  }
  if (statusText) return statusText;
  return `request failed (HTTP ${status})`;
}

function parseBody(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// Turns a fetch Response (status, statusText, text()) into the reply object
// or throws ApiError.
export async function readReply(res) {
  const body = parseBody(await res.text());
  if (res.status < 200 || res.status > 299) {
    throw new ApiError(replyErrorMessage(res.status, res.statusText, body), res.status, body);
  }
  if (!body || typeof body !== 'object' || Array.isArray(body)) {
    throw new ApiError('the engine sent an unreadable reply', res.status, body);
  }
  return body;
}

// A client bound to a fetch function and a way to read the key in force.
export function createClient(fetchFn, getKey) {
  async function call(method, path, body, { withKey = true } = {}) {
    const headers = { Accept: 'application/json', ...(withKey ? keyHeaders(getKey()) : {}) };
    const init = { method, headers, cache: 'no-store', credentials: 'same-origin' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetchFn(path, init);
    } catch (err) {
      throw new ApiError('cannot reach the engine', 0, null);
    }
    return readReply(res);
  }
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
