/*
 * Reads a node's extension assignments and capability keys over the caller's connection, and
 * builds the SQL that records a check's verdict and facts. The statement builders run nothing
 * themselves: the caller executes the text, and both find their row by the joined key from
 * assignmentKey. nodeExtensionsOn combines three sources in memory: the assignment rows, one
 * listing of installed extensions, and a capability query per row. A failed query is returned at
 * once and the partial list is dropped.
 */
#include "placement/roles.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::placement {

namespace {

using dovrindb::Lit;

// Rows without cells are skipped, so the result can be shorter than the row count. The statements
// passed in have no ORDER BY, so callers get the database's order.
Result<std::vector<std::string>> firstColumn(const Context& ctx, dovrindb::Conn& c, const std::string& stmt) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
  if (!rs.ok()) return rs.error();
  std::vector<std::string> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (!r.empty()) out.push_back(store::cellText(r[0]));
  }
  return out;
}

}  // namespace

// Node "n1" and extension "ext_pg" give "n1:ext_pg". Nothing is trimmed here, so the ids must
// already have their stored form or the UPDATEs match no row.
std::string assignmentKey(std::string_view node_id, std::string_view ext_id) {
  return std::string(node_id) + ":" + std::string(ext_id);
}

std::vector<std::string> roleStateStmts(std::string_view node_id, std::string_view ext_id, std::string_view state,
                                        std::string_view message, const TimeSource& time, std::string_view command_id) {
  const std::string key = assignmentKey(node_id, ext_id);
  // Cut once, before both uses, so that the row and the event carry the same text.
  const std::string msg(utf8::Truncate(message, kRoleMessageMax));
  // Read once, so that the checked column and a time-based dedupe key agree.
  const int64_t now = time.NowMillis();
  store::EventSpec ev;
  ev.Type = "node.role_checked";
  ev.Aggregate = "node";
  ev.AggregateID = std::string(node_id);
  ev.Actor = "node:" + std::string(node_id);
  // A repeated command builds the same key whatever the time; without a command id only the
  // millisecond tells two checks apart.
  ev.DedupeKey =
      command_id.empty() ? Format("role:%s:checked:%d", key, now) : Format("role:%s:checked:%s", key, command_id);
  ev.Data = {
      {"node", std::string(node_id)}, {"ext_id", std::string(ext_id)}, {"state", std::string(state)}, {"result", msg}};
  return {Format("UPDATE node_extensions SET state=%s, state_msg=%s, checked=%d WHERE asg_key=%s", Lit(state), Lit(msg),
                 now, Lit(key)),
          store::evInsert(ev, time)};
}

std::string factsStmt(std::string_view node_id, std::string_view ext_id, std::string_view facts) {
  return Format("UPDATE node_extensions SET facts=%s WHERE asg_key=%s", Lit(facts),
                Lit(assignmentKey(node_id, ext_id)));
}

Result<std::vector<std::string>> capabilityKeysOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id,
                                                  std::string_view ext_id) {
  return firstColumn(
      ctx, c, Format("SELECT resource_key FROM node_ext_caps WHERE node_id=%s AND ext_id=%s", Lit(node_id), Lit(ext_id)));
}

Result<std::vector<std::string>> nodeCapabilitiesOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id) {
  return firstColumn(ctx, c, "SELECT resource_key FROM node_ext_caps WHERE node_id=" + Lit(node_id));
}

Result<std::vector<NodeExtension>> nodeExtensionsOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id) {
  // The trimmed copy also serves the capability queries below, so both reads use the same id.
  std::string node(TrimSpace(node_id));
  Result<dovrindb::ResultSet> rs = c.Query(
      ctx, "SELECT ext_id, created, mode, config, state, state_msg, checked FROM node_extensions WHERE node_id=" +
               Lit(node));
  if (!rs.ok()) return rs.error();
  std::vector<NodeExtension> out;
  if (rs->Rows.empty()) return out;
  Result<std::vector<marketplace::InstalledExtension>> installed = marketplace::listInstalledOn(ctx, c);
  if (!installed.ok()) return installed.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 7) continue;
    NodeExtension e;
    e.ExtID = store::cellText(r[0]);
    e.Created = dovrindb::AsInt64(r[1]);
    e.Mode = store::cellText(r[2]).empty() ? "managed" : store::cellText(r[2]);
    e.Config.text = store::cellText(r[3]);
    e.State = store::cellText(r[4]);
    e.StateMsg = store::cellText(r[5]);
    e.Checked = dovrindb::AsInt64(r[6]);
    // Without a match the name, version, status and slug stay unset and the assignment is still
    // listed.
    for (const marketplace::InstalledExtension& ext : *installed) {
      if (ext.ExtID != e.ExtID) continue;
      e.Name = ext.Name;
      e.Version = ext.Version;
      e.Status = ext.Status;
      Result<marketplace::ManifestContracts> m = marketplace::manifestContracts(ext);
      // An unreadable manifest costs only the slug, whereas a failed capability read below fails
      // the whole call.
      if (m.ok()) e.Slug = m->slug;
    }
    Result<std::vector<std::string>> caps = capabilityKeysOn(ctx, c, node, e.ExtID);
    if (!caps.ok()) return caps.error();
    e.Capabilities = std::move(*caps);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quarnel::placement
