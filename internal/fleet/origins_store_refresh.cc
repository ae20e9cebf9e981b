// Refreshing an origin from its provider: the one store operation that
// calls out, through the extension host, while holding no connection.
#include "base/json.h"
#include "exthost/invoker.h"
#include "fleet/origins_store.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

// Encoded with the short keys `account` and `ref`, so a bound node sends for example
// {"account":"main","ref":"srv-1"}.
struct DescribeRequest {
  std::string account;
  std::string ref;
};
template <class F>
void JsonFields(F& f, DescribeRequest& r) {
  f("account", r.account);
  f("ref", r.ref);
}

struct DescribeReply {
  std::string error;
  bool found = false;
  json::Raw server;
};
template <class F>
void JsonFields(F& f, DescribeReply& r) {
  f("error", r.error);
  f("found", r.found);
  f("server", r.server);
}

// Picks just the location out of the provider's server object; the whole object travels on as raw
// text.
struct ServerLocation {
  std::string location;
};
template <class F>
void JsonFields(F& f, ServerLocation& s) {
  f("location", s.location);
}

}  // namespace

Error OriginStore::RefreshOriginFromProvider(const Context& ctx, std::string_view node_id, std::string_view actor) {
  if (!ext_) return exthost::ErrNoExtensionHost;
  Result<std::optional<NodeOrigin>> origin = NodeOriginOf(ctx, node_id);
  if (!origin.ok()) return origin.error();
  // An origin with an empty reference names no server to ask about, so it ends like a missing
  // origin: success, with no call made.
  if (!*origin || (*origin)->ProviderRef.empty()) return Error();
  const NodeOrigin& o = **origin;
  Result<std::string> reply =
      ext_->Invoke(ctx, {o.ExtID, "describe", json::Encode(DescribeRequest{o.Account, o.ProviderRef})});
  // The mark lets callers match ErrProviderFailed while the text stays that of the cause.
  if (!reply.ok()) return Error::Marked(Errorf("provider: %w", reply.error()), ErrProviderFailed);
  DescribeReply answer;
  if (json::Decode(*reply, answer)) return ErrInvalidDescribeReply;
  // Tested before `found`: a reply carrying both an error and a server is a failure and leaves the
  // origin untouched.
  if (!answer.error.empty()) return Error::Marked(Error::New("provider: " + answer.error), ErrProviderFailed);
  if (!answer.found) return Error();
  // A failed decode is ignored on purpose: the location then stays empty, and RefreshNodeOrigin
  // keeps the stored region when given a blank one.
  ServerLocation where;
  (void)json::Decode(answer.server.text, where);
  return RefreshNodeOrigin(ctx, node_id, where.location, actor, answer.server.text);
}

}  // namespace quarnel::fleet
