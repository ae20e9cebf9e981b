// Log lines that agents ship with their reports (the retention table
// `node_logs`, one row per report holding its lines as JSON). The operations
// are methods of Store (store.h). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "controlapi/records.h"

namespace quarnel::store {

using LogLine = controlapi::LogLine;

// The most lines one read returns (the newest of those read).
inline constexpr size_t kMaxLogLines = 2000;

}  // namespace quarnel::store
