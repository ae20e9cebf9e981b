// The one way both applications call the engine's JSON API: the session
// cookie travels, nothing is cached, a JSON body goes with its type, and a
// reply that cannot be reached or parsed becomes an ApiError. Each
// application chooses how a failed reply is worded and what a success must
// look like.
import { ApiError } from './api-error.js';

// The parsed reply; text that is not JSON stays text, an empty body is null.
export function parseBody(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The reply's `error` when it is a text that `usable` accepts, else the
// status text, else the fallback for the status.
export function replyMessage(status, statusText, body, { usable = (t) => t !== '', fallback = () => 'request failed' } = {}) {
  if (body && typeof body === 'object' && typeof body.error === 'string' && usable(body.error)) return body.error;
  if (statusText) return statusText;
  return fallback(status);
}

// A fetch Response (status, statusText, text()) as the parsed reply, or an
// ApiError with the status, the message and the parsed reply.
export async function readReply(res, message = replyMessage) {
  const body = parseBody(await res.text());
  if (res.status < 200 || res.status > 299) throw new ApiError(message(res.status, res.statusText, body), res.status, body);
  return body;
}

// A client over a fetch function. `headers()` adds headers to every call;
// `read(res)` turns a Response into the reply (readReply by default);
// `onError(err, path)` hears every failed reply before it is thrown.
export function createApiClient(fetchFn, { headers = () => ({}), read = readReply, onError = () => {} } = {}) {
  async function request(method, path, body) {
    const init = {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { Accept: 'application/json', ...headers() },
    };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetchFn(path, init);
    } catch {
      throw new ApiError('cannot reach the engine', 0, null);
    }
    try {
      return await read(res);
    } catch (err) {
      onError(err, path);
      throw err;
    }
  }
  return {
    request,
    get: (path) => request('GET', path),
    post: (path, body) => request('POST', path, body),
    patch: (path, body) => request('PATCH', path, body),
    put: (path, body) => request('PUT', path, body),
    del: (path) => request('DELETE', path),
  };
}
