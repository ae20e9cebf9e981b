/*
 * Reads and writes the hosted-instance tables by formatting SQL text, with values quoted through
 * `Lit`, and mapping result rows by column position. Methods of the store borrow a connection
 * through `WithConn`, while the free functions run on a connection the caller already holds, so
 * some methods are thin wrappers around them. Writes go through `Atomic`, and the updates name the
 * revision that was read, so a caller reads first and passes that record back. A node's occupancy
 * is built in two steps: its own instance rows first, then what migrations hold there, which
 * relies on the first list to avoid counting an instance twice.
 */
#include "hosting/store.h"

#include <set>

#include "accounts/store.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// Has no WHERE, so each caller appends its own. The column order is a contract with
// `scanCloudInstance`, which reads cells 0 to 14 by position; a column added or moved here must
// change there and in the callers' checks for 15 cells.
constexpr std::string_view kSelectInstance =
    "SELECT xid, x_rev, inst_id, sub_id, node_id, zone_id, hostname, ip_mode, ip, ports, limits, status, message, "
    "created, updated FROM cloud_instances";

// Text that does not decode leaves the map empty.
std::map<std::string, int64_t> numberMap(const std::string& text) {
  std::map<std::string, int64_t> out;
  // `Decode` returns an error that tests true on failure, so `clear` runs only then and no
  // half-read entries survive.
  if (json::Decode(text, out)) out.clear();
  return out;
}

// Does not check the row's length; callers must first make sure it has at least 15 cells.
// `Endpoints` stays empty, since it comes from the side-note row.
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
  // Both ends decode through the JSON members of `CloudInstance`, which include neither the xid
  // nor the revision. Instances taken from here therefore have an empty `RowID` and `Rev` 0 and
  // cannot serve as the record for a revision-guarded write.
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
  // Reads the whole table because the node ids sit inside the JSON of `detail`, so the match on
  // the node has to happen here and not in SQL.
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT state, detail FROM cloud_migrations");
  if (!rs.ok()) return rs.error();
  std::set<std::string> seen;
  // Seeded with the instances already listed, so one whose own row is on this node is not added
  // again from its migration.
  for (const CloudInstance& inst : list) seen.insert(inst.InstID);
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 2) continue;
    std::string state = store::cellText(r[0]);
    // `FinishedMigrationState` does not fit here: it counts "committed" as over, but a committed
    // migration can still hold the source's disk until `source_removed` is set.
    if (state == "rolled_back" || state == "terminated") continue;
    MigrationHolds m;
    // Skipping an unreadable detail would make the node look emptier than it is.
    if (Error err = json::Decode(store::cellText(r[1]), m)) return Errorf("store: migration detail: %w", err);
    // The check for an empty `node_id` keeps a detail without a node name from matching a blank
    // request.
    if (!node_id.empty() && m.source.NodeID == node_id && !m.source_removed && !seen.contains(m.source.InstID)) {
      CloudInstance held = m.source;
      auto disk = held.Limits.find("disk_gb");
      // Reduces the copy to its disk: limits {"cpu": 4, "disk_gb": 80} become {"disk_gb": 80}.
      // Without a "disk_gb" entry the instance is still listed, with no limits. The new map is
      // filled before it replaces `held.Limits`, because `disk` points into the old one.
      std::map<std::string, int64_t> limits;
      if (disk != held.Limits.end()) limits[disk->first] = disk->second;
      held.Limits = std::move(limits);
      // Must come before the move below, which leaves `held.InstID` unspecified.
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

// The result is placed in SQL as a bare column name, without `Lit`, so it may only come from these
// two literals.
std::string_view sideNoteColumn(SideNote column) { return column == SideNote::kEndpoints ? "endpoints" : "setup"; }

// A side-note row as read: its identity and the one column asked for.
struct SideNoteRow {
  std::string RowID;
  int64_t Rev = 0;
  std::string Value;
};

}  // namespace

Result<std::optional<CloudInstance>> HostingStore::CloudInstanceBySub(const Context& ctx,
                                                                      std::string_view sub_id) const {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("%s WHERE sub_id = %s", kSelectInstance, Lit(sub_id)));
  });
  if (!rs.ok()) return rs.error();
  // No row and a row with too few cells both give an empty result, not an error.
  if (rs->Rows.empty() || rs->Rows[0].size() < 15) return std::optional<CloudInstance>();
  return std::optional<CloudInstance>(scanCloudInstance(rs->Rows[0]));
}

Error HostingStore::setCloudInstanceStatus(const Context& ctx, std::string_view status, std::string_view message,
                                           const CloudInstance& inst) const {
  // One clock reading serves both the `updated` column and the event's key.
  const int64_t now = st_.NowMillis();
  std::vector<std::string> batch = {
      Format("UPDATE cloud_instances SET status = %s, message = %s, updated = %d WHERE xid = %s AND x_rev = %d",
             Lit(status), Lit(message), now, Lit(inst.RowID), inst.Rev)};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    // Compares with the status as the caller read it, not with the table. If the row has changed
    // since, the revision in the UPDATE no longer matches.
    if (status != inst.Status) {
      store::EventSpec ev;
      ev.Type = "instance." + std::string(status);
      ev.Aggregate = "subscription";
      ev.AggregateID = inst.SubID;
      ev.Actor = "saga";
      ev.OrgID = accounts::ownerOrgOf(ctx, c, inst.SubID);
      // The write's time keeps a later return to the same status its own event.
      ev.DedupeKey = Format("inst:%s:%s:%d", inst.InstID, status, now);
      ev.Data = {{"inst_id", inst.InstID},
                 {"node_id", inst.NodeID},
                 {"hostname", inst.Hostname},
                 {"message", std::string(message)}};
      // The event joins the UPDATE in one batch, so neither is stored without the other.
      batch.push_back(store::evInsert(ev, st_.Time()));
    }
    return c.Atomic(ctx, batch);
  });
}

Error HostingStore::putInstanceSideNote(const Context& ctx, std::string_view inst_id, SideNote column,
                                        std::string_view value) const {
  const std::string_view name = sideNoteColumn(column);
  // A second attempt settles a race of two first writers: the loser's
  // insert fails on the unique key and it finds the winner's row.
  for (int attempt = 1;; ++attempt) {
    Result<std::optional<SideNoteRow>> row =
        st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<SideNoteRow>> {
          auto rs = c.Query(ctx, Format("SELECT xid, x_rev, %s FROM cloud_instance_endpoints WHERE inst_id = %s", name,
                                        Lit(inst_id)));
          if (!rs.ok()) return rs.error();
          if (rs->Rows.empty() || rs->Rows[0].size() < 3) return std::optional<SideNoteRow>();
          const dovrindb::Row& r = rs->Rows[0];
          return std::optional<SideNoteRow>(SideNoteRow{store::cellText(r[0]), AsInt64(r[1]), store::cellText(r[2])});
        });
    if (!row.ok()) return row.error();
    const int64_t now = st_.NowMillis();
    // The first write for an instance must fill both columns. The one not being written gets its
    // empty form, and "[]" later decodes as a list without endpoints.
    if (!*row) {
      const bool endpoints = column == SideNote::kEndpoints;
      Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
        return c.Atomic(ctx, {Format("INSERT INTO cloud_instance_endpoints (inst_id, endpoints, setup, updated) VALUES "
                                     "(%s, %s, %s, %d)",
                                     Lit(inst_id), Lit(endpoints ? value : "[]"), Lit(endpoints ? "" : value), now)});
      });
      // Any failed insert gets one more round, not just a lost race. If the second read finds a
      // row, the code goes on to the comparison and update below; if it finds none and the insert
      // fails again, that error is returned.
      if (!err || attempt == 2) return err;
      continue;
    }
    // Compares the stored text as it is, so the same JSON spelled differently counts as a change.
    // When equal, `updated` keeps its old time.
    if ((*row)->Value == value) return Error();
    // The update is not retried, even on the first attempt; its error goes straight to the caller.
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
      return c.Atomic(ctx, {Format("UPDATE cloud_instance_endpoints SET %s = %s, updated = %d WHERE xid = %s AND "
                                   "x_rev = %d",
                                   name, Lit(value), now, Lit((*row)->RowID), (*row)->Rev)});
    });
  }
}

Error HostingStore::putInstanceEndpoints(const Context& ctx, std::string_view inst_id,
                                         const std::vector<Endpoint>& endpoints) const {
  // Replaces the whole stored list; nothing is merged with earlier endpoints.
  return putInstanceSideNote(ctx, inst_id, SideNote::kEndpoints, json::Encode(endpoints));
}

std::vector<Endpoint> HostingStore::instanceEndpoints(const Context& ctx, std::string_view inst_id) const {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT endpoints FROM cloud_instance_endpoints WHERE inst_id = " + Lit(inst_id));
  });
  std::vector<Endpoint> out;
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return out;
  if (json::Decode(store::cellText(rs->Rows[0][0]), out)) out.clear();
  return out;
}

Result<std::optional<CloudPlanChange>> HostingStore::cloudPlanChange(const Context& ctx,
                                                                     std::string_view sub_id) const {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx,
                   "SELECT operation_key, sub_id, source_plan, source_revision, target_plan, target_revision, "
                   "actor, request_id, state FROM cloud_plan_changes WHERE sub_id = " +
                       Lit(sub_id));
  });
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 9) return std::optional<CloudPlanChange>();
  const dovrindb::Row& r = rs->Rows[0];
  // Filled by position, so the SELECT list, these cell numbers and the member order of
  // `CloudPlanChange` must stay in step.
  return std::optional<CloudPlanChange>(CloudPlanChange{
      store::cellText(r[0]), store::cellText(r[1]), store::cellText(r[2]), AsInt64(r[3]), store::cellText(r[4]),
      AsInt64(r[5]), store::cellText(r[6]), store::cellText(r[7]), store::cellText(r[8])});
}

Result<std::vector<CloudInstance>> cloudInstancesOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id) {
  // The trimmed id is used for both the query and the migrations, so " n1 " and "n1" give the same
  // list.
  std::string node(TrimSpace(node_id));
  Result<dovrindb::ResultSet> rs = c.Query(ctx, Format("%s WHERE node_id = %s", kSelectInstance, dovrindb::Lit(node)));
  if (!rs.ok()) return rs.error();
  std::vector<CloudInstance> list;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 15) continue;
    CloudInstance inst = scanCloudInstance(r);
    if (inst.Status != kInstRemoved) list.push_back(std::move(inst));
  }
  // Must run after the loop above, since it takes the ids to skip from `list`. With a blank node
  // it adds nothing, but a detail that does not decode still fails the call.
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

// `Detail` is handed back as raw text, so a malformed one is no error here, unlike in
// `addMigrationAllocations`.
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
    // Rows lacking either cell are left out instead of failing the read.
    if (r.size() < 2) continue;
    out.push_back({store::cellText(r[0]), store::cellText(r[1])});
  }
  return out;
}

// Collects every matching row, whereas `dropCloudAdmin` deletes only the first one it finds.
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

// Takes an xid as returned by `cloudAdminRowIDs`. The delete names no revision, so it also removes
// a row that was changed after its id was read.
Error HostingStore::DeleteCloudAdminRow(const Context& ctx, std::string_view xid) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Atomic(ctx, {"DELETE FROM cloud_admins WHERE xid=" + dovrindb::Lit(xid)});
  });
}

}  // namespace quarnel::hosting
