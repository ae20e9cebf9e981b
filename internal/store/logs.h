// Log lines that agents ship with their reports (the retention table
// `node_logs`, one row per report holding its lines as JSON). The operations
// are methods of Store (store.h). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace quarnel::store {

struct LogLine {
  int64_t Ts = 0;  // Unix ms
  std::string Msg;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

template <class F>
void JsonFields(F& f, LogLine& l) {
  f("ts", l.Ts);
  f("msg", l.Msg);
}

// The most lines one read returns (the newest of those read).
inline constexpr size_t kMaxLogLines = 2000;

}  // namespace quarnel::store
