// The console's routes that ask a compute provider to act on a node's
// server: power actions, deletion of the server, a node's operation list
// and provisioning a new server as a node. Every action is recorded in the
// provider-operation ledger before the provider is called. Built once at
// start-up after the enrolment server; stateless between requests, so any
// request thread may use it.
#pragma once

#include <string_view>
#include <vector>

#include "compute/gateway.h"
#include "compute/operations.h"
#include "compute/provisioning.h"
#include "compute/store.h"
#include "panel/route_group.h"

namespace quarnel::fleet {
class NodeStore;
}

namespace quarnel::compute {

class OperationsAPI : public panel::RouteGroup {
 public:
  OperationsAPI(ProviderOpStore& ops, ProviderOperations& steps, Gateway& gateway, fleet::NodeStore& nodes,
                Provisioner& provisioner)
      : ops_(ops), steps_(steps), gateway_(gateway), nodes_(nodes), provisioner_(provisioner) {}
  std::string_view Name() const override { return "compute.operations"; }
  std::vector<panel::Route> Routes() override;

 private:
  void power(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void deleteServer(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void list(http::ResponseWriter& w, http::Request& r);
  void provision(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  ProviderOpStore& ops_;
  ProviderOperations& steps_;
  Gateway& gateway_;  // the node origins
  fleet::NodeStore& nodes_;
  Provisioner& provisioner_;
};

}  // namespace quarnel::compute
