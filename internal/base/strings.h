// Small text helpers shared across packages. Stateless.
#pragma once

#include <string_view>

namespace quarnel {

// The text without the ASCII white space (space, tab, line feed, vertical
// tab, form feed, carriage return) at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace quarnel
