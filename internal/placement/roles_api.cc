/*
 * Serves the console's requests about which extensions a node runs, in what mode, and whether the
 * connection works. Each handler builds a short-lived RoleStore through roles() for the stored
 * rows and reaches the extension through fleet's role verbs. Changes go to the store first and to
 * the extension second, so a refusal by the store means that no verb is sent. A connection test
 * runs the other way round: the extension answers first, and its answer is then queued for the
 * node, recorded, or merely shown. Failures of the store and of the verbs become HTTP statuses
 * through nodeExtStatus or nodeVerbStatus.
 */
#include "placement/roles_api.h"

#include "base/strings.h"
#include "fleet/nodes_store.h"
#include "fleet/provider_calls.h"
#include "hosting/store.h"
#include "marketplace/manifest.h"
#include "marketplace/store.h"
#include "panel/reply.h"

namespace quarnel::placement {

namespace {

using panel::Caller;

constexpr std::string_view kManaged = "managed";
constexpr std::string_view kExisting = "existing";

// Whether a request member holds a value: absent and null are none.
bool given(const json::Raw& v) {
  // Trimming makes " null " count as none too. An empty object is a value: "{}" is given.
  std::string_view t = TrimSpace(v.text);
  return !t.empty() && t != "null";
}

// A JSON value as a verb payload member: null when none was given.
json::Raw orNull(const json::Raw& v) { return given(v) ? v : json::Raw{"null"}; }

// The number of members of a secrets object; 0 for anything else.
size_t secretCount(const json::Raw& secrets) {
  // Never fails: {"pw":"x"} gives 1, while {}, an array, null and unparsable text all give 0.
  // applyRole relies on this to tell whether credentials would be lost.
  if (!given(secrets)) return 0;
  Result<json::Value> v = json::Parse(secrets.text);
  return v.ok() && v->kind() == json::Kind::kObject ? v->members().size() : 0;
}

// Verb payloads of "role@1", members in alphabetical order.
struct RoleConfigPayload {
  json::Raw config;
  std::string mode;
  std::string node_id;
  json::Raw secrets;
};
template <class F>
void JsonFields(F& f, RoleConfigPayload& p) {
  // The order of these calls is the order of members in the encoded text, so keep it alphabetical.
  // The tests compare the whole payload as a string.
  f("config", p.config);
  f("mode", p.mode);
  f("node_id", p.node_id);
  f("secrets", p.secrets);
}

// What "role_forget" carries: the node alone, with neither configuration nor credentials.
struct NodeIDPayload {
  std::string node_id;
};
template <class F>
void JsonFields(F& f, NodeIDPayload& p) {
  f("node_id", p.node_id);
}

// Mode may stay empty here, which assigns without configuring the role; in RoleRequest an empty
// mode means managed.
struct AssignRequest {
  std::string ext_id;
  std::vector<std::string> capabilities;
  std::string mode;
  json::Raw config;
  json::Raw secrets;
};
template <class F>
void JsonFields(F& f, AssignRequest& r) {
  f("ext_id", r.ext_id);
  f("capabilities", r.capabilities);
  f("mode", r.mode);
  f("config", r.config);
  f("secrets", r.secrets);
}

// Read by both the role and the test routes. The test takes config and secrets from it but not
// mode, which comes from the stored assignment.
struct RoleRequest {
  std::string mode;
  json::Raw config;
  json::Raw secrets;
};
template <class F>
void JsonFields(F& f, RoleRequest& r) {
  f("mode", r.mode);
  f("config", r.config);
  f("secrets", r.secrets);
}

struct ListReply {
  std::vector<NodeExtension> assigned;
  std::vector<std::string> hosted_contracts;
  std::vector<marketplace::InstalledExtension> installed;
};
template <class F>
void JsonFields(F& f, ListReply& r) {
  f("assigned", r.assigned);
  f("hosted_contracts", r.hosted_contracts);
  f("installed", r.installed);
}

// What the probe answers: a delegation to the node or a verdict.
struct ProbeReply {
  // Decoded from the extension's answer and not sent on as it is. The delegate, verb and payload
  // matter when the test is handed to the node, the rest when the answer is itself a verdict.
  std::string delegate;
  std::string verb;
  json::Raw payload;
  // False unless the extension says otherwise, so an answer such as {} reads as a failed test.
  bool ok = false;
  std::string summary;
  std::string error;
  bool unavailable = false;
};
template <class F>
void JsonFields(F& f, ProbeReply& r) {
  f("delegate", r.delegate);
  f("verb", r.verb);
  f("payload", r.payload);
  f("ok", r.ok);
  f("summary", r.summary);
  f("error", r.error);
  f("unavailable", r.unavailable);
}

// Holds just the verdict part of a ProbeReply, so that a delegation's verb and payload do not
// reach the console.
struct VerdictReply {
  std::string error;
  bool ok = false;
  std::string summary;
  bool unavailable = false;
};
template <class F>
void JsonFields(F& f, VerdictReply& r) {
  f("error", r.error);
  f("ok", r.ok);
  f("summary", r.summary);
  f("unavailable", r.unavailable);
}

struct AcceptedReply {
  bool accepted = true;
  std::string command;
  std::string node;
  bool ok = true;
};
template <class F>
void JsonFields(F& f, AcceptedReply& r) {
  f("accepted", r.accepted);
  f("command", r.command);
  f("node", r.node);
  f("ok", r.ok);
}

// A manifest that may be assigned to a node: readable, shown, node-hosted.
bool assignable(const marketplace::InstalledExtension& ext) {
  // Decode returns an error, so the negation means success. It must come first, because the other
  // two tests read what it filled in.
  marketplace::Manifest m;
  return !json::Decode(ext.Manifest, m) && !m.hidden && m.NodeHosted();
}

}  // namespace

int nodeExtStatus(const Error& err) {
  // Anything not matched falls to 502, among it the store's refusal of a bad mode and
  // ErrRoleCredentialsUnkept.
  if (Is(err, fleet::ErrNoSuchNode) || Is(err, ErrNotAssigned)) return 404;
  if (Is(err, marketplace::ErrExtensionNotInstalled)) return 400;
  return 502;
}

std::vector<panel::Route> NodeRolesAPI::Routes() {
  // The handlers capture this, so the object must outlive every call through these routes. The
  // caller is passed on to name the actor of a change, which the listing does not need.
  return {
      {"GET /api/nodes/{id}/extensions", [this](auto& w, auto& r, const Caller&) { nodeExtensions(w, r); }},
      {"POST /api/nodes/{id}/extensions",
       [this](auto& w, auto& r, const Caller& c) { assignNodeExtension(w, r, c); }},
      {"DELETE /api/nodes/{id}/extensions/{ext}",
       [this](auto& w, auto& r, const Caller& c) { unassignNodeExtension(w, r, c); }},
      {"PUT /api/nodes/{id}/extensions/{ext}/role",
       [this](auto& w, auto& r, const Caller& c) { setNodeExtensionRole(w, r, c); }},
      {"POST /api/nodes/{id}/extensions/{ext}/test",
       [this](auto& w, auto& r, const Caller& c) { testNodeExtensionRole(w, r, c); }},
  };
}

Error NodeRolesAPI::applyRole(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                              std::string_view mode, const json::Raw& config, const json::Raw& secrets,
                              std::string_view actor) {
  // The store also vets the mode, so an unknown one returns here before any verb is sent. A config
  // that is absent or null is passed as empty text.
  if (Error err = roles().SetNodeExtensionRole(ctx, node_id, ext_id, mode, given(config) ? config.text : "", actor)) {
    return err;
  }
  const bool existing = mode == kExisting;
  // Leaving "existing" makes the extension drop the credentials it kept, which is why every other
  // mode sends "role_forget".
  const std::string verb = existing ? "role_save" : "role_forget";
  const std::string payload =
      existing ? json::Encode(RoleConfigPayload{orNull(config), std::string(mode), std::string(node_id), orNull(secrets)})
               : json::Encode(NodeIDPayload{std::string(node_id)});
  fleet::RoleVerbReply told = fleet::roleVerb(ctx, store_, ext_, ext_id, verb, payload);
  // The verb goes into the message, as in "extension role_save: vault sealed".
  if (told.err) return Errorf("extension %s: %w", verb, told.err);
  // An extension without the verb is a failure just when credentials would be lost. Mode
  // "existing" with {"pw":"x"} fails, but with no secrets or with {} it succeeds, and so does a
  // forget.
  if (!told.implemented && existing && secretCount(secrets) > 0) return ErrRoleCredentialsUnkept;
  return Error();
}

void NodeRolesAPI::nodeExtensions(http::ResponseWriter& w, http::Request& r) {
  const std::string node(TrimSpace(r.PathValue("id")));
  Result<std::vector<NodeExtension>> assigned = roles().NodeExtensions(r.Ctx(), node);
  if (!assigned.ok()) return panel::writeBadGateway(w, r, assigned.error());
  Result<std::vector<marketplace::InstalledExtension>> installed =
      marketplace::ExtensionStore(store_).ListInstalled(r.Ctx());
  if (!installed.ok()) return panel::writeBadGateway(w, r, installed.error());
  ListReply reply{std::move(*assigned), marketplace::kNodeHostedContracts, {}};
  for (marketplace::InstalledExtension& ext : *installed) {
    // Secret parameters are taken out before the row enters the reply. Moving ext is fine because
    // the installed list is not read again.
    if (assignable(ext)) reply.installed.push_back(marketplace::redactSecretParams(std::move(ext)));
  }
  // One count for the node, shown on each of its roles; unreadable: 0.
  if (Result<std::vector<hosting::CloudInstance>> hosted = hosting::HostingStore(store_).cloudInstancesOnNode(r.Ctx(), node);
      hosted.ok()) {
    int64_t live = 0;
    // An instance counts unless its status is "removed": one active and one removed give 1.
    for (const hosting::CloudInstance& i : *hosted) live += i.Status != "removed" ? 1 : 0;
    for (NodeExtension& a : reply.assigned) a.Instances = live;
  }
  panel::writeJSON(w, reply);
}

void NodeRolesAPI::assignNodeExtension(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  AssignRequest req;
  // The reply has already been written when readJSON reports failure, so the handler just returns.
  if (panel::readJSON(w, r, req)) return;
  Result<std::optional<marketplace::InstalledExtension>> row =
      marketplace::ExtensionStore(store_).InstalledByID(r.Ctx(), req.ext_id);
  if (!row.ok()) return panel::writeBadGateway(w, r, row.error());
  marketplace::Manifest manifest;
  // A missing row and an unreadable manifest get the same answer. The row is tested first because
  // the decode dereferences it.
  if (!*row || json::Decode((*row)->Manifest, manifest)) return panel::writeErr(w, 404, "no such installed extension");
  if (manifest.hidden || !manifest.NodeHosted()) {
    return panel::writeErr(w, 409,
                           "this extension runs on the control plane, not on nodes \u2014 only a node role or a "
                           "product installer can be assigned");
  }
  const std::string node(r.PathValue("id"));
  // Refers into row, which must stay alive and unmoved to the end of the handler.
  const std::string& ext = (*row)->ExtID;
  // The assignment must exist before applyRole runs, since setting a role on an unassigned node
  // fails with ErrNotAssigned.
  if (Error err = roles().AssignNodeExtension(r.Ctx(), node, ext, caller.user.Username, req.capabilities)) {
    return panel::writeErrAs(w, r, nodeExtStatus(err), err);
  }
  // Without a mode the extension is not told anything.
  if (!req.mode.empty()) {
    if (Error err = applyRole(r.Ctx(), TrimSpace(node), ext, req.mode, req.config, req.secrets, caller.user.Username)) {
      return panel::writeErrAs(w, r, nodeExtStatus(err), err);
    }
  }
  panel::writeJSON(w, panel::OkReply{});
}

void NodeRolesAPI::unassignNodeExtension(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  const std::string node(TrimSpace(r.PathValue("id"))), ext(TrimSpace(r.PathValue("ext")));
  // Returning here on failure keeps "role_forget" from being sent for a role that was not
  // assigned, such as on a second delete.
  if (Error err = roles().UnassignNodeExtension(r.Ctx(), node, ext, caller.user.Username)) {
    return panel::writeErrAs(w, r, nodeExtStatus(err), err);
  }
  // The row is already gone, so the outcome of this call does not change the reply.
  fleet::forgetRole(r.Ctx(), store_, ext_, node, ext);
  panel::writeJSON(w, panel::OkReply{});
}

void NodeRolesAPI::setNodeExtensionRole(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  RoleRequest req;
  if (panel::readJSON(w, r, req)) return;
  // Must come before the check below: a body of {} is a request for managed.
  if (req.mode.empty()) req.mode = kManaged;
  // Checked here to answer 400; the store's own refusal of the same mode would come out as 502.
  if (req.mode != kManaged && req.mode != kExisting) return panel::writeErr(w, 400, "mode must be managed or existing");
  const std::string node(TrimSpace(r.PathValue("id"))), ext(TrimSpace(r.PathValue("ext")));
  if (Error err = applyRole(r.Ctx(), node, ext, req.mode, req.config, req.secrets, caller.user.Username)) {
    return panel::writeErrAs(w, r, nodeExtStatus(err), err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

void NodeRolesAPI::testNodeExtensionRole(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  // A body given (or of unknown length) makes the test a probe of what it
  // carries, which records nothing.
  const bool probe = r.ContentLength() != 0;
  RoleRequest body;
  if (probe && panel::readJSON(w, r, body)) return;
  const std::string node(TrimSpace(r.PathValue("id"))), ext(TrimSpace(r.PathValue("ext")));
  Result<std::vector<NodeExtension>> assigned = roles().NodeExtensions(r.Ctx(), node);
  if (!assigned.ok()) return panel::writeBadGateway(w, r, assigned.error());
  const NodeExtension* role = nullptr;
  // Points into assigned, which must not be changed while role is in use.
  for (const NodeExtension& a : *assigned) role = a.ExtID == ext ? &a : role;
  if (role == nullptr) return panel::writeErr(w, 404, "extension is not assigned to this node");

  json::Raw config = body.config;
  // A config in the body wins over the stored one. Stored text that does not parse, including the
  // empty text of an unconfigured role, is left out, so that orNull sends null instead of breaking
  // the payload.
  if (!given(config)) config = json::Parse(role->Config.text).ok() ? role->Config : json::Raw{};
  const std::string payload = json::Encode(RoleConfigPayload{orNull(config), role->Mode, node, orNull(body.secrets)});
  fleet::RoleVerbReply probed = fleet::roleVerb(r.Ctx(), store_, ext_, ext, "role_probe", payload);
  // With no error this means the extension lacks the verb, hence 501 and not a failed verdict.
  if (!probed.implemented) {
    if (probed.err) return panel::writeBadGateway(w, r, probed.err);
    return panel::writeErr(w, 501, "this extension has no connection test (it does not implement role@1)");
  }

  ProbeReply answer;
  // True when there was an answer and it decoded; an empty reply is not parsed.
  const bool parsed = !probed.reply.empty() && !json::Decode(probed.reply, answer);
  // All four conditions are needed to delegate. An answer that names the node but no verb is
  // handled as a verdict below.
  if (!probed.err && parsed && answer.delegate == "node" && !answer.verb.empty()) {
    Result<commands::NodeCommand> cmd = dispatch_.dispatchNodeVerb(r.Ctx(), node, ext, answer.verb,
                                                                   answer.payload.text, probe, caller.user.Username);
    if (!cmd.ok()) return panel::writeErrAs(w, r, nodeVerbStatus(cmd.error()), cmd.error());
    // The test has merely been queued, so the reply carries the command's id and no verdict, and
    // no state is recorded here.
    return panel::writeAccepted(w, AcceptedReply{true, cmd->CommandID, node, true});
  }

  // A decode that failed part way may have filled some members, so start again from a plain
  // failure.
  if (!parsed) answer = ProbeReply{};
  // The extension's own message is preferred; the call's error fills in when there is none.
  if (probed.err && answer.error.empty()) answer.error = probed.err.message();
  // Three cases leave the stored state alone: a probe tested values that are not stored, an
  // unavailable test says nothing about the role, and a managed role has no existing installation
  // to report on.
  if (!probe && !answer.unavailable && role->Mode == kExisting) {
    // The verdict is shown whether or not it could be recorded.
    (void)roles().SetNodeExtensionState(r.Ctx(), node, ext, answer.ok ? "ok" : "error",
                                        answer.ok ? answer.summary : answer.error);
  }
  // A failed verdict is still a 200, because the request itself was served.
  panel::writeJSON(w, VerdictReply{answer.error, answer.ok, answer.summary, answer.unavailable});
}

}  // namespace quarnel::placement
