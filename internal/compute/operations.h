// A recorded provider operation carried on: sent to its provider through
// the gateway, marked running while the provider works, or ended with the
// server's refreshed description. Shared by the console's routes and the
// settler; built once at start-up, stateless, so any thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "compute/gateway.h"
#include "compute/store.h"

namespace quarnel::fleet {
class OriginStore;
}

namespace quarnel::compute {

// A reply to an operation verb that is no JSON object with string fields:
// the provider's answer cannot tell whether the operation happened.
inline const Error ErrUnreadableReply = Error::New("provider: unreadable reply", ErrorKind::kUnavailable);

// The reply of an operation verb: "provider: " and its "error" when it
// carries one, ErrUnreadableReply when it does not parse.
Result<providerResult> parseProviderResult(std::string_view reply);

class ProviderOperations {
 public:
  ProviderOperations(ProviderOpStore& ops, Gateway& gateway, const TimeSource& time)
      : ops_(ops), gateway_(gateway), time_(time) {}

  // Sends the verb with the payload to the operation's provider: a failed
  // call, an error in the reply or an unreadable reply settles it "failed"
  // with that text and is returned; "pending" with an op_ref marks it
  // running; any other answer finishes it.
  Result<ProviderOp> dispatchProviderOp(const Context& ctx, std::string_view verb, const std::string& payload,
                                        const ProviderOp& op, std::string_view node_name);
  // Refreshes the node's origin from the provider (a failure is let be),
  // then settles the operation "done" with the server's "status" in the
  // event; the operation as settled.
  Result<ProviderOp> finishProviderOp(const Context& ctx, std::string_view node_name, const ProviderOp& op);

 private:
  ProviderOpStore& ops_;
  Gateway& gateway_;  // the provider calls and the node origins
  const TimeSource& time_;
};

}  // namespace quarnel::compute
