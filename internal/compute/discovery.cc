/*
 * Builds an index of fleet nodes from their last health snapshots and matches a provider's server
 * against it. fleetAddressIndex pages the snapshots into address texts by node id; the constructor
 * then enters each node under its names and usable addresses. A match looks single addresses up by
 * canonical text, finds ranges by binary search over by_ip_, and tries the name last. by_ip_ is
 * sorted once, at the end of construction, so addrs_ must not change afterwards.
 */
#include "compute/discovery.h"

#include <algorithm>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnel::compute {

namespace {

// The part of an agent's health snapshot that names its addresses.
struct Interface {
  std::vector<std::string> addrs;
};
template <class F>
void JsonFields(F& f, Interface& i) {
  f("addrs", i.addrs);
}

struct NetworkSnapshot {
  std::vector<Interface> network;
};
template <class F>
void JsonFields(F& f, NetworkSnapshot& s) {
  f("network", s.network);
}

// Used when entering and when looking up, so " Web-1 " and "web-1" meet under one key.
std::string nameKey(std::string_view text) { return utf8::Lower(TrimSpace(text)); }

// Snapshots are tens of kilobytes: a page bounds what one read holds.
constexpr int64_t kSnapshotPage = 500;

}  // namespace

std::optional<netaddr::IP> parseAddr(std::string_view text) {
  std::string_view addr = TrimSpace(text);
  addr = addr.substr(0, addr.find('/'));
  return netaddr::ParseIP(addr);
}

std::vector<std::string> reportedAddresses(std::string_view snapshot) {
  NetworkSnapshot reported;
  // Decode returns an error, true on failure, so a broken snapshot counts as one without
  // addresses.
  if (snapshot.empty() || json::Decode(snapshot, reported)) return {};
  std::vector<std::string> out;
  for (Interface& iface : reported.network) {
    for (std::string& text : iface.addrs) out.push_back(std::move(text));
  }
  return out;
}

fleetIndex::fleetIndex(const std::vector<fleet::Node>& nodes, const Reported& reported) {
  static const std::vector<std::string> kNone;
  for (const fleet::Node& node : nodes) {
    auto it = reported.find(node.ID);
    enter(node, it == reported.end() ? kNone : it->second);
  }
  by_ip_.resize(addrs_.size());
  for (size_t i = 0; i < by_ip_.size(); ++i) by_ip_[i] = i;
  // Sorts positions, not addrs_ itself, whose fleet order inRange needs to restore.
  std::stable_sort(by_ip_.begin(), by_ip_.end(), [this](size_t a, size_t b) { return addrs_[a].ip < addrs_[b].ip; });
}

void fleetIndex::enter(const fleet::Node& node, const std::vector<std::string>& reported) {
  const nodeRef ref{node.ID, node.Name};
  const std::string name = nameKey(node.Name);
  const std::string host = nameKey(node.Hostname);
  if (!name.empty()) by_name_[name].push_back(ref);
  // A node whose two names are equal would otherwise be listed twice under one key.
  if (!host.empty() && host != name) by_name_[host].push_back(ref);
  for (const std::string& text : reported) {
    std::optional<netaddr::IP> ip = parseAddr(text);
    // Loopback addresses recur on every node and would match unrelated ones.
    if (!ip || !ip->IsGlobalUnicast()) continue;
    by_addr_[ip->String()].push_back(ref);
    addrs_.push_back({*ip, ref});
  }
}

std::vector<size_t> fleetIndex::inRange(const netaddr::Prefix& range) const {
  auto from = std::lower_bound(by_ip_.begin(), by_ip_.end(), range.first,
                               [this](size_t i, const netaddr::IP& ip) { return addrs_[i].ip < ip; });
  std::vector<size_t> out;
  for (auto it = from; it != by_ip_.end() && range.Contains(addrs_[*it].ip); ++it) out.push_back(*it);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<nodeMatch> fleetIndex::match(const std::vector<std::string>& addresses, std::string_view name) const {
  std::vector<nodeMatch> out;
  std::unordered_set<std::string> matched;
  auto take = [&](const nodeRef& node, const char* via) {
    // The first match wins: a node found by address keeps "address" even if its name matches too.
    if (matched.insert(node.node_id).second) out.push_back({node.node_id, node.name, via});
  };
  for (const std::string& entry : addresses) {
    const std::string_view text = TrimSpace(entry);
    if (text.find('/') == std::string_view::npos) {
      std::optional<netaddr::IP> ip = netaddr::ParseIP(text);
      if (!ip) continue;
      if (auto it = by_addr_.find(ip->String()); it != by_addr_.end()) {
        for (const nodeRef& node : it->second) take(node, "address");
      }
      continue;
    }
    std::optional<netaddr::Prefix> range = netaddr::ParseCIDR(text);
    // An entry that does not parse is skipped; the others still count.
    if (!range) continue;
    for (size_t i : inRange(*range)) take(addrs_[i].node, "address");
  }
  if (const std::string key = nameKey(name); !key.empty()) {
    if (auto it = by_name_.find(key); it != by_name_.end()) {
      for (const nodeRef& node : it->second) take(node, "hostname");
    }
  }
  return out;
}

// A page that cannot be read leaves the nodes not read yet without
// addresses: discovery shows fewer matches rather than failing.
fleetIndex fleetAddressIndex(const Context& ctx, fleet::TelemetryStore& telemetry,
                             const std::vector<fleet::Node>& nodes) {
  fleetIndex::Reported reported;
  std::string after;
  for (;;) {
    Result<std::vector<fleet::NodeSnapshot>> page = telemetry.HealthAfter(ctx, after, kSnapshotPage);
    if (!page.ok() || page->empty()) break;
    for (const fleet::NodeSnapshot& s : *page) reported[s.NodeID] = reportedAddresses(s.Snapshot);
    // A page of 499 is the last, one of 500 may have a successor. The second test ends the loop if
    // the cursor does not advance.
    if (static_cast<int64_t>(page->size()) < kSnapshotPage || page->back().NodeID == after) break;
    after = page->back().NodeID;
  }
  return fleetIndex(nodes, reported);
}

}  // namespace quarnel::compute
