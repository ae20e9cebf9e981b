// The console's calls into extensions on a node's behalf: compute-provider
// verbs (delete, release, adopt) and the request that a role's extension
// forget a node. All of them go through the extension host they are given;
// without one (null) every call fails with exthost::ErrNoExtensionHost.
// Stateless; safe from any thread.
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

// Runs a verb of an installed compute-provider extension and returns its
// JSON reply. Fails with the store's refusal of the extension, with
// "extension host not available", with "provider: " and the host's error,
// or with "provider: " and the reply's `error` text.
Result<std::string> invokeCompute(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view ext_id,
                                  std::string_view verb, const std::string& body);

// The HTTP status of an invokeCompute (or origin) failure.
int computeStatus(const Error& err);

// Asks the provider to stop managing the server (adopt false, verb
// "release") or to manage it for the node (verb "adopt"); the reply's `ok`,
// false for an empty extension id or reference or a failed call.
bool ownServer(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view ext_id,
               std::string_view account, std::string_view ref, std::string_view node_id, bool adopt);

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
