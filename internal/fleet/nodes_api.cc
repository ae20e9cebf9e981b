/*
 * Serves the console's node routes, from listing and creation to deletion. The handlers read and
 * check the request, call a NodeStore built on the spot over store_, and turn its errors into a
 * status and a message. Rename, Reissue and Delete load the node first and pass that copy to the
 * store. Create and Reissue give the store a token's hash and send the token itself in the reply.
 * Delete depends most on order: the preflight, then the server at the provider through
 * settleServer, then the roles, and the node row last.
 */
#include "fleet/nodes_api.h"

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "enroll/install_script.h"
#include "fleet/groups_store.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "fleet/provider_calls.h"
#include "fleet/telemetry_store.h"
#include "panel/frame.h"
#include "panel/query.h"
#include "panel/reply.h"
#include "placement/store.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using panel::Caller;

// One hour, counted from the request that mints the token; Create and Reissue share it.
constexpr int64_t kTokenLifeSeconds = 3600;
constexpr int64_t kDefaultPage = 10;

struct NodeWithCap {
  fleet::Node node;
  std::optional<fleet::NodeCapacity> capacity;
};
template <class F>
void JsonFields(F& f, NodeWithCap& n) {
  // Called on the node directly and not through f("node", ...), so the node's own fields and
  // capacity sit side by side in one JSON object. An empty capacity is left out.
  JsonFields(f, n.node);
  f("capacity", n.capacity, json::kOmitEmpty);
}

struct NodeListReply {
  std::vector<NodeWithCap> nodes;
  int64_t total = 0;
};
template <class F>
void JsonFields(F& f, NodeListReply& r) {
  f("nodes", r.nodes);
  f("total", r.total);
}

struct CreateRequest {
  std::string name;
  std::string group;
};
template <class F>
void JsonFields(F& f, CreateRequest& r) {
  f("name", r.name);
  f("group", r.group);
}

struct CreateReply {
  fleet::Node node;
  // The token in plain form. CreateNode is passed its hash alone, so this reply is where the
  // caller gets to copy it.
  std::string token;
  std::string install_command;
  int64_t enroll_expires = 0;
  std::string warning;
  std::string install_url;  // the script the command runs, to read first
};
template <class F>
void JsonFields(F& f, CreateReply& r) {
  f("node", r.node);
  f("token", r.token);
  f("install_command", r.install_command);
  f("enroll_expires", r.enroll_expires);
  f("warning", r.warning);
  f("install_url", r.install_url);
}

struct DetailReply {
  fleet::Node node;
  // Starts as a literal null, so a reply without health data is still valid JSON.
  json::Raw health{"null"};
  int64_t updated = 0;
  std::vector<fleet::NodeIP> ips;
};
template <class F>
void JsonFields(F& f, DetailReply& r) {
  f("node", r.node);
  f("health", r.health);
  f("updated", r.updated);
  f("ips", r.ips);
}

// A key that is present and not null means "change it".
struct RenameRequest {
  // The optional keeps an absent key apart from an empty value: {"group":""} asks for a change of
  // group, {} asks for nothing.
  std::optional<std::string> name;
  std::optional<std::string> group;
};
template <class F>
void JsonFields(F& f, RenameRequest& r) {
  f("name", r.name);
  f("group", r.group);
}

struct NodeReply {
  fleet::Node node;
};
template <class F>
void JsonFields(F& f, NodeReply& r) {
  f("node", r.node);
}

struct TagRequest {
  std::string ip;
  std::string role;
};
template <class F>
void JsonFields(F& f, TagRequest& r) {
  f("ip", r.ip);
  f("role", r.role);
}

struct ReissueReply {
  std::string install_command;
  std::string token;
  std::string warning;
  std::string install_url;
};
template <class F>
void JsonFields(F& f, ReissueReply& r) {
  f("install_command", r.install_command);
  f("token", r.token);
  f("warning", r.warning);
  f("install_url", r.install_url);
}

struct DeleteReply {
  bool ok = true;
  bool server_deleted = false;
};
template <class F>
void JsonFields(F& f, DeleteReply& r) {
  f("ok", r.ok);
  f("server_deleted", r.server_deleted);
}

// Returns "" for a value outside the list, so an unknown sort key or direction reaches the store
// as no choice at all. The result is a view into `v`, whose text must outlive it.
std::string_view oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return "";
}

// Node names reach events, logs and lists as they are: like user names,
// they hold no control characters.
constexpr std::string_view kControlInName = "node name must not contain control characters";

// The failures a node name or group change shares with creation.
void writeNodeWriteErr(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  // A taken name is a clash with another row and not malformed input, hence 409 where an unknown
  // group gets 400.
  if (Is(err, dovrindb::ErrUniqueViolation)) return panel::writeErr(w, 409, "a node with that name already exists");
  if (Is(err, fleet::ErrNoSuchGroup)) return panel::writeErr(w, 400, "no such group");
  panel::writeBadGateway(w, r, err);
}

// The stored snapshot embedded as JSON; null when there is none or it does
// not parse, so that the reply stays one valid document.
json::Raw snapshotDoc(const std::string& snapshot) {
  if (TrimSpace(snapshot).empty()) return json::Raw{"null"};
  json::Raw parsed;
  // Decode's result tests true on failure, so `parsed` is used only when the text was valid.
  if (json::Decode(snapshot, parsed)) return json::Raw{"null"};
  return parsed;
}

}  // namespace

std::vector<panel::Route> NodesAPI::Routes() {
  return {
      {"GET /api/nodes", [this](auto& w, auto& r, const Caller&) { List(w, r); }},
      {"POST /api/nodes", [this](auto& w, auto& r, const Caller& c) { Create(w, r, c); }},
      {"GET /api/nodes/{id}", [this](auto& w, auto& r, const Caller&) { Detail(w, r); }},
      {"PATCH /api/nodes/{id}", [this](auto& w, auto& r, const Caller& c) { Rename(w, r, c); }},
      {"POST /api/nodes/{id}/ips", [this](auto& w, auto& r, const Caller& c) { TagIP(w, r, c); }},
      {"POST /api/nodes/{id}/reissue", [this](auto& w, auto& r, const Caller& c) { Reissue(w, r, c); }},
      {"GET /api/nodes/{id}/destroy-preflight", [this](auto& w, auto& r, const Caller&) { Preflight(w, r); }},
      {"DELETE /api/nodes/{id}", [this](auto& w, auto& r, const Caller& c) { Delete(w, r, c); }},
  };
}

void NodesAPI::List(http::ResponseWriter& w, http::Request& r) {
  const std::string group = r.Query("group");
  const int64_t limit = panel::atoiDefault(r.Query("limit"), kDefaultPage);
  const int64_t offset = panel::atoiDefault(r.Query("offset"), 0);
  // Held in named strings because oneOf returns views into them, which ListNodesCounted still
  // reads below.
  const std::string sort = r.Query("sort");
  const std::string dir = r.Query("dir");
  Result<fleet::NodeListing> listed =
      fleet::NodeStore(store_, {})
          .ListNodesCounted(r.Ctx(), group, oneOf(sort, {"name", "status", "group", "last_seen", "created"}),
                            oneOf(dir, {"asc", "desc"}), limit, offset);
  if (!listed.ok()) return panel::writeBadGateway(w, r, listed.error());
  NodeListReply reply;
  reply.total = listed->Total;
  reply.nodes.reserve(listed->Nodes.size());
  // Nodes and Capacities run in parallel: entry i of one belongs to entry i of the other. Each
  // node is moved out, so listed->Nodes must not be read after the loop.
  for (size_t i = 0; i < listed->Nodes.size(); ++i) {
    reply.nodes.push_back({std::move(listed->Nodes[i]), listed->Capacities[i]});
  }
  panel::writeJSON(w, reply);
}

void NodesAPI::Create(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  CreateRequest req;
  if (panel::readJSON(w, r, req)) return;
  const std::string name(TrimSpace(req.name));
  // Tested after trimming, so a name of blanks counts as missing. Both name checks come before the
  // token is minted, and refused input costs no randomness.
  if (name.empty()) return panel::writeErr(w, 400, "node name is required");
  if (HasControlChar(name)) return panel::writeErr(w, 400, kControlInName);
  Result<fleet::EnrollToken> token = fleet::GenerateEnrollToken(random_);
  if (!token.ok()) return panel::writeErr(w, 500, "could not mint token");
  // One clock reading serves as creation time and as the base of the expiry, so the two lie
  // exactly 3600 seconds apart: 1000 gives 4600.
  const int64_t now = nowSeconds();
  Result<fleet::Node> node = fleet::NodeStore(store_, {})
                                 .CreateNode(r.Ctx(), name, token->Hash, now + kTokenLifeSeconds, now, public_url_,
                                             TrimSpace(req.group), caller.user.Username);
  if (!node.ok()) return writeNodeWriteErr(w, r, node.error());
  const std::string base = enroll::PublicBase(public_url_);
  // The command, the script's URL and the loopback warning are derived from the same base, so they
  // cannot disagree about the address.
  panel::writeJSON(w, CreateReply{*node, token->Token, enroll::InstallCommand(base, token->Token), node->EnrollExpires,
                                  panel::loopbackWarning(base), enroll::InstallScriptURL(base, token->Token)});
}

void NodesAPI::Detail(http::ResponseWriter& w, http::Request& r) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  DetailReply reply{*node, json::Raw{"null"}, 0, {}};
  // Health is an extra: without it the node is still shown, with health null and updated 0. A
  // failed read of the addresses below ends the request with 502 instead.
  if (Result<fleet::NodeHealth> health = fleet::TelemetryStore(store_).GetHealth(r.Ctx(), node->ID); health.ok()) {
    reply.health = snapshotDoc(health->Snapshot);
    reply.updated = health->Updated;
  }
  Result<std::vector<fleet::NodeIP>> ips = fleet::NodeStore(store_, {}).NodeIPs(r.Ctx(), node->ID);
  if (!ips.ok()) return panel::writeBadGateway(w, r, ips.error());
  reply.ips = std::move(*ips);
  panel::writeJSON(w, reply);
}

void NodesAPI::Rename(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  RenameRequest req;
  if (panel::readJSON(w, r, req)) return;
  if (!req.name && !req.group) return panel::writeErr(w, 400, "nothing to change");
  // Name and group are two separate writes in this order, each with its own error replies.
  if (req.name) {
    const std::string name(TrimSpace(*req.name));
    if (name.empty()) return panel::writeErr(w, 400, "node name is required");
    if (HasControlChar(name)) return panel::writeErr(w, 400, kControlInName);
    if (Error err = fleet::NodeStore(store_, {}).RenameNode(r.Ctx(), name, caller.user.Username, *node)) {
      return writeNodeWriteErr(w, r, err);
    }
  }
  if (req.group) {
    // Read again because the rename above may have changed the row since `node` was loaded, and
    // the group change has to start from the current one.
    Result<fleet::Node> current = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), node->ID);
    if (!current.ok()) return panel::writeBadGateway(w, r, current.error());
    if (Error err = fleet::NodeStore(store_, {}).ChangeNodeGroup(r.Ctx(), *req.group, caller.user.Username, *current)) {
      if (Is(err, fleet::ErrNoSuchGroup)) return panel::writeErr(w, 400, "no such group");
      return panel::writeBadGateway(w, r, err);
    }
  }
  // The reply is built from a last read, so it shows what is stored, such as the trimmed name, and
  // not what was sent.
  Result<fleet::Node> after = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), node->ID);
  if (!after.ok()) return panel::writeBadGateway(w, r, after.error());
  panel::writeJSON(w, NodeReply{*after});
}

// Loads no node and checks no value itself: id, address and role go to SetNodeIP, whose error
// message becomes the reply.
void NodesAPI::TagIP(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  TagRequest req;
  if (panel::readJSON(w, r, req)) return;
  if (Error err =
          fleet::NodeStore(store_, {}).SetNodeIP(r.Ctx(), r.PathValue("id"), req.ip, req.role, caller.user.Username)) {
    return panel::writeErr(w, 400, err.message());
  }
  panel::writeJSON(w, panel::OkReply{});
}

void NodesAPI::Reissue(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  Result<fleet::EnrollToken> token = fleet::GenerateEnrollToken(random_);
  if (!token.ok()) return panel::writeErr(w, 500, "could not mint token");
  // The existing node gets a new hash and a new hour from now. The token itself leaves only in the
  // reply below.
  if (Error err =
          fleet::NodeStore(store_, {})
              .ReissueToken(r.Ctx(), token->Hash, nowSeconds() + kTokenLifeSeconds, caller.user.Username, *node)) {
    return panel::writeBadGateway(w, r, err);
  }
  const std::string base = enroll::PublicBase(public_url_);
  panel::writeJSON(w, ReissueReply{enroll::InstallCommand(base, token->Token), token->Token, panel::loopbackWarning(base),
                                   enroll::InstallScriptURL(base, token->Token)});
}

// The verdict is sent as plain data even when it speaks against deletion; the same finding makes
// Delete answer 409.
void NodesAPI::Preflight(http::ResponseWriter& w, http::Request& r) {
  Result<fleet::NodeDestroyVerdict> verdict =
      fleet::NodeStore(store_, {}).NodeDestroyPreflight(r.Ctx(), r.PathValue("id"));
  if (!verdict.ok()) return panel::writeBadGateway(w, r, verdict.error());
  panel::writeJSON(w, *verdict);
}

// Nothing is removed before the preflight and the provider's deletion have
// passed; the roles are forgotten, and DeleteNode clears the DNS records,
// before the node row goes.
void NodesAPI::Delete(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  // Asked again even if the console has just called Preflight, because the node's state may have
  // changed in between.
  Result<fleet::NodeDestroyVerdict> verdict = fleet::NodeStore(store_, {}).NodeDestroyPreflight(r.Ctx(), node->ID);
  if (!verdict.ok()) return panel::writeBadGateway(w, r, verdict.error());
  if (!verdict->Destroyable) return panel::writeErr(w, 409, fleet::NodeDestroyRefusal(*verdict));
  // Only the exact text "true" asks for the server's deletion; a missing or misspelt value does
  // not.
  const bool delete_server = r.Query("delete_server") == "true";
  // False means that settleServer has already written the error reply, so nothing more may be sent
  // and the node stays.
  if (!settleServer(w, r, *node, delete_server)) return;
  if (Result<std::vector<placement::NodeExtension>> roles =
          placement::RoleStore(store_).NodeExtensions(r.Ctx(), node->ID);
      roles.ok()) {
    for (const placement::NodeExtension& role : *roles) forgetRole(r.Ctx(), store_, ext_, node->ID, role.ExtID);
  }
  // The one place here that gives NodeStore ext_; the other calls pass {}.
  if (Error err = NodeStore(store_, {ext_, {}}).DeleteNode(r.Ctx(), caller.user.Username, *node))
    return panel::writeBadGateway(w, r, err);
  panel::writeJSON(w, DeleteReply{true, delete_server});
}

// Deals with the server behind the node while the node still exists. True lets Delete go on; false
// means that the reply is written and the deletion must stop.
bool NodesAPI::settleServer(http::ResponseWriter& w, http::Request& r, const fleet::Node& node, bool delete_server) {
  Result<std::optional<fleet::NodeOrigin>> origin = compute_.origins().NodeOriginOf(r.Ctx(), node.ID);
  // An optional inside a Result: `*origin` opens the Result and the second star the optional. A
  // node with no origin on record has no provider server to settle.
  if (!origin.ok() || !*origin) return true;
  const fleet::NodeOrigin& o = **origin;
  // The server is kept. The result of ownServer is dropped, so a failure there does not hold up
  // the node's deletion.
  if (!delete_server) {
    (void)compute_.ownServer(r.Ctx(), o.ExtID, o.Account, o.ProviderRef, node.ID, false);
    return true;
  }
  // Runs before the node is removed, so after a failure the deletion can be tried again with the
  // node still in place.
  Result<std::string> deleted = compute_.invokeCompute(r.Ctx(), o.ExtID, "delete",
                                                       json::Encode(compute::serverRequest{o.Account, o.ProviderRef}));
  if (deleted.ok()) return true;
  // computeStatus picks the HTTP status from the error, and its message is passed on so that the
  // operator sees why the server could not be deleted.
  panel::writeErr(w, compute::computeStatus(deleted.error()),
                  "could not delete the server at the provider: " + deleted.error().message());
  return false;
}

}  // namespace quarnel::fleet
