// JSON API replies shared by the console and the install wizard: values
// written as JSON, failures as {"error": message}, request bodies read into
// records with a size bound, and the one mapping from an error's kind to an
// HTTP status. Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/server.h"

namespace quarnel::http {

inline constexpr size_t kJSONBodyLimit = 16384;

// Whether a reply body ends with a line feed: the console's do, the
// wizard's error replies do not.
enum class Newline { kYes, kNo };

namespace detail {
void WriteBody(ResponseWriter& w, std::string body, Newline nl);
}  // namespace detail

// Writes v as JSON with "Content-Type: application/json"; sets no status
// (200 unless the handler chose one). A gone client is not reported.
template <typename T>
void WriteJSON(ResponseWriter& w, const T& v, Newline nl = Newline::kYes) {
  detail::WriteBody(w, json::Encode(v), nl);
}

// The status, then {"error": message}.
void WriteError(ResponseWriter& w, int status, std::string_view message, Newline nl = Newline::kYes);

// Decodes the body's first JSON value (at most limit bytes) into out; on any
// failure answers 400 "bad request" and returns the error, and the caller
// returns at once.
template <typename T>
Error ReadJSON(ResponseWriter& w, Request& r, T& out, Newline nl = Newline::kYes, size_t limit = kJSONBodyLimit) {
  Result<std::string> body = r.ReadBody(limit);
  Error err = body.ok() ? json::DecodePrefix(*body, out) : body.error();
  if (err) WriteError(w, 400, "bad request", nl);
  return err;
}

// As ReadJSON, from at most the first limit bytes and without replying.
template <typename T>
Error ReadJSONOptional(Request& r, T& out, size_t limit = kJSONBodyLimit) {
  std::string body;
  char buf[4096];
  while (body.size() < limit) {
    Result<size_t> n = r.ReadSome(buf, std::min(sizeof buf, limit - body.size()));
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  return json::DecodePrefix(body, out);
}

// 404 not found, 400 invalid, 409 conflict, 403 forbidden, 503 unavailable,
// 500 internal and unclassified.
int StatusFor(ErrorKind kind);

// The reply for a failed operation: an error of a known kind with its
// status and its own message; any other error as 500 "internal error",
// logged with the request's method and path, so that unclassified texts
// (a database host, a driver's words) never reach the client.
void WriteFailure(ResponseWriter& w, const Request& r, const Error& err, Newline nl = Newline::kYes);

}  // namespace quarnel::http
