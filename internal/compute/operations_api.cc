/*
 * Serves the console's requests to act on a node's server at a compute provider. Power and
 * deletion follow one path: look up the node's origin, record an operation, then hand the recorded
 * entry to the dispatch step, which calls the provider and settles the entry or marks it running.
 * Provisioning runs the other way round: the provisioner creates the server first, and an
 * operation is recorded afterwards if there is one to follow. Listing only reads the ledger.
 */
#include "compute/operations_api.h"

#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "panel/query.h"
#include "panel/reply.h"

namespace quarnel::compute {

namespace {

using panel::Caller;

struct PowerRequest {
  std::string action;
};
template <class F>
void JsonFields(F& f, PowerRequest& r) {
  f("action", r.action);
}

// Sent only on success, hence the fixed ok; failures are answered through the panel's error
// writers.
struct PowerReply {
  bool ok = true;
  ProviderOp op;
};
template <class F>
void JsonFields(F& f, PowerReply& r) {
  f("ok", r.ok);
  f("op", r.op);
}

// The status repeats op.Status at the top level, so a client can read it without opening the
// operation.
struct DeleteReply {
  bool ok = true;
  std::string status;
  ProviderOp op;
};
template <class F>
void JsonFields(F& f, DeleteReply& r) {
  f("ok", r.ok);
  f("status", r.status);
  f("op", r.op);
}

struct ListReply {
  std::vector<ProviderOp> ops;
  int64_t total = 0;
};
template <class F>
void JsonFields(F& f, ListReply& r) {
  f("ops", r.ops);
  f("total", r.total);
}

// Only name, location, server_type and image are required by the handler; account, group and offer
// are passed on even when empty.
struct ProvisionBody {
  std::string account;
  std::string name;
  std::string group;
  std::string offer;
  std::string location;
  std::string server_type;
  std::string image;
  json::Raw params;
};
template <class F>
void JsonFields(F& f, ProvisionBody& r) {
  f("account", r.account);
  f("name", r.name);
  f("group", r.group);
  f("offer", r.offer);
  f("location", r.location);
  f("server_type", r.server_type);
  f("image", r.image);
  f("params", r.params);
}

// An empty op_ref means there is no operation to follow. The origin is absent when it could not be
// read back or none was found.
struct ProvisionReply {
  bool ok = true;
  fleet::Node node;
  discoveredServer server;
  std::string op_ref;
  std::optional<fleet::NodeOrigin> origin;
};
template <class F>
void JsonFields(F& f, ProvisionReply& r) {
  f("ok", r.ok);
  f("node", r.node);
  f("server", r.server);
  f("op_ref", r.op_ref);
  f("origin", r.origin);
}

// The provider verb of a power action; empty for any other action.
std::string_view powerVerb(std::string_view action) {
  // The ledger keeps the console's word and the provider gets the verb: "stop" is recorded as the
  // power prefix plus "stop" but sent as "poweroff".
  if (action == "start") return "poweron";
  if (action == "stop") return "poweroff";
  if (action == "reboot") return "reboot";
  return "";
}

// A ledger entry for the origin's server, asked by the console user.
ProviderOp serverOp(const fleet::NodeOrigin& o, std::string kind, const Caller& caller) {
  // Status and OpRef keep their defaults here, since the provider has not been called yet.
  ProviderOp op;
  op.Node = o.NodeID;
  op.ExtID = o.ExtID;
  op.Account = o.Account;
  op.Kind = std::move(kind);
  op.ProviderRef = o.ProviderRef;
  op.RequestedBy = caller.user.Username;
  return op;
}

// The extra entries of a creation: an object, or none (absent or null).
bool paramsReadable(const json::Raw& params) {
  // The first character is enough to tell the kind of value: {"a":1} passes, while [1] and "x" are
  // refused.
  const std::string_view text = TrimSpace(params.text);
  return text.empty() || text == "null" || text.starts_with('{');
}

}  // namespace

std::vector<panel::Route> OperationsAPI::Routes() {
  // The handlers capture this object, so it must outlive the routes it returns.
  return {
      {"POST /api/nodes/{id}/origin/power", [this](auto& w, auto& r, const Caller& c) { power(w, r, c); }},
      {"POST /api/nodes/{id}/origin/delete-server",
       [this](auto& w, auto& r, const Caller& c) { deleteServer(w, r, c); }},
      {"GET /api/nodes/{id}/provider-ops", [this](auto& w, auto& r, const Caller&) { list(w, r); }},
      {"POST /api/compute/{ext}/provision", [this](auto& w, auto& r, const Caller& c) { provision(w, r, c); }},
  };
}

void OperationsAPI::power(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  PowerRequest body;
  if (panel::readJSON(w, r, body)) return;
  const std::string_view verb = powerVerb(body.action);
  // Checked before any lookup, so an unknown action leaves no ledger entry and never reaches the
  // provider.
  if (verb.empty()) return panel::writeErr(w, 400, "action must be start, stop or reboot");
  Result<fleet::Node> node = nodes_.NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  Result<std::optional<fleet::NodeOrigin>> origin = gateway_.origins().NodeOriginOf(r.Ctx(), node->ID);
  if (!origin.ok()) return panel::writeBadGateway(w, r, origin.error());
  // The outer result says whether the lookup worked, the inner optional whether the node has an
  // origin. An origin with an empty ProviderRef names no server to act on, so it is refused too.
  if (!*origin || (*origin)->ProviderRef.empty()) {
    return panel::writeErr(w, 409, "node is not bound to a provider server");
  }
  const fleet::NodeOrigin& o = **origin;
  // Recording comes before the call, so if the ledger cannot be written the provider is not asked.
  // The entry the store returns, not the one built here, is what dispatch goes on to settle.
  Result<ProviderOp> recorded =
      ops_.CreateProviderOp(r.Ctx(), node->Name, serverOp(o, std::string(kPowerKindPrefix) + body.action, caller));
  if (!recorded.ok()) return panel::writeBadGateway(w, r, recorded.error());
  Result<ProviderOp> sent = steps_.dispatchProviderOp(
      r.Ctx(), verb, json::Encode(serverRequest{o.Account, o.ProviderRef}), *recorded, node->Name);
  if (!sent.ok()) return panel::writeErrAs(w, r, computeStatus(sent.error()), sent.error());
  panel::writeAccepted(w, PowerReply{true, std::move(*sent)});
}

// The node is unbound once the provider took the deletion, even while it
// still deletes: the server is on its way out either way. A refused or
// unreadable answer keeps the binding.
void OperationsAPI::deleteServer(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  const std::string node_id(r.PathValue("id"));
  Result<std::optional<fleet::NodeOrigin>> origin = gateway_.origins().NodeOriginOf(r.Ctx(), node_id);
  if (!origin.ok()) return panel::writeBadGateway(w, r, origin.error());
  if (!*origin) return panel::writeErr(w, 404, "node is not bound to a provider");
  const fleet::NodeOrigin& o = **origin;
  // The preflight runs before recording, so a refused deletion leaves no entry in the ledger and
  // the server untouched.
  Result<fleet::NodeDestroyVerdict> verdict = nodes_.NodeDestroyPreflight(r.Ctx(), o.NodeID);
  if (!verdict.ok()) return panel::writeBadGateway(w, r, verdict.error());
  if (!verdict->Destroyable) return panel::writeErr(w, 409, fleet::NodeDestroyRefusal(*verdict));
  Result<fleet::Node> node = nodes_.NodeByID(r.Ctx(), o.NodeID);
  // A failed node lookup does not stop the deletion, because the origin already identifies the
  // server; the operation is then recorded under an empty name.
  const std::string name = node.ok() ? node->Name : "";
  Result<ProviderOp> recorded = ops_.CreateProviderOp(r.Ctx(), name, serverOp(o, std::string(kKindDelete), caller));
  if (!recorded.ok()) return panel::writeBadGateway(w, r, recorded.error());
  Result<ProviderOp> sent = steps_.dispatchProviderOp(
      r.Ctx(), "delete", json::Encode(serverRequest{o.Account, o.ProviderRef}), *recorded, name);
  if (!sent.ok()) return panel::writeErrAs(w, r, computeStatus(sent.error()), sent.error());
  // Must follow dispatch, which may still refresh this node's origin while finishing. If clearing
  // fails, the caller gets an error although the provider has already accepted the deletion.
  if (Error err = gateway_.origins().ClearNodeOrigin(r.Ctx(), o.NodeID, caller.user.Username)) {
    return panel::writeErrAs(w, r, originStatus(err), err);
  }
  // Braced initialisers run left to right, so the status is copied before the operation is moved
  // away; swapping the two fields would break that.
  panel::writeAccepted(w, DeleteReply{true, sent->Status, std::move(*sent)});
}

void OperationsAPI::list(http::ResponseWriter& w, http::Request& r) {
  // A missing limit is passed to the store as 0.
  Result<ProviderOpPage> page =
      ops_.NodeProviderOps(r.Ctx(), r.PathValue("id"), panel::atoiDefault(r.Query("limit"), 0));
  if (!page.ok()) return panel::writeBadGateway(w, r, page.error());
  panel::writeJSON(w, ListReply{std::move(page->Ops), page->Total});
}

// The creation's operation is followed by the settler; failing to record
// it leaves the node bound all the same, so it changes nothing here.
void OperationsAPI::provision(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  ProvisionBody body;
  if (panel::readJSON(w, r, body)) return;
  if (!paramsReadable(body.params)) return panel::writeErr(w, 400, "bad request");
  // The trimmed name is used from here on: " web1 " becomes "web1", and a name of blanks alone is
  // refused as empty.
  const std::string name(TrimSpace(body.name));
  if (name.empty() || body.location.empty() || body.server_type.empty() || body.image.empty()) {
    return panel::writeErr(w, 400, "name, location, server_type and image are required");
  }
  const std::string ext(r.PathValue("ext"));
  // The order is filled by position and is nearly all strings, so two swapped arguments would
  // still compile; keep them in step with the fields of ServerOrder.
  Result<ProvisionedNode> made = provisioner_.ProvisionNodeFromOffer(
      r.Ctx(), ServerOrder{ext, body.account, body.offer, body.location, body.server_type, body.image, name, body.group,
                           caller.user.Username, body.params});
  if (!made.ok()) {
    const Error& err = made.error();
    // These two errors get their own status before the general mapping: a taken name is a
    // conflict, and an insecure public URL is reported with its own text.
    if (Is(err, dovrindb::ErrUniqueViolation)) return panel::writeErr(w, 409, "a node with that name already exists");
    if (Is(err, ErrInsecurePublicURL)) return panel::writeErr(w, 400, err.message());
    return panel::writeErrAs(w, r, computeStatus(err), err);
  }
  // The node exists by now, so a failure to read its origin only leaves that field out of the
  // reply and does not turn the request into an error.
  Result<std::optional<fleet::NodeOrigin>> origin = gateway_.origins().NodeOriginOf(r.Ctx(), made->Node.ID);
  if (!made->OpRef.empty()) {
    // Filled by hand rather than through serverOp, because the provider has already answered: the
    // entry starts as running and carries the reference to follow.
    ProviderOp op;
    op.Node = made->Node.ID;
    op.ExtID = ext;
    op.Account = body.account;
    op.Kind = std::string(kKindCreate);
    op.ProviderRef = made->Server.provider_ref;
    op.OpRef = made->OpRef;
    op.Status = std::string(kOpRunning);
    op.RequestedBy = caller.user.Username;
    (void)ops_.CreateProviderOp(r.Ctx(), made->Node.Name, op);
  }
  // The node and server are moved out here, so this has to stay after the ledger entry that reads
  // them.
  panel::writeJSON(w, ProvisionReply{true, std::move(made->Node), std::move(made->Server), made->OpRef,
                                     origin.ok() ? std::move(*origin) : std::nullopt});
}

}  // namespace quarnel::compute
