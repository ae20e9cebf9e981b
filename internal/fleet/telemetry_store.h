// Node telemetry: health snapshots and metric points (`node_health`,
// `node_metrics`), process samples (`node_processes`) and log batches
// (`node_logs`), and TelemetryStore with the operations on them. Readers trim
// the node id and read at most kHistoryRows rows, oldest first; from and to
// are inclusive Unix ms. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "controlapi/records.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

// The last snapshot a node reported. Snapshot is the agent's raw JSON;
// both members are empty when the node never reported.
struct NodeHealth {
  std::string Snapshot;
  int64_t Updated = 0;  // Unix seconds
};

// One node's last snapshot, as a read of many nodes returns it.
struct NodeSnapshot {
  std::string NodeID;
  std::string Snapshot;  // the agent's raw JSON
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

struct ProcSample {
  int Pid = 0;
  std::string Name;
  std::string Owner;
  int Priority = 0;
  double CpuPct = 0;
  int64_t MemKB = 0;
  int Threads = 0;
  std::string Command;
  friend bool operator==(const ProcSample&, const ProcSample&) = default;
};

template <class F>
void JsonFields(F& f, ProcSample& p) {
  f("pid", p.Pid);
  f("name", p.Name);
  f("owner", p.Owner);
  f("priority", p.Priority);
  f("cpu_pct", p.CpuPct);
  f("mem_kb", p.MemKB);
  f("threads", p.Threads);
  f("command", p.Command);
}

// One process name's total use in one sample.
struct ProcTrendPoint {
  int64_t Ts = 0;  // Unix ms
  double CpuPct = 0;
  int64_t MemKB = 0;
};

template <class F>
void JsonFields(F& f, ProcTrendPoint& p) {
  f("ts", p.Ts);
  f("cpu_pct", p.CpuPct);
  f("mem_kb", p.MemKB);
}

// How many of the largest processes by memory a stored sample keeps
// besides every process that used CPU.
inline constexpr size_t kLargestProcesses = 30;

// The processes worth keeping: those using CPU and the kLargestProcesses
// largest by memory, one per pid (a later duplicate wins). The order is not
// meaningful.
std::vector<ProcSample> selectSignificant(const std::vector<ProcSample>& sample);

using LogLine = controlapi::LogLine;

// The most lines one read returns (the newest of those read).
inline constexpr size_t kMaxLogLines = 2000;

// The telemetry tables over the store's connections. Stateless.
// A node's last snapshot, as TelemetryStore::GetHealth reads it: a free
// reader for the node records, which hold no telemetry store.
Result<NodeHealth> nodeHealth(const Context& ctx, store::Store& st, std::string_view node_id);

class TelemetryStore {
 public:
  explicit TelemetryStore(store::Store& st) : st_(st) {}

  // The node's last snapshot; empty and 0, not an error, when it never
  // reported.
  Result<NodeHealth> GetHealth(const Context& ctx, std::string_view node_id);
  // The last snapshots of the nodes whose id sorts after `after` (all when
  // empty), in id order, at most `limit` (1 or more): the fleet's snapshots
  // a page at a time, in one read each rather than one per node.
  Result<std::vector<NodeSnapshot>> HealthAfter(const Context& ctx, std::string_view after, int64_t limit);
  // Three statements, not a batch (the first failure stops the rest): the
  // snapshot, the node's reported fields and last_seen, the metric point.
  Error ReportHealth(const Context& ctx, const HealthReport& report);
  // A limit outside 1..kHistoryRows reads kHistoryRows.
  Result<std::vector<MetricPoint>> MetricsHistory(const Context& ctx, std::string_view node_id, int64_t from_ms,
                                                  int64_t to_ms, int64_t limit);
  // Stores the significant processes of the sample; nothing when none are.
  Error RecordProcesses(const Context& ctx, std::string_view node_id, int64_t ts_ms,
                        const std::vector<ProcSample>& sample);
  // The sample stored at exactly ts_ms; empty when none. A stored sample
  // that does not decode is an error.
  Result<std::vector<ProcSample>> ProcessesAt(const Context& ctx, std::string_view node_id, int64_t ts_ms);
  // The summed use of the processes named exactly `name` per sample; a
  // sample without one gives no point.
  Result<std::vector<ProcTrendPoint>> ProcessTrend(const Context& ctx, std::string_view node_id, std::string_view name,
                                                   int64_t from_ms, int64_t to_ms);
  Error RecordLogs(const Context& ctx, std::string_view node_id, int64_t ts_ms, const std::vector<LogLine>& lines);
  // The lines of the window's batches ordered by their own time (ties keep
  // their order), at most kMaxLogLines, the newest; unreadable batches are
  // skipped.
  Result<std::vector<LogLine>> LogsSince(const Context& ctx, std::string_view node_id, int64_t from_ms, int64_t to_ms);

 private:
  store::Store& st_;
};

}  // namespace quarnel::fleet
