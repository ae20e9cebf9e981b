#include "obs/dsn.h"

#include "base/netaddr.h"

namespace quarnel::obs {

namespace {

Error Bad(std::string_view why) { return Errorf("%w: %s", ErrBadDSN, why); }

bool IsProjectID(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<DSN> DSN::Parse(std::string_view text) {
  DSN d;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Bad("missing scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return Bad("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) rest = rest.substr(0, rest.find_first_of("?#"));

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Bad("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  size_t colon = userinfo.find(':');
  d.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(userinfo.substr(colon + 1));
  if (d.public_key.empty()) return Bad("missing public key");

  Result<netaddr::HostPort> hp = netaddr::SplitHostPort(hostport, true);
  if (!hp) return Bad("bad host or port");
  if (hp->host.empty()) return Bad("missing host");
  if (hp->host.find_first_of(" \t\r\n/\\@") != std::string::npos) return Bad("bad host");
  // Kept as a URL writes it: an IPv6 address in brackets.
  d.host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  if (hostport.ends_with(':')) return Bad("empty port");
  if (!hp->port.empty()) {
    Result<int> port = netaddr::ParsePort(hp->port);
    if (!port || *port == 0) return Bad("bad port");
    d.port = *port;
  } else {
    d.port = d.scheme == "https" ? 443 : 80;
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return Bad("missing project id");
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (!IsProjectID(d.project_id)) return Bad("missing or malformed project id");
  return d;
}

std::string DSN::EnvelopeURL() const {
  bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  std::string url = scheme + "://" + host;
  if (!default_port) url += ":" + std::to_string(port);
  url += path + "/api/" + project_id + "/envelope/";
  return url;
}

std::string DSN::AuthHeader(std::string_view client) const {
  std::string h = "Sentry sentry_version=7, sentry_client=";
  h += client;
  h += ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

}  // namespace quarnel::obs
