/*
 * Reads one cookie out of a request's Cookie headers and writes cookies as Set-Cookie values.
 * Reading only trims and unquotes; writing drops the bytes that the two byte tests refuse, so it
 * alters a bad name or value and reports no error.
 */
#include "http/cookie.h"

#include <ctime>

#include "base/strings.h"

namespace quarnel::http {
namespace {

bool ValidValueByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool TokenByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

// The first match wins, in header order; the name is compared case-sensitively, and a pair without
// '=' is skipped.
std::optional<std::string> RequestCookie(const Request& r, std::string_view name) {
  for (std::string_view line : r.Header().Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view pair = TrimSpace(line.substr(0, semi));
      // Moves on before the checks below, so that their continue cannot loop on the same pair.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      // A lone quote is both front and back; the length check leaves it as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string FormatCookie(const Cookie& c) {
  std::string name;
  for (char ch : c.name) {
    if (TokenByte(ch)) name.push_back(ch);
  }
  std::string value;
  for (char ch : c.value) {
    if (ValidValueByte(ch)) value.push_back(ch);
  }
  // Quotes in the value were dropped above, so this pair is the only one, and RequestCookie strips
  // it again.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = name + "=" + value;
  // Without ';' a text cannot begin another attribute: path "/a;b" gives "; Path=/ab".
  auto attr = [&](std::string_view key, std::string_view v) {
    std::string clean;
    for (char ch : v) {
      if (ValidValueByte(ch)) clean.push_back(ch);
    }
    out += "; ";
    out += key;
    out += "=";
    out += clean;
  };
  if (!c.path.empty()) attr("Path", c.path);
  if (!c.domain.empty()) attr("Domain", c.domain);
  if (c.expires > 0) {
    time_t t = static_cast<time_t>(c.expires);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    attr("Expires", buf);
  }
  // Unset writes nothing, while zero or less is written as 0: -5 gives "Max-Age=0".
  if (c.max_age) attr("Max-Age", std::to_string(*c.max_age > 0 ? *c.max_age : 0));
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case Cookie::SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case Cookie::SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case Cookie::SameSite::kNone:
      out += "; SameSite=None";
      break;
    case Cookie::SameSite::kUnset:
      break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) { w.Header().Add("Set-Cookie", FormatCookie(c)); }

}  // namespace quarnel::http
