// Network addresses as text: "host:port" split and joined with IPv6
// brackets, port numbers, IP addresses and CIDR ranges with their canonical
// text, and whether a host is this machine's loopback or a public address.
// Pure functions and plain values; no name is resolved. Safe from any
// thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::netaddr {

inline const Error ErrBadAddress = Error::New("netaddr: bad address", ErrorKind::kInvalid);

struct HostPort {
  std::string host;  // without brackets: "::1", "127.0.0.1", "db.example"
  std::string port;  // digits as written; empty when the text had none
};

// "host:port" or "[v6]:port"; an unbracketed IPv6 address is refused, as
// is text after the closing bracket other than ":port". With
// `port_optional`, "host" and "[v6]" alone are accepted with an empty port.
// The port, when present, must be digits (see ParsePort for its range).
Result<HostPort> SplitHostPort(std::string_view text, bool port_optional = false);

// "host:port", bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

// A decimal port 0..65535 (0: "any" for a listener), digits only.
Result<int> ParsePort(std::string_view text);

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is the IPv4 address it maps, so that both spellings of one address are
// equal and share one text.
class IP {
 public:
  IP() = default;
  // The address in network order: 4 bytes for IPv4, 16 for IPv6 (an
  // IPv4-mapped one becomes IPv4).
  static IP From4(const std::array<uint8_t, 4>& b);
  static IP From16(const std::array<uint8_t, 16>& b);

  bool Is4() const { return v4_; }
  // The address bytes in network order; only the first 4 for IPv4.
  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  // Dotted decimal, or IPv6 in its shortest form (RFC 5952: lower-case
  // hex, the longest run of two or more zero groups as "::").
  std::string String() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  // None of the above and not the IPv4 limited broadcast address; private
  // ranges count.
  bool IsGlobalUnicast() const;

  // By family, then by value: the addresses of a range are contiguous.
  friend auto operator<=>(const IP&, const IP&) = default;

 private:
  bool v4_ = false;
  std::array<uint8_t, 16> b_{};
};

// A dotted-quad IPv4 or an IPv6 address, exactly: no brackets, zone, port,
// prefix or surrounding blanks.
std::optional<IP> ParseIP(std::string_view text);

// A CIDR range: the addresses of `first`'s family whose first `bits` bits
// are those of `first`.
struct Prefix {
  IP first;  // host bits cleared
  int bits = 0;
  bool Contains(const IP& ip) const;
  // The greatest address in the range.
  IP Last() const;
  std::string String() const;
};

// "address/bits" with 0..32 bits for IPv4 and 0..128 for IPv6 (decimal
// digits only); host bits are cleared. An IPv4-mapped range of at least 96
// bits is the IPv4 range it maps; a shorter one is refused.
std::optional<Prefix> ParseCIDR(std::string_view text);

// "localhost" (any case, a trailing dot allowed), 127.0.0.0/8, ::1 and
// IPv4-mapped 127/8 (::ffff:127.0.0.1); brackets are allowed. A name other
// than localhost is never resolved, so it is not loopback.
bool IsLoopbackHost(std::string_view host);
// The same for address literals alone: "localhost" is not one.
bool IsLoopbackLiteral(std::string_view host);
// The same for the host of "host:port" (or a bare host).
bool IsLoopbackAddr(std::string_view addr);

// An address literal (brackets allowed) that reaches the public internet:
// not loopback, private (10/8, 172.16/12, 192.168/16), shared (100.64/10),
// link-local (169.254/16, fe80::/10), unique-local (fc00::/7), multicast,
// unspecified or "this network" (0/8, ::), nor the IPv4-mapped form of one.
// A name is never public: it must be resolved first.
bool IsPublicLiteral(std::string_view host);

}  // namespace quarnel::netaddr
