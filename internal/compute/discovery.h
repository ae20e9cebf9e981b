// Which fleet nodes look like a provider's server: an index of the nodes'
// reported addresses and names, built anew for each discovery from a fresh
// read, and the match of one server against it. Plain values; an index is
// read-only once built, so several threads may match against one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "compute/gateway.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"

namespace quarnel::compute {

// One reported address and its node.
struct ipNode {
  netaddr::IP ip;
  nodeRef node;
};

class fleetIndex {
 public:
  // Node id to the address texts its last health snapshot reported.
  using Reported = std::unordered_map<std::string, std::vector<std::string>>;

  fleetIndex() = default;
  // Enters the nodes in fleet order under their names, their host names
  // and the global-unicast addresses among those they reported.
  fleetIndex(const std::vector<fleet::Node>& nodes, const Reported& reported);

  // The nodes that look like a server with these addresses (addresses or
  // CIDR ranges) and this name: address matches first, then host-name
  // matches, each node once with the "via" of its first match.
  std::vector<nodeMatch> match(const std::vector<std::string>& addresses, std::string_view name) const;

 private:
  void enter(const fleet::Node& node, const std::vector<std::string>& reported);
  // The address list's positions within the range, in list order.
  std::vector<size_t> inRange(const netaddr::Prefix& range) const;

  std::unordered_map<std::string, std::vector<nodeRef>> by_addr_;  // canonical text
  std::vector<ipNode> addrs_;                                      // fleet, then report order
  std::unordered_map<std::string, std::vector<nodeRef>> by_name_;  // trimmed, lower-cased
  std::vector<size_t> by_ip_;  // positions in addrs_, ordered by address
};

// The fleet index of the nodes with their last health snapshots, read a
// page at a time; a node whose snapshot is missing or cannot be read or
// parsed has no addresses.
fleetIndex fleetAddressIndex(const Context& ctx, fleet::TelemetryStore& telemetry,
                             const std::vector<fleet::Node>& nodes);

// The address texts of a health snapshot's "network" interfaces, in
// report order; none when it does not parse.
std::vector<std::string> reportedAddresses(std::string_view snapshot);

// A reported address: trimmed, cut at its first "/" (a prefix length), an
// IPv4 or IPv6 address; nothing when it does not parse.
std::optional<netaddr::IP> parseAddr(std::string_view text);

}  // namespace quarnel::compute
