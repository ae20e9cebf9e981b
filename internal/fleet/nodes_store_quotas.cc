/*
 * Sets a node's quotas and reads the capacity they are held against, which comes from the JSON
 * snapshot the node last reported. An update finds the node, turns the snapshot's bytes into the
 * quota units, checks the three values and writes the row and its event in one batch. Two readings
 * of a snapshot exist side by side: the update takes an undecodable one as all zeros, while the
 * capacity lookups answer with no value. The lookup for many nodes keeps its results in the order
 * of the ids given.
 */
#include "base/json.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/groups_store.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::fleet {

// Like the two errors below, this wraps ErrInvalidNodeQuota, so callers can match the kind with Is
// and still show the detail.
Error negativeQuota() { return Errorf("%w: negative value", fleet::ErrInvalidNodeQuota); }

Error quotaCapacityUnknown(std::string_view what) {
  return Errorf("%w: %s capacity unknown \u2014 the node has not reported yet", fleet::ErrInvalidNodeQuota, what);
}

Error quotaExceeds(std::string_view what, int64_t quota, int64_t capacity) {
  return Errorf("%w: %s quota %d exceeds the box's %d", fleet::ErrInvalidNodeQuota, what, quota, capacity);
}

namespace {

// The snapshot members a capacity is read from; a snapshot that does not
// decode reads as all zeros.
NodeCapacity capacityOf(const NodeHealth& h) {
  NodeCapacity c;
  // Decode yields an error that tests true on failure. A fresh zero value is returned then, so
  // members filled in before the failure don't leak out.
  if (h.Snapshot.empty() || json::Decode(h.Snapshot, c)) return NodeCapacity{};
  return c;
}

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;

}  // namespace

// Replaces the three quotas together, so a caller passes the unchanged ones again. The first
// failed check decides the error: unknown node, negative value, then cpu, memory and disk in that
// order. Nothing is written until they have passed.
Error NodeStore::UpdateNodeQuotas(const Context& ctx, std::string_view node_id, int64_t cpu, int64_t mem_mb,
                                  int64_t disk_gb, std::string_view actor) {
  Result<Node> node = NodeByID(ctx, node_id);
  if (!node.ok()) return node.error();
  if (cpu < 0 || mem_mb < 0 || disk_gb < 0) return negativeQuota();
  Result<NodeHealth> health = nodeHealth(ctx, st_, node->ID);
  if (!health.ok()) return health.error();
  const NodeCapacity box = capacityOf(*health);
  struct Check {
    std::string_view what;
    int64_t quota, capacity;
  };
  // The snapshot counts bytes and the division rounds down, so 8589934592 bytes give 8192 MB and a
  // quota of 8193 is refused.
  const Check checks[] = {
      {"cpu", cpu, box.CPUCount}, {"memory", mem_mb, box.MemTotal / kMiB}, {"disk", disk_gb, box.DiskTotal / kGiB}};
  for (const Check& c : checks) {
    // Zero means no quota. Skipping it before the capacity check lets quotas be cleared on a node
    // that has not reported.
    if (c.quota == 0) continue;
    if (c.capacity == 0) return quotaCapacityUnknown(c.what);
    if (c.quota > c.capacity) return quotaExceeds(c.what, c.quota, c.capacity);
  }
  store::EventSpec ev;
  ev.Type = "node.quotas_changed";
  ev.Aggregate = "node";
  ev.AggregateID = node->ID;
  ev.Actor = std::string(actor);
  // The key holds the node and the current millisecond, so two changes of one node within the same
  // millisecond share a key.
  ev.DedupeKey = Format("nodequota:%s:%d", node->ID, st_.NowMillis());
  ev.Data = {{"cpu", cpu}, {"mem_mb", mem_mb}, {"disk_gb", disk_gb}};
  std::vector<std::string> batch{Format("UPDATE nodes SET quota_cpu=%d, quota_mem_mb=%d, quota_disk_gb=%d WHERE xid=%s",
                                        cpu, mem_mb, disk_gb, dovrindb::Lit(node->ID)),
                                 store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

namespace {

// A snapshot with no usable capacity (none, not decoding, no CPU count) has none.
std::optional<NodeCapacity> usableCapacity(std::string_view snapshot) {
  if (snapshot.empty()) return std::nullopt;
  NodeCapacity c;
  // A box without CPUs can't be a real report, so it counts as no capacity even if its memory and
  // disk are filled in.
  if (json::Decode(snapshot, c) || c.CPUCount == 0) return std::nullopt;
  return c;
}

}  // namespace

// A failed read and a missing or unusable snapshot look the same to the caller: no value.
std::optional<NodeCapacity> NodeStore::NodeCapacityOf(const Context& ctx, std::string_view node_id) {
  Result<NodeHealth> health = nodeHealth(ctx, st_, node_id);
  if (!health.ok()) return std::nullopt;
  return usableCapacity(health->Snapshot);
}

// Looks up many nodes in one round of statements, one for each id. Result i belongs to
// node_ids[i], and a node without a usable snapshot keeps an empty slot.
std::vector<std::optional<NodeCapacity>> NodeStore::nodeCapacitiesOf(const Context& ctx,
                                                                     const std::vector<std::string>& node_ids) {
  std::vector<std::optional<NodeCapacity>> out(node_ids.size());
  if (node_ids.empty()) return out;
  std::vector<std::string> stmts;
  stmts.reserve(node_ids.size());
  for (const std::string& id : node_ids)
    stmts.push_back("SELECT snapshot FROM node_health WHERE node = " + dovrindb::Lit(TrimSpace(id)));
  std::vector<dovrindb::ResultSet> sets;
  // As one node's lookup: a read that fails leaves the capacity out.
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Multi(ctx, stmts, &sets); });
  if (err) return out;
  // Statement i was built from id i, so the result sets line up with the slots. Both bounds are
  // checked in case the sets differ in number.
  for (size_t i = 0; i < sets.size() && i < out.size(); ++i) {
    if (!sets[i].Rows.empty() && !sets[i].Rows[0].empty()) out[i] = usableCapacity(store::cellText(sets[i].Rows[0][0]));
  }
  return out;
}

}  // namespace quarnel::fleet
