#include "dovrin-db-clients/dovrindb.h"

#include <algorithm>
#include <cctype>

namespace quarnel::dovrindb {

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

bool replaySafe(std::string_view stmt) {
  std::string_view s = trim(stmt);
  while (s.starts_with("--")) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return false;
    s = trim(s.substr(nl + 1));
  }
  std::string word(s.substr(0, s.find_first_of(" \t\n(;")));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::string_view kSafe[] = {"DROP",   "SHOW",   "ALTER",  "TABLE",
                                               "CREATE", "SELECT", "VALUES", "EXPLAIN"};
  return std::find(std::begin(kSafe), std::end(kSafe), word) != std::end(kSafe);
}

}  // namespace quarnel::dovrindb
