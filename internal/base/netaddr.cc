/*
 * Parses address text into values, writes values back as text and tests addresses for classes such
 * as loopback or public. ParseIP sits under the rest: ParseCIDR and the host checks hand it their
 * text once the prefix length or brackets are off. IP::From16 turns an IPv4-mapped address into
 * its IPv4 form, so later code tests the family once and covers both spellings. Refused text comes
 * back as an ErrBadAddress error from the splitting and port functions, and as an empty optional
 * from the IP and CIDR parsers.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include "base/format.h"

namespace quarnel::netaddr {

namespace {

// True for empty text too, which lets SplitHostPort pass a missing port; ParsePort and ParseCIDR
// test for empty first. The lambda takes unsigned char because std::isdigit is undefined for most
// negative values.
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
      // The split is at the last colon, so "::1:80" leaves "::1" as the host. A colon still in
      // there means the text could also be one whole IPv6 address, so it is refused instead of
      // guessed at.
      if (hp.host.find(':') != std::string::npos) return Bad("IPv6 address without brackets", text);
    } else {
      hp.host = std::string(text);
    }
    if (hp.host.find_first_of("[]") != std::string::npos) return Bad("stray bracket", text);
  }
  if (!has_port && !port_optional) return Bad("missing port", text);
  if (has_port && port.empty() && !port_optional) return Bad("empty port", text);
  // Checks digits only: "host:99999" passes here, and the range is left to ParsePort. An absent or
  // empty port has already been ruled on and passes as having no wrong character.
  if (!AllDigits(port)) return Bad("port is not a number", text);
  hp.port = std::string(port);
  return hp;
}

// Expects the host without brackets: "[::1]" also contains a colon and would be wrapped a second
// time.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

Result<int> ParsePort(std::string_view text) {
  int port = -1;
  // Five digits at most keep the value at 99999 or below, so from_chars cannot overflow an int and
  // its result needs no check. Leading zeros pass within that length: "00080" is 80.
  if (text.empty() || text.size() > 5 || !AllDigits(text)) return Bad("port is not a number", text);
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port < 0 || port > 65535) return Bad("port out of range", text);
  return port;
}

// The other 12 bytes stay zero, so the defaulted comparison, which covers the whole array, depends
// on these four alone within the family.
IP IP::From4(const std::array<uint8_t, 4>& b) {
  IP ip;
  ip.v4_ = true;
  std::copy(b.begin(), b.end(), ip.b_.begin());
  return ip;
}

IP IP::From16(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), b.begin())) return From4({b[12], b[13], b[14], b[15]});
  IP ip;
  ip.b_ = b;
  return ip;
}

std::string IP::String() const {
  if (v4_) return Format("%d.%d.%d.%d", b_[0], b_[1], b_[2], b_[3]);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The first of the longest runs of zero groups, when two or more long.
  int run_at = -1, run_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins. For 2001:0:0:1:0:0:0:1 the run at
    // group 1 has length 2 and the one at group 4 has length 3, giving 2001:0:0:1::1.
    if (j - i > run_len) {
      run_at = i;
      run_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  if (run_len < 2) run_at = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == run_at) {
      out += "::";
      i += run_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char hex[5];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    out.append(hex, end);
  }
  return out;
}

bool IP::IsUnspecified() const {
  const size_t n = v4_ ? 4 : 16;
  return std::all_of(b_.begin(), b_.begin() + n, [](uint8_t x) { return x == 0; });
}

bool IP::IsLoopback() const {
  if (v4_) return b_[0] == 127;
  return std::all_of(b_.begin(), b_.begin() + 15, [](uint8_t x) { return x == 0; }) && b_[15] == 1;
}

bool IP::IsLinkLocalUnicast() const {
  if (v4_) return b_[0] == 169 && b_[1] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsMulticast() const { return v4_ ? (b_[0] & 0xf0) == 0xe0 : b_[0] == 0xff; }

bool IP::IsGlobalUnicast() const {
  const bool broadcast = v4_ && b_[0] == 255 && b_[1] == 255 && b_[2] == 255 && b_[3] == 255;
  return !broadcast && !IsUnspecified() && !IsLoopback() && !IsLinkLocalUnicast() && !IsMulticast();
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would end the text early.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  if (s.find(':') != std::string::npos) {
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
    return IP::From16(b);
  }
  std::array<uint8_t, 4> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
  return IP::From4(b);
}

namespace {

// The address with every bit from `bits` on set to one (ones) or zero.
IP withHostBits(const IP& ip, int bits, bool ones) {
  std::array<uint8_t, 16> b = ip.Bytes();
  const int total = ip.Is4() ? 32 : 128;
  for (int i = bits; i < total; ++i) {
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    uint8_t& byte = b[static_cast<size_t>(i / 8)];
    byte = ones ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
  }
  if (ip.Is4()) return IP::From4({b[0], b[1], b[2], b[3]});
  return IP::From16(b);
}

}  // namespace

bool Prefix::Contains(const IP& ip) const {
  if (ip.Is4() != first.Is4()) return false;
  const std::array<uint8_t, 16>& a = ip.Bytes();
  const std::array<uint8_t, 16>& n = first.Bytes();
  const size_t whole = static_cast<size_t>(bits / 8);
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), n.begin())) return false;
  const int rest = bits % 8;
  // Besides saving work, this stops a /128 from reading a[16], one past the array.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == n[whole];
}

IP Prefix::Last() const { return withHostBits(first, bits, true); }

std::string Prefix::String() const { return first.String() + "/" + std::to_string(bits); }

std::optional<Prefix> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || !AllDigits(digits)) return std::nullopt;
  int bits = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  const std::string_view addr = text.substr(0, slash);
  std::optional<IP> ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  const bool v6_text = addr.find(':') != std::string_view::npos;
  if (v6_text && ip->Is4()) {
    // A mapped range narrower than the mapped block is an IPv4 range; a
    // wider one would cover IPv6 addresses that map nothing.
    if (bits > 128 || bits < 96) return std::nullopt;
    bits -= 96;
  }
  if (bits > (ip->Is4() ? 32 : 128)) return std::nullopt;
  return Prefix{withHostBits(*ip, bits, false), bits};
}

namespace {

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool loopbackLiteral(std::string_view h) {
  std::optional<IP> ip = ParseIP(h);
  return ip && ip->IsLoopback();
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  host = withoutBrackets(host);
  if (!host.empty() && host.back() == '.') host = host.substr(0, host.size() - 1);
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return h == "localhost" || loopbackLiteral(h);
}

bool IsLoopbackLiteral(std::string_view host) { return loopbackLiteral(withoutBrackets(host)); }

bool IsLoopbackAddr(std::string_view addr) {
  Result<HostPort> hp = SplitHostPort(addr, true);
  // A bare IPv6 address does not split; it is its own host.
  if (!hp) return IsLoopbackHost(addr);
  return IsLoopbackHost(hp->host);
}

namespace {

bool publicV4(const std::array<uint8_t, 16>& b) {
  const uint32_t a = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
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
  std::optional<IP> ip = ParseIP(withoutBrackets(host));
  if (!ip) return false;
  const std::array<uint8_t, 16>& b = ip->Bytes();
  if (ip->Is4()) return publicV4(b);
  if (ip->IsUnspecified() || ip->IsLoopback() || ip->IsMulticast() || ip->IsLinkLocalUnicast()) return false;
  // The mask drops the lowest bit, so fc00::/7 takes in both 0xfc and 0xfd.
  return (b[0] & 0xfe) != 0xfc;  // unique-local
}

}  // namespace quarnel::netaddr
