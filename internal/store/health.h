// A node's latest health snapshot (the table `node_health`) and its metric
// points (the retention table `node_metrics`): the store's operations on them
// are methods of Store, declared in store.h. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "controlapi/records.h"

namespace quarnel::store {

// The last snapshot a node reported. Snapshot is the agent's raw JSON;
// both members are empty when the node never reported.
struct NodeHealth {
  std::string Snapshot;
  int64_t Updated = 0;  // Unix seconds
};

// What one agent report stores besides its process sample and log lines.
struct HealthReport {
  std::string NodeID;
  std::string Snapshot;  // raw JSON; empty stores "{}"
  int64_t T = 0;         // arrival, Unix seconds; the metric point is at T * 1000
  std::string AgentVersion;
  std::string OS;
  std::string Hostname;
  controlapi::Usage Usage;
};

// One row of `node_metrics`; also the point a live report publishes.
struct MetricPoint {
  int64_t Ts = 0;  // Unix ms
  controlapi::Usage Usage;
  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

template <class F>
void JsonFields(F& f, MetricPoint& m) {
  f("ts", m.Ts);
  JsonFields(f, m.Usage);
}

// The most rows any telemetry history read returns.
inline constexpr int64_t kHistoryRows = 5000;

}  // namespace quarnel::store
