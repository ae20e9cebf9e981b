// The console's API client. Every call carries the session cookie and asks
// for no caching; a status outside 200-299 becomes an ApiError that keeps the
// status and the parsed reply, with the message the screens show.
import { ApiError } from '../../shared/api-error.js';

export { ApiError };

export function errorMessage(status, statusText, body) {
  if (body && typeof body === 'object' && typeof body.error === 'string' && body.error !== '') return body.error;
  if (statusText) return statusText;
  return 'request failed';
}

function parse(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Turns a fetch Response into the parsed reply or throws ApiError.
export async function readResponse(res) {
  const body = parse(await res.text());
  if (res.status < 200 || res.status > 299) throw new ApiError(errorMessage(res.status, res.statusText, body), res.status, body);
  return body;
}

// A client over a fetch function. `onUnauthorized` hears every 401 so the
// frame can return to the sign-in screen when a session ends mid-use.
export function createApi(fetchFn, { onUnauthorized = () => {} } = {}) {
  async function request(method, path, body) {
    const init = { method, credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'application/json' } };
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
      return await readResponse(res);
    } catch (err) {
      if (err.status === 401 && path !== '/api/auth/login') onUnauthorized(err);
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
