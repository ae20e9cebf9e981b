/*
 * Turns values into SQL literals on the way out, and cells into integers, booleans or bytes on the
 * way back. Quote doubling and hex keep a value inside its quotes, while names, which are not
 * written as literals, are checked against a fixed pattern. The readers branch on the kind of the
 * cell and fall back to 0, false or empty; DecodeBytes alone reports a failed read, through its
 * flag.
 */
#include "dovrin-db-clients/literal.h"

#include <charconv>
#include <limits>
#include <regex>

#include "base/encoding.h"

namespace quarnel::dovrindb {

namespace {

// Compiled on first use and then shared; C++ makes the initialisation of a local static
// thread-safe.
const std::regex& identPattern() {
  static const std::regex re("[a-z0-9][a-z0-9_]{0,127}");
  return re;
}

// Decimal with an optional sign; out-of-range values give the nearest limit.
int64_t parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes no '+', so parse the magnitude with the sign re-applied.
  std::string text = neg ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "99999999999999999999" comes here and gives the int64_t maximum, with a minus sign the
  // minimum.
  if (ec == std::errc::result_out_of_range) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

std::string Lit(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string BytesLit(std::span<const uint8_t> bytes) { return "'\\x" + HexEncode(bytes) + "'"; }

std::string BytesLit(std::string_view bytes) { return "'\\x" + HexEncode(bytes) + "'"; }

Error ValidIdent(std::string_view kind, std::string_view name) {
  // regex_match must cover the whole name, so "a b" or a trailing newline fails.
  if (std::regex_match(name.begin(), name.end(), identPattern())) return Error();
  return Errorf("dovrindb: invalid %s name %q", kind, name);
}

int64_t AsInt64(const Cell& c) {
  if (auto* v = std::get_if<int32_t>(&c)) return *v;
  if (auto* v = std::get_if<int64_t>(&c)) return *v;
  if (auto* v = std::get_if<double>(&c)) {
    // Truncation toward zero, clamped: a double outside the range has no
    // defined conversion.
    if (*v != *v) return 0;
    // This literal rounds to 2^63 as a double, one past the largest int64_t, so equality must
    // clamp too.
    if (*v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (*v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*v);
  }
  if (auto* v = std::get_if<std::string>(&c)) return parseInt(*v);
  if (auto* v = std::get_if<Bytes>(&c)) {
    return parseInt(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
  }
  return 0;
}

bool AsBool(const Cell& c) {
  if (auto* v = std::get_if<bool>(&c)) return *v;
  if (auto* v = std::get_if<std::string>(&c)) return *v == "t" || *v == "true";
  return false;
}

std::pair<Bytes, bool> DecodeBytes(const Cell& c) {
  if (auto* v = std::get_if<Bytes>(&c)) return {*v, true};
  auto* text = std::get_if<std::string>(&c);
  if (!text) return {Bytes(), false};
  // \x01abff gives the bytes 1, 171, 255; \x alone is an empty but valid value.
  if (text->size() >= 2 && (*text)[0] == '\\' && (*text)[1] == 'x') {
    auto raw = HexDecode(std::string_view(*text).substr(2));
    if (!raw) return {Bytes(), false};
    return {Bytes(raw->begin(), raw->end()), true};
  }
  return {Bytes(text->begin(), text->end()), true};
}

}  // namespace quarnel::dovrindb
