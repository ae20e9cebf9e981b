// The agent's log: one plain line per call on standard error, in daemon mode
// also kept in a ring of the last 500 lines that each health report ships.
// LogBuffer is safe from any thread (one mutex); since copies what it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/sandbox_net.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "controlapi/records.h"

namespace quarnel::agent {

using LogLine = controlapi::LogLine;

class LogBuffer {
 public:
  explicit LogBuffer(const TimeSource& clock, size_t capacity = 500) : clock_(clock), cap_(capacity) {}

  // One line, its trailing line feeds removed; the oldest lines beyond the
  // capacity leave the ring.
  void Write(std::string_view text) QUARNEL_EXCLUDES(mu_);

  // The lines with a sequence number above cursor (those that left the ring
  // are lost) and the newest sequence number; no lines and the cursor as it
  // is when the ring is empty.
  std::pair<std::vector<LogLine>, int64_t> since(int64_t cursor) const QUARNEL_EXCLUDES(mu_);

 private:
  const TimeSource& clock_;
  const size_t cap_;
  mutable Mutex mu_;
  std::vector<LogLine> buf_ QUARNEL_GUARDED_BY(mu_);  // oldest first
  int64_t base_ QUARNEL_GUARDED_BY(mu_) = 1;          // sequence number of buf_[0]
};

// Standard error, then the ring (when given).
AgentLog DaemonLog(LogBuffer* ring);

// A list as log lines print it: "[a b c]".
std::string ListText(const std::vector<std::string>& list);

template <typename... Args>
void Logf(const AgentLog& log, std::string_view format, const Args&... args) {
  std::string line = Format(format, args...);
  if (log) {
    log(line);
  } else {
    StderrLog(line);
  }
}

}  // namespace quarnel::agent
