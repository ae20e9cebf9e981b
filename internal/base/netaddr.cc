#include "base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quarnel::netaddr {

namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

Error Bad(std::string_view why, std::string_view text) { return Errorf("%w %q: %s", ErrBadAddress, text, why); }

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text, bool port_optional) {
  HostPort hp;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Bad("missing ']'", text);
    hp.host = std::string(text.substr(1, close - 1));
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Bad("text after ']'", text);
      port = after.substr(1);
      has_port = true;
    }
    if (hp.host.find_first_of("[]") != std::string::npos) return Bad("stray bracket", text);
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      hp.host = std::string(text.substr(0, colon));
      port = text.substr(colon + 1);
      has_port = true;
      if (hp.host.find(':') != std::string::npos) return Bad("IPv6 address without brackets", text);
    } else {
      hp.host = std::string(text);
    }
    if (hp.host.find_first_of("[]") != std::string::npos) return Bad("stray bracket", text);
  }
  if (!has_port && !port_optional) return Bad("missing port", text);
  if (has_port && port.empty() && !port_optional) return Bad("empty port", text);
  if (!AllDigits(port)) return Bad("port is not a number", text);
  hp.port = std::string(port);
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

Result<int> ParsePort(std::string_view text) {
  int port = -1;
  if (text.empty() || text.size() > 5 || !AllDigits(text)) return Bad("port is not a number", text);
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port < 0 || port > 65535) return Bad("port out of range", text);
  return port;
}

namespace {

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool loopbackLiteral(const std::string& h) {
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  host = withoutBrackets(host);
  if (!host.empty() && host.back() == '.') host = host.substr(0, host.size() - 1);
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return h == "localhost" || loopbackLiteral(h);
}

bool IsLoopbackLiteral(std::string_view host) { return loopbackLiteral(std::string(withoutBrackets(host))); }

bool IsLoopbackAddr(std::string_view addr) {
  Result<HostPort> hp = SplitHostPort(addr, true);
  // A bare IPv6 address does not split; it is its own host.
  if (!hp) return IsLoopbackHost(addr);
  return IsLoopbackHost(hp->host);
}

namespace {

bool publicV4(uint32_t a) {
  struct Range {
    uint32_t net;
    int bits;
  };
  static constexpr Range kInward[] = {
      {0x00000000, 8},   // this network
      {0x0a000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local
      {0xac100000, 12},  // private
      {0xc0a80000, 16},  // private
      {0xe0000000, 4},   // multicast
  };
  for (const Range& r : kInward) {
    if ((a >> (32 - r.bits)) == (r.net >> (32 - r.bits))) return false;
  }
  return true;
}

}  // namespace

bool IsPublicLiteral(std::string_view host) {
  std::string h(withoutBrackets(host));
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return publicV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    return publicV4(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return false;
  if (b[0] == 0xff) return false;                           // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace quarnel::netaddr
