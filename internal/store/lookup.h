// Patterns the store's writers check, built once at program start and
// read-only afterwards, so any thread may read them. The value sets of the
// commercial features (intervals, hold classes, roles, grants) come with
// the feature that first uses each.
#pragma once

#include <regex>
#include <string_view>

namespace quarnel::store {

// Request ids of payments, plan-change replays and job operations.
inline const std::regex kRequestIDPattern("^[A-Za-z0-9_-]{1,128}$");

inline bool validRequestID(std::string_view id) { return std::regex_match(id.begin(), id.end(), kRequestIDPattern); }

}  // namespace quarnel::store
