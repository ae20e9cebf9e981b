/*
 * Turns console requests into provider verbs and origin-store calls and writes the results as
 * JSON. The local structs are the wire forms, with JsonFields naming the keys for reading and for
 * writing. A handler that needs a provider calls gateway_ and maps a failure to an HTTP status.
 * Binding and unbinding change the origin store first and tell the provider afterwards, so the
 * stored row decides the outcome. Verifying runs the other way: the provider is asked first, and
 * the origin is refreshed only if it still knows the server.
 */
#include "compute/gateway_api.h"

#include <map>
#include <optional>

#include "base/json.h"
#include "compute/discovery.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "fleet/telemetry_store.h"
#include "panel/reply.h"

namespace quarnel::compute {

namespace {

using panel::Caller;

struct ProvidersReply {
  std::vector<computeProvider> providers;
};
template <class F>
void JsonFields(F& f, ProvidersReply& r) {
  f("providers", r.providers);
}

struct AccountRequest {
  std::string account;
};
template <class F>
void JsonFields(F& f, AccountRequest& r) {
  f("account", r.account);
}

// Read from the console and then encoded again as the payload of "servers", so a field added here
// also reaches the provider.
struct DiscoverRequest {
  std::string account;
  std::string scope;
};
template <class F>
void JsonFields(F& f, DiscoverRequest& r) {
  f("account", r.account);
  f("scope", r.scope);
}

// Decoded from the provider's reply and encoded again for the console; a key that discoveredServer
// does not name is dropped on the way.
struct Inventory {
  std::vector<discoveredServer> servers;
};
template <class F>
void JsonFields(F& f, Inventory& r) {
  f("servers", r.servers);
}

struct OriginReply {
  // Written without kOmitEmpty, so an unbound node shows as "origin":null instead of a missing
  // key.
  std::optional<fleet::NodeOrigin> origin;
  std::vector<computeProvider> providers;
};
template <class F>
void JsonFields(F& f, OriginReply& r) {
  f("origin", r.origin);
  f("providers", r.providers);
}

struct BindRequest {
  std::string ext_id;
  std::string account;
  std::string provider_ref;
  std::string region;
  // Passed to the store unread; the store refuses a list and keeps null as {}.
  json::Raw attrs;
  std::string source;
};
template <class F>
void JsonFields(F& f, BindRequest& r) {
  f("ext_id", r.ext_id);
  f("account", r.account);
  f("provider_ref", r.provider_ref);
  f("region", r.region);
  f("attrs", r.attrs);
  f("source", r.source);
}

// "ok" true with "adopted" false means the node is bound but the provider did not take the server
// over. Failures go out as error replies and not in this form.
struct BindReply {
  bool ok = true;
  fleet::NodeOrigin origin;
  bool adopted = false;
};
template <class F>
void JsonFields(F& f, BindReply& r) {
  f("ok", r.ok);
  f("origin", r.origin);
  f("adopted", r.adopted);
}

struct UnbindReply {
  bool ok = true;
  bool released = false;
};
template <class F>
void JsonFields(F& f, UnbindReply& r) {
  f("ok", r.ok);
  f("released", r.released);
}

struct DescribeReply {
  // The default makes a reply without "found" count as a server the provider does not know.
  bool found = false;
  json::Raw server;
};
template <class F>
void JsonFields(F& f, DescribeReply& r) {
  f("found", r.found);
  f("server", r.server);
}

// Picks the one key that verify needs out of the raw server object; the object itself is passed on
// as text.
struct ServerLocation {
  std::string location;
};
template <class F>
void JsonFields(F& f, ServerLocation& s) {
  f("location", s.location);
}

struct VerifyReply {
  bool ok = true;
  json::Raw server;  // as the provider sent it; empty writes null
};
template <class F>
void JsonFields(F& f, VerifyReply& r) {
  f("ok", r.ok);
  f("server", r.server);
}

}  // namespace

// The lambdas capture this, so the object must outlive the routes it hands out. The handlers that
// change or refresh an origin also take the Caller, whose username goes to the store with the
// change.
std::vector<panel::Route> GatewayAPI::Routes() {
  return {
      {"GET /api/compute/providers", [this](auto& w, auto& r, const Caller&) { providers(w, r); }},
      {"GET /api/compute/{ext}/locations", [this](auto& w, auto& r, const Caller&) { locations(w, r); }},
      {"POST /api/compute/{ext}/discover", [this](auto& w, auto& r, const Caller&) { discover(w, r); }},
      {"GET /api/nodes/{id}/origin", [this](auto& w, auto& r, const Caller&) { origin(w, r); }},
      {"PUT /api/nodes/{id}/origin", [this](auto& w, auto& r, const Caller& c) { bind(w, r, c); }},
      {"DELETE /api/nodes/{id}/origin", [this](auto& w, auto& r, const Caller& c) { unbind(w, r, c); }},
      {"POST /api/nodes/{id}/origin/verify", [this](auto& w, auto& r, const Caller& c) { verify(w, r, c); }},
  };
}

void GatewayAPI::providers(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<computeProvider>> list = gateway_.computeProviderList(r.Ctx());
  if (!list.ok()) return panel::writeBadGateway(w, r, list.error());
  panel::writeJSON(w, ProvidersReply{std::move(*list)});
}

// The console reads the reply's "locations"; the rest is the provider's.
void GatewayAPI::locations(http::ResponseWriter& w, http::Request& r) {
  // A query without an account sends "account":"" and does not leave the key out.
  Result<std::string> reply = gateway_.invokeCompute(r.Ctx(), r.PathValue("ext"), "locations",
                                                     json::Encode(AccountRequest{r.Query("account")}));
  if (!reply.ok()) return panel::writeErrAs(w, r, computeStatus(reply.error()), reply.error());
  // The reply is written undecoded, so keys unknown to the engine survive. A reply with an "error"
  // text has already become an error inside invokeCompute.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*reply);
}

// Origins and snapshots that cannot be read leave servers without a bound
// node or with fewer matches rather than failing the listing.
void GatewayAPI::discover(http::ResponseWriter& w, http::Request& r) {
  DiscoverRequest body;
  // readJSON has answered the request itself when it returns true; writing again here would send a
  // second reply.
  if (panel::readJSON(w, r, body)) return;
  // Must precede the encoding, since the provider receives this same body: {"account":"acct"} goes
  // out with scope "managed".
  if (body.scope.empty()) body.scope = "managed";
  const std::string ext(r.PathValue("ext"));
  Result<std::string> reply = gateway_.invokeCompute(r.Ctx(), ext, "servers", json::Encode(body));
  if (!reply.ok()) return panel::writeErrAs(w, r, computeStatus(reply.error()), reply.error());
  Inventory inventory;
  // Only an undecodable reply is refused: {"next":null} gives an empty list, while "servers"
  // holding an object gives 502.
  if (json::Decode(*reply, inventory)) return panel::writeErr(w, 502, "provider: unreadable inventory");

  // Unlike the origins and snapshots, the node list is required: matches and node names both come
  // from it.
  Result<std::vector<fleet::Node>> nodes = fleet::NodeStore(store_, {}).ListNodesPage(r.Ctx(), "", 0, 0);
  if (!nodes.ok()) return panel::writeBadGateway(w, r, nodes.error());
  fleet::TelemetryStore telemetry(store_);
  const fleetIndex index = fleetAddressIndex(r.Ctx(), telemetry, *nodes);
  std::map<std::string, std::string> names;
  for (const fleet::Node& n : *nodes) names[n.ID] = n.Name;

  // The account is not part of the key: the store refuses a second binding of the same reference
  // of one extension even when the accounts differ.
  std::map<std::string, nodeRef> bound;  // provider_ref to its node
  if (Result<std::vector<fleet::NodeOrigin>> origins = gateway_.origins().ListNodeOrigins(r.Ctx(), ext); origins.ok()) {
    for (const fleet::NodeOrigin& o : *origins) {
      auto name = names.find(o.NodeID);
      // An origin whose node is not in the list still marks its server as bound, with an empty
      // name.
      bound[o.ProviderRef] = nodeRef{o.NodeID, name == names.end() ? "" : name->second};
    }
  }
  for (discoveredServer& server : inventory.servers) {
    auto node = bound.find(server.provider_ref);
    // Assigned even without a binding: the inventory was decoded from the provider's bytes, and a
    // "bound_node" or "matches" it sent must not pass for the engine's own.
    server.bound_node = node == bound.end() ? std::nullopt : std::optional<nodeRef>(node->second);
    server.matches = index.match(server.addresses, server.name);
  }
  panel::writeJSON(w, inventory);
}

// Any failure of the node read is "no such node": the console offers
// nothing to bind on a node it cannot show.
void GatewayAPI::origin(http::ResponseWriter& w, http::Request& r) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  Result<std::optional<fleet::NodeOrigin>> origin = gateway_.origins().NodeOriginOf(r.Ctx(), node->ID);
  if (!origin.ok()) return panel::writeBadGateway(w, r, origin.error());
  Result<std::vector<computeProvider>> providers = gateway_.computeProviderList(r.Ctx());
  if (!providers.ok()) return panel::writeBadGateway(w, r, providers.error());
  panel::writeJSON(w, OriginReply{std::move(*origin), std::move(*providers)});
}

// The adoption after the binding is best effort: a refusal only shows in
// "adopted", the binding stays. It names the server as stored (trimmed),
// so that the provider adopts the very server the node is bound to.
void GatewayAPI::bind(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  BindRequest body;
  if (panel::readJSON(w, r, body)) return;
  const std::string node_id(r.PathValue("id"));
  // The node and the acting user are not taken from the body: they come from the path and the
  // session and are passed to the store separately.
  fleet::NodeOrigin input;
  input.ExtID = body.ext_id;
  input.Account = body.account;
  input.ProviderRef = body.provider_ref;
  input.Region = body.region;
  input.Attrs = body.attrs;
  input.Source = body.source;
  Result<fleet::NodeOrigin> stored = gateway_.origins().SetNodeOrigin(r.Ctx(), node_id, caller.user.Username, input);
  if (!stored.ok()) return panel::writeErrAs(w, r, originStatus(stored.error()), stored.error());
  // Has to run before the reply is built, because the move there takes the strings out of the
  // stored origin.
  const bool adopted =
      gateway_.ownServer(r.Ctx(), stored->ExtID, stored->Account, stored->ProviderRef, stored->NodeID, true);
  panel::writeJSON(w, BindReply{true, std::move(*stored), adopted});
}

// The release after the origin is gone is best effort, like the adoption.
void GatewayAPI::unbind(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  const std::string node_id(r.PathValue("id"));
  Result<std::optional<fleet::NodeOrigin>> origin = gateway_.origins().NodeOriginOf(r.Ctx(), node_id);
  // Read before the clearing, which removes the account and reference that the release needs. A
  // failed read does not stop the unbinding; it only means that no release is sent.
  std::optional<fleet::NodeOrigin> was = origin.ok() ? std::move(*origin) : std::nullopt;
  // A node without an origin is refused here, so a repeated DELETE answers 404.
  if (Error err = gateway_.origins().ClearNodeOrigin(r.Ctx(), node_id, caller.user.Username)) {
    return panel::writeErrAs(w, r, originStatus(err), err);
  }
  bool released = false;
  if (was) released = gateway_.ownServer(r.Ctx(), was->ExtID, was->Account, was->ProviderRef, node_id, false);
  panel::writeJSON(w, UnbindReply{true, released});
}

// A provider that no longer knows the server leaves the origin as it was:
// the operator decides whether to unbind or rebind.
void GatewayAPI::verify(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  const std::string node_id(r.PathValue("id"));
  Result<std::optional<fleet::NodeOrigin>> origin = gateway_.origins().NodeOriginOf(r.Ctx(), node_id);
  if (!origin.ok()) return panel::writeBadGateway(w, r, origin.error());
  if (!*origin) return panel::writeErr(w, 404, "node is not bound to a provider");
  // The first star opens the Result, the second the optional. The reference stays valid because
  // origin lives to the end of the handler.
  const fleet::NodeOrigin& o = **origin;
  Result<std::string> reply =
      gateway_.invokeCompute(r.Ctx(), o.ExtID, "describe", json::Encode(serverRequest{o.Account, o.ProviderRef}));
  if (!reply.ok()) return panel::writeBadGateway(w, r, reply.error());
  DescribeReply described;
  if (json::Decode(*reply, described) || !described.found) {
    return panel::writeErr(w, 409, "the provider no longer knows server " + o.ProviderRef +
                                       " \u2014 unbind, or rebind to the right one");
  }
  // A decode failure is ignored on purpose of the stored region: with no server, a list such as
  // [1], or no "location", the location stays empty and the store keeps the region it has.
  ServerLocation where;
  (void)json::Decode(described.server.text, where);
  if (Error err = gateway_.origins().RefreshNodeOrigin(r.Ctx(), node_id, where.location, caller.user.Username,
                                                       described.server.text)) {
    return panel::writeErrAs(w, r, originStatus(err), err);
  }
  // The console gets the provider's server value as sent, even where the store keeps {} for a
  // value that is no object.
  panel::writeJSON(w, VerifyReply{true, described.server});
}

}  // namespace quarnel::compute
