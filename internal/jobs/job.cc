#include "jobs/job.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace quarnel::jobs {

namespace {

// The whole text as a base-10 signed 64-bit integer.
std::optional<int64_t> parseInt(std::string_view s) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.starts_with('-'))) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON number's text truncated toward zero; none when it lies outside
// int64 (the conversion would be undefined).
std::optional<int64_t> truncateNumber(const std::string& text) {
  if (std::optional<int64_t> whole = parseInt(text)) return whole;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  // 2^63 is exact as a double; every double below it converts.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

Setting HistoryKeepDays() {
  return Setting{
      .Key = "history_keep_days",
      .Label = "Keep history (days)",
      .Type = "int",
      .Default = json::Raw{"30"},
      .Help = "Finished operations older than this are pruned by the job history retention job; 0 keeps them forever.",
      .Min = 0,
      .Max = 3650,
  };
}

int64_t ParamInt(std::string_view params, std::string_view key, int64_t fallback) {
  Result<json::Value> doc = json::Parse(params);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return fallback;
  const json::Value* v = doc->Find(key);
  if (v == nullptr) return fallback;
  std::optional<int64_t> n;
  if (v->kind() == json::Kind::kNumber) n = truncateNumber(v->text());
  if (v->kind() == json::Kind::kString) n = parseInt(TrimSpace(v->text()));
  return n.value_or(fallback);
}

}  // namespace quarnel::jobs
