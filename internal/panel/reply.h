// The console API's reply conventions: JSON documents with status 200,
// failures as {"error": message} with a chosen status, request bodies read
// with a 16 KiB bound, and the one mapping from store errors to statuses.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/server.h"

namespace quarnel::panel {

inline constexpr size_t kBodyLimit = 16384;

// Writes v as JSON with "Content-Type: application/json" and a line feed;
// sets no status (200 unless the handler set one).
template <typename T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  std::string body = json::Encode(v);
  body.push_back('\n');
  (void)w.Write(body);  // a gone client is not an error worth reporting
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message);

// Decodes the body's first JSON value into out; on any failure answers 400
// "bad request" and returns the error (the caller then returns at once).
template <typename T>
Error readJSON(http::ResponseWriter& w, http::Request& r, T& out) {
  Result<std::string> body = r.ReadBody(kBodyLimit);
  Error err = body.ok() ? json::DecodePrefix(*body, out) : body.error();
  if (err) writeErr(w, 400, "bad request");
  return err;
}

// As readJSON, but from at most the first 16 KiB and without replying.
template <typename T>
Error readJSONOptional(http::Request& r, T& out) {
  std::string body;
  char buf[4096];
  while (body.size() < kBodyLimit) {
    Result<size_t> n = r.ReadSome(buf, std::min(sizeof buf, kBodyLimit - body.size()));
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  return json::DecodePrefix(body, out);
}

// The HTTP status for a store error: 503 a change still completing, 404 a
// missing record, 403 authority, 400 invalid input, 409 a conflict with the
// current state, 502 anything else.
int commercialStatus(const Error& err);

}  // namespace quarnel::panel
