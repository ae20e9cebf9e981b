// The console's API client (webui/shared/api-client.js): a 401 outside the
// sign-in itself tells the frame that the session ended mid-use.
import { ApiError } from '../../shared/api-error.js';
import { createApiClient, readReply, replyMessage } from '../../shared/api-client.js';

export { ApiError };

export function errorMessage(status, statusText, body) {
  return replyMessage(status, statusText, body);
}

export function readResponse(res) {
  return readReply(res, errorMessage);
}

export function createApi(fetchFn, { onUnauthorized = () => {} } = {}) {
  return createApiClient(fetchFn, {
    read: readResponse,
    onError: (err, path) => {
      if (err.status === 401 && path !== '/api/auth/login') onUnauthorized(err);
    },
  });
}
