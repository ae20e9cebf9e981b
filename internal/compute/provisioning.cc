/*
 * Rents a server for an order, ties it to a new fleet node, and finds servers again by name. An
 * order must pass the enrolment, public URL and provider checks before a node is created; then a
 * bootstrap handle is minted and the create request goes out with a first-boot script. A usable
 * reply is bound to the node as its origin, and other replies are sorted into rejected or
 * uncertain. The node is deleted again only if the handle cannot be minted, because after the
 * create call a server may exist. The saga's methods are thin wrappers over the same paths.
 */
#include "compute/provisioning.h"

#include <optional>
#include <set>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "enroll/server.h"
#include "fleet/origins_store.h"

namespace quarnel::compute {

namespace {

// The mark that lets the console show a provisioning failure's own text.
const Error ErrProvisionFailed = Error::New("compute: provisioning failed", ErrorKind::kUnavailable);

// Used for failures on this side. Provider rejections are returned as they came, and uncertain
// outcomes carry ErrCreateUncertain instead.
Error provisionFailure(const Error& err) { return Error::Marked(err, ErrProvisionFailed); }

// What the order asked for, kept with the origin. The offer is recorded here only; the create
// request does not carry it.
struct CreatedAttrs {
  std::string image;
  std::string offer;
  std::string op_ref;
  std::string server_type;
};
template <class F>
void JsonFields(F& f, CreatedAttrs& a) {
  f("image", a.image);
  f("offer", a.offer);
  f("op_ref", a.op_ref);
  f("server_type", a.server_type);
}

// The server stays raw text and is decoded in a second step, so a server of the wrong shape does
// not hide the reply's error or op_ref.
struct CreateReply {
  std::string status;
  std::string op_ref;
  std::string error;
  json::Raw server;
};
template <class F>
void JsonFields(F& f, CreateReply& r) {
  f("status", r.status);
  f("op_ref", r.op_ref);
  f("error", r.error);
  f("server", r.server);
}

struct InventoryRequest {
  std::string account;
  std::string scope;
};
template <class F>
void JsonFields(F& f, InventoryRequest& r) {
  f("account", r.account);
  f("scope", r.scope);
}

// An empty list is an answer, "no such server"; a missing list is not, and must become an error.
struct Inventory {
  std::optional<std::vector<discoveredServer>> servers;  // absent and null alike: unknown
  std::string error;
};
template <class F>
void JsonFields(F& f, Inventory& r) {
  f("servers", r.servers);
  f("error", r.error);
}

// A public URL the new server may fetch its installer from: https, or
// plain HTTP on loopback (a test or a single-host installation).
bool installerURLSafe(std::string_view public_url) {
  const std::string url = utf8::AsciiLower(TrimSpace(public_url));
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view authority = std::string_view(url).substr(std::string_view("http://").size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && netaddr::IsLoopbackAddr(authority);
}

// The start of every failure after which the provider may or may not have
// created the server.
std::string uncertainOutcome(std::string_view node_id) {
  // Ends in a colon and a space, because callers append the reason directly.
  return Format("provider create outcome is uncertain for node %s; reconcile inventory before retrying: ", node_id);
}

// The create request: the extra entries, then the fixed keys, which win
// over entries of the same name.
std::string createRequest(const ServerOrder& order, const std::string& node_id, const std::string& user_data) {
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"account", order.Account},        {"name", TrimSpace(order.Name)}, {"location", order.Location},
      {"server_type", order.ServerType}, {"image", order.Image},          {"node_id", node_id},
      {"user_data", user_data}};
  std::set<std::string_view> taken;
  for (const auto& [key, value] : fixed) taken.insert(key);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Parameters that do not parse or are not an object add nothing and raise no error; the fixed
  // keys are still sent.
  if (Result<json::Value> params = json::Parse(order.Params.text);
      params.ok() && params->kind() == json::Kind::kObject) {
    for (const json::Member& m : params->members()) {
      // Skipping the entry keeps each fixed key single in the object, so the result does not
      // depend on how the provider treats duplicates.
      if (taken.count(m.key)) continue;
      w.Key(m.key);
      // Copied as written, so numbers and nested values keep their exact form.
      w.RawValue(m.value.raw());
    }
  }
  for (const auto& [key, value] : fixed) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  return out;
}

}  // namespace

// Quote escapes line breaks and double quotes, so a command of several lines stays one string on
// the fourth line of the YAML.
std::string cloudInitUserData(std::string_view command) {
  return "#cloud-config\npackage_update: false\nruncmd:\n  - [ sh, -c, " + Quote(command) + " ]\n";
}

// No match is a result with Found = false, not an error. Names are compared trimmed and in lower
// case, so " Sub-1" matches "sub-1".
Result<FoundServer> serverByName(std::string_view reply, std::string_view name) {
  Inventory inventory;
  if (json::Decode(reply, inventory) || !inventory.error.empty() || !inventory.servers) return ErrInventoryUnavailable;
  const std::string wanted = utf8::Lower(TrimSpace(name));
  FoundServer found;
  for (const discoveredServer& s : *inventory.servers) {
    if (utf8::Lower(TrimSpace(s.name)) != wanted) continue;
    // Two matches, or one without a reference, name no single server. Returning either could bind
    // or rent against the wrong one.
    if (found.Found || s.provider_ref.empty()) return ErrAmbiguousInventory;
    found = FoundServer{s.provider_ref, s.location, s.node_id, true};
  }
  return found;
}

Result<ProvisionedNode> Provisioner::ProvisionNodeFromOffer(const Context& ctx, const ServerOrder& order) {
  // Must come first, as the next line reads the settings through this pointer.
  if (enroll_ == nullptr) return ErrBootstrapNotWired;
  if (!installerURLSafe(enroll_->settings().PublicURL)) return ErrInsecurePublicURL;
  return createProviderNode(ctx, order);
}

// Nothing is created for a provider that cannot be called: past this
// check a node exists and stays whatever the provider answers.
Result<ProvisionedNode> Provisioner::createProviderNode(const Context& ctx, const ServerOrder& order) {
  if (Error err = gateway_.usable(ctx, order.ExtID)) return err;
  // Made before the node, which stores only the token's hash, so a failure here leaves nothing to
  // undo.
  Result<fleet::EnrollToken> token = fleet::GenerateEnrollToken(random_);
  if (!token.ok()) return provisionFailure(Error::New("could not mint token"));
  const int64_t now = time_.NowMillis() / 1000;
  Result<fleet::Node> node =
      nodes_.CreateNode(ctx, TrimSpace(order.Name), token->Hash, now + kProvisionTokenLifeSeconds, now,
                        enroll_->settings().PublicURL, TrimSpace(order.Group), order.Actor);
  if (!node.ok()) return node.error();
  Result<std::string> handle = enroll_->MintBootstrapHandle(ctx, node->ID, kBootstrapHandleLife);
  // The provider has not been called yet, so no server can belong to the node and it can be
  // deleted. The outcome of that deletion is dropped in favour of the handle's error.
  if (!handle.ok()) {
    (void)nodes_.DeleteNode(ctx, order.Actor, *node);
    return provisionFailure(Errorf("could not mint the bootstrap handle: %w", handle.error()));
  }
  const std::string user_data = cloudInitUserData(enroll_->BootstrapCommand(*handle));
  Result<std::string> reply =
      gateway_.invokeCompute(ctx, order.ExtID, "create", createRequest(order, node->ID, user_data));
  if (reply.ok()) return bindCreated(ctx, order, *node, *reply);
  // The one failure that says no server was made, and so the only one that may close the node.
  if (Is(reply.error(), ErrProviderRejected)) {
    // The write is guarded by the node as it was created. If it changed during the provider call,
    // this fails and the node stays pending.
    if (Error err = nodes_.RejectNodeProvision(ctx, reply.error().message(), order.Actor, *node)) {
      return provisionFailure(Errorf("could not persist provider rejection: %w", err));
    }
    return reply.error();
  }
  // The call failed without a verdict, so the node is kept and the text tells the operator to
  // reconcile before retrying.
  return Error::Marked(Errorf("%s%w", uncertainOutcome(node->ID), reply.error()), ErrCreateUncertain);
}

Result<ProvisionedNode> Provisioner::bindCreated(const Context& ctx, const ServerOrder& order, const fleet::Node& node,
                                                 const std::string& reply) {
  CreateReply answer;
  discoveredServer server;
  // Evaluated left to right: the server is decoded only from a readable reply without an error,
  // and a server without provider_ref cannot be bound.
  const bool usable = !json::Decode(reply, answer) && answer.error.empty() && !answer.server.empty() &&
                      !json::Decode(answer.server.text, server) && !server.provider_ref.empty();
  if (!usable) {
    const std::string why = answer.error.empty() ? "provider returned no server" : answer.error;
    return Error::Marked(Error::New(uncertainOutcome(node.ID) + why), ErrCreateUncertain);
  }
  fleet::NodeOrigin origin;
  origin.ExtID = order.ExtID;
  origin.Account = order.Account;
  origin.ProviderRef = server.provider_ref;
  // The provider's location wins, as it may differ from the one ordered.
  origin.Region = server.location.empty() ? order.Location : server.location;
  origin.Attrs.text = json::Encode(CreatedAttrs{order.Image, order.Offer, answer.op_ref, order.ServerType});
  origin.Source = "created";
  // The server exists by now, so a failed binding names its provider_ref in the error; without it
  // the operator could not find the machine.
  if (Result<fleet::NodeOrigin> bound = gateway_.origins().SetNodeOrigin(ctx, node.ID, order.Actor, origin);
      !bound.ok()) {
    return provisionFailure(
        Errorf("server created (%s) but the binding failed: %w", server.provider_ref, bound.error()));
  }
  return ProvisionedNode{std::move(server), answer.op_ref, node};
}

Result<FoundServer> Provisioner::ServerByName(const Context& ctx, std::string_view ext_id, std::string_view account,
                                              std::string_view name) {
  // The managed scope leaves out servers that merely share the name.
  Result<std::string> reply =
      gateway_.invokeCompute(ctx, ext_id, "servers", json::Encode(InventoryRequest{std::string(account), "managed"}));
  if (!reply.ok()) return reply.error();
  return serverByName(*reply, name);
}

Result<ProvisionedServer> Provisioner::ProvisionVPS(const Context& ctx, const ProvisionRequest& req) {
  Result<ProvisionedNode> made = ProvisionNodeFromOffer(ctx, ServerOrder{req.ExtID,
                                                                         req.Account,
                                                                         req.Offer,
                                                                         req.Location,
                                                                         req.ServerType,
                                                                         req.Image,
                                                                         req.NodeName,
                                                                         req.Group,
                                                                         std::string(kSagaActor),
                                                                         {}});
  if (!made.ok()) return made.error();
  return ProvisionedServer{made->Node.ID, made->Server.provider_ref};
}

Result<FoundServer> Provisioner::FindServer(const Context& ctx, const FindServerRequest& req) {
  return ServerByName(ctx, req.ExtID, req.Account, req.ServerName);
}

}  // namespace quarnel::compute
