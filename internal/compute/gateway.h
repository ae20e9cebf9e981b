// The console's way to compute providers: the records of the
// "compute-provider@1" verbs, shared with the store code that calls the
// same verbs, and Gateway, the one path from a console handler to a
// provider's verb. Gateway is built once at start-up over the node origins,
// the installed extensions and the extension host; it keeps no state of
// its own, so any request thread (or the settler of provider operations)
// may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "exthost/invoker.h"

namespace quarnel::fleet {
class OriginStore;
}
namespace quarnel::marketplace {
class ExtensionStore;
}

namespace quarnel::compute {

// An installed compute provider as the console lists it.
struct computeProvider {
  std::string ext_id;
  std::string name;
  std::string version;
  std::string slug;
  std::string account_label;  // the provider's word for an account
  json::Raw account_fields;   // the manifest's list, passed on unread
};
template <class F>
void JsonFields(F& f, computeProvider& p) {
  f("ext_id", p.ext_id);
  f("name", p.name);
  f("version", p.version);
  f("slug", p.slug, json::kOmitEmpty);
  f("account_label", p.account_label, json::kOmitEmpty);
  f("account_fields", p.account_fields, json::kOmitEmpty);
}

struct nodeRef {
  std::string node_id;
  std::string name;
};
template <class F>
void JsonFields(F& f, nodeRef& r) {
  f("node_id", r.node_id);
  f("name", r.name);
}

// A fleet node that looks like a provider's server.
struct nodeMatch {
  std::string node_id;
  std::string name;
  std::string via;  // "address" or "hostname"
};
template <class F>
void JsonFields(F& f, nodeMatch& m) {
  f("node_id", m.node_id);
  f("name", m.name);
  f("via", m.via);
}

// A provider's description of one server (replies of "servers" and
// "create"); bound_node and matches are the engine's, filled by discovery.
struct discoveredServer {
  std::string provider_ref;
  std::string name;
  std::string status;
  std::vector<std::string> addresses;  // plain addresses or CIDR ranges
  std::string location;
  std::string server_type;
  std::string image;
  std::string created;
  json::Raw meta;
  std::optional<nodeRef> bound_node;
  std::vector<nodeMatch> matches;
  bool managed = false;  // carries the system's ownership label
  std::string node_id;
};
template <class F>
void JsonFields(F& f, discoveredServer& s) {
  f("provider_ref", s.provider_ref);
  f("name", s.name);
  f("status", s.status);
  f("addresses", s.addresses, json::kOmitEmpty);
  f("location", s.location, json::kOmitEmpty);
  f("server_type", s.server_type, json::kOmitEmpty);
  f("image", s.image, json::kOmitEmpty);
  f("created", s.created, json::kOmitEmpty);
  f("meta", s.meta, json::kOmitEmpty);
  f("bound_node", s.bound_node, json::kOmitEmpty);
  f("matches", s.matches, json::kOmitEmpty);
  f("managed", s.managed, json::kOmitEmpty);
  f("node_id", s.node_id, json::kOmitEmpty);
}

// The request of the verbs that name one server of an account: describe,
// release, the power verbs and delete.
struct serverRequest {
  std::string account;
  std::string ref;
};
template <class F>
void JsonFields(F& f, serverRequest& r) {
  f("account", r.account);
  f("ref", r.ref);
}

// The reply of the operation verbs (power, delete, poll): "pending" with an
// op_ref is accepted and still running at the provider.
struct providerResult {
  std::string status;
  std::string op_ref;
  std::string error;
};
template <class F>
void JsonFields(F& f, providerResult& r) {
  f("status", r.status);
  f("op_ref", r.op_ref);
  f("error", r.error);
}

// The mark of a reply whose "error" the provider filled in, as against a
// call that failed on its way (the host, the module): both also answer
// for fleet::ErrProviderFailed.
extern const Error ErrProviderAnswered;

// A create that the provider refused and certainly did not carry out;
// returned wrapped with the provider's text.
inline const Error ErrProviderRejected =
    Error::New("store: provider rejected server creation", ErrorKind::kUnavailable);

// The error a verb's reply describes: none for a reply that does not parse
// or has no "error" text; for "create" with "create_outcome" "rejected",
// ErrProviderRejected wrapped with the text; otherwise "provider: " and the
// text.
Error providerReplyError(std::string_view verb, std::string_view reply);

// The HTTP status of a node-origin failure, by the store's sentinels.
int originStatus(const Error& err);
// The same for a gateway failure: 502 for the provider's own.
int computeStatus(const Error& err);

class Gateway {
 public:
  // origins and extensions: borrowed. host null: no extension host.
  Gateway(fleet::OriginStore& origins, const marketplace::ExtensionStore& extensions, exthost::Invoker* host)
      : origins_(origins), extensions_(extensions), host_(host) {}

  // The verb's reply bytes. The extension is checked first (installed,
  // enabled, a compute provider: the store's refusal unchanged), so that a
  // missing host never hides a wrong id; then exthost::ErrNoExtensionHost
  // without a host, "provider: " and the host's error, or the reply's
  // providerReplyError.
  Result<std::string> invokeCompute(const Context& ctx, std::string_view ext_id, std::string_view verb,
                                    const std::string& payload);
  // The checks invokeCompute makes before it calls: the extension, then
  // the host.
  Error usable(const Context& ctx, std::string_view ext_id);

  // Asks the provider to manage the server for the node (adopt) or to stop
  // managing it (release); the reply's "ok", false without an extension id
  // or reference, on any failure and on a reply without a readable "ok".
  bool ownServer(const Context& ctx, std::string_view ext_id, std::string_view account, std::string_view ref,
                 std::string_view node_id, bool adopt);

  // The installed, enabled compute providers in stored order; an extension
  // whose manifest does not parse is left out.
  Result<std::vector<computeProvider>> computeProviderList(const Context& ctx);

  // The one origin store of the engine, whose lock keeps one provider
  // server bound to one node.
  fleet::OriginStore& origins() { return origins_; }

 private:
  // The checked extension's id.
  Result<std::string> callable(const Context& ctx, std::string_view ext_id);

  fleet::OriginStore& origins_;
  const marketplace::ExtensionStore& extensions_;
  exthost::Invoker* const host_;  // borrowed; null: not available
};

}  // namespace quarnel::compute
