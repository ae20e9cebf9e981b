// Small text helpers shared across packages. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

// The two-character escape that quoted text and JSON strings share for a
// quote, a backslash and the common control characters ("\\n" for a line
// feed); empty for any other byte.
inline std::string_view ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return {};
  }
}

// The text without the ASCII white space (space, tab, line feed, vertical
// tab, form feed, carriage return) at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// The parts with sep between each two.
inline std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The text with &, <, >, " and ' as character references, so that it shows
// as text wherever HTML is expected.
inline std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// An ASCII control character (below space, or DEL): what names shown in
// events, logs and lists, and mail addresses, must not hold.
inline bool IsControlChar(unsigned char c) { return c < 0x20 || c == 0x7f; }

inline bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControlChar(c)) return true;
  }
  return false;
}

}  // namespace quarnel
