// The console's node command verbs: power actions, service operations and
// process signals queued for a node's agent, which is woken at once, and
// the list of a node's recent commands. Built once at start-up over the
// store and the engine's Notifier; stateless, so any request thread may
// use it.
#pragma once

#include "commands/notifier.h"
#include "commands/store.h"
#include "fleet/nodes_store.h"
#include "panel/route_group.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

class NodeCommandsAPI : public panel::RouteGroup {
 public:
  // `commands` is the engine's one command queue.
  NodeCommandsAPI(store::Store& st, commands::CommandStore& commands, commands::Notifier& notify)
      : store_(st), commands_(commands), notify_(notify) {}
  std::string_view Name() const override { return "fleet.commands"; }
  std::vector<panel::Route> Routes() override;

 private:
  void Power(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Service(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Kill(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void List(http::ResponseWriter& w, http::Request& r);
  // Queues the command and wakes the node, also when an identical pending
  // command is returned instead.
  void accept(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller, const fleet::Node& node,
              std::string_view action, int64_t pid, std::string_view signal, std::string_view pname);

  store::Store& store_;
  commands::CommandStore& commands_;
  commands::Notifier& notify_;
};

}  // namespace quarnel::fleet
