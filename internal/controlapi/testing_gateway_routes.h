// Gateway-route specs with the one rule each breaks, for the tests of both
// sides of the contract: the engine's plan lint and the agent's executor
// must give every case the same verdict.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnel::controlapi::testing {

// The first rule a spec breaks. kHostname and kDNSName match the verdicts kNoHostname and
// kNotDNSName, kTarget an empty CanonicalLoopbackTarget, and kProxy a false RouteProxyAllowed.
enum class RouteFault { kNone, kHostname, kDNSName, kTarget, kProxy };

struct RouteCase {
  std::string what;
  nlohmann::json spec;
  RouteFault fault;
  // Filled in for refused routes too, and empty only where the spec has no hostname.
  std::string name;  // the normalised host name the verdict names
};

// Builds the table afresh on each call. A refused case breaks a single rule and keeps the rest of
// its spec valid, so a wrong verdict points at one check.
inline std::vector<RouteCase> GatewayRouteCases() {
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 bytes.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The default target is a valid one, which leaves the host name as the only possible fault in
  // the cases that pass just a host.
  auto route = [](const std::string& host, const std::string& target = "127.0.0.1:8080") {
    return nlohmann::json{{"v", 1}, {"hostname", host}, {"target", target}};
  };
  // Takes any JSON value, not only a string, so that a case can carry the number 2 as its proxy.
  auto proxied = [&](nlohmann::json proxy) {
    nlohmann::json s = route("app.test");
    s["proxy"] = std::move(proxy);
    return s;
  };
  // Limits are tested from both sides. The 254-byte name ends in a 62-byte label, still within 63,
  // so only the total length refuses it; the 64-byte label sits in a 69-byte name, so only the
  // label rule does. A proxy that is not a string counts as no fault, whereas "V2" is refused
  // because the match is case-sensitive.
  return {
      {"upper case and a trailing dot", route(" App.Example.TEST. "), RouteFault::kNone, "app.example.test"},
      {"a single label", route("intranet"), RouteFault::kNone, "intranet"},
      {"253 bytes", route(name253), RouteFault::kNone, name253},
      {"254 bytes", route(name253 + "b"), RouteFault::kHostname, name253 + "b"},
      {"no hostname", nlohmann::json{{"v", 1}, {"target", "127.0.0.1:8080"}}, RouteFault::kHostname, ""},
      {"a blank inside", route("app test"), RouteFault::kHostname, "app test"},
      {"a slash", route("app/test"), RouteFault::kHostname, "app/test"},
      {"a 64-byte label", route(label63 + "a.test"), RouteFault::kDNSName, label63 + "a.test"},
      {"a leading hyphen", route("-app.test"), RouteFault::kDNSName, "-app.test"},
      {"a trailing hyphen", route("app-.test"), RouteFault::kDNSName, "app-.test"},
      {"an empty label", route("app..test"), RouteFault::kDNSName, "app..test"},
      {"an underscore", route("my_app.test"), RouteFault::kDNSName, "my_app.test"},
      {"a non-ASCII letter", route("caf\u00e9.test"), RouteFault::kDNSName, "caf\u00e9.test"},
      {"localhost", route("app.test", "localhost:8080"), RouteFault::kTarget, "app.test"},
      {"not loopback", route("app.test", "10.0.0.1:8080"), RouteFault::kTarget, "app.test"},
      {"port 0", route("app.test", "127.0.0.1:0"), RouteFault::kTarget, "app.test"},
      {"port 65536", route("app.test", "127.0.0.1:65536"), RouteFault::kTarget, "app.test"},
      {"no port", route("app.test", "127.0.0.1"), RouteFault::kTarget, "app.test"},
      {"IPv6 without brackets", route("app.test", "::1:9000"), RouteFault::kTarget, "app.test"},
      {"no target", nlohmann::json{{"v", 1}, {"hostname", "app.test"}}, RouteFault::kTarget, "app.test"},
      {"another loopback address", route("app.test", "127.0.0.2:8080"), RouteFault::kNone, "app.test"},
      {"IPv6 loopback", route("app.test", "[::1]:9000"), RouteFault::kNone, "app.test"},
      {"proxy v2", proxied("v2"), RouteFault::kNone, "app.test"},
      {"proxy empty", proxied(""), RouteFault::kNone, "app.test"},
      {"proxy not a string", proxied(2), RouteFault::kNone, "app.test"},
      {"proxy v1", proxied("v1"), RouteFault::kProxy, "app.test"},
      {"proxy V2", proxied("V2"), RouteFault::kProxy, "app.test"},
  };
}

}  // namespace quarnel::controlapi::testing
