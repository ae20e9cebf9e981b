/*
 * Keeps logical servers, which are named groups of nodes, in one table and their memberships in
 * another, and reads them back as a list, as details or as the resources they cover. A change
 * first builds its SQL batch, the row change together with its event, and then runs it through
 * Atomic on a connection from WithConn. The helpers ending in "On" use a connection the caller
 * already holds, so several reads can share one. Names and status of nodes are not stored here but
 * come from fleet_.
 */
#include <set>

#include "base/random.h"
#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "placement/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::placement {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// The caller chooses the dedupe key. Creation uses the server's id alone, as it happens once per
// id; the other events add the time in milliseconds, so that a node added, removed and added again
// gets a different key for each step.
store::EventSpec lsEvent(std::string type, std::string_view ls_id, std::string_view actor, std::string dedupe) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "logical_server";
  e.AggregateID = std::string(ls_id);
  e.Actor = std::string(actor);
  e.DedupeKey = std::move(dedupe);
  return e;
}

// One key per pair of server and node, such as "ls_1:n1". AddLSMember relies on it being unique in
// the table to detect a membership that is already there.
std::string memberKey(std::string_view ls_id, std::string_view node_id) {
  return std::string(ls_id) + ":" + std::string(node_id);
}

struct LSRow {
  std::string Name;
  int64_t Created = 0;
};

// An error means the query failed; an empty optional means there is no such server. Callers must
// test the two separately.
Result<std::optional<LSRow>> lsRowOn(const Context& ctx, dovrindb::Conn& c, std::string_view ls_id) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT name, created FROM logical_servers WHERE ls_id=" + Lit(ls_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<LSRow>();
  const dovrindb::Row& r = rs->Rows[0];
  return std::optional<LSRow>(LSRow{store::cellText(r[0]), r.size() > 1 ? AsInt64(r[1]) : 0});
}

Result<bool> memberExistsOn(const Context& ctx, dovrindb::Conn& c, const std::string& key) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT mem_key FROM logical_server_nodes WHERE mem_key=" + Lit(key));
  if (!rs.ok()) return rs.error();
  return !rs->Rows.empty();
}

struct Membership {
  std::string NodeID;
  int64_t Created = 0;
};

// The query sets no order, so callers must not count on one.
Result<std::vector<Membership>> membersOn(const Context& ctx, dovrindb::Conn& c, std::string_view ls_id) {
  Result<dovrindb::ResultSet> rs =
      c.Query(ctx, "SELECT node_id, created FROM logical_server_nodes WHERE ls_id=" + Lit(ls_id));
  if (!rs.ok()) return rs.error();
  std::vector<Membership> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 2) out.push_back({store::cellText(r[0]), AsInt64(r[1])});
  }
  return out;
}

}  // namespace

Result<std::string> LogicalServerStore::CreateLogicalServer(const Context& ctx, std::string_view name,
                                                            std::string_view actor) {
  const std::string trimmed(TrimSpace(name));
  // Tested after trimming, so a name of blanks alone is refused too.
  if (trimmed.empty()) return ErrLogicalServerName;
  const std::string id = "ls_" + randHex(10);
  const int64_t now = st_.NowMillis();
  store::EventSpec ev = lsEvent("ls.created", id, actor, "ls:" + id + ":created");
  ev.Data = {{"name", trimmed}};
  // The row and its event go into one batch, so that neither is stored without the other. The %s
  // slots have no quotes around them because Lit returns the complete SQL literal.
  const std::vector<std::string> batch{
      Format("INSERT INTO logical_servers (ls_id, name, created, updated) VALUES (%s,%s,%d,%d)", Lit(id), Lit(trimmed),
             now, now),
      store::evInsert(ev, st_.Time())};
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  // There is no lookup beforehand; the failed insert is what shows that the server already exists.
  if (Is(err, dovrindb::ErrUniqueViolation)) return ErrLogicalServerExists;
  if (err) return err;
  return id;
}

Error LogicalServerStore::AddLSMember(const Context& ctx, std::string_view ls_id, std::string_view node_id,
                                      std::string_view actor) {
  Result<std::optional<std::string>> ls = lsRow(ctx, ls_id);
  if (!ls.ok()) return ls.error();
  if (!ls->has_value()) return ErrNoSuchLogicalServer;
  Result<FleetView::NodeSummary> node = fleet_.NodeByID(ctx, node_id);
  if (!node.ok()) return node.error();
  // Built from the ID the fleet returned, not from the argument, so the key matches the node_id
  // stored beside it.
  const std::string key = memberKey(ls_id, node->ID);
  const int64_t now = st_.NowMillis();
  store::EventSpec ev = lsEvent("ls.member_added", ls_id, actor, Format("lsmem:%s:%s:%d", ls_id, node->ID, now));
  ev.Data = {{"node", node->ID}};
  const std::vector<std::string> batch{
      Format("INSERT INTO logical_server_nodes (mem_key, ls_id, node_id, created) VALUES (%s,%s,%s,%d)", Lit(key),
             Lit(ls_id), Lit(node->ID), now),
      store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<bool> exists = memberExistsOn(ctx, c, key);
    if (!exists.ok()) return exists.error();
    // Adding a member twice succeeds without writing anything, so no second event is recorded.
    if (*exists) return Error();
    Error err = c.Atomic(ctx, batch);
    // Another writer added the same membership first.
    if (Is(err, dovrindb::ErrUniqueViolation)) return Error();
    return err;
  });
}

Error LogicalServerStore::RemoveLSMember(const Context& ctx, std::string_view ls_id, std::string_view node_id,
                                         std::string_view actor) {
  // The node is not looked up in the fleet, so a membership can still be removed when its node can
  // no longer be read.
  const std::string node(TrimSpace(node_id));
  const std::string key = memberKey(ls_id, node);
  const int64_t now = st_.NowMillis();
  store::EventSpec ev = lsEvent("ls.member_removed", ls_id, actor, Format("lsmem:%s:%s:removed:%d", ls_id, node, now));
  ev.Data = {{"node", node}};
  const std::vector<std::string> batch{"DELETE FROM logical_server_nodes WHERE mem_key=" + Lit(key),
                                       store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<bool> exists = memberExistsOn(ctx, c, key);
    if (!exists.ok()) return exists.error();
    // Unlike a repeated add, removing a node that is no member is an error, and no event is
    // written.
    if (!*exists) return ErrNoSuchLSMember;
    return c.Atomic(ctx, batch);
  });
}

Result<std::vector<LogicalServer>> LogicalServerStore::ListLogicalServers(const Context& ctx) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<LogicalServer>> {
    Result<dovrindb::ResultSet> rows = c.Query(ctx, "SELECT ls_id, name, created FROM logical_servers");
    if (!rows.ok()) return rows.error();
    Result<dovrindb::ResultSet> members = c.Query(ctx, "SELECT ls_id FROM logical_server_nodes");
    if (!members.ok()) return members.error();
    // Members are counted in memory from one query instead of one query per server. Rows ls_a,
    // ls_a, ls_b give ls_a 2 and ls_b 1; a server without an entry keeps the 0 it is built with.
    std::map<std::string, int64_t> counts;
    for (const dovrindb::Row& r : members->Rows) {
      if (!r.empty()) ++counts[store::cellText(r[0])];
    }
    std::vector<LogicalServer> out;
    for (const dovrindb::Row& r : rows->Rows) {
      // A row that is short or has a null in one of these columns is left out of the list and does
      // not fail the call.
      if (r.size() < 3 || std::holds_alternative<dovrindb::Null>(r[0]) ||
          std::holds_alternative<dovrindb::Null>(r[1]) || std::holds_alternative<dovrindb::Null>(r[2])) {
        continue;
      }
      LogicalServer ls{store::cellText(r[0]), store::cellText(r[1]), AsInt64(r[2]), 0};
      if (auto it = counts.find(ls.LSID); it != counts.end()) ls.Members = it->second;
      out.push_back(std::move(ls));
    }
    return out;
  });
}

Result<std::optional<LogicalServerDetail>> LogicalServerStore::LogicalServerByID(const Context& ctx,
                                                                                  std::string_view ls_id) {
  struct Read {
    std::optional<LSRow> row;
    std::vector<Membership> members;
  };
  // Both reads share one connection. The node and capability reads wait until this call has
  // returned, so the WithConn in the loop below is not nested in this one.
  Result<Read> read = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Read> {
    Result<std::optional<LSRow>> row = lsRowOn(ctx, c, ls_id);
    if (!row.ok()) return row.error();
    // An empty Read carries "no such server" out of the lambda; it becomes an empty optional
    // below, not an error.
    if (!row->has_value()) return Read{};
    Result<std::vector<Membership>> members = membersOn(ctx, c, ls_id);
    if (!members.ok()) return members.error();
    return Read{std::move(*row), std::move(*members)};
  });
  if (!read.ok()) return read.error();
  if (!read->row) return std::optional<LogicalServerDetail>();
  LogicalServerDetail detail;
  detail.Server = LogicalServer{std::string(ls_id), read->row->Name, read->row->Created,
                                static_cast<int64_t>(read->members.size())};
  for (const Membership& m : read->members) {
    LSNode n;
    n.NodeID = m.NodeID;
    n.Created = m.Created;
    // A node that cannot be read is still listed, without name and status.
    if (Result<FleetView::NodeSummary> node = fleet_.NodeByID(ctx, m.NodeID); node.ok()) {
      n.NodeName = node->Name;
      n.Status = node->Status;
    }
    Result<std::vector<std::string>> caps =
        st_.WithConn(ctx, [&](dovrindb::Conn& c) { return nodeCapabilitiesOn(ctx, c, m.NodeID); });
    // Stricter than the node lookup above: if the capabilities of one member cannot be read, the
    // whole call fails.
    if (!caps.ok()) return caps.error();
    n.Capabilities = std::move(*caps);
    detail.Members.push_back(std::move(n));
  }
  return std::optional<LogicalServerDetail>(std::move(detail));
}

// Serves as the existence check for AddLSMember and DeleteLogicalServer; the latter also puts the
// name into its event.
Result<std::optional<std::string>> LogicalServerStore::lsRow(const Context& ctx, std::string_view ls_id) {
  Result<std::optional<LSRow>> row = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return lsRowOn(ctx, c, ls_id); });
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Name);
}

// Returns the requested keys that no member serves, so an empty result means full coverage. The
// members count together: if one serves a and b and another b and c, a request for c, d, d returns
// d, d, in the order asked and with repeats kept. A server that is unknown or has no members
// covers nothing, so all requested keys come back.
Result<std::vector<std::string>> LogicalServerStore::LSCoverage(const Context& ctx, std::string_view ls_id,
                                                                const std::vector<std::string>& resource_keys) {
  Result<std::set<std::string>> served = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::set<std::string>> {
    Result<std::vector<Membership>> members = membersOn(ctx, c, ls_id);
    if (!members.ok()) return members.error();
    std::set<std::string> keys;
    for (const Membership& m : *members) {
      Result<std::vector<std::string>> caps = nodeCapabilitiesOn(ctx, c, m.NodeID);
      if (!caps.ok()) return caps.error();
      keys.insert(caps->begin(), caps->end());
    }
    return keys;
  });
  if (!served.ok()) return served.error();
  std::vector<std::string> missing;
  for (const std::string& key : resource_keys) {
    if (!served->contains(key)) missing.push_back(key);
  }
  return missing;
}

Error LogicalServerStore::DeleteLogicalServer(const Context& ctx, std::string_view ls_id, std::string_view actor) {
  Result<std::optional<std::string>> name = lsRow(ctx, ls_id);
  if (!name.ok()) return name.error();
  if (!name->has_value()) return ErrNoSuchLogicalServer;
  Result<PlacementRefs> refs = ReferenceStore(st_).LSReferences(ctx, ls_id);
  if (!refs.ok()) return refs.error();
  // A server still in use is refused before anything is deleted. The %w keeps
  // ErrLogicalServerReferenced recognisable to callers, while the text says what refers to it.
  if (refs->Total() > 0) {
    return Errorf("%w by %s \u2014 rebind them to another logical server first", ErrLogicalServerReferenced,
                  refs->Describe());
  }
  const int64_t now = st_.NowMillis();
  store::EventSpec ev = lsEvent("ls.deleted", ls_id, actor, Format("ls:%s:deleted:%d", ls_id, now));
  // The name was read before the delete, since the row is gone by the time the event is looked at.
  ev.Data = {{"name", **name}};
  const std::vector<std::string> batch{"DELETE FROM logical_servers WHERE ls_id=" + Lit(ls_id),
                                       store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Memberships go first, and the server's row goes last together with its event. If a delete
    // fails on the way, the row is still there, so the call can be repeated and picks up the
    // memberships that remain.
    Result<dovrindb::ResultSet> keys = c.Query(ctx, "SELECT mem_key FROM logical_server_nodes WHERE ls_id=" + Lit(ls_id));
    if (!keys.ok()) return keys.error();
    for (const dovrindb::Row& r : keys->Rows) {
      if (r.empty()) continue;
      if (Error err = c.Exec(ctx, "DELETE FROM logical_server_nodes WHERE mem_key=" + Lit(store::cellText(r[0])))) {
        return err;
      }
    }
    return c.Atomic(ctx, batch);
  });
}

}  // namespace quarnel::placement
