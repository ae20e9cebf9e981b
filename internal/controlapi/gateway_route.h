// The rules of a "gateway-route" resource's spec, one function each, shared
// by the engine's plan lint and the agent's executor so that the engine
// never accepts a route the agent would refuse. Each caller words its own
// refusal. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::controlapi {

// A host name as routes are keyed and looked up: trimmed, one trailing "."
// dropped, ASCII lower case.
std::string NormalizeHostname(std::string_view text);

enum class RouteHostVerdict {
  kValid,
  kNoHostname,  // empty, over 253 bytes, or holding a blank, "/" or "\"
  kNotDNSName,  // a label empty, over 63 bytes, edged by "-" or not [a-z0-9-]
};

struct RouteHost {
  std::string name;  // NormalizeHostname
  RouteHostVerdict verdict = RouteHostVerdict::kNoHostname;
};
RouteHost CheckRouteHostname(std::string_view text);

// "127.0.0.1:9000", "[::1]:9000": an IP literal in 127.0.0.0/8 or ::1 (IPv6
// in brackets) and a decimal port 1..65535, in canonical form; empty when
// the text, trimmed, is not one. A name, even localhost, never is.
std::string CanonicalLoopbackTarget(std::string_view text);

// Empty or exactly "v2".
bool RouteProxyAllowed(std::string_view proxy);

}  // namespace quarnel::controlapi
