// Cookies: reading them from a request, writing Set-Cookie on a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.h"

namespace quarnel::http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int64_t expires = 0;             // Unix seconds; 0 leaves Expires out
  std::optional<int64_t> max_age;  // 0 or less deletes the cookie at once
  bool secure = false;
  bool http_only = false;
  enum class SameSite { kUnset, kLax, kStrict, kNone } same_site = SameSite::kUnset;
};

// The value of the first cookie called name in the request's Cookie headers.
std::optional<std::string> RequestCookie(const Request& r, std::string_view name);

// The Set-Cookie header value; characters a cookie may not carry are left out
// of the value, and a value with spaces or commas is quoted.
std::string FormatCookie(const Cookie& c);
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace quarnel::http
