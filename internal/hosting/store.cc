#include "hosting/store.h"

#include <set>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

using dovrindb::AsInt64;

constexpr std::string_view kSelectInstance =
    "SELECT xid, x_rev, inst_id, sub_id, node_id, zone_id, hostname, ip_mode, ip, ports, limits, status, message, "
    "created, updated FROM cloud_instances";

// Text that does not decode leaves the map empty.
std::map<std::string, int64_t> numberMap(const std::string& text) {
  std::map<std::string, int64_t> out;
  if (json::Decode(text, out)) out.clear();
  return out;
}

CloudInstance scanCloudInstance(const dovrindb::Row& r) {
  CloudInstance c;
  c.RowID = store::cellText(r[0]);
  c.Rev = AsInt64(r[1]);
  c.InstID = store::cellText(r[2]);
  c.SubID = store::cellText(r[3]);
  c.NodeID = store::cellText(r[4]);
  c.ZoneID = store::cellText(r[5]);
  c.Hostname = store::cellText(r[6]);
  c.IPMode = store::cellText(r[7]);
  c.IP = store::cellText(r[8]);
  c.Ports = numberMap(store::cellText(r[9]));
  c.Limits = numberMap(store::cellText(r[10]));
  c.Status = store::cellText(r[11]);
  c.Message = store::cellText(r[12]);
  c.Created = AsInt64(r[13]);
  c.Updated = AsInt64(r[14]);
  return c;
}

// The members of a migration's detail that say what it holds on a node.
struct MigrationHolds {
  CloudInstance source;
  CloudInstance target;
  bool source_removed = false;
};

template <class F>
void JsonFields(F& f, MigrationHolds& m) {
  f("source", m.source);
  f("target", m.target);
  f("source_removed", m.source_removed);
}

// Adds what live and committed migrations hold on the node: the source's
// disk until the source is withdrawn, the target's full limits; each
// instance once. A detail that does not decode fails the whole read.
Error addMigrationAllocations(const Context& ctx, dovrindb::Conn& c, const std::string& node_id,
                              std::vector<CloudInstance>& list) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT state, detail FROM cloud_migrations");
  if (!rs.ok()) return rs.error();
  std::set<std::string> seen;
  for (const CloudInstance& inst : list) seen.insert(inst.InstID);
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 2) continue;
    std::string state = store::cellText(r[0]);
    if (state == "rolled_back" || state == "terminated") continue;
    MigrationHolds m;
    if (Error err = json::Decode(store::cellText(r[1]), m)) return Errorf("store: migration detail: %w", err);
    if (!node_id.empty() && m.source.NodeID == node_id && !m.source_removed && !seen.contains(m.source.InstID)) {
      CloudInstance held = m.source;
      auto disk = held.Limits.find("disk_gb");
      std::map<std::string, int64_t> limits;
      if (disk != held.Limits.end()) limits[disk->first] = disk->second;
      held.Limits = std::move(limits);
      seen.insert(held.InstID);
      list.push_back(std::move(held));
    }
    if (!node_id.empty() && m.target.NodeID == node_id && !seen.contains(m.target.InstID)) {
      seen.insert(m.target.InstID);
      list.push_back(m.target);
    }
  }
  return Error();
}

}  // namespace

Result<std::vector<CloudInstance>> cloudInstancesOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id) {
  std::string node(TrimSpace(node_id));
  Result<dovrindb::ResultSet> rs = c.Query(ctx, Format("%s WHERE node_id = %s", kSelectInstance, dovrindb::Lit(node)));
  if (!rs.ok()) return rs.error();
  std::vector<CloudInstance> list;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 15) continue;
    CloudInstance inst = scanCloudInstance(r);
    if (inst.Status != "removed") list.push_back(std::move(inst));
  }
  if (Error err = addMigrationAllocations(ctx, c, node, list)) return err;
  return list;
}

Result<std::vector<CloudInstance>> HostingStore::cloudInstancesOnNode(const Context& ctx,
                                                                      std::string_view node_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return cloudInstancesOn(ctx, c, node_id); });
}

Result<bool> cloudPlanChangeInState(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                    std::string_view state) {
  auto rs = c.Query(ctx, Format("SELECT operation_key FROM cloud_plan_changes WHERE sub_id=%s AND state=%s LIMIT 1",
                                dovrindb::Lit(sub_id), dovrindb::Lit(state)));
  if (!rs.ok()) return rs.error();
  return !rs->Rows.empty();
}

Result<std::optional<CloudMigration>> cloudMigrationBySub(const Context& ctx, dovrindb::Conn& c,
                                                          std::string_view sub_id) {
  auto rs = c.Query(ctx, Format("SELECT migration_id, state, message, artifact_hash, artifact_size, detail FROM "
                                "cloud_migrations WHERE sub_id=%s LIMIT 1",
                                dovrindb::Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 6) return std::optional<CloudMigration>();
  const dovrindb::Row& r = rs->Rows[0];
  return std::optional<CloudMigration>(CloudMigration{store::cellText(r[0]), store::cellText(r[1]),
                                                      store::cellText(r[2]), store::cellText(r[3]), AsInt64(r[4]),
                                                      store::cellText(r[5])});
}

Result<std::optional<CloudMigration>> HostingStore::CloudMigrationBySub(const Context& ctx,
                                                                        std::string_view sub_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return cloudMigrationBySub(ctx, c, sub_id); });
}

Result<std::vector<InstanceStatus>> cloudInstanceStatusesOf(const Context& ctx, dovrindb::Conn& c,
                                                            std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT inst_id, status FROM cloud_instances WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok()) return rs.error();
  std::vector<InstanceStatus> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 2) continue;
    out.push_back({store::cellText(r[0]), store::cellText(r[1])});
  }
  return out;
}

Result<std::vector<std::string>> HostingStore::cloudAdminRowIDs(const Context& ctx, std::string_view sub_id) const {
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT xid FROM cloud_admins WHERE sub_id=" + dovrindb::Lit(sub_id));
  });
  if (!rs.ok()) return rs.error();
  std::vector<std::string> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (!r.empty()) out.push_back(store::cellText(r[0]));
  }
  return out;
}

Error HostingStore::DeleteCloudAdminRow(const Context& ctx, std::string_view xid) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Atomic(ctx, {"DELETE FROM cloud_admins WHERE xid=" + dovrindb::Lit(xid)});
  });
}

}  // namespace quarnel::hosting
