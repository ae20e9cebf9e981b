// The console's compute-provider routes that need no provider operation:
// the provider list and a provider's locations, server discovery, and a
// node's origin (read, bind, unbind, verify). Every call of a provider goes
// through the Gateway, every binding through its one origin store. Built
// once at start-up; stateless between requests, so any request thread may
// use it.
#pragma once

#include <string_view>
#include <vector>

#include "compute/gateway.h"
#include "panel/route_group.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::compute {

class GatewayAPI : public panel::RouteGroup {
 public:
  GatewayAPI(store::Store& st, Gateway& gateway) : store_(st), gateway_(gateway) {}
  std::string_view Name() const override { return "compute.gateway"; }
  std::vector<panel::Route> Routes() override;

 private:
  void providers(http::ResponseWriter& w, http::Request& r);
  void locations(http::ResponseWriter& w, http::Request& r);
  void discover(http::ResponseWriter& w, http::Request& r);
  void origin(http::ResponseWriter& w, http::Request& r);
  void bind(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void unbind(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void verify(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  store::Store& store_;  // the nodes and their health snapshots
  Gateway& gateway_;
};

}  // namespace quarnel::compute
