// The console API's reply conventions over http/jsonapi: JSON documents,
// failures as {"error": message} ending with a line feed, request bodies
// read with a 16 KiB bound, and the reply for a failed store operation.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "http/jsonapi.h"
#include "users/store.h"

namespace quarnel::store {
class Store;
struct EventSpec;
}  // namespace quarnel::store

namespace quarnel::panel {

inline constexpr size_t kBodyLimit = http::kJSONBodyLimit;
// The console listener's limit on a reply, and how long before it a
// request's context ends: a handler whose wait runs out (an extension call
// at its deadline, a store call) still has the margin to answer with its
// error before the connection is closed.
inline constexpr std::chrono::seconds kReplyLimit{60};
inline constexpr std::chrono::seconds kReplyMargin{5};

template <typename T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  http::WriteJSON(w, v);
}

// 202 with v as JSON: the work was accepted and goes on elsewhere.
template <typename T>
void writeAccepted(http::ResponseWriter& w, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  writeJSON(w, v);
}

inline void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteError(w, status, message);
}

template <typename T>
Error readJSON(http::ResponseWriter& w, http::Request& r, T& out) {
  return http::ReadJSON(w, r, out);
}

template <typename T>
Error readJSONOptional(http::Request& r, T& out) {
  return http::ReadJSONOptional(r, out);
}

// The HTTP status for a store error: 503 for a change still completing,
// otherwise by its kind (http::StatusFor); 500 for an unclassified error.
int commercialStatus(const Error& err);

// The reply for a failed store operation: its status and own text for a
// classified error, else 500 "internal error" with the error logged.
void writeStoreErr(http::ResponseWriter& w, const http::Request& r, const Error& err);

// A failure that a route answers with a fixed status: the error's own text
// when it has a kind, else "internal error", logged.
void writeErrAs(http::ResponseWriter& w, const http::Request& r, int status, const Error& err);
// writeErrAs with 502, for a failed store call.
void writeBadGateway(http::ResponseWriter& w, const http::Request& r, const Error& err);

// The reply of a commercial write route's failed store operation: as
// writeStoreErr, but an unclassified error (a database failure, races
// beyond the store's retries) is 502 "internal error", logged.
void writeCommercialErr(http::ResponseWriter& w, const http::Request& r, const Error& err);

// Appends an audit event on its own; a failure is logged, never the
// caller's: the change it records has already been made.
void audit(const http::Request& r, store::Store& st, const store::EventSpec& spec);

template <typename Refs>
struct ReferencedReply {
  std::string error;
  Refs references;
};
template <class F, typename Refs>
void JsonFields(F& f, ReferencedReply<Refs>& r) {
  f("error", r.error);
  f("references", r.references);
}

// The 409 of a delete refused because other records depend on it: the
// refusal's text with what load() (returning Result<Refs>) finds now, or the
// text alone when that cannot be loaded.
template <typename Load>
void writeReferenced(http::ResponseWriter& w, const Error& refusal, Load&& load) {
  auto refs = load();
  if (!refs.ok()) return writeErr(w, 409, refusal.message());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(409);
  writeJSON(w, ReferencedReply<std::decay_t<decltype(*refs)>>{refusal.message(), std::move(*refs)});
}

struct OkReply {
  bool ok = true;
};
template <class F>
void JsonFields(F& f, OkReply& r) {
  f("ok", r.ok);
}

// A commercial action's reply: {"ok": true}, or writeCommercialErr's for
// its refusal.
void writeCommercialDone(http::ResponseWriter& w, const http::Request& r, const Error& err);

struct UserReply {
  users::User user;
};
template <class F>
void JsonFields(F& f, UserReply& r) {
  f("user", r.user);
}

}  // namespace quarnel::panel
