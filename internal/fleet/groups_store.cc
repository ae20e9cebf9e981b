/*
 * Keeps node groups in the groups table and sends an event in the same atomic batch as each
 * create, update or delete, so that neither is stored without the other. Names and colours are
 * trimmed, then quoted with Lit, before they enter the SQL text. Reads share one column list and
 * one row scanner. Node counts are not kept with a group: ListGroups works them out from the nodes
 * table.
 */
#include "fleet/groups_store.h"

#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// scanGroup takes these columns by position, so a change here must also change its indexes and the
// size checks against 5.
constexpr std::string_view kSelectGroup = "SELECT xid, x_rev, name, color, created FROM groups";

// The final 0 is the node count, which ListGroups alone replaces.
Group scanGroup(const dovrindb::Row& r) {
  return Group{store::cellText(r[0]), AsInt64(r[1]), store::cellText(r[2]), store::cellText(r[3]), AsInt64(r[4]), 0};
}

store::EventSpec groupEvent(std::string type, std::string aggregate_id, std::string_view actor) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "group";
  e.AggregateID = std::move(aggregate_id);
  e.Actor = std::string(actor);
  return e;
}

}  // namespace


// `where` is appended as it stands, so it must begin with a space and hold values already quoted.
// Taking the connection lets CreateGroup read back on the one it wrote with.
Result<Group> groupOn(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectGroup) + where);
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 5) return ErrNoSuchGroup;
  return scanGroup(rs->Rows[0]);
}

Result<Group> GroupStore::CreateGroup(const Context& ctx, std::string_view name, std::string_view color,
                                      int64_t created, std::string_view actor) {
  std::string group_name(TrimSpace(name));
  if (group_name.empty()) return ErrGroupNameRequired;
  std::string group_color(TrimSpace(color));
  // The new row's xid is not known before the insert runs, so this event carries the name as its
  // aggregate id; updates and deletions carry the xid.
  store::EventSpec ev = groupEvent("group.created", group_name, actor);
  ev.Data = {{"name", group_name}};
  std::vector<std::string> batch{
      Format("INSERT INTO groups (name, color, created) VALUES (%s,%s,%d)", Lit(group_name), Lit(group_color), created),
      store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Group> {
    if (Error err = c.Atomic(ctx, batch)) return err;
    // Names are unique, so the name finds the row just inserted, now with its xid and revision.
    return groupOn(ctx, c, " WHERE name = " + Lit(group_name));
  });
}

Result<Group> GroupStore::groupByName(const Context& ctx, std::string_view name) {
  std::string where = " WHERE name = " + Lit(TrimSpace(name));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return groupOn(ctx, c, where); });
}

Result<Group> GroupStore::GroupByID(const Context& ctx, std::string_view id) {
  std::string where = " WHERE xid = " + Lit(TrimSpace(id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return groupOn(ctx, c, where); });
}

Result<std::vector<Group>> GroupStore::ListGroups(const Context& ctx) {
  Result<std::vector<Group>> groups = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Group>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectGroup));
    if (!rs.ok()) return rs.error();
    std::vector<Group> out;
    for (const dovrindb::Row& r : rs->Rows) {
      // A row with too few cells is skipped, since scanGroup reads five without checking.
      if (r.size() >= 5) out.push_back(scanGroup(r));
    }
    return out;
  });
  if (!groups.ok()) return groups;
  // A second read after the first has finished, so nodes moved in between show in the counts.
  Result<std::map<std::string, int64_t>> counts = groupCounts(ctx);
  if (!counts.ok()) return counts.error();
  for (Group& g : *groups) {
    auto it = counts->find(g.ID);
    // A group without nodes has no entry in the map.
    g.Nodes = it == counts->end() ? 0 : it->second;
  }
  return groups;
}

// Reads every node's group id and tallies in memory: cells g1, g1, empty, g2 give g1 = 2 and g2 =
// 1.
Result<std::map<std::string, int64_t>> GroupStore::groupCounts(const Context& ctx) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::map<std::string, int64_t>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT grp_id FROM nodes");
    if (!rs.ok()) return rs.error();
    std::map<std::string, int64_t> counts;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.empty()) continue;
      if (std::string id = store::cellText(r[0]); !id.empty()) ++counts[id];
    }
    return counts;
  });
}

Error GroupStore::UpdateGroup(const Context& ctx, std::string_view name, std::string_view color, std::string_view actor,
                              const Group& group) {
  std::string new_name(TrimSpace(name));
  if (new_name.empty()) return ErrGroupNameRequired;
  std::string new_color(TrimSpace(color));
  // Compared after trimming, so a save that changes nothing, or only adds spaces around a value,
  // succeeds without a statement or an event.
  if (new_name == group.Name && new_color == group.Color) return Error();
  store::EventSpec ev = groupEvent("group.updated", group.ID, actor);
  ev.Data = {{"name", new_name}, {"old_name", group.Name}, {"color", new_color}, {"old_color", group.Color}};
  // The update applies only while the row still has the revision the caller read. If `group` was
  // read at revision 7 and the row has moved on, the whole batch fails and the event is not stored
  // either.
  std::vector<std::string> batch{Format("UPDATE groups SET name=%s, color=%s WHERE xid=%s AND x_rev=%d", Lit(new_name),
                                        Lit(new_color), Lit(group.ID), group.Rev),
                                 store::evInsert(ev, st_.Time())};
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  // Only the lost race is renamed; a unique violation passes through unchanged, and the API turns
  // it into its 409.
  if (Is(err, dovrindb::ErrCASPrecondition)) return ErrGroupChanged;
  return err;
}

// Deletes by id without comparing revisions, so an edit made since `group` was read does not stop
// it; the event records the name from the caller's copy.
Error GroupStore::DeleteGroup(const Context& ctx, std::string_view actor, const Group& group) {
  std::string id(TrimSpace(group.ID));
  if (id.empty()) return ErrNoSuchGroup;
  store::EventSpec ev = groupEvent("group.deleted", id, actor);
  ev.Data = {{"name", group.Name}};
  std::vector<std::string> batch{"DELETE FROM groups WHERE xid = " + Lit(id), store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

}  // namespace quarnel::fleet
