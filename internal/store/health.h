// A node's latest health snapshot (the table `node_health`) and its metric
// points (the retention table `node_metrics`): the store's operations on them
// are methods of Store, declared in store.h. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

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
  int64_t CpuPct = 0;
  int64_t MemUsed = 0;
  int64_t MemTotal = 0;
  int64_t DiskUsed = 0;
  int64_t DiskTotal = 0;
  int64_t NetIn = 0;
  int64_t NetOut = 0;
};

struct MetricPoint {
  int64_t Ts = 0;  // Unix ms
  int64_t CpuPct = 0;
  int64_t MemUsed = 0;
  int64_t MemTotal = 0;
  int64_t DiskUsed = 0;
  int64_t DiskTotal = 0;
  int64_t NetIn = 0;
  int64_t NetOut = 0;
  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

template <class F>
void JsonFields(F& f, MetricPoint& m) {
  f("ts", m.Ts);
  f("cpu_pct", m.CpuPct);
  f("mem_used", m.MemUsed);
  f("mem_total", m.MemTotal);
  f("disk_used", m.DiskUsed);
  f("disk_total", m.DiskTotal);
  f("net_in", m.NetIn);
  f("net_out", m.NetOut);
}

// The most rows any telemetry history read returns.
inline constexpr int64_t kHistoryRows = 5000;

}  // namespace quarnel::store
