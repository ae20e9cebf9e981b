// Which member node a shared instance lives on, which of its addresses it
// answers on, whether the node still has room, which ports it gets, and the
// claim of a dedicated address.
#include <algorithm>
#include <set>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/saga.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

using dovrindb::Lit;

// Byte sizes for turning a node's reported memory and disk into the mem_mb and disk_gb units the
// limits use; dividing by them drops any fraction.
constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;
// Memory the system keeps for itself on every node.
constexpr int64_t kReservedMemMB = 256;
// The largest count that can still be multiplied by 1000 in an int64.
constexpr int64_t kMaxCPUCount = 9223372036854775;
// Ports are handed out in pairs from 16000 up to, but not including, 17000, which makes 500 pairs
// on a node. The first port has to stay even, since allocPorts steps by two and takes p and p + 1.
constexpr int64_t kFirstPort = 16000;
constexpr int64_t kPortEnd = 17000;

// A key missing from the limits counts as 0: an instance without that limit takes nothing from the
// node, and a new one without it asks for nothing.
int64_t limitOf(const std::map<std::string, int64_t>& limits, const std::string& key) {
  auto it = limits.find(key);
  return it == limits.end() ? 0 : it->second;
}

// Whether the new limit fits in `remaining` after every occupying
// instance's; a negative limit never fits. Nothing here can overflow: only
// values already known to be at most `remaining` are subtracted.
bool fitsIn(int64_t remaining, const std::vector<CloudInstance>& occupying, const std::string& key,
            const std::map<std::string, int64_t>& limits) {
  // With 4000 remaining and one occupant at 3000, 1000 is left: a new limit of 1000 fits and 1001
  // does not. A negative stored limit refuses the node outright, because subtracting it would
  // create room that is not there.
  for (const CloudInstance& inst : occupying) {
    const int64_t v = limitOf(inst.Limits, key);
    if (v < 0 || v > remaining) return false;
    remaining -= v;
  }
  const int64_t w = limitOf(limits, key);
  return w >= 0 && w <= remaining;
}

// A node address row as a claim reads it.
struct AddressRow {
  std::string RowID;
  // The row's revision at the time of the read; assignStatement makes its write depend on it.
  int64_t Rev = 0;
  std::string AssignedSub;
};

// An address that is not in the node's inventory comes back as an empty optional, so callers can
// word their own refusal. Only a failed read is an error.
Result<std::optional<AddressRow>> addressRow(const Context& ctx, store::Store& st, std::string_view node_id,
                                             std::string_view ip) {
  Result<dovrindb::ResultSet> rs = st.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("SELECT xid, x_rev, assigned_sub FROM node_ips WHERE node_id = %s AND ip = %s",
                               Lit(node_id), Lit(ip)));
  });
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 3) return std::optional<AddressRow>();
  const dovrindb::Row& r = rs->Rows[0];
  return std::optional<AddressRow>(AddressRow{store::cellText(r[0]), dovrindb::AsInt64(r[1]), store::cellText(r[2])});
}

// The x_rev condition ties the write to the row as it was read. If another writer changed the row
// in between, the statement no longer matches, and in a batch that fails with
// dovrindb::ErrCASPrecondition instead of overwriting the other holder. An empty sub_id releases
// the address.
std::string assignStatement(const AddressRow& row, std::string_view sub_id, int64_t now) {
  return Format("UPDATE node_ips SET assigned_sub = %s, updated = %d WHERE xid = %s AND x_rev = %d", Lit(sub_id), now,
                Lit(row.RowID), row.Rev);
}

}  // namespace

// Tries each member of the plan's logical server and keeps one rejection reason for each that
// drops out, so the final error can list them all. A failed read of the server, a role or the
// occupying instances ends the placement, while an unreadable address list or capacity only
// rejects that member. Nothing is written here: a dedicated address still has to be claimed
// through cloudIPClaim.
Result<Saga::PlacedNode> Saga::placeCloud(const Context& ctx, std::string_view sub_id, const CloudShape& shape) {
  const plans::GrantPlacement place = shape.place();
  Result<std::optional<placement::LogicalServerDetail>> ls = logical_.LogicalServerByID(ctx, place.LogicalServer);
  if (!ls.ok()) return ls.error();
  if (!*ls) return Error::New(Format("plan names logical server %s which does not exist", place.LogicalServer));
  struct Candidate {
    std::string node_id, ip;
    size_t load = 0;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> rejections;
  for (const placement::LSNode& member : (*ls)->Members) {
    auto reject = [&](std::string_view reason) { rejections.push_back(Format("%s: %s", member.NodeName, reason)); };
    if (std::string reason = origins_.placementReason(ctx, member.NodeID, place); !reason.empty()) {
      reject(reason);
      continue;
    }
    // Only shared instances depend on the provisioner role, so a dedicated shape skips this check.
    if (shape.mode == kModeShared) {
      Result<bool> has = roles_.NodeHasExtension(ctx, member.NodeID, shape.extID);
      if (!has.ok()) return has.error();
      if (!*has) {
        reject("role not assigned (assign the provisioner in the node's Extensions tab)");
        continue;
      }
    }
    if (member.Status != "enrolled") {
      reject("not enrolled");
      continue;
    }
    AddressPick addr = pickAddress(ctx, member.NodeID, sub_id, place.IPMode);
    if (addr.IP.empty()) {
      reject(addr.Reason);
      continue;
    }
    // Read once for two uses: the occupants' limits decide whether the new one fits, and their
    // number is the member's load.
    Result<std::vector<CloudInstance>> occupying = instances_.cloudInstancesOnNode(ctx, member.NodeID);
    if (!occupying.ok()) return occupying.error();
    if (std::string reason = fitsQuota(ctx, member.NodeID, *occupying, shape.spec.Limits); !reason.empty()) {
      reject(reason);
      continue;
    }
    candidates.push_back({member.NodeID, std::move(addr.IP), occupying->size()});
  }
  if (candidates.empty()) return Error::New(Format("no member node fits: %s", Join(rejections, "; ")));
  // Load counts instances, not the resources they hold. Equal loads go to the smaller node id, so
  // the result does not depend on the order of the members.
  const Candidate& best = *std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.load, a.node_id) < std::tie(b.load, b.node_id);
  });
  return PlacedNode{best.node_id, best.ip};
}

// An empty IP means nothing was found, and Reason then says why. Every ip_mode other than
// dedicated, the empty one included, is treated as shared. A dedicated address already held by
// sub_id counts as free for it, so a repeated attempt is not blocked by its own earlier claim.
Saga::AddressPick Saga::pickAddress(const Context& ctx, std::string_view node_id, std::string_view sub_id,
                                    std::string_view ip_mode) {
  Result<std::vector<fleet::NodeIP>> ips = nodes_.NodeIPs(ctx, node_id);
  if (!ips.ok()) return {"", "address inventory unreadable"};
  const bool dedicated = ip_mode == kModeDedicated;
  for (const fleet::NodeIP& ip : *ips) {
    if (dedicated && ip.Role == "dedicated" && (ip.AssignedSub.empty() || ip.AssignedSub == sub_id)) {
      return {ip.IP, ""};
    }
    if (!dedicated && ip.Role == "shared") return {ip.IP, ""};
  }
  return {"", dedicated ? "no free dedicated address" : "no shared address tagged"};
}

// Returns the reason the node is refused, or an empty string when the limits fit. The configured
// quotas are checked first and then the node's own report, so an instance has to fit within both.
std::string Saga::fitsQuota(const Context& ctx, std::string_view node_id, const std::vector<CloudInstance>& occupying,
                            const std::map<std::string, int64_t>& limits) {
  Result<fleet::Node> node = nodes_.NodeByID(ctx, node_id);
  if (!node.ok()) return "capacity unreadable";
  // Checked before the multiplication by 1000 below, which would overflow for a larger count.
  if (node->QuotaCPU > kMaxCPUCount) return "invalid cpu quota";
  struct Dimension {
    std::string label, key;
    int64_t quota;     // 0 or less: none
    int64_t reported;  // 0 or less: not reported
  };
  std::vector<Dimension> dims = {
      {"cpu", "cpu_millicores", node->QuotaCPU > 0 ? node->QuotaCPU * 1000 : 0, 0},
      {"memory", "mem_mb", node->QuotaMemMB, 0},
      {"disk", "disk_gb", node->QuotaDiskGB, 0},
  };
  for (const Dimension& d : dims) {
    if (d.quota > 0 && !fitsIn(d.quota, occupying, d.key, limits)) return d.label + " quota full";
  }

  Result<fleet::NodeHealth> health = telemetry_.GetHealth(ctx, node_id);
  if (!health.ok()) return "capacity unreadable";
  fleet::NodeCapacity box;
  // Without a snapshot the box keeps its zeros, which count below as not reported.
  if (!health->Snapshot.empty() && json::Decode(health->Snapshot, box)) return "capacity report invalid";
  if (box.CPUCount < 0 || box.MemTotal < 0 || box.DiskTotal < 0 || box.DiskUsed < 0 || box.CPUCount > kMaxCPUCount ||
      box.DiskUsed > box.DiskTotal) {
    return "capacity report invalid";
  }
  if (box.CPUCount > 0) dims[0].reported = box.CPUCount * 1000;
  // 8 GiB gives 8192 - 256 = 7936 MB for instances. A node with 100 MiB would come out negative,
  // so it is held at 0.
  if (box.MemTotal > 0) dims[1].reported = std::max<int64_t>(box.MemTotal / kMiB - kReservedMemMB, 0);
  if (box.DiskTotal > 0) dims[2].reported = (box.DiskTotal - box.DiskUsed) / kGiB;
  // Kept apart from the computed values, because a reported amount may round down to 0. Such a
  // node is full, not unknown.
  const bool reported[] = {box.CPUCount > 0, box.MemTotal > 0, box.DiskTotal > 0};
  for (size_t i = 0; i < dims.size(); ++i) {
    const Dimension& d = dims[i];
    int64_t available = d.reported;
    // With no report for this dimension the quota stands in as the capacity; with no quota either,
    // there is nothing to measure against and the node is refused.
    if (!reported[i]) {
      if (d.quota <= 0) return d.label + " capacity unknown";
      available = d.quota;
    }
    if (available <= 0 || !fitsIn(available, occupying, d.key, limits)) return d.label + " capacity full";
  }
  return "";
}

// Returns the lowest pair whose two ports are both unused by the node's instances, whatever name a
// port is stored under. It only reads and reserves nothing.
Result<std::map<std::string, int64_t>> Saga::allocPorts(const Context& ctx, std::string_view node_id) {
  Result<std::vector<CloudInstance>> occupying = instances_.cloudInstancesOnNode(ctx, node_id);
  if (!occupying.ok()) return occupying.error();
  std::set<int64_t> used;
  for (const CloudInstance& inst : *occupying) {
    for (const auto& [name, port] : inst.Ports) used.insert(port);
  }
  for (int64_t p = kFirstPort; p < kPortEnd; p += 2) {
    if (!used.contains(p) && !used.contains(p + 1)) return std::map<std::string, int64_t>{{"pg", p}, {"http", p + 1}};
  }
  return Error::New(Format("port range exhausted on node %s", node_id));
}

// Returns the claiming statement without running it, so the caller can commit it in one batch with
// its other writes. Two callers may both get a statement for the same free address; the revision
// in it lets only the first one commit.
Result<std::string> Saga::cloudIPClaim(const Context& ctx, std::string_view node_id, std::string_view ip,
                                       std::string_view sub_id) {
  Result<std::optional<AddressRow>> row = addressRow(ctx, st_, node_id, ip);
  if (!row.ok()) return row.error();
  if (!*row) return Error::New("address is no longer in node inventory");
  if (!(*row)->AssignedSub.empty() && (*row)->AssignedSub != sub_id) return Error::New("address is already allocated");
  return assignStatement(**row, sub_id, st_.NowMillis());
}

// Unlike cloudIPClaim this writes at once. An empty sub_id releases the address whoever holds it,
// while handing it from one subscription to another takes a release first.
Error Saga::assignNodeIP(const Context& ctx, std::string_view node_id, std::string_view ip, std::string_view sub_id) {
  Result<std::optional<AddressRow>> row = addressRow(ctx, st_, node_id, ip);
  if (!row.ok()) return row.error();
  if (!*row) return Error::New(Format("address %s is not in node %s's inventory", ip, node_id));
  const std::string& holder = (*row)->AssignedSub;
  // Also covers releasing an address that is already free, since both sides are then empty.
  if (holder == sub_id) return Error();
  if (!sub_id.empty() && !holder.empty()) return Error::New(Format("address %s is already assigned to %s", ip, holder));
  const std::string stmt = assignStatement(**row, sub_id, st_.NowMillis());
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, stmt); });
}

}  // namespace quarnel::hosting
