// The console's list of registry resources (with their placement kinds and
// defaults) and plan features, as the plan editor reads it. Built once at
// start-up; stateless, so any request thread may use it.
#pragma once

#include "panel/route_group.h"
#include "placement/store.h"

namespace quarnel::placement {

class ResourcesAPI : public panel::RouteGroup {
 public:
  ResourcesAPI(store::Store& st, FleetView& fleet) : store_(st), fleet_(fleet) {}
  std::string_view Name() const override { return "placement.resources"; }
  std::vector<panel::Route> Routes() override;

 private:
  void listResources(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  FleetView& fleet_;
};

}  // namespace quarnel::placement
