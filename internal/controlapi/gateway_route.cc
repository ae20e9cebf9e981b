/*
 * Checks and normalises the host name, target and proxy of a gateway route, handing back a refusal
 * as a verdict, an empty string or false. Host names are normalised before they are checked, so
 * verdict and returned name describe the same text.
 */
#include "controlapi/gateway_route.h"

#include <optional>

#include "base/netaddr.h"
#include "base/strings.h"

namespace quarnel::controlapi {
namespace {

constexpr size_t kMaxHostname = 253;
constexpr size_t kMaxLabel = 63;

// Takes lower case only, so the caller normalises first: "App" would fail here.
bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabel || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string NormalizeHostname(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // One dot goes, after the trim: "app.test. " becomes "app.test", while "a.." keeps a dot and
  // fails on its empty last label.
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string out;
  out.reserve(t.size());
  for (char c : t) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

RouteHost CheckRouteHostname(std::string_view text) {
  RouteHost out;
  out.name = NormalizeHostname(text);
  // Decided before the label walk, so "app/test" gets kNoHostname although its label is malformed
  // too.
  if (out.name.empty() || out.name.size() > kMaxHostname || out.name.find_first_of(" \t\r\n/\\") != std::string::npos) {
    out.verdict = RouteHostVerdict::kNoHostname;
    return out;
  }
  std::string_view rest = out.name;
  for (;;) {
    size_t dot = rest.find('.');
    if (!ValidLabel(rest.substr(0, dot))) {
      out.verdict = RouteHostVerdict::kNotDNSName;
      return out;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out.verdict = RouteHostVerdict::kValid;
  return out;
}

std::string CanonicalLoopbackTarget(std::string_view text) {
  Result<netaddr::HostPort> hp = netaddr::SplitHostPort(TrimSpace(text));
  if (!hp.ok()) return "";
  Result<int> port = netaddr::ParsePort(hp->port);
  if (!port.ok() || *port < 1) return "";
  std::optional<netaddr::IP> ip = netaddr::ParseIP(hp->host);
  if (!ip || !ip->IsLoopback()) return "";
  // Rebuilt from the parsed address and port, not copied from the input.
  return netaddr::JoinHostPort(ip->String(), *port);
}

bool RouteProxyAllowed(std::string_view proxy) { return proxy.empty() || proxy == "v2"; }

}  // namespace quarnel::controlapi
