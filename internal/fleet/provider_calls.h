// The console's calls into role extensions on a node's behalf: a verb of
// the node-role contract and the request that a role's extension forget a
// node, through the extension host they are given (null: none). A node's
// compute provider is reached through compute::Gateway instead. Stateless;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "exthost/invoker.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

// The answer of a verb of the node-role contract ("role@1").
struct RoleVerbReply {
  std::string reply;         // the extension's JSON reply; empty when not called
  bool implemented = false;  // the extension provides "role@1" and a host runs it
  // The read of the installed row failing (implemented false), the call
  // failing, or the reply's non-empty "error" (kind unavailable).
  Error err;
};

// Runs a role verb of an installed extension whose manifest provides
// "role@1"; an extension that is not installed, does not provide the
// contract or has no host to run on is "not implemented", without error.
RoleVerbReply roleVerb(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view ext_id,
                       std::string_view verb, const std::string& payload);

// Asks a role extension to drop what it keeps for the node (verb
// "role_forget"); a failure is logged, never returned.
void forgetRole(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view node_id,
                std::string_view ext_id);

}  // namespace quarnel::fleet
