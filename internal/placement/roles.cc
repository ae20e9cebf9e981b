/*
 * Keeps which extensions are assigned to which nodes, with the role, configuration and
 * capabilities of each assignment. Capabilities and assignments live in two tables: both assigning
 * and unassigning settle the capabilities first and the assignment row after that, in a batch of
 * its own. Assigning, unassigning, setting a role and changing capabilities insert their event in
 * the same batch as the rows, so the event log follows the tables. A role can be set only on an
 * existing assignment.
 */
#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "placement/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::placement {

namespace {

using dovrindb::Lit;

// Events about a node share this shape, and the caller adds Data. The dedupe keys passed in end
// with a time in milliseconds, so a later change of the same kind gets its own event.
store::EventSpec nodeEvent(std::string type, std::string_view node_id, std::string_view actor, std::string dedupe) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "node";
  e.AggregateID = std::string(node_id);
  e.Actor = std::string(actor);
  e.DedupeKey = std::move(dedupe);
  return e;
}

// Runs on a connection the caller already holds, so AssignNodeExtension can check before and after
// its batch on the same one.
Result<bool> assignedOn(const Context& ctx, dovrindb::Conn& c, const std::string& key) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT asg_key FROM node_extensions WHERE asg_key=" + Lit(key));
  if (!rs.ok()) return rs.error();
  return !rs->Rows.empty();
}

// Objects with their members in key order (the last of repeated keys),
// numbers as written, no white space.
void writeCanonical(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return w.Null();
    case json::Kind::kBool:
      return w.Bool(v.boolean());
    case json::Kind::kNumber:
      // The number's own text is kept, so 1.0 or a very long integer is not changed by a trip
      // through a double.
      return w.RawValue(v.text());
    case json::Kind::kString:
      return w.String(v.text());
    case json::Kind::kArray:
      w.BeginArray();
      for (const json::Value& item : v.items()) writeCanonical(w, item);
      return w.EndArray();
    case json::Kind::kObject: {
      std::map<std::string_view, const json::Value*> members;
      // Assigning by key lets a later member replace an earlier one: {"b":1,"a":2,"b":3} is
      // written as {"a":2,"b":3}. The map borrows from v, which must stay alive during the call.
      for (const json::Member& m : v.members()) members[m.key] = &m.value;
      w.BeginObject();
      for (const auto& [key, value] : members) {
        w.Key(key);
        writeCanonical(w, *value);
      }
      return w.EndObject();
    }
  }
}

size_t distinctKeys(const json::Value& object) {
  std::set<std::string_view> keys;
  for (const json::Member& m : object.members()) keys.insert(m.key);
  return keys.size();
}

}  // namespace

Error notExtensionResource(std::string_view key) {
  return Error::Marked(Error::New(Format("store: %s is not a resource of this extension", key), ErrorKind::kInvalid),
                       ErrNotExtensionResource);
}

// Gives configurations that differ only in spacing or key order the same text. Blank input and
// null both become "{}"; other JSON that is not an object, such as [] or 3, is refused with
// ErrRoleConfigNotObject, which also wraps parse errors.
Result<std::string> canonicalConfig(std::string_view config) {
  std::string_view text = TrimSpace(config);
  if (text.empty()) return std::string("{}");
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return Errorf("%w: %v", ErrRoleConfigNotObject, v.error());
  if (v->is_null()) return std::string("{}");
  if (v->kind() != json::Kind::kObject) return ErrRoleConfigNotObject;
  std::string out;
  json::Writer w(out, json::WriteOptions{.escape_html = false, .indent = ""});
  writeCanonical(w, *v);
  return out;
}

// The node, the extension and the capabilities are checked before the first write. An empty
// capability list means all active resources of the extension. Assigning again is allowed: it
// brings the capabilities in line with the new list but adds no second row or assignment event.
Error RoleStore::AssignNodeExtension(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                                     std::string_view actor, const std::vector<std::string>& capabilities) {
  if (fleet_ == nullptr) return ErrNoFleetView;
  Result<FleetView::NodeSummary> node = fleet_->NodeByID(ctx, node_id);
  if (!node.ok()) return node.error();
  const std::string ext(TrimSpace(ext_id));
  Result<std::optional<marketplace::InstalledExtension>> installed =
      marketplace::ExtensionStore(st_).InstalledByID(ctx, ext);
  if (!installed.ok()) return installed.error();
  if (!installed->has_value()) return marketplace::ErrExtensionNotInstalled;
  Result<std::vector<std::string>> keys = extResourceKeys(ctx, ext);
  if (!keys.ok()) return keys.error();
  std::vector<std::string> wanted = capabilities;
  if (wanted.empty()) {
    wanted = *keys;
  } else {
    for (const std::string& key : wanted) {
      if (std::find(keys->begin(), keys->end(), key) == keys->end()) return notExtensionResource(key);
    }
  }
  if (Error err = syncNodeExtCaps(ctx, node->ID, ext, actor, wanted)) return err;

  const std::string key = assignmentKey(node->ID, ext);
  const int64_t now = st_.NowMillis();
  store::EventSpec ev =
      nodeEvent("node.extension_assigned", node->ID, actor, Format("nodeext:%s:assigned:%d", key, now));
  ev.Data = {{"ext_id", ext}};
  const std::vector<std::string> batch{
      Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created) VALUES (%s,%s,%s,%d)", Lit(key),
             Lit(node->ID), Lit(ext), now),
      store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<bool> exists = assignedOn(ctx, c, key);
    if (!exists.ok()) return exists.error();
    // Already assigned counts as success, and the batch is not run, so no event is added.
    if (*exists) return Error();
    Error err = c.Atomic(ctx, batch);
    if (!Is(err, dovrindb::ErrUniqueViolation)) return err;
    // Another writer may have assigned the same pair first.
    Result<bool> won = assignedOn(ctx, c, key);
    if (won.ok() && *won) return Error();
    // Reached when the pair is still not there or the second check itself failed: the first error
    // is the one to report.
    return err;
  });
}

// Makes the stored capabilities match the list by writing only the difference. With a and b stored
// and b, c, c wanted, a is deleted, c is inserted once and b keeps its row. An empty list removes
// them all, unlike in AssignNodeExtension, where it stands for the active resources.
Error RoleStore::syncNodeExtCaps(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                                 std::string_view actor, const std::vector<std::string>& capabilities) {
  const int64_t now = st_.NowMillis();
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<dovrindb::ResultSet> rs = c.Query(
        ctx, Format("SELECT cap_key, resource_key FROM node_ext_caps WHERE node_id=%s AND ext_id=%s", Lit(node_id),
                    Lit(ext_id)));
    if (!rs.ok()) return rs.error();
    std::map<std::string, std::string> stored;  // resource key -> cap_key
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 2) stored[store::cellText(r[1])] = store::cellText(r[0]);
    }
    const std::set<std::string> wanted(capabilities.begin(), capabilities.end());
    std::vector<std::string> batch;
    for (const auto& [resource, cap_key] : stored) {
      if (!wanted.contains(resource)) batch.push_back("DELETE FROM node_ext_caps WHERE cap_key=" + Lit(cap_key));
    }
    std::set<std::string> inserted;
    for (const std::string& resource : capabilities) {
      // Repeats in the list are dropped here, or the second insert would use the same cap_key.
      if (stored.contains(resource) || !inserted.insert(resource).second) continue;
      batch.push_back(Format(
          "INSERT INTO node_ext_caps (cap_key, node_id, ext_id, resource_key, created) VALUES (%s,%s,%s,%s,%d)",
          Lit(std::string(node_id) + ":" + std::string(ext_id) + ":" + resource), Lit(node_id), Lit(ext_id),
          Lit(resource), now));
    }
    // Nothing to change means no event either, so repeating a call leaves no trace.
    if (batch.empty()) return Error();
    store::EventSpec ev =
        nodeEvent("node.extension_caps_changed", node_id, actor, Format("nodecaps:%s:%s:%d", node_id, ext_id, now));
    // The event carries the list as it was asked for, repeats included, and null for an empty one.
    ev.Data = {{"ext_id", std::string(ext_id)},
               {"capabilities", capabilities.empty() ? nlohmann::json(nullptr) : nlohmann::json(capabilities)}};
    batch.push_back(store::evInsert(ev, st_.Time()));
    return c.Atomic(ctx, batch);
  });
}

// Replaces the mode and configuration of an existing assignment. Mode, assignment and
// configuration are checked in that order, and nothing is written unless they pass.
Error RoleStore::SetNodeExtensionRole(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                                      std::string_view mode, std::string_view config, std::string_view actor) {
  if (mode != "managed" && mode != "existing") return ErrRoleMode;
  const std::string node(TrimSpace(node_id)), ext(TrimSpace(ext_id));
  Result<bool> assigned = NodeHasExtension(ctx, node, ext);
  if (!assigned.ok()) return assigned.error();
  if (!*assigned) return ErrNotAssigned;
  Result<std::string> stored = canonicalConfig(config);
  if (!stored.ok()) return stored.error();
  Result<json::Value> fields = json::Parse(*stored);
  const std::string key = assignmentKey(node, ext);
  const int64_t now = st_.NowMillis();
  store::EventSpec ev = nodeEvent("node.role_configured", node, actor, Format("role:%s:configured:%d", key, now));
  ev.Data = {{"node", node},
             {"ext_id", ext},
             {"mode", std::string(mode)},
             {"fields", static_cast<int64_t>(fields.ok() ? distinctKeys(*fields) : 0)}};
  // The state starts over with the new role: "existing" is configured at once, "managed" begins
  // with an empty state, and the old message is cleared.
  const std::vector<std::string> batch{
      Format("UPDATE node_extensions SET mode=%s, config=%s, state=%s, state_msg='', checked=0 WHERE asg_key=%s",
             Lit(mode), Lit(*stored), Lit(mode == "existing" ? "configured" : ""), Lit(key)),
      store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

Error RoleStore::SetNodeExtensionState(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                                       std::string_view state, std::string_view message) {
  const std::vector<std::string> batch =
      roleStateStmts(TrimSpace(node_id), TrimSpace(ext_id), state, message, st_.Time(), "");
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

Error RoleStore::UnassignNodeExtension(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                                       std::string_view actor) {
  const std::string node(TrimSpace(node_id)), ext(TrimSpace(ext_id));
  Result<bool> assigned = NodeHasExtension(ctx, node, ext);
  if (!assigned.ok()) return assigned.error();
  if (!*assigned) return ErrNotAssigned;
  // Capabilities go before the assignment. If the second batch fails the assignment is still
  // there, so the call can be repeated; the sync then finds nothing to do.
  if (Error err = syncNodeExtCaps(ctx, node, ext, actor, {})) return err;
  const std::string key = assignmentKey(node, ext);
  const int64_t now = st_.NowMillis();
  store::EventSpec ev =
      nodeEvent("node.extension_unassigned", node, actor, Format("nodeext:%s:unassigned:%d", key, now));
  ev.Data = {{"ext_id", ext}};
  const std::vector<std::string> batch{"DELETE FROM node_extensions WHERE asg_key=" + Lit(key),
                                       store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

Result<std::vector<NodeExtension>> RoleStore::NodeExtensions(const Context& ctx, std::string_view node_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return nodeExtensionsOn(ctx, c, node_id); });
}

Result<bool> RoleStore::NodeHasExtension(const Context& ctx, std::string_view node_id, std::string_view ext_id) const {
  const std::string key = assignmentKey(TrimSpace(node_id), TrimSpace(ext_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return assignedOn(ctx, c, key); });
}

// Keeps the order of the member rows: members n1, n2, n3 with assignments on n3, n1, n9 give n1,
// n3. A server without members is answered without the second query.
Result<std::vector<std::string>> RoleStore::LSNodesWithExtension(const Context& ctx, std::string_view ls_id,
                                                                 std::string_view ext_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    Result<dovrindb::ResultSet> members = c.Query(ctx, "SELECT node_id FROM logical_server_nodes WHERE ls_id=" + Lit(ls_id));
    if (!members.ok()) return members.error();
    std::vector<std::string> out;
    if (members->Rows.empty()) return out;
    // One read of the extension's assignments rather than one per member.
    Result<dovrindb::ResultSet> assigned = c.Query(ctx, "SELECT node_id FROM node_extensions WHERE ext_id=" + Lit(ext_id));
    if (!assigned.ok()) return assigned.error();
    std::set<std::string> with;
    for (const dovrindb::Row& r : assigned->Rows) {
      if (!r.empty()) with.insert(store::cellText(r[0]));
    }
    for (const dovrindb::Row& r : members->Rows) {
      if (!r.empty() && with.contains(store::cellText(r[0]))) out.push_back(store::cellText(r[0]));
    }
    return out;
  });
}

Result<std::vector<std::string>> RoleStore::extResourceKeys(const Context& ctx, std::string_view ext_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    // Only active resources count, so a key with another status is refused as a capability and is
    // left out of the default list.
    Result<dovrindb::ResultSet> rs = c.Query(
        ctx, "SELECT resource_key FROM resource_registry WHERE ext_id=" + Lit(ext_id) + " AND status='active'");
    if (!rs.ok()) return rs.error();
    std::vector<std::string> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (!r.empty()) out.push_back(store::cellText(r[0]));
    }
    return out;
  });
}

Result<AssignmentFactsRow> RoleStore::assignmentFactsOf(const Context& ctx, std::string_view node_id,
                                                        std::string_view ext_id) const {
  const std::string key = assignmentKey(TrimSpace(node_id), TrimSpace(ext_id));
  Result<dovrindb::ResultSet> rs = st_.WithConn(
      ctx, [&](dovrindb::Conn& c) { return c.Query(ctx, "SELECT facts, config FROM node_extensions WHERE asg_key=" + Lit(key)); });
  if (!rs.ok()) return rs.error();
  AssignmentFactsRow out;
  out.Config = "{}";
  // A missing row is not an error: the caller gets "{}" as the configuration, and Found is not
  // set.
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return out;
  out.Found = true;
  // Text that does not parse reads as no facts and an empty configuration.
  if (json::Decode(store::cellText(rs->Rows[0][0]), out.Facts)) out.Facts = AssignmentFacts{};
  const std::string config = store::cellText(rs->Rows[0][1]);
  // The stored text is returned as it is when it parses as an object; null, an array or broken
  // text leaves "{}".
  if (Result<json::Value> v = json::Parse(config); v.ok() && v->kind() == json::Kind::kObject) out.Config = config;
  return out;
}

}  // namespace quarnel::placement
