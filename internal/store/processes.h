// Process samples of nodes (the retention table `node_processes`, one row
// per report holding the significant processes as JSON), and the rule that
// thins a report's sample. The reading and writing operations are methods of
// Store (store.h). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace quarnel::store {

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

}  // namespace quarnel::store
