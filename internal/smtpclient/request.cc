/*
 * Turns raw submission settings into ones that can be dialled: normalize trims them, fills in
 * defaults, checks them, and asks privateHost before it accepts a mode without encryption.
 * chooseAuth and dialAddress stand apart and work from their arguments alone. Nothing here keeps
 * state between calls.
 */
#include "smtpclient/request.h"

#include <boost/asio/ip/address.hpp>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnel::smtpclient {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool PrivateAddress(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The mask keeps the top four bits of the second byte: 172.31 passes (31 & 0xf0 is 16), 172.32
    // does not (32).
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return PrivateAddress(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

bool privateHost(std::string_view host) {
  std::string h = utf8::AsciiLower(host);
  if (h == "localhost" || EndsWith(h, ".localhost") || EndsWith(h, ".local") || EndsWith(h, ".internal")) return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(h, ec);
  // A name that is not an address literal sets ec and so counts as public.
  return !ec && PrivateAddress(a);
}

Result<Request> normalize(Request r) {
  r.host = std::string(TrimSpace(r.host));
  if (r.host.empty()) return Error::New("smtp: a server host is required", ErrorKind::kInvalid);
  r.security = utf8::AsciiLower(TrimSpace(r.security));
  if (r.security.empty()) r.security = "starttls";
  if (r.security != "starttls" && r.security != "tls" && r.security != "none") {
    return Error::New(Format("smtp: security must be starttls, tls or none (got %q)", r.security), ErrorKind::kInvalid);
  }
  // Needs the lower-cased mode from above; a zero port is replaced before the range check can
  // refuse it.
  if (r.port == 0) r.port = r.security == "tls" ? 465 : r.security == "none" ? 25 : 587;
  if (r.port < 1 || r.port > 65535) {
    return Error::New(Format("smtp: port %d is out of range", r.port), ErrorKind::kInvalid);
  }
  if (r.security == "none" && !privateHost(r.host)) {
    return Error::New(
        "smtp: an unencrypted connection is only allowed to a local or private-network server — use starttls or tls",
        ErrorKind::kInvalid);
  }
  return r;
}

AuthMechanism chooseAuth(std::string_view announced) {
  // The padding makes each search match a whole word, so "XLOGIN" is not taken for LOGIN.
  std::string list = " ";
  for (char c : announced) list += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  list += " ";
  bool login = list.find(" LOGIN ") != std::string::npos;
  bool plain = list.find(" PLAIN ") != std::string::npos;
  return login && !plain ? AuthMechanism::kLogin : AuthMechanism::kPlain;
}

std::string dialAddress(std::string_view host, int port) { return netaddr::JoinHostPort(host, port); }

}  // namespace quarnel::smtpclient
