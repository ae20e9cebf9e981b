// The console's view of the agent binary the engine hands out, and the
// order that makes a node's agent replace itself with it. Built once at
// start-up over the store, the enrolment service (which owns the binaries)
// and the Notifier, either of which may be absent; stateless, so any
// request thread may use it.
#pragma once

#include "commands/notifier.h"
#include "commands/store.h"
#include "enroll/server.h"
#include "panel/route_group.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

class AgentUpdateAPI : public panel::RouteGroup {
 public:
  // `commands` is the engine's one command queue.
  AgentUpdateAPI(store::Store& st, commands::CommandStore& commands, enroll::Server* enroll, commands::Notifier* notify)
      : store_(st), commands_(commands), enroll_(enroll), notify_(notify) {}
  std::string_view Name() const override { return "fleet.agent"; }
  std::vector<panel::Route> Routes() override;

 private:
  void Latest(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  Result<enroll::AgentLatest> agentLatest(const Context& ctx);

  store::Store& store_;
  commands::CommandStore& commands_;
  enroll::Server* enroll_;      // null: this engine serves no agent binary
  commands::Notifier* notify_;  // null: nobody to wake
};

}  // namespace quarnel::fleet
