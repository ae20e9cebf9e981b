// The PROXY protocol version 2 header the gateway puts in front of a
// client's bytes, so that an instance behind it learns the client's address.
// Pure; safe from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace quarnel::agent {

// The header for a connection from client to local (the gateway's own
// address of that connection); nullopt stands for an address that is not a
// TCP one. IPv4 form when both are IPv4 or IPv4-mapped, IPv6 form (IPv4
// written mapped) when one is a true IPv6 address, unspecified form
// otherwise.
std::string ProxyV2Header(const std::optional<boost::asio::ip::tcp::endpoint>& client,
                          const std::optional<boost::asio::ip::tcp::endpoint>& local);

}  // namespace quarnel::agent
