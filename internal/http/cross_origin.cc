/*
 * Judges a request by its method and headers alone: a "Sec-Fetch-Site" header settles the matter
 * when present, and "Origin" is compared with Host only in its absence.
 */
#include "http/cross_origin.h"

#include <boost/url/parse.hpp>

namespace quarnel::http {

Error CheckCrossOrigin(const Request& r) {
  std::string_view m = r.Method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return Error();
  if (r.Header().Has("Sec-Fetch-Site")) {
    std::string_view site = r.Header().Get("Sec-Fetch-Site");
    if (site == "same-origin" || site == "none") return Error();
    return Errorf("%w: Sec-Fetch-Site %q", ErrCrossOrigin, site);
  }
  if (!r.Header().Has("Origin")) return Error();
  std::string_view origin = r.Header().Get("Origin");
  auto u = boost::urls::parse_uri(origin);
  // An "Origin" of "null" has no scheme, fails to parse and is refused below.
  if (u && !u->encoded_host_and_port().empty() && EqualFold(u->encoded_host_and_port(), r.Host())) return Error();
  return Errorf("%w: origin %q does not match host %q", ErrCrossOrigin, origin, r.Host());
}

}  // namespace quarnel::http
