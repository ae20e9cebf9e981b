/*
 * Creates, finds, lists, renames and regroups the nodes of the fleet and tags their addresses.
 * Node reads share one column list that is mapped by position, after which group names and origins
 * are filled in on the same connection; the lookup by enrolment token skips that step. Every write
 * puts the row change and its event into one atomic batch. Updates also name the revision read
 * earlier, so callers pass in the Node they read and the write fails if the row has changed since.
 * Whether a node is online is not stored but worked out from the clock at each read.
 */
#include "fleet/nodes_store.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/openssl.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/groups_store.h"
#include "store/cells.h"
#include "store/conn_ops.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// scanNodeRow reads these columns by position. A new column goes at the end, together with a line
// there and a higher kNodeColumns.
constexpr std::string_view kSelectNode =
    "SELECT xid, x_rev, name, status, enroll_token_hash, enroll_expires, cert_fingerprint, cert_expires, device_fp, "
    "public_url, last_seen, created, grp_id, agent_version, os, hostname, quota_cpu, quota_mem_mb, quota_disk_gb "
    "FROM nodes";
// Rows with fewer cells are skipped by scanNodes, which keeps the highest index used, 18, within
// the row.
constexpr size_t kNodeColumns = 19;

// Fills only what the row holds. Online, the group's name and the origin are left at their
// defaults for the callers to set.
Node scanNodeRow(const dovrindb::Row& r) {
  Node n;
  n.ID = store::cellText(r[0]);
  n.Rev = AsInt64(r[1]);
  n.Name = store::cellText(r[2]);
  n.Status = store::cellText(r[3]);
  n.EnrollTokenHash = store::cellText(r[4]);
  n.EnrollExpires = AsInt64(r[5]);
  n.CertFP = store::cellText(r[6]);
  n.CertExpires = AsInt64(r[7]);
  n.DeviceFP = store::cellText(r[8]);
  n.PublicURL = store::cellText(r[9]);
  n.LastSeen = AsInt64(r[10]);
  n.Created = AsInt64(r[11]);
  n.GrpID = store::cellText(r[12]);
  n.AgentVersion = store::cellText(r[13]);
  n.OS = store::cellText(r[14]);
  n.Hostname = store::cellText(r[15]);
  n.QuotaCPU = AsInt64(r[16]);
  n.QuotaMemMB = AsInt64(r[17]);
  n.QuotaDiskGB = AsInt64(r[18]);
  return n;
}

// A last_seen of 0 means the node has never been seen, so it is tested apart from the window. The
// window's edge is included: a node seen exactly kOnlineWindowSeconds ago is still online.
bool online(const Node& n, int64_t now_s) {
  return n.Status == "enrolled" && n.LastSeen > 0 && now_s - n.LastSeen <= kOnlineWindowSeconds;
}

store::EventSpec nodeEvent(std::string type, std::string aggregate_id, std::string_view actor) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "node";
  e.AggregateID = std::move(aggregate_id);
  e.Actor = std::string(actor);
  return e;
}

// The ORDER BY of a sorted page: the key's column in the key's order, then
// the id in both directions. Names fold as the database folds CASE
// INSENSITIVE, which is utf8::Fold; a key that does not sort ties every
// node, leaving the id alone.
std::string orderBy(std::string_view key, bool desc) {
  std::string column;
  if (key == "name") {
    column = "name CASE INSENSITIVE";
  } else if (key == "status" || key == "created" || key == "last_seen") {
    // Only keys named in these branches become SQL text, so the caller's key can be copied here
    // without quoting.
    column = std::string(key);
  } else {
    return " ORDER BY xid";
  }
  // For "created" in descending order this gives " ORDER BY created DESC, xid". The id settles
  // equal values, so that successive pages neither repeat nor miss a node.
  return " ORDER BY " + column + (desc ? " DESC" : "") + ", xid";
}

// A blank group means no filter and thus the whole fleet, not the nodes without a group.
std::string groupFilter(std::string_view group_id) {
  std::string grp(TrimSpace(group_id));
  return grp.empty() ? std::string() : " WHERE grp_id = " + Lit(grp);
}

// Shares groupFilter with the page query, so the total and the pages always speak of the same set
// of nodes.
std::string countQuery(std::string_view group_id) { return "SELECT count(*) FROM nodes" + groupFilter(group_id); }

// Pages up to this many nodes read their rows one statement each in one
// round trip; a larger page reads every row.
constexpr size_t kPageByID = 100;

// Without a direction the two time keys run newest first and the others ascending. With one, only
// the exact word "desc" means descending; anything else is ascending.
bool descending(std::string_view key, std::string_view direction) {
  if (direction.empty()) return key == "created" || key == "last_seen";
  return direction == "desc";
}

}  // namespace

// Returns the plain token, 48 hex digits from 24 random bytes, along with its hash. The plain one
// is for the caller to hand out, as CreateNode takes and stores the hash alone. A failing random
// source is reported and yields no token.
Result<EnrollToken> GenerateEnrollToken(RandomSource& random) {
  uint8_t bytes[24];
  if (Error err = random.Fill(bytes)) return err;
  std::string token = HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
  // Must run before the return, which moves the token away.
  std::string hash = HashToken(token);
  return EnrollToken{std::move(token), std::move(hash)};
}

// Trims first, so a token pasted with a trailing line break gives the same hash. Storing and
// looking up must both hash through here or they will not match.
std::string HashToken(std::string_view token) { return ossl::Sha256Hex(TrimSpace(token)); }

namespace {

// The nodes of rows read with kSelectNode, appended to out.
void scanNodes(const dovrindb::ResultSet& rs, int64_t now_s, std::vector<Node>& out) {
  for (const dovrindb::Row& r : rs.Rows) {
    if (r.size() < kNodeColumns) continue;
    Node n = scanNodeRow(r);
    n.Online = online(n, now_s);
    out.push_back(std::move(n));
  }
}

}  // namespace

// Appends `where` as it stands: it has to start with a space and carry its values quoted by Lit.
// Groups and origins stay unresolved, which is enough for checking that a node exists.
Result<std::vector<Node>> nodesOn(const Context& ctx, dovrindb::Conn& c, const std::string& where,
                                  const TimeSource& time) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectNode) + where);
  if (!rs.ok()) return rs.error();
  std::vector<Node> nodes;
  scanNodes(*rs, time.NowMillis() / 1000, nodes);
  return nodes;
}

// Fills the nodes' group names, reading only the one group for a single node.
void resolveGroups(const Context& ctx, dovrindb::Conn& c, std::vector<Node>& nodes);

// Returns the first match, so `where` should name a unique column. No row becomes ErrNoSuchNode,
// which callers can tell from a failed query.
Result<Node> nodeOn(const Context& ctx, dovrindb::Conn& c, const std::string& where, const TimeSource& time) {
  Result<std::vector<Node>> nodes = nodesOn(ctx, c, where, time);
  if (!nodes.ok()) return nodes.error();
  if (nodes->empty()) return ErrNoSuchNode;
  resolveGroups(ctx, c, *nodes);
  resolveOrigins(ctx, c, *nodes);
  return std::move(nodes->front());
}

void resolveGroups(const Context& ctx, dovrindb::Conn& c, std::vector<Node>& nodes) {
  std::set<std::string> ids;
  for (const Node& n : nodes) {
    if (!n.GrpID.empty()) ids.insert(n.GrpID);
  }
  // Ungrouped nodes cost no query.
  if (ids.empty()) return;
  // A single node's lookup serves every control request: read its group only.
  std::string stmt = "SELECT xid, name FROM groups";
  if (nodes.size() == 1) stmt += " WHERE xid = " + Lit(*ids.begin());
  Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
  // A failed lookup is swallowed: the names stay empty and the node read still succeeds.
  if (!rs.ok()) return;
  std::map<std::string, std::string> names;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 2) names[store::cellText(r[0])] = store::cellText(r[1]);
  }
  for (Node& n : nodes) {
    auto it = names.find(n.GrpID);
    // A group id with no row in the groups table gives an empty name, while GrpID keeps the id.
    n.Grp = it == names.end() ? "" : it->second;
  }
}

// Checks the name, then the group, then inserts the node as pending together with its event. The
// caller passes the token's hash and never the token. A group that does not exist stops the
// creation before anything is written.
Result<Node> NodeStore::CreateNode(const Context& ctx, std::string_view name, std::string_view token_hash,
                                   int64_t token_expires, int64_t created, std::string_view public_url,
                                   std::string_view group_id, std::string_view actor) {
  std::string node_name(TrimSpace(name));
  if (node_name.empty()) return ErrNodeNameRequired;
  std::string grp(TrimSpace(group_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Node> {
    std::string group_name;
    if (!grp.empty()) {
      Result<Group> g = groupOn(ctx, c, " WHERE xid = " + Lit(grp));
      if (!g.ok()) return g.error();
      group_name = g->Name;
    }
    // The event is filed under the name because the row has no id before the insert; later events
    // use the id.
    store::EventSpec ev = nodeEvent("node.created", node_name, actor);
    ev.Data = {{"name", node_name}, {"group", group_name}};
    Error err =
        c.Atomic(ctx, {Format("INSERT INTO nodes (name, status, enroll_token_hash, enroll_expires, cert_fingerprint, "
                              "cert_expires, device_fp, public_url, last_seen, created, grp_id) VALUES "
                              "(%s,'pending',%s,%d,'',0,'',%s,0,%d,%s)",
                              Lit(node_name), Lit(token_hash), token_expires, Lit(public_url), created, Lit(grp)),
                       store::evInsert(ev, st_.Time())});
    if (err) return err;
    // The insert gives back no id, so the node is read again by its name, which also fills in the
    // group's name and the origin.
    return nodeOn(ctx, c, " WHERE name = " + Lit(node_name), st_.Time());
  });
}

Result<Node> NodeStore::NodeByID(const Context& ctx, std::string_view id) {
  std::string where = " WHERE xid = " + Lit(TrimSpace(id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return nodeOn(ctx, c, where, st_.Time()); });
}

Result<Node> NodeStore::NodeByName(const Context& ctx, std::string_view name) {
  std::string where = " WHERE name = " + Lit(TrimSpace(name));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return nodeOn(ctx, c, where, st_.Time()); });
}

Result<Node> NodeStore::NodeByEnrollToken(const Context& ctx, std::string_view token_hash) {
  // Nodes without a live token hold an empty hash, as after RejectNodeProvision, so a blank search
  // would match one of them.
  if (TrimSpace(token_hash).empty()) return ErrEmptyEnrollToken;
  std::string where = " WHERE enroll_token_hash = " + Lit(token_hash);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Node> {
    // Neither the group's name nor the origin is filled in here, and the expiry is not judged: the
    // caller has EnrollExpires in the result.
    Result<std::vector<Node>> nodes = nodesOn(ctx, c, where, st_.Time());
    if (!nodes.ok()) return nodes.error();
    if (nodes->empty()) return ErrNoSuchNode;
    return std::move(nodes->front());
  });
}

Result<int64_t> NodeStore::CountNodes(const Context& ctx, std::string_view group_id) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<int64_t> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, countQuery(group_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
    return AsInt64(rs->Rows[0][0]);
  });
}

Result<std::vector<Node>> NodeStore::ListNodesPage(const Context& ctx, std::string_view group_id, int64_t limit,
                                                   int64_t offset) {
  return ListNodesSorted(ctx, group_id, "", "", limit, offset);
}

namespace {

// The page's read for any key but "group" (which sorts in the engine).
std::string pageQuery(std::string_view group_id, std::string_view key, std::string_view direction, int64_t limit,
                      int64_t offset) {
  std::string stmt = std::string(kSelectNode) + groupFilter(group_id);
  // Without a key: oldest first; created is in seconds, so the id settles ties.
  stmt += key.empty() ? " ORDER BY created, xid" : orderBy(key, descending(key, direction));
  // A limit of 0 or less adds no clause, while the offset still applies: limit 0 with offset 9
  // over twelve nodes gives the last three.
  if (limit > 0) stmt += Format(" LIMIT %d", limit);
  if (offset > 0) stmt += Format(" OFFSET %d", offset);
  return stmt;
}

}  // namespace

Result<std::vector<Node>> NodeStore::ListNodesSorted(const Context& ctx, std::string_view group_id,
                                                     std::string_view key, std::string_view direction, int64_t limit,
                                                     int64_t offset) {
  // Group names are not in the nodes table, so this key cannot go through pageQuery, where it
  // would fall back to the order by id.
  if (key == "group") return listNodesByGroupName(ctx, group_id, direction, limit, offset);
  const std::string stmt = pageQuery(group_id, key, direction, limit, offset);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Node>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<Node> nodes;
    scanNodes(*rs, st_.Time().NowMillis() / 1000, nodes);
    resolveGroups(ctx, c, nodes);
    resolveOrigins(ctx, c, nodes);
    return nodes;
  });
}

Result<NodeListing> NodeStore::ListNodesCounted(const Context& ctx, std::string_view group_id, std::string_view key,
                                                std::string_view direction, int64_t limit, int64_t offset) {
  NodeListing out;
  if (key == "group") {
    // For this key the count and the page are separate reads, so a node created between them can
    // make the two differ by one.
    Result<int64_t> total = CountNodes(ctx, group_id);
    if (!total.ok()) return total.error();
    Result<std::vector<Node>> nodes = listNodesByGroupName(ctx, group_id, direction, limit, offset);
    if (!nodes.ok()) return nodes.error();
    out.Total = *total;
    out.Nodes = std::move(*nodes);
  } else {
    // The count and the page in one round trip: an empty or small fleet's
    // list costs one.
    const std::vector<std::string> stmts = {countQuery(group_id), pageQuery(group_id, key, direction, limit, offset)};
    Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      std::vector<dovrindb::ResultSet> sets;
      if (Error e = c.Multi(ctx, stmts, &sets)) return e;
      // The result sets follow the order of the statements: the count is first and the page
      // second.
      if (!sets[0].Rows.empty() && !sets[0].Rows[0].empty()) out.Total = AsInt64(sets[0].Rows[0][0]);
      scanNodes(sets[1], st_.Time().NowMillis() / 1000, out.Nodes);
      resolveGroups(ctx, c, out.Nodes);
      resolveOrigins(ctx, c, out.Nodes);
      return Error();
    });
    if (err) return err;
  }
  std::vector<std::string> ids;
  ids.reserve(out.Nodes.size());
  for (const Node& n : out.Nodes) ids.push_back(n.ID);
  // Read once the connection has been given back, and only for the ids on this page.
  out.Capacities = nodeCapacitiesOf(ctx, ids);
  return out;
}

// Group names live in another table, so this order is made here: the group
// id of every node is read and sorted, whole rows for the page alone.
Result<std::vector<Node>> NodeStore::listNodesByGroupName(const Context& ctx, std::string_view group_id,
                                                          std::string_view direction, int64_t limit, int64_t offset) {
  const std::string where = groupFilter(group_id);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Node>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT xid, grp_id FROM nodes" + where);
    if (!rs.ok()) return rs.error();
    // As when the page's groups are filled: a group that cannot be read
    // has no name.
    std::map<std::string, std::string> group_names;
    if (Result<dovrindb::ResultSet> g = c.Query(ctx, "SELECT xid, name FROM groups"); g.ok()) {
      for (const dovrindb::Row& r : g->Rows) {
        // Folded, so that "Web" and "web" sort together just as names do in the database's order.
        if (r.size() >= 2) group_names[store::cellText(r[0])] = utf8::Fold(store::cellText(r[1]));
      }
    }
    struct SortKey {
      std::string id, folded_group;
    };
    std::vector<SortKey> keys;
    keys.reserve(rs->Rows.size());
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 2) continue;
      SortKey k{store::cellText(r[0]), {}};
      // A node without a group, or whose group has no row, keeps an empty key. Such nodes come
      // first in ascending order and last in descending order.
      if (auto it = group_names.find(store::cellText(r[1])); it != group_names.end()) k.folded_group = it->second;
      keys.push_back(std::move(k));
    }
    const bool desc = descending("group", direction);
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
      if (a.folded_group != b.folded_group)
        return desc ? a.folded_group > b.folded_group : a.folded_group < b.folded_group;
      // The id ascends in both directions, as in orderBy, so the order is total and pages stay
      // stable.
      return a.id < b.id;
    });
    // A negative offset counts as 0, and one past the end becomes the number of keys, which makes
    // the page empty.
    size_t begin = std::min(static_cast<size_t>(std::max<int64_t>(offset, 0)), keys.size());
    size_t end = keys.size();
    // Compares the limit with what is left, so a huge limit cannot overflow begin + limit. With 12
    // keys and offset 10, limit 5 is more than the 2 left and the end stays 12; with offset 3 and
    // limit 4, 4 <= 9 gives end 7.
    if (limit > 0 && static_cast<size_t>(limit) <= keys.size() - begin) end = begin + static_cast<size_t>(limit);
    if (begin == end) return std::vector<Node>();

    std::vector<Node> read;
    const int64_t now_s = st_.Time().NowMillis() / 1000;
    if (end - begin <= kPageByID) {
      std::vector<std::string> stmts;
      for (size_t i = begin; i < end; ++i)
        stmts.push_back(std::string(kSelectNode) + " WHERE xid = " + Lit(keys[i].id));
      std::vector<dovrindb::ResultSet> sets;
      if (Error err = c.Multi(ctx, stmts, &sets)) return err;
      for (const dovrindb::ResultSet& set : sets) scanNodes(set, now_s, read);
    } else {
      // Reads every node of the filter and not only the page; the lookup by id below picks out
      // those that belong to it.
      Result<std::vector<Node>> all = nodesOn(ctx, c, where, st_.Time());
      if (!all.ok()) return all.error();
      read = std::move(*all);
    }
    // In the page's order; a node deleted since its key was read is left out.
    std::map<std::string_view, Node*> by_id;
    for (Node& n : read) by_id.emplace(n.ID, &n);
    std::vector<Node> page;
    page.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      if (auto it = by_id.find(keys[i].id); it != by_id.end()) page.push_back(std::move(*it->second));
    }
    resolveGroups(ctx, c, page);
    resolveOrigins(ctx, c, page);
    return page;
  });
}

// Expects a node that was just read, since its revision guards the update. Renaming to the current
// name succeeds without a write or an event.
Error NodeStore::RenameNode(const Context& ctx, std::string_view name, std::string_view actor, const Node& node) {
  std::string new_name(TrimSpace(name));
  if (new_name.empty()) return ErrNodeNameRequired;
  if (new_name == node.Name) return Error();
  store::EventSpec ev = nodeEvent("node.renamed", node.ID, actor);
  ev.Data = {{"node", node.ID}, {"name", new_name}, {"old_name", node.Name}};
  std::vector<std::string> batch{
      Format("UPDATE nodes SET name=%s WHERE xid=%s AND x_rev=%d", Lit(new_name), Lit(node.ID), node.Rev),
      store::evInsert(ev, st_.Time())};
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  // The row was changed or deleted after the caller read it. Nothing was written, the event
  // included, and the caller has to read again before retrying.
  if (Is(err, dovrindb::ErrCASPrecondition)) return ErrNodeChanged;
  return err;
}

// A blank group id takes the node out of its group. The group is looked up before the comparison
// with the current one, so an id that no longer exists is refused even if the node already has it.
Error NodeStore::ChangeNodeGroup(const Context& ctx, std::string_view group_id, std::string_view actor,
                                 const Node& node) {
  std::string grp(TrimSpace(group_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    std::string group_name;
    if (!grp.empty()) {
      Result<Group> g = groupOn(ctx, c, " WHERE xid = " + Lit(grp));
      if (!g.ok()) return g.error();
      group_name = g->Name;
    }
    if (grp == node.GrpID) return Error();
    store::EventSpec ev = nodeEvent("node.group_changed", node.ID, actor);
    // old_group comes from the node passed in, so that node must have been read with its group
    // name resolved, as NodeByID does.
    ev.Data = {{"node", node.ID}, {"name", node.Name}, {"group", group_name}, {"old_group", node.Grp}};
    Error err =
        c.Atomic(ctx, {Format("UPDATE nodes SET grp_id=%s WHERE xid=%s AND x_rev=%d", Lit(grp), Lit(node.ID), node.Rev),
                       store::evInsert(ev, st_.Time())});
    if (Is(err, dovrindb::ErrCASPrecondition)) return ErrNodeChanged;
    return err;
  });
}

Error NodeStore::RejectNodeProvision(const Context& ctx, std::string_view reason, std::string_view actor,
                                     const Node& node) {
  // Only a node that has not enrolled yet can be rejected; any other status is an illegal
  // transition.
  if (node.Status != "pending") return store::ErrIllegalTransition;
  store::EventSpec ev = nodeEvent("node.provision_rejected", node.ID, actor);
  ev.Data = {{"reason", std::string(reason)}};
  std::vector<std::string> batch{
      Format("UPDATE nodes SET status='provision_rejected', enroll_token_hash='', enroll_expires=0 "
             "WHERE xid=%s AND x_rev=%d",
             Lit(node.ID), node.Rev),
      store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

// Creates the tag or changes the role of an existing one. Role and address are checked before the
// database is asked, then the node, then whether the address is assigned.
Error NodeStore::SetNodeIP(const Context& ctx, std::string_view node_id, std::string_view ip, std::string_view role,
                           std::string_view actor) {
  if (role != "shared" && role != "dedicated" && role != "off") return ErrNodeIPRole;
  std::string addr(TrimSpace(ip));
  if (addr.empty()) return ErrNodeIPRequired;
  std::string node(TrimSpace(node_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Tagging an address of no node would report success for nothing.
    Result<std::vector<Node>> found = nodesOn(ctx, c, " WHERE xid = " + Lit(node), st_.Time());
    if (!found.ok()) return found.error();
    if (found->empty()) return ErrNoSuchNode;
    // The revision is read along with the row so that the update below fails if someone assigns
    // the address in between.
    Result<dovrindb::ResultSet> rs = c.Query(
        ctx, Format("SELECT xid, x_rev, assigned_sub FROM node_ips WHERE node_id=%s AND ip=%s", Lit(node), Lit(addr)));
    if (!rs.ok()) return rs.error();
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = nodeEvent("node.ip_tagged", node, actor);
    // The milliseconds make every tagging a separate event; without them, a second change to the
    // same address would share its key with the first.
    ev.DedupeKey = Format("nodeip:%s:%s:%d", node, addr, now);
    ev.Data = {{"ip", addr}, {"role", std::string(role)}};
    std::string change;
    if (!rs->Rows.empty() && rs->Rows[0].size() >= 3) {
      const dovrindb::Row& row = rs->Rows[0];
      std::string assigned = store::cellText(row[2]);
      // An assigned address may only be tagged dedicated. Any other role is refused until it has
      // been released, and the message names the holder.
      if (!assigned.empty() && role != "dedicated") {
        return Error::Marked(
            Error::New(Format("store: that IP is assigned to %s \u2014 release it before retagging", assigned)),
            ErrNodeIPAssigned);
      }
      change = Format("UPDATE node_ips SET role=%s, updated=%d WHERE xid=%s AND x_rev=%d", Lit(role), now,
                      Lit(store::cellText(row[0])), AsInt64(row[1]));
    } else {
      // A new tag starts with nobody assigned.
      change =
          Format("INSERT INTO node_ips (node_id, ip, role, assigned_sub, created, updated) VALUES (%s,%s,%s,'',%d,%d)",
                 Lit(node), Lit(addr), Lit(role), now, now);
    }
    return c.Atomic(ctx, {change, store::evInsert(ev, st_.Time())});
  });
}

// An unknown node gives an empty list and not an error.
Result<std::vector<NodeIP>> NodeStore::NodeIPs(const Context& ctx, std::string_view node_id) {
  std::string stmt = "SELECT ip, role, assigned_sub FROM node_ips WHERE node_id = " + Lit(TrimSpace(node_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<NodeIP>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<NodeIP> ips;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 3) ips.push_back({store::cellText(r[0]), store::cellText(r[1]), store::cellText(r[2])});
    }
    std::sort(ips.begin(), ips.end(), [](const NodeIP& a, const NodeIP& b) { return a.IP < b.IP; });
    return ips;
  });
}

int64_t NodeStore::nowSeconds() const { return st_.NowMillis() / 1000; }

}  // namespace quarnel::fleet
