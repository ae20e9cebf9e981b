// A node's latest health snapshot (the table `node_health`) and its metric
// points (the retention table `node_metrics`): the store's operations on them
// are methods of Store, declared in store.h. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel::store {

// The last snapshot a node reported. Snapshot is the agent's raw JSON;
// both members are empty when the node never reported.
struct NodeHealth {
  std::string Snapshot;
  int64_t Updated = 0;  // Unix seconds
};

}  // namespace quarnel::store
