/*
 * Keeps the link between a node and the provider server behind it, one row per node in
 * node_origins, and answers whether that link satisfies a plan's placement. Reads go through
 * originsWhere and scanOrigin, after which decorateOrigins fills in extension names that are not
 * stored in the row. Writes first read the current row, then hand the row change and its event to
 * one Atomic call. Functions ending in On, with the decorate and resolve helpers, work on the
 * caller's connection, while the OriginStore methods obtain one through WithConn. Setting an
 * origin also holds a mutex across its check and write.
 */
#include "fleet/origins_store.h"

#include <map>

#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "marketplace/store.h"
#include "plans/spec.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// The column order is a contract with scanOrigin, which reads by position: xid is r[0] and updated
// is r[10]. A column added or moved here needs the same change there and in the size check of
// originsWhere.
constexpr std::string_view kSelectOrigin =
    "SELECT xid, x_rev, node_id, ext_id, account, provider_ref, region, attrs, source, created, updated FROM "
    "node_origins";

// Expects trimmed text, since the first character must be the brace: " {}" fails although it is
// valid JSON. The brace test is what rules out arrays and scalars such as "[1]", which would
// parse.
bool isJSONObject(std::string_view text) { return text.starts_with('{') && json::Parse(text).ok(); }

OriginRow scanOrigin(const dovrindb::Row& r) {
  OriginRow row;
  row.RowID = store::cellText(r[0]);
  row.Rev = AsInt64(r[1]);
  NodeOrigin& o = row.Origin;
  o.NodeID = store::cellText(r[2]);
  o.ExtID = store::cellText(r[3]);
  o.Account = store::cellText(r[4]);
  o.ProviderRef = store::cellText(r[5]);
  o.Region = store::cellText(r[6]);
  std::string attrs = store::cellText(r[7]);
  // Attributes that are empty, "{}" or unparsable leave Attrs at its default, so a bad stored
  // value doesn't fail the whole read.
  if (!attrs.empty() && attrs != "{}" && json::Parse(attrs).ok()) o.Attrs.text = std::move(attrs);
  o.Source = store::cellText(r[8]);
  o.Created = AsInt64(r[9]);
  o.Updated = AsInt64(r[10]);
  return row;
}

// The where text is appended as it stands, so it must start with a space, or be empty to read the
// whole table, and its values must already be quoted with Lit.
Result<std::vector<OriginRow>> originsWhere(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectOrigin) + where);
  if (!rs.ok()) return rs.error();
  std::vector<OriginRow> out;
  for (const dovrindb::Row& r : rs->Rows) {
    // scanOrigin indexes up to r[10] without checking, so shorter rows are dropped here.
    if (r.size() >= 11) out.push_back(scanOrigin(r));
  }
  return out;
}

// Fills in only the fields shared by the origin events; callers add Data, and a DedupeKey where
// they want one, before the insert.
store::EventSpec originEvent(std::string type, std::string node_id, std::string_view actor) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "node";
  e.AggregateID = std::move(node_id);
  e.Actor = std::string(actor);
  return e;
}

// The origin input as stored: trimmed, the source defaulted, the attributes
// an object; the first fault found, in this order.
Result<NodeOrigin> normalisedOrigin(const NodeOrigin& in) {
  NodeOrigin o = in;
  o.ProviderRef = std::string(TrimSpace(in.ProviderRef));
  if (o.ProviderRef.empty()) return Errorf("%w: provider_ref is required", ErrOriginInvalid);
  o.Source = std::string(TrimSpace(in.Source));
  if (o.Source.empty()) o.Source = "declared";
  if (o.Source != "declared" && o.Source != "discovered" && o.Source != "created") {
    return Errorf("%w: source is declared or discovered", ErrOriginInvalid);
  }
  std::string attrs(TrimSpace(in.Attrs.text));
  // Missing attributes and a literal JSON null both become an empty object, so the object check
  // below rejects only real values of another kind, such as "[]" or "7".
  if (attrs.empty() || attrs == "null") attrs = "{}";
  if (!isJSONObject(attrs)) return Errorf("%w: attrs must be a JSON object", ErrOriginInvalid);
  o.Attrs.text = std::move(attrs);
  o.Account = std::string(TrimSpace(in.Account));
  o.Region = std::string(TrimSpace(in.Region));
  return o;
}

}  // namespace

// An empty optional means the node has no origin, while an error means the read failed; callers
// depend on the difference. The id is trimmed here, so callers may pass it raw.
Result<std::optional<OriginRow>> originRowOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id) {
  Result<std::vector<OriginRow>> rows = originsWhere(ctx, c, " WHERE node_id=" + Lit(TrimSpace(node_id)));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<OriginRow>();
  return std::optional<OriginRow>(std::move(rows->front()));
}

// Works in place and as best effort: when the extensions can't be read it returns silently and the
// origins keep the names they came with. An origin whose extension isn't found is likewise left
// alone, so callers can't take ExtName as given.
void decorateOrigins(const Context& ctx, dovrindb::Conn& c, std::vector<NodeOrigin>& origins) {
  if (origins.empty()) return;
  // One origin (a node's lookup) needs only its own extension's row.
  Result<std::vector<marketplace::InstalledExtension>> installed = std::vector<marketplace::InstalledExtension>{};
  if (origins.size() == 1) {
    Result<std::optional<marketplace::InstalledExtension>> one =
        marketplace::installedRowOn(ctx, c, origins.front().ExtID);
    if (!one.ok()) return;
    if (*one) installed->push_back(std::move(**one));
  } else {
    installed = marketplace::listInstalledOn(ctx, c);
    if (!installed.ok()) return;
  }
  // The map holds pointers into the installed vector, which must not grow or be replaced while the
  // map is in use.
  std::map<std::string, const marketplace::InstalledExtension*> by_id;
  for (const marketplace::InstalledExtension& ext : *installed) by_id[ext.ExtID] = &ext;
  for (NodeOrigin& o : origins) {
    auto it = by_id.find(o.ExtID);
    if (it == by_id.end()) continue;
    o.ExtName = it->second->Name;
    Result<marketplace::ManifestContracts> m = marketplace::manifestContracts(*it->second);
    // A manifest that can't be read costs only the slug; the name set above stays.
    o.ExtSlug = m.ok() ? m->slug : "";
  }
}

// Attaches origins to a batch of nodes with one origin query instead of one per node. A failed
// read leaves the nodes untouched and isn't reported.
void resolveOrigins(const Context& ctx, dovrindb::Conn& c, std::vector<Node>& nodes) {
  if (nodes.empty()) return;
  // One node is filtered in SQL; for two or more the whole table is read and matched in memory.
  std::string where = nodes.size() == 1 ? " WHERE node_id=" + Lit(nodes.front().ID) : "";
  Result<std::vector<OriginRow>> rows = originsWhere(ctx, c, where);
  if (!rows.ok() || rows->empty()) return;
  std::map<std::string, NodeOrigin> by_node;
  for (OriginRow& r : *rows) by_node.emplace(r.Origin.NodeID, std::move(r.Origin));
  std::vector<NodeOrigin> listed;
  for (const Node& n : nodes) {
    // Only origins of the requested nodes are collected, so a single match among many nodes still
    // takes the one-extension path in decorateOrigins.
    if (auto it = by_node.find(n.ID); it != by_node.end()) listed.push_back(it->second);
  }
  decorateOrigins(ctx, c, listed);
  // The decorated copies replace the plain ones before being handed out. If decoration failed, the
  // nodes still get their origins, just without names.
  for (NodeOrigin& o : listed) by_node[o.NodeID] = std::move(o);
  for (Node& n : nodes) {
    if (auto it = by_node.find(n.ID); it != by_node.end()) n.Origin = it->second;
  }
}

Result<std::optional<NodeOrigin>> nodeOriginOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id) {
  Result<std::optional<OriginRow>> row = originRowOn(ctx, c, node_id);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<NodeOrigin>();
  std::vector<NodeOrigin> one{(*row)->Origin};
  decorateOrigins(ctx, c, one);
  return std::optional<NodeOrigin>(std::move(one.front()));
}

Result<std::optional<OriginRow>> OriginStore::originRowOf(const Context& ctx, std::string_view node_id) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return originRowOn(ctx, c, node_id); });
}

Result<std::optional<NodeOrigin>> OriginStore::NodeOriginOf(const Context& ctx, std::string_view node_id) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return nodeOriginOn(ctx, c, node_id); });
}

// A blank ext_id lists the origins of every extension.
Result<std::vector<NodeOrigin>> OriginStore::ListNodeOrigins(const Context& ctx, std::string_view ext_id) {
  std::string ext(TrimSpace(ext_id));
  std::string where = ext.empty() ? "" : " WHERE ext_id=" + Lit(ext);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<NodeOrigin>> {
    Result<std::vector<OriginRow>> rows = originsWhere(ctx, c, where);
    if (!rows.ok()) return rows.error();
    std::vector<NodeOrigin> out;
    for (OriginRow& r : *rows) out.push_back(std::move(r.Origin));
    decorateOrigins(ctx, c, out);
    return out;
  });
}

// Separates two refusals: an extension that is absent or whose status isn't "installed", and one
// that is installed but doesn't implement the compute contract.
Result<marketplace::InstalledExtension> OriginStore::ComputeProvider(const Context& ctx, std::string_view ext_id) {
  Result<std::optional<marketplace::InstalledExtension>> row =
      marketplace::ExtensionStore(st_).InstalledByID(ctx, ext_id);
  if (!row.ok()) return row.error();
  if (!*row || (*row)->Status != "installed") return marketplace::ErrExtensionNotInstalled;
  if (!marketplace::implementsContract(**row, kComputeContract)) return ErrNotComputeProvider;
  return std::move(**row);
}

// Creates or replaces a node's origin. Node, provider and input are checked in that order before
// the lock is taken, so bad requests don't hold up other bindings and the first failure decides
// the error.
Result<NodeOrigin> OriginStore::SetNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view actor,
                                              const NodeOrigin& input) {
  Result<Node> node = NodeStore(st_, {}).NodeByID(ctx, node_id);
  if (!node.ok()) return node.error();
  Result<marketplace::InstalledExtension> ext = ComputeProvider(ctx, input.ExtID);
  if (!ext.ok()) return ext.error();
  Result<NodeOrigin> in = normalisedOrigin(input);
  if (!in.ok()) return in.error();
  const NodeOrigin& o = *in;
  {
    // Without the lock two bindings of one server to two nodes could both
    // pass the check below: the table is unique by node only.
    MutexLock lock(origin_bind_mu_);
    Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      Result<dovrindb::ResultSet> bound =
          c.Query(ctx, Format("SELECT node_id FROM node_origins WHERE ext_id=%s AND provider_ref=%s", Lit(ext->ExtID),
                              Lit(o.ProviderRef)));
      if (!bound.ok()) return bound.error();
      for (const dovrindb::Row& r : bound->Rows) {
        // A match on the same node is fine, which lets a node be set again. If node A holds
        // "srv-7" under an extension, A may repeat it, but B gets ErrServerBoundElsewhere.
        if (!r.empty() && store::cellText(r[0]) != node->ID) return ErrServerBoundElsewhere;
      }
      const int64_t now = st_.NowMillis();
      store::EventSpec ev = originEvent("node.origin_set", node->ID, actor);
      // The key joins node and millisecond, so node "n1" at 5000 gives "origin:n1:5000", and a
      // later set has a key of its own.
      ev.DedupeKey = Format("origin:%s:%d", node->ID, now);
      ev.Data = {{"node", node->ID},      {"name", node->Name},   {"ext_id", ext->ExtID},
                 {"ext_name", ext->Name}, {"account", o.Account}, {"provider_ref", o.ProviderRef},
                 {"region", o.Region},    {"source", o.Source}};
      Result<std::optional<OriginRow>> row = originRowOn(ctx, c, node->ID);
      if (!row.ok()) return row.error();
      std::string change;
      // An existing row is updated in place and keeps its created time. The x_rev condition makes
      // the update match only if the row still has the revision read just above.
      if (*row) {
        change = Format(
            "UPDATE node_origins SET ext_id=%s, account=%s, provider_ref=%s, region=%s, attrs=%s, source=%s, "
            "updated=%d WHERE xid=%s AND x_rev=%d",
            Lit(ext->ExtID), Lit(o.Account), Lit(o.ProviderRef), Lit(o.Region), Lit(o.Attrs.text), Lit(o.Source), now,
            Lit((*row)->RowID), (*row)->Rev);
      } else {
        change = Format(
            "INSERT INTO node_origins (node_id, ext_id, account, provider_ref, region, attrs, source, created, "
            "updated) VALUES (%s,%s,%s,%s,%s,%s,%s,%d,%d)",
            Lit(node->ID), Lit(ext->ExtID), Lit(o.Account), Lit(o.ProviderRef), Lit(o.Region), Lit(o.Attrs.text),
            Lit(o.Source), now, now);
      }
      return c.Atomic(ctx, {change, store::evInsert(ev, st_.Time())});
    });
    if (err) return err;
  }
  // Read back after the lock is released, so the caller gets the stored values together with the
  // extension's name and slug. A row removed in between yields ErrNotBoundToProvider.
  Result<std::optional<NodeOrigin>> stored = NodeOriginOf(ctx, node->ID);
  if (!stored.ok()) return stored.error();
  if (!*stored) return ErrNotBoundToProvider;
  return std::move(**stored);
}

// Updates region and attributes from a provider's description; the extension, provider_ref and
// source stay as bound.
Error OriginStore::RefreshNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view region,
                                     std::string_view actor, std::string_view description) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<OriginRow>> row = originRowOn(ctx, c, node_id);
    if (!row.ok()) return row.error();
    if (!*row) return ErrNotBoundToProvider;
    const OriginRow& r = **row;
    std::string attrs(TrimSpace(description));
    // Unlike normalisedOrigin, this doesn't reject text that isn't an object: it stores "{}" in
    // place of the previous attributes.
    if (!isJSONObject(attrs)) attrs = "{}";
    std::string new_region(TrimSpace(region));
    // A blank region means nothing new was learned, so the stored one is kept and also goes into
    // the event.
    if (new_region.empty()) new_region = r.Origin.Region;
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = originEvent("node.origin_verified", r.Origin.NodeID, actor);
    ev.DedupeKey = Format("origin-verified:%s:%d", r.Origin.NodeID, now);
    ev.Data = {{"ext_id", r.Origin.ExtID}, {"provider_ref", r.Origin.ProviderRef}, {"region", new_region}};
    return c.Atomic(ctx, {Format("UPDATE node_origins SET region=%s, attrs=%s, updated=%d WHERE xid=%s AND x_rev=%d",
                                 Lit(new_region), Lit(attrs), now, Lit(r.RowID), r.Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

Error OriginStore::ClearNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view actor) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<OriginRow>> row = originRowOn(ctx, c, node_id);
    if (!row.ok()) return row.error();
    if (!*row) return ErrNotBoundToProvider;
    const OriginRow& r = **row;
    store::EventSpec ev = originEvent("node.origin_cleared", r.Origin.NodeID, actor);
    // The event carries the old binding because the row that held it is deleted in the same Atomic
    // call.
    ev.Data = {{"ext_id", r.Origin.ExtID}, {"provider_ref", r.Origin.ProviderRef}, {"region", r.Origin.Region}};
    return c.Atomic(ctx, {"DELETE FROM node_origins WHERE xid=" + Lit(r.RowID), store::evInsert(ev, st_.Time())});
  });
}

// Returns an empty string when the node is acceptable, otherwise text saying why not. A plan with
// neither provider nor regions accepts any node without a read; one with only regions still needs
// an origin, since the region comes from there.
std::string OriginStore::placementReason(const Context& ctx, std::string_view node_id,
                                         const plans::GrantPlacement& placement) {
  if (placement.ProviderExt.empty() && placement.Regions.empty()) return "";
  Result<std::optional<NodeOrigin>> origin = NodeOriginOf(ctx, node_id);
  // A failed read counts as a reason against the node, not as a pass.
  if (!origin.ok()) return "provider origin unreadable";
  if (!*origin) return "not bound to a provider (the plan requires one)";
  const NodeOrigin& o = **origin;
  if (!placement.ProviderExt.empty() && o.ExtID != placement.ProviderExt) {
    return "on a different provider than the plan requires";
  }
  if (placement.Regions.empty()) return "";
  const std::string region = utf8::Fold(o.Region);
  for (const std::string& allowed : placement.Regions) {
    // Both sides go through the same fold, and one match is enough. With regions "eu" and "us", a
    // node in "ap" matches neither and falls through to the message below, where an empty region
    // is shown as "unknown".
    if (utf8::Fold(TrimSpace(allowed)) == region) return "";
  }
  return "region " + (o.Region.empty() ? std::string("unknown") : o.Region) + " is not allowed by the plan";
}

}  // namespace quarnel::fleet
