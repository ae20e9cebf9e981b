// Readers of console query-string values shared by the list endpoints:
// limits and offsets, and windows of Unix milliseconds. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel::panel {

// The text as a decimal integer; def when it is empty, does not parse or is
// negative.
int64_t atoiDefault(std::string_view text, int64_t def);

// The page size of the commercial lists: atoiDefault with 25, then 1 to
// 200 as given and 0 or anything above 200 as 200.
int64_t listLimit(std::string_view text);

// A list's sort direction: "asc" or "desc" as given, else empty (the
// list's own default).
std::string sortDirection(const std::string& text);

struct MsValue {
  int64_t value = 0;
  bool valid = false;
};
// Empty text is 0 and valid; otherwise a signed 64-bit decimal, invalid
// (value 0) when it does not parse or is negative.
MsValue msParam(std::string_view text);

struct MsWindow {
  int64_t from = 0;
  int64_t to = 0;
  bool valid = false;
};
MsWindow windowParams(std::string_view from, std::string_view to);

}  // namespace quarnel::panel
