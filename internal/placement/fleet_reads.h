// Placement's view of the fleet (placement::FleetView) over the fleet's
// node and origin stores. Built once at start-up; stateless, safe from any
// thread.
#pragma once

#include "placement/store.h"

namespace quarnel::placement {

class FleetReads : public FleetView {
 public:
  explicit FleetReads(store::Store& st) : st_(st) {}
  Result<NodeSummary> NodeByID(const Context& ctx, std::string_view node_id) override;
  Error ComputeProvider(const Context& ctx, std::string_view ext_id) override;

 private:
  store::Store& st_;
};

}  // namespace quarnel::placement
