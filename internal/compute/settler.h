// The settler of provider operations: one background task that, every 3
// seconds on its time source, polls each running operation's provider
// until it ends, times out what runs past 15 minutes and fails what was
// recorded but never sent. Built once at start-up; Run is its only task,
// so passes never overlap; settleOpenProviderOps may also be called on its
// own (tests, benchmarks).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "compute/gateway.h"
#include "compute/operations.h"
#include "compute/store.h"

namespace quarnel::fleet {
class NodeStore;
}

namespace quarnel::compute {

inline constexpr std::chrono::seconds kSettleEvery{3};
// A running operation is polled until this long after its request.
inline constexpr std::chrono::minutes kProviderOpDeadline{15};
// A recorded operation untouched for longer was never sent: the engine
// stopped between the record and the call.
inline constexpr std::chrono::seconds kUndispatchedAfter{60};

class ProviderOpSettler {
 public:
  // log receives a failed pass as one line.
  ProviderOpSettler(ProviderOpStore& ops, ProviderOperations& steps, Gateway& gateway, fleet::NodeStore& nodes,
                    const TimeSource& time, std::function<void(const std::string&)> log)
      : ops_(ops), steps_(steps), gateway_(gateway), nodes_(nodes), time_(time), log_(std::move(log)) {}

  // A pass 3 seconds after the start and 3 seconds after each pass ends,
  // until ctx ends.
  void RunProviderOpSettler(const Context& ctx);
  // One pass over the open operations; only a failed read of them fails
  // it, single operations are left for the next pass.
  Error settleOpenProviderOps(const Context& ctx);

 private:
  void poll(const Context& ctx, const ProviderOp& op, const std::string& node_name);

  ProviderOpStore& ops_;
  ProviderOperations& steps_;
  Gateway& gateway_;
  fleet::NodeStore& nodes_;  // the node names the events carry
  const TimeSource& time_;
  const std::function<void(const std::string&)> log_;
};

}  // namespace quarnel::compute
