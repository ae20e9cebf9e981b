// The console's logical servers: list, create, detail, delete with its
// references, memberships, and node quotas. Built once at start-up over
// placement's stores and the fleet's view; stateless, so any request
// thread may use it.
#pragma once

#include "panel/route_group.h"
#include "placement/store.h"

namespace quarnel::placement {

class LogicalServersAPI : public panel::RouteGroup {
 public:
  LogicalServersAPI(store::Store& st, FleetView& fleet) : store_(st), fleet_(fleet) {}
  std::string_view Name() const override { return "placement.logical_servers"; }
  std::vector<panel::Route> Routes() override;

 private:
  void listLogicalServers(http::ResponseWriter& w, http::Request& r);
  void createLogicalServer(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void getLogicalServer(http::ResponseWriter& w, http::Request& r);
  void deleteLogicalServer(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void logicalServerReferences(http::ResponseWriter& w, http::Request& r);
  void addLSMember(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void removeLSMember(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void setNodeQuotas(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  LogicalServerStore servers() { return LogicalServerStore(store_, fleet_); }

  store::Store& store_;
  FleetView& fleet_;
};

}  // namespace quarnel::placement
