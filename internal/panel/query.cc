/*
 * Turns query-string text into numbers through one strict parser, which yields nothing unless the
 * whole text is a decimal that fits int64_t. Its callers decide what failure means: atoiDefault
 * substitutes a default, msParam reports invalid, and both turn negatives away.
 */
#include "panel/query.h"

#include <charconv>
#include <optional>

namespace quarnel::panel {

namespace {

// A whole decimal integer with an optional sign; nothing else around it.
std::optional<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "5x"; overflow shows up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

int64_t atoiDefault(std::string_view text, int64_t def) {
  std::optional<int64_t> v = parseDecimal(text);
  if (!v || *v < 0) return def;
  return *v;
}

int64_t listLimit(std::string_view text) {
  constexpr int64_t kMax = 200;
  const int64_t n = atoiDefault(text, 25);
  return n == 0 || n > kMax ? kMax : n;
}

MsValue msParam(std::string_view text) {
  if (text.empty()) return {0, true};
  std::optional<int64_t> v = parseDecimal(text);
  if (!v || *v < 0) return {0, false};
  return {*v, true};
}

MsWindow windowParams(std::string_view from, std::string_view to) {
  MsValue f = msParam(from);
  MsValue t = msParam(to);
  // One bad bound leaves the other's value filled in, so check valid before using either.
  return {f.value, t.value, f.valid && t.valid};
}

std::string sortDirection(const std::string& text) {
  return text == "asc" || text == "desc" ? text : std::string();
}

}  // namespace quarnel::panel
