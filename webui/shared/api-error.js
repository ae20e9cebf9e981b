// A failed API call, as both applications report it: the message the screens
// show, the HTTP status (0 when no reply arrived) and the parsed reply.
export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}
