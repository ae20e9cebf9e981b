// Extension verbs run on a node: each becomes an "ext.invoke" command for
// the node's agent, whose payload (it may carry credentials) waits in the
// one-time secret relay instead of the database. NodeVerbDispatch is the
// engine's commands::NodeVerbs; built once at start-up over the command
// queue, the relay and the notifier it borrows. Stateless beyond those;
// safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "commands/store.h"
#include "commands/verbs.h"

namespace quarnel::commands {
class Notifier;
class SecretRelay;
}  // namespace quarnel::commands
namespace quarnel::store {
class Store;
}

namespace quarnel::placement {

// The spec of an "ext.invoke" command, as the agent reads it.
struct ExtInvokeSpec {
  std::string ExtID;
  std::string Digest;      // "sha256:" and hex, of the stored module
  std::string Verb;
  std::string PayloadRef;  // the relay reference, "ps_" and 32 hex
  std::string ConfigHash;  // role tests under "asg:" only; the engine's, not the agent's
};

template <class F>
void JsonFields(F& f, ExtInvokeSpec& s) {
  f("ext_id", s.ExtID);
  f("digest", s.Digest);
  f("verb", s.Verb);
  f("payload_ref", s.PayloadRef);
  f("config_hash", s.ConfigHash, json::kOmitEmpty);
}

inline const Error ErrNoRelay = Error::New("no relay configured on this engine", ErrorKind::kUnavailable);
inline const Error ErrNoModuleBytes =
    Error::New("the extension has no installed bytes to run on the node", ErrorKind::kUnavailable);

// How long a payload waits for its agent: as long as an unclaimed
// "ext.invoke" lives before the command sweeper times it out.
inline constexpr std::chrono::minutes kPayloadLifetime{10};

class NodeVerbDispatch : public commands::NodeVerbs {
 public:
  // relay, notify: borrowed, either may be null (no relay: every dispatch
  // fails with ErrNoRelay; no notifier: agents find the command on their
  // next poll).
  NodeVerbDispatch(store::Store& st, commands::CommandStore& queue, commands::SecretRelay* relay,
                   commands::Notifier* notify)
      : st_(st), queue_(queue), relay_(relay), notify_(notify) {}

  // A verb of the node's assigned role: a test of the stored configuration
  // ("asg:" key, fingerprinted) or, with probe set, of a configuration the
  // caller gave ("probe:" key, nothing recorded).
  Result<commands::NodeCommand> dispatchNodeVerb(const Context& ctx, std::string_view node_id,
                                                 std::string_view ext_id, std::string_view verb,
                                                 std::string_view payload, bool probe, std::string_view actor);
  // Under the caller's key, without a fingerprint.
  Result<commands::NodeCommand> DispatchNodeVerb(const Context& ctx, std::string_view node_id,
                                                 std::string_view ext_id, std::string_view verb,
                                                 std::string_view payload, std::string_view key,
                                                 std::string_view actor);
  Result<commands::NodeCommand> Queue(const Context& ctx, const commands::NodeVerbRequest& req) override;

  // The shared core: a pending command of the same key and verb is
  // returned as it is; otherwise the payload goes to the relay and the
  // command is queued, and the node is woken. Nothing of a failed dispatch
  // remains.
  Result<commands::NodeCommand> dispatchNamed(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                                              std::string_view verb, std::string_view payload, std::string_view key,
                                              std::string_view config_hash, std::string_view actor);

 private:
  store::Store& st_;
  commands::CommandStore& queue_;
  commands::SecretRelay* const relay_;
  commands::Notifier* const notify_;
};

// The console status of a dispatch failure: 409 for an agent too old, 429
// for a full queue, else 502.
int nodeVerbStatus(const Error& err);

}  // namespace quarnel::placement
