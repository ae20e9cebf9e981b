/*
 * Turns a request to run an extension verb on a node into a queued "ext.invoke" command and wakes
 * the node. The role entry point builds its own key and perhaps a fingerprint, the others take the
 * caller's key, and both end in dispatchNamed, which checks the relay, the node and the module
 * before it stores anything. The payload enters the relay before the command is queued because the
 * spec has to carry its reference; if queueing then fails, the entry is deleted again.
 * nodeVerbStatus maps the errors to console codes.
 */
#include "placement/node_verbs.h"

#include <optional>
#include <vector>

#include "base/strings.h"
#include "commands/notifier.h"
#include "commands/relay.h"
#include "controlapi/capabilities.h"
#include "fleet/nodes_store.h"
#include "marketplace/store.h"
#include "placement/store.h"

namespace quarnel::placement {

namespace {

// Bounds the look for a twin among the node's pending commands; one outside it is left to the
// queue's own refusal.
constexpr int64_t kReuseWindow = 16;

// A pending command that already runs this verb under this key.
std::optional<commands::NodeCommand> pendingTwin(const std::vector<commands::NodeCommand>& pending,
                                                 std::string_view key, std::string_view verb) {
  // The payload is not compared, so the caller may get back a command that carries an earlier one.
  // A spec that does not decode is passed over, not reported.
  for (const commands::NodeCommand& p : pending) {
    if (p.Action != "ext.invoke" || p.PName != key) continue;
    ExtInvokeSpec spec;
    if (json::Decode(p.Spec, spec)) continue;
    if (spec.Verb == verb) return p;
  }
  return std::nullopt;
}

}  // namespace

Result<commands::NodeCommand> NodeVerbDispatch::dispatchNodeVerb(const Context& ctx, std::string_view node_id,
                                                                 std::string_view ext_id, std::string_view verb,
                                                                 std::string_view payload, bool probe,
                                                                 std::string_view actor) {
  // For node "n1" and extension "ext_pg" a role test gets "asg:n1:ext_pg" and a probe
  // "probe:n1:ext_pg", so neither is taken for the other's twin.
  const std::string key = (probe ? "probe:" : "asg:") + assignmentKey(node_id, ext_id);
  std::string fingerprint;
  if (!probe) {
    // An unreadable or missing assignment only leaves the test
    // unfingerprinted; its verdict then finds no assignment to record on.
    Result<std::vector<NodeExtension>> assigned = RoleStore(st_).NodeExtensions(ctx, node_id);
    if (assigned.ok()) {
      for (const NodeExtension& a : *assigned) {
        if (a.ExtID == ext_id) fingerprint = commands::ConfigHash(a.Config.text);
      }
    }
  }
  return dispatchNamed(ctx, node_id, ext_id, verb, payload, key, fingerprint, actor);
}

Result<commands::NodeCommand> NodeVerbDispatch::DispatchNodeVerb(const Context& ctx, std::string_view node_id,
                                                                 std::string_view ext_id, std::string_view verb,
                                                                 std::string_view payload, std::string_view key,
                                                                 std::string_view actor) {
  return dispatchNamed(ctx, node_id, ext_id, verb, payload, key, "", actor);
}

Result<commands::NodeCommand> NodeVerbDispatch::Queue(const Context& ctx, const commands::NodeVerbRequest& req) {
  return DispatchNodeVerb(ctx, req.NodeID, req.ExtID, req.Verb, req.Payload, req.RequestKey, req.Actor);
}

Result<commands::NodeCommand> NodeVerbDispatch::dispatchNamed(const Context& ctx, std::string_view node_id,
                                                              std::string_view ext_id, std::string_view verb,
                                                              std::string_view payload, std::string_view key,
                                                              std::string_view config_hash, std::string_view actor) {
  if (relay_ == nullptr) return ErrNoRelay;
  fleet::NodeStore nodes(st_, {});
  // Wrapping with %w keeps ErrAgentTooOld findable, which nodeVerbStatus needs for its 409. A node
  // without a health report is refused here too.
  if (Error err = nodes.requireDeliveryCapabilities(ctx, node_id, {std::string(controlapi::kCapExtSandbox)})) {
    return Errorf("%w: the node's agent must be updated to run extensions (%s)", err, controlapi::kCapExtSandbox);
  }
  Result<fleet::Node> node = nodes.NodeByID(ctx, node_id);
  if (!node.ok()) return node.error();
  Result<std::optional<marketplace::ExtensionModule>> module =
      marketplace::ExtensionStore(st_).GetExtensionWASM(ctx, ext_id);
  if (!module.ok()) return module.error();
  if (!module->has_value() || (*module)->WASM.empty()) return ErrNoModuleBytes;

  // A failed read only forgoes the reuse: the queue itself refuses twins.
  Result<std::vector<commands::NodeCommand>> pending = queue_.PendingCommands(ctx, node->ID, kReuseWindow);
  if (pending.ok()) {
    if (std::optional<commands::NodeCommand> twin = pendingTwin(*pending, key, verb)) return std::move(*twin);
  }

  // An empty payload is stored as the JSON text "null", so the entry always holds a value.
  Result<std::string> ref =
      relay_->Put(node->ID, {{"payload", payload.empty() ? std::string("null") : std::string(payload)}},
                  kPayloadLifetime);
  if (!ref.ok()) return ref.error();
  ExtInvokeSpec spec{std::string(ext_id), (*module)->Digest, std::string(verb), *ref, std::string(config_hash)};
  Result<commands::NodeCommand> cmd = queue_.CreateCommandSpec(ctx, node->ID, node->Name, "ext.invoke", 0, "", key,
                                                               json::Encode(spec), actor);
  if (!cmd.ok()) {
    // The entry was stored for this command alone; without the delete it would wait out
    // kPayloadLifetime with nothing referring to it.
    relay_->Delete(*ref);
    return cmd.error();
  }
  // Comes after the command is stored: an agent woken earlier could poll and find nothing.
  if (notify_ != nullptr) notify_->Wake(node->ID);
  return cmd;
}

int nodeVerbStatus(const Error& err) {
  // ErrVerbStillPending is a conflict as well; a missing relay or module falls through to 502.
  if (Is(err, fleet::ErrAgentTooOld) || Is(err, commands::ErrVerbStillPending)) return 409;
  if (Is(err, commands::ErrTooManyPendingCommands)) return 429;
  return 502;
}

}  // namespace quarnel::placement
