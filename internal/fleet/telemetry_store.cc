/*
 * Writes a node's health report to three tables and reads back its last snapshot and its metric
 * history. Each operation builds its SQL text first, with strings quoted by Lit, and then runs it
 * on a connection that the store lends for the length of one callback. `node_health` holds one row
 * per node, replaced by later reports, while `node_metrics` gains a row with each report that gets
 * that far. Database failures come back as errors, so an empty result means that nothing was
 * found.
 */
#include "fleet/telemetry_store.h"

#include <algorithm>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::fleet {

using dovrindb::Lit;

Result<NodeHealth> TelemetryStore::GetHealth(const Context& ctx, std::string_view node_id) {
  return nodeHealth(ctx, st_, node_id);
}

Result<NodeHealth> nodeHealth(const Context& ctx, store::Store& st, std::string_view node_id) {
  std::string stmt = Format("SELECT snapshot, updated FROM node_health WHERE node = %s", Lit(TrimSpace(node_id)));
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<NodeHealth> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    // The default value is how a caller learns that the node has no row yet.
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return NodeHealth{};
    return NodeHealth{store::cellText(rs->Rows[0][0]), dovrindb::AsInt64(rs->Rows[0][1])};
  });
}

// Pages by key, not by offset: the caller passes the last id it got. With n1 to n5 and a limit of
// 2 the pages are n1 n2, n3 n4 and n5. Unlike the readers of one node, it uses `after` untrimmed.
Result<std::vector<NodeSnapshot>> TelemetryStore::HealthAfter(const Context& ctx, std::string_view after,
                                                             int64_t limit) {
  const std::string where = after.empty() ? "" : " WHERE node > " + Lit(after);
  // A limit of zero or less becomes 1, as an empty page would look like the end of the list.
  const std::string stmt =
      Format("SELECT node, snapshot FROM node_health%s ORDER BY node LIMIT %d", where, std::max<int64_t>(limit, 1));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<NodeSnapshot>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<NodeSnapshot> out;
    out.reserve(rs->Rows.size());
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 2) out.push_back({store::cellText(r[0]), store::cellText(r[1])});
    }
    return out;
  });
}

Error TelemetryStore::ReportHealth(const Context& ctx, const HealthReport& r) {
  std::string node = Lit(r.NodeID);
  std::string snapshot = Lit(r.Snapshot.empty() ? "{}" : r.Snapshot);
  // Separate statements, not a batch: the snapshot and last-seen time are
  // worth keeping even when the metric insert fails. They go in one round
  // trip; the server runs them in order and stops at the first that fails.
  // The snapshot (tens of kilobytes) is sent once: a node's first report
  // finds no row to update and inserts it afterwards.
  const std::vector<std::string> stmts = {
      Format("UPDATE node_health SET snapshot = %s, updated = %d WHERE node = %s", snapshot, r.T, node),
      Format("UPDATE nodes SET agent_version = %s, os = %s, hostname = %s, last_seen = %d WHERE xid = %s",
             Lit(r.AgentVersion), Lit(r.OS), Lit(r.Hostname), r.T, node),
      Format("INSERT INTO node_metrics (entity, ts, cpu_pct, mem_used, mem_total, disk_used, disk_total, net_in, "
             "net_out) VALUES (%s, %d, %d, %d, %d, %d, %d, %d, %d)",
             node, r.T * 1000, r.Usage.CPUPct, r.Usage.MemUsed, r.Usage.MemTotal, r.Usage.DiskUsed, r.Usage.DiskTotal,
             r.Usage.NetIn, r.Usage.NetOut),
  };
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    std::vector<dovrindb::ResultSet> done;
    Error err = c.Multi(ctx, stmts, &done);
    // With no result at all the first statement failed, so there is nothing to add. Any tag but
    // "UPDATE 0" means that the node's row was there and is now updated.
    if (done.empty() || done[0].Tag != "UPDATE 0") return err;
    // Concurrent first reports of one node meet at the unique key.
    Error inserted = c.Exec(ctx, Format("INSERT INTO node_health (node, snapshot, updated) VALUES (%s, %s, %d) ON "
                                        "CONFLICT (node) DO UPDATE SET snapshot = %s, updated = %d",
                                        node, snapshot, r.T, snapshot, r.T));
    // The insert runs even when a later statement of the three failed, and that earlier error must
    // still reach the caller once the insert succeeds.
    return inserted ? inserted : err;
  });
}

// Rows are taken oldest first, so when the window holds more than the limit it is the newest
// points that are left out.
Result<std::vector<MetricPoint>> TelemetryStore::MetricsHistory(const Context& ctx, std::string_view node_id,
                                                                int64_t from_ms, int64_t to_ms, int64_t limit) {
  if (limit <= 0 || limit > kHistoryRows) limit = kHistoryRows;
  std::string stmt = Format(
      "SELECT ts, cpu_pct, mem_used, mem_total, disk_used, disk_total, net_in, net_out FROM node_metrics WHERE "
      "entity = %s AND ts >= %d AND ts <= %d ORDER BY ts LIMIT %d",
      Lit(TrimSpace(node_id)), from_ms, to_ms, limit);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<MetricPoint>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<MetricPoint> out;
    for (const dovrindb::Row& row : rs->Rows) {
      // The lambda below indexes columns 0 to 7 unchecked, so shorter rows have to be skipped
      // here.
      if (row.size() < 8) continue;
      auto n = [&](size_t i) { return dovrindb::AsInt64(row[i]); };
      // Filled by position: the column order of the SELECT must match the member order of
      // MetricPoint and Usage.
      out.push_back({n(0), {n(1), n(2), n(3), n(4), n(5), n(6), n(7)}});
    }
    return out;
  });
}

}  // namespace quarnel::fleet
