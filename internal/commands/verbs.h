// Extension verbs run on a node as queued commands: the interface the
// features that run them take, implemented beside the command queue and
// handed to them, borrowed, at start-up.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "commands/store.h"

namespace quarnel::commands {

// An extension verb run on a node as a queued command.
struct NodeVerbRequest {
  std::string NodeID;
  std::string ExtID;
  std::string Verb;
  std::string Payload;
  std::string RequestKey;
  std::string Actor;
};

// The class of a refusal to queue a verb while an earlier one of the same
// key still waits for its node; callers answer it as a conflict.
inline const Error ErrVerbStillPending =
    Error::New("store: a node verb of this key is still pending", ErrorKind::kConflict);

class NodeVerbs {
 public:
  virtual ~NodeVerbs() = default;
  virtual Result<commands::NodeCommand> Queue(const Context& ctx, const NodeVerbRequest& req) = 0;
};

}  // namespace quarnel::commands
