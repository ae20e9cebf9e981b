// Network addresses as text: "host:port" split and joined with IPv6
// brackets, port numbers, and whether a host is this machine's loopback or
// a public address.
// Pure functions; no name is resolved. Safe from any thread.
#pragma once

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
