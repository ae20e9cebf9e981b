/*
 * Performs one GET through a client built for that call, with two gates on where it may go: the
 * resolver turns the target's host name into the target's address, and the dial check compares
 * what is about to be dialled with that same address. A url holding a literal address skips the
 * resolver, so the dial check alone holds it back. The body is collected in chunks up to the cap.
 */
#include "hosting/setup_fetch.h"

#include <boost/asio/ip/address.hpp>

#include "base/utf8.h"
#include "http/client.h"

namespace quarnel::hosting {

namespace {

// Addresses compared as addresses, so that "::ffff:10.0.0.1" is 10.0.0.1.
bool sameAddress(const std::string& a, const std::string& b) {
  boost::system::error_code ea, eb;
  boost::asio::ip::address x = boost::asio::ip::make_address(a, ea);
  boost::asio::ip::address y = boost::asio::ip::make_address(b, eb);
  // Text that does not parse matches nothing, so an empty IP refuses every dial.
  if (ea || eb) return false;
  auto plain = [](const boost::asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()));
    }
    return ip;
  };
  return plain(x) == plain(y);
}

}  // namespace

Result<std::string> HTTPSetupFetch::Get(const Context& ctx, const SetupFetchTarget& target) {
  http::ClientOptions o;
  o.tls.roots = roots_;
  o.timeout = timeout_;
  o.redirect = http::NoRedirects();
  o.max_idle_per_host = 0;
  o.resolver = [host = target.Host, ip = target.IP](const Context&,
                                                    const std::string& name) -> Result<std::vector<std::string>> {
    if (host.empty() || !utf8::EqualFoldAscii(name, host)) {
      return Error::New("setup poll: only the instance's own host name is resolved");
    }
    return std::vector<std::string>{ip};
  };
  o.dial_check = [ip = target.IP](const std::string&, const std::string& address) -> Error {
    if (sameAddress(address, ip)) return Error();
    return Error::New("setup poll: only the instance's own address is dialled");
  };
  http::Client client(o);
  http::ClientRequest req;
  req.url = target.URL;
  std::string body;
  Result<http::ClientResponse> reply = client.Do(ctx, req, [&body](std::string_view chunk) -> Error {
    // With 65000 bytes held, a 1000-byte chunk adds 536, which fills the cap.
    body.append(chunk.substr(0, kSetupReplyMax - body.size()));
    // Leaving the rest unread closes the connection with the call.
    return body.size() < kSetupReplyMax ? Error() : http::ErrEndBody;
  });
  if (!reply.ok()) return reply.error();
  return body;
}

}  // namespace quarnel::hosting
