// The address of an error-reporting project, parsed from its DSN
// ("scheme://public_key[:secret]@host[:port]/[path/]project_id"). A plain
// value; Parse is stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::obs {

inline const Error ErrBadDSN = Error::New("obs: unusable DSN");

struct DSN {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;  // deprecated by the protocol, still accepted
  std::string host;        // a bracketed IPv6 literal keeps its brackets
  int port = 0;            // explicit or the scheme's default
  std::string path;        // "" or "/prefix" without a trailing slash
  std::string project_id;

  // Fails wrapping ErrBadDSN; the message never repeats the keys.
  static Result<DSN> Parse(std::string_view text);

  // scheme://host[:port]{path}/api/{project}/envelope/
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header value for a client named client (name/version).
  std::string AuthHeader(std::string_view client) const;
};

}  // namespace quarnel::obs
