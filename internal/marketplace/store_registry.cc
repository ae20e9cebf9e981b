// The resource and feature registry: what extensions declare in their
// manifests, the two core resources, and the defaults new plan grants start
// from.
#include "base/format.h"
#include "base/random.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::marketplace {

using dovrindb::Lit;
using store::cellText;

namespace {

// A manifest's declarations, read from the stored text itself: it carries
// `fulfillment`, which the Manifest record does not.
struct ResourceDeclaration {
  // An empty string stands for a field the manifest left out or left blank; declaredResources puts
  // the default in its place.
  std::string Key, Label, Unit, Scope, EnforcementDefault;
  // Kept as raw text, so the defaults are stored as the manifest spelled them, spaces included.
  json::Raw Defaults;
  std::string Fulfillment;
};
// Ties the manifest's JSON keys to the members. These names are the manifest format: renaming one
// here stops existing manifests from being read.
template <class F>
void JsonFields(F& f, ResourceDeclaration& r) {
  f("key", r.Key);
  f("label", r.Label);
  f("unit", r.Unit);
  f("scope", r.Scope);
  f("enforcement_default", r.EnforcementDefault);
  f("defaults", r.Defaults);
  f("fulfillment", r.Fulfillment);
}

// Features have no scope, unit or fulfillment, so nothing about them can be refused the way a
// resource can.
struct FeatureDeclaration {
  std::string Key, Label, Help;
};
template <class F>
void JsonFields(F& f, FeatureDeclaration& d) {
  f("key", d.Key);
  f("label", d.Label);
  f("help", d.Help);
}

// The part of a manifest the registry cares about. Slug is the prefix of the registry keys; when
// it is empty, the callers use the extension id instead.
struct manifestResources {
  std::string Slug;
  std::vector<ResourceDeclaration> Resources;
  std::vector<FeatureDeclaration> Features;
};
template <class F>
void JsonFields(F& f, manifestResources& m) {
  f("slug", m.Slug);
  f("resources", m.Resources);
  f("features", m.Features);
}

// Returns a reference to one of its arguments. A literal passed as fallback is a temporary, so the
// result must be copied within the same expression, as declaredResources does when it fills its
// struct.
const std::string& orDefault(const std::string& v, const std::string& fallback) { return v.empty() ? fallback : v; }

// The dedupe key is the caller's choice. A registration passes one without a time, such as
// "sku:db.pg:registered", because a key is registered once; changes that can recur add the
// millisecond.
store::EventSpec registryEvent(std::string type, std::string aggregate, std::string key, std::string_view actor,
                               std::string dedupe, std::map<std::string, nlohmann::json> data) {
  store::EventSpec ev;
  ev.Type = std::move(type);
  ev.Aggregate = std::move(aggregate);
  ev.AggregateID = std::move(key);
  ev.Actor = std::string(actor);
  ev.DedupeKey = std::move(dedupe);
  ev.Data = std::move(data);
  return ev;
}

// What an update needs to know about the row it is about to change. xid and rev go into its WHERE
// clause, so the write applies just to the revision that was read.
struct RegistryRow {
  std::string xid;
  int64_t rev = 0;
  std::string scope;  // resources only
  std::string status;
  std::string source;  // resources only
};

// The guarded row of a registry table: (xid, x_rev, scope, status, source)
// of a resource, (xid, x_rev, status) of a feature.
Result<std::optional<RegistryRow>> registryRow(const Context& ctx, dovrindb::Conn& c, const std::string& stmt,
                                               bool resource) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
  if (!rs.ok()) return rs.error();
  // The expected width depends on the kind of row. A row that is too short is treated as absent.
  if (rs->Rows.empty() || rs->Rows[0].size() < (resource ? 5u : 3u)) return std::optional<RegistryRow>();
  const dovrindb::Row& r = rs->Rows[0];
  // The status is at index 2 in a feature row and at index 3 in a resource row, so the SELECT's
  // column order and this branch must change together.
  if (!resource) {
    return std::optional<RegistryRow>(RegistryRow{cellText(r[0]), dovrindb::AsInt64(r[1]), "", cellText(r[2]), ""});
  }
  return std::optional<RegistryRow>(
      RegistryRow{cellText(r[0]), dovrindb::AsInt64(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4])});
}

// The column order here is the one registryRow expects when its last argument is true.
Result<std::optional<RegistryRow>> resourceRow(const Context& ctx, dovrindb::Conn& c, const std::string& key) {
  return registryRow(
      ctx, c, "SELECT xid, x_rev, scope, status, source FROM resource_registry WHERE resource_key = " + Lit(key), true);
}

// A declared resource with its blanks filled, as its registry row holds it.
struct DeclaredResource {
  // The key is the full registry key: slug "db" and declared key "pg" give "db.pg".
  std::string key, label, unit, scope, enforcement, fulfillment;
};

// Needs no database, so a bad declaration fails the whole list before a caller has written a row.
Result<std::vector<DeclaredResource>> declaredResources(const manifestResources& decl, const std::string& slug) {
  std::vector<DeclaredResource> out;
  for (const ResourceDeclaration& r : decl.Resources) {
    // A blank key would register as the bare prefix "slug.", so the entry is skipped without an
    // error.
    if (r.Key.empty()) continue;
    // The values follow the member order of DeclaredResource. For example {"key":"disk"} under
    // "ext.one" becomes "ext.one.disk", label "disk", unit "count", scope "subscription",
    // enforcement "hard", fulfillment "provisioned".
    DeclaredResource d{slug + "." + r.Key,
                       orDefault(r.Label, r.Key),
                       orDefault(r.Unit, "count"),
                       orDefault(r.Scope, "subscription"),
                       orDefault(r.EnforcementDefault, "hard"),
                       orDefault(r.Fulfillment, "provisioned")};
    // Tested after the default is filled in, so a blank passes. The match is exact: "Tenant" is
    // refused, and the message quotes it as declared.
    if (d.fulfillment != "provisioned" && d.fulfillment != "tenant") {
      return Errorf("%w: resource %s declares fulfillment %q (provisioned or tenant)", store::ErrInvalidPlanSpec, d.key,
                    r.Fulfillment);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Why a declaration may not take the row its key names: a core resource
// stays the engine's, and a registered grain never changes.
Error declarationRefused(const DeclaredResource& d, const std::optional<RegistryRow>& row) {
  // The two names are refused even when no row exists yet, so an extension cannot claim them
  // before EnsureCoreResources has run. The source test covers whatever other row is marked as
  // core.
  if (d.key == kCorePlenths || d.key == kCoreNodes || (row && row->source == "core")) {
    return Errorf("%w (%s)", ErrCoreResource, d.key);
  }
  // The comparison uses the filled-in scope: a manifest that says nothing counts as "subscription"
  // and therefore conflicts with a row registered as "org".
  if (row && row->scope != d.scope) {
    return Errorf("%w: %s is %q, manifest declares %q", ErrScopeConflict, d.key, row->scope, d.scope);
  }
  return Error();
}

}  // namespace

// A dry run that writes nothing: it gives the refusals syncExtensionResources would give, so that
// an install can be turned down before anything is stored. The first refusal ends it.
Error ExtensionStore::CheckExtensionResources(const Context& ctx, std::string_view ext_id,
                                              std::string_view manifest) const {
  manifestResources decl;
  // A manifest that does not decode counts as declaring nothing and passes, as it does in
  // syncExtensionResources.
  if (json::Decode(manifest, decl) || decl.Resources.empty()) return Error();
  // The prefix must be chosen exactly as in syncExtensionResources, or the check would look at
  // other keys than the ones written later.
  Result<std::vector<DeclaredResource>> declared =
      declaredResources(decl, decl.Slug.empty() ? std::string(ext_id) : decl.Slug);
  if (!declared.ok()) return declared.error();
  // The answer holds for the moment of reading, which is why syncExtensionResources tests each row
  // again right before it writes.
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    for (const DeclaredResource& d : *declared) {
      Result<std::optional<RegistryRow>> row = resourceRow(ctx, c, d.key);
      if (!row.ok()) return row.error();
      if (Error refused = declarationRefused(d, *row)) return refused;
    }
    return Error();
  });
}

// Works in three passes: resources, then features, then defaults. Each row is committed on its own
// with its event, so an error part way leaves the earlier rows in place, and a repeated call takes
// the update path for them.
Error ExtensionStore::syncExtensionResources(const Context& ctx, std::string_view ext_id, std::string_view manifest,
                                             std::string_view actor) const {
  manifestResources decl;
  if (json::Decode(manifest, decl) || (decl.Resources.empty() && decl.Features.empty())) return Error();
  const std::string ext(ext_id);
  const std::string slug = decl.Slug.empty() ? ext : decl.Slug;
  // One time for the whole call, shared by its registry rows and by the dedupe keys built from it.
  const int64_t now = core_.NowMillis();
  Result<std::vector<DeclaredResource>> declared = declaredResources(decl, slug);
  if (!declared.ok()) return declared.error();

  for (const DeclaredResource& d : *declared) {
    const std::string& key = d.key;
    Error err = core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      Result<std::optional<RegistryRow>> row = resourceRow(ctx, c, key);
      if (!row.ok()) return row.error();
      if (Error refused = declarationRefused(d, *row)) return refused;
      if (!*row) {
        // The sku is "sku_" plus 20 hex digits, made once. The update below leaves it out, so it
        // stays with the key through reinstalls and changes of owner.
        const std::string sku = "sku_" + randHex(10);
        // Row and event go in one atomic batch, so neither can exist without the other.
        return c.Atomic(
            ctx, {Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, label, unit, scope, "
                         "enforcement_default, status, created, updated, fulfillment) VALUES (%s, %s, %s, 'extension', "
                         "%s, %s, %s, %s, 'active', %d, %d, %s)",
                         Lit(sku), Lit(key), Lit(ext), Lit(d.label), Lit(d.unit), Lit(d.scope), Lit(d.enforcement), now,
                         now, Lit(d.fulfillment)),
                  store::evInsert(registryEvent("sku.registered", "sku", key, actor, "sku:" + key + ":registered",
                                                {{"ext_id", ext}, {"scope", d.scope}}),
                                  core_.Time())});
      }
      // Just "deprecated" turns back into "active"; a row with another status, such as "retired",
      // keeps it.
      const bool reactivate = (*row)->status == "deprecated";
      const std::string status = reactivate ? "active" : (*row)->status;
      // Rewriting ext_id hands a shared key to the extension installed last. Scope, source and sku
      // are left out on purpose of the row's lasting identity: declarationRefused has already made
      // sure the scope matches. The WHERE clause ties the write to the revision read above.
      std::string update = Format(
          "UPDATE resource_registry SET ext_id = %s, label = %s, unit = %s, enforcement_default = %s, status = %s, "
          "fulfillment = %s, updated = %d WHERE xid = %s AND x_rev = %d",
          Lit(ext), Lit(d.label), Lit(d.unit), Lit(d.enforcement), Lit(status), Lit(d.fulfillment), now,
          Lit((*row)->xid), (*row)->rev);
      // A plain refresh of an active row logs no event.
      if (!reactivate) return c.Exec(ctx, update);
      // The millisecond is in the dedupe key because a resource can be deprecated and reactivated
      // many times.
      return c.Atomic(
          ctx, {update, store::evInsert(registryEvent("sku.reactivated", "sku", key, actor,
                                                      Format("sku:%s:reactivated:%d", key, now), {{"ext_id", ext}}),
                                        core_.Time())});
    });
    if (err) return err;
  }

  // The feature pass mirrors the resource pass, but without a refusal: there are no core features
  // and no scope that could conflict.
  for (const FeatureDeclaration& d : decl.Features) {
    if (d.Key.empty()) continue;
    const std::string key = slug + "." + d.Key;
    // Both possible targets belong to the declaration, which outlives this reference.
    const std::string& label = orDefault(d.Label, d.Key);
    Error err = core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      Result<std::optional<RegistryRow>> row =
          registryRow(ctx, c, "SELECT xid, x_rev, status FROM feature_registry WHERE feat_key = " + Lit(key), false);
      if (!row.ok()) return row.error();
      // A first registration starts as active and is committed together with its event.
      if (!*row) {
        return c.Atomic(
            ctx, {Format("INSERT INTO feature_registry (feat_key, ext_id, label, help, status, created, updated) "
                         "VALUES (%s, %s, %s, %s, 'active', %d, %d)",
                         Lit(key), Lit(ext), Lit(label), Lit(d.Help), now, now),
                  store::evInsert(registryEvent("feature.registered", "feature", key, actor,
                                                "feat:" + key + ":registered", {{"ext_id", ext}}),
                                  core_.Time())});
      }
      const bool reactivate = (*row)->status == "deprecated";
      // The update is always in the batch; the event joins it just when the status goes back to
      // active. As with resources, the last installer becomes the owner.
      std::vector<std::string> batch{
          Format("UPDATE feature_registry SET ext_id = %s, label = %s, help = %s, status = %s, updated = %d WHERE "
                 "xid = %s AND x_rev = %d",
                 Lit(ext), Lit(label), Lit(d.Help), Lit(reactivate ? std::string("active") : (*row)->status), now,
                 Lit((*row)->xid), (*row)->rev)};
      if (reactivate) {
        batch.push_back(store::evInsert(registryEvent("feature.reactivated", "feature", key, actor,
                                                      Format("feat:%s:react:%d", key, now), {{"ext_id", ext}}),
                                        core_.Time()));
      }
      return c.Atomic(ctx, batch);
    });
    if (err) return err;
  }

  // Walks the raw declarations again, since DeclaredResource does not carry the defaults.
  for (const ResourceDeclaration& r : decl.Resources) {
    // Absent defaults and an explicit null both mean that there is nothing to seed. The test has
    // to be here, because SetResourceDefaults accepts "null" as valid JSON and would store it.
    if (r.Key.empty() || r.Defaults.empty() || r.Defaults.text == "null") continue;
    const std::string key = slug + "." + r.Key;
    // Defaults are kept per extension and resource, under a key such as "ext.a:ext.a.vm". A second
    // extension that shares the resource therefore seeds its own row.
    Result<std::optional<RowRef>> existing =
        rowRef(ctx, "SELECT xid, x_rev FROM extension_resource_defaults WHERE def_key = " + Lit(ext + ":" + key));
    if (!existing.ok()) return existing.error();
    if (*existing) continue;  // an operator's or an earlier install's choice stays
    if (Error err = SetResourceDefaults(ctx, ext, key, actor, r.Defaults.text)) return err;
  }
  return Error();
}

// Rows are marked, not deleted, so a later install can reactivate them with the same sku. The
// table below lets one loop serve both registries, whose column and event names differ.
Error ExtensionStore::deprecateExtensionResources(const Context& ctx, std::string_view ext_id, std::string_view actor) const {
  const int64_t now = core_.NowMillis();
  struct Table {
    // dedupe is a format string that takes the registry key and then the time; only is an extra
    // SQL condition appended to the query.
    std::string_view name, key_col, aggregate, dedupe, only;
  };
  // A core row an extension once took over still is the engine's.
  const Table tables[] = {
      {"resource_registry", "resource_key", "sku", "sku:%s:deprecated:%d", " AND source = 'extension'"},
      {"feature_registry", "feat_key", "feature", "feat:%s:deprecated:%d", ""}};
  for (const Table& t : tables) {
    Error err = core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      // Rows are found by their present owner, so a shared key that another extension has taken
      // over is not touched when the earlier owner leaves. Table and column names come from the
      // constants above; the id is quoted as a literal.
      Result<dovrindb::ResultSet> rs = c.Query(ctx, Format("SELECT xid, x_rev, %s, status FROM %s WHERE ext_id = %s%s",
                                                           t.key_col, t.name, Lit(ext_id), t.only));
      if (!rs.ok()) return rs.error();
      for (const dovrindb::Row& r : rs->Rows) {
        // Rows that are not active are passed over, so uninstalling again writes neither rows nor
        // events.
        if (r.size() < 4 || cellText(r[3]) != "active") continue;
        const std::string key = cellText(r[2]);
        // One batch per row, tied to the revision just read. For a resource this logs
        // "sku.deprecated" under a key like "sku:ext.a.disk:deprecated:" and the time. The first
        // failure stops the loop and leaves earlier rows deprecated.
        Error e = c.Atomic(
            ctx, {Format("UPDATE %s SET status = 'deprecated', updated = %d WHERE xid = %s AND x_rev = %d", t.name, now,
                         Lit(cellText(r[0])), dovrindb::AsInt64(r[1])),
                  store::evInsert(registryEvent(std::string(t.aggregate) + ".deprecated", std::string(t.aggregate), key,
                                                actor, Format(t.dedupe, key, now), {{"ext_id", std::string(ext_id)}}),
                                  core_.Time())});
        if (e) return e;
      }
      return Error();
    });
    if (err) return err;
  }
  return Error();
}

// Can be called repeatedly: it inserts the core rows that are missing and does nothing about those
// that exist.
Error ExtensionStore::EnsureCoreResources(const Context& ctx) const {
  const int64_t now = core_.NowMillis();
  const std::pair<std::string_view, std::string_view> core_rows[] = {{kCorePlenths, "Plenths"}, {kCoreNodes, "Nodes"}};
  for (const auto& [key_view, label] : core_rows) {
    const std::string key(key_view);
    Error err = core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      Result<dovrindb::ResultSet> rs =
          c.Query(ctx, "SELECT xid FROM resource_registry WHERE resource_key = " + Lit(key));
      if (!rs.ok()) return rs.error();
      // An existing row is left as it is, whatever its owner or status.
      if (!rs->Rows.empty()) return Error();
      // The row has an empty ext_id and names no fulfillment; resourceMetaOn reads that blank as
      // "provisioned".
      return c.Atomic(
          ctx, {Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, label, unit, scope, "
                       "enforcement_default, status, created, updated) VALUES (%s, %s, '', 'core', %s, 'count', "
                       "'subscription', 'hard', 'active', %d, %d)",
                       Lit("sku_" + randHex(10)), Lit(key), Lit(label), now, now),
                store::evInsert(registryEvent("sku.registered", "sku", key, "system", "sku:" + key + ":registered",
                                              {{"source", "core"}}),
                                core_.Time())});
    });
    if (err) return err;
  }
  return Error();
}

// Inserts or replaces the defaults of one extension and resource. syncExtensionResources calls it
// just when no row exists, while a direct call overwrites.
Error ExtensionStore::SetResourceDefaults(const Context& ctx, std::string_view ext_id, std::string_view resource_key,
                                          std::string_view actor, std::string_view defaults) const {
  // Parsing is a test only: the text is stored as given, not in a normalised form. "null" passes,
  // an empty text does not.
  if (!json::Parse(defaults).ok()) return ErrDefaultsNotJSON;
  const int64_t now = core_.NowMillis();
  const std::string def_key = std::string(ext_id) + ":" + std::string(resource_key);
  Result<std::optional<RowRef>> ref =
      rowRef(ctx, "SELECT xid, x_rev FROM extension_resource_defaults WHERE def_key = " + Lit(def_key));
  if (!ref.ok()) return ref.error();
  std::vector<std::string> batch;
  // An existing row is updated at the revision that was read; otherwise a new one is inserted
  // under the combined key.
  if (*ref) {
    batch.push_back(
        Format("UPDATE extension_resource_defaults SET defaults = %s, updated = %d WHERE xid = %s AND "
               "x_rev = %d",
               Lit(defaults), now, Lit((*ref)->xid), (*ref)->rev));
  } else {
    batch.push_back(
        Format("INSERT INTO extension_resource_defaults (def_key, ext_id, resource_key, defaults, updated) "
               "VALUES (%s, %s, %s, %s, %d)",
               Lit(def_key), Lit(ext_id), Lit(resource_key), Lit(defaults), now));
  }
  // Either way the same event is logged, in the same batch as the write. Its key carries the time
  // because the same pair can be set again.
  batch.push_back(store::evInsert(
      registryEvent("resource.defaults_set", "resource", def_key, actor, Format("resdef:%s:%d", def_key, now),
                    {{"ext_id", std::string(ext_id)}, {"resource_key", std::string(resource_key)}}),
      core_.Time()));
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

// Maps a resource key such as "ext.a.vm" to its defaults text as stored; the extension half of the
// table's key is left out.
Result<std::map<std::string, std::string>> ExtensionStore::resourceDefaultsMap(const Context& ctx) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::map<std::string, std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT resource_key, defaults FROM extension_resource_defaults");
    if (!rs.ok()) return rs.error();
    std::map<std::string, std::string> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 2) out[cellText(r[0])] = cellText(r[1]);
    }
    return out;
  });
}

// Works on the caller's connection, so it can be used in the middle of other work. An unknown key
// is not an error: it gives a default record, and callers must look at Found, since a registered
// row may have a blank scope.
Result<RegistryScope> registryScopeStatus(const Context& ctx, dovrindb::Conn& c, std::string_view resource_key) {
  auto rs = c.Query(ctx, "SELECT scope, status FROM resource_registry WHERE resource_key = " + Lit(resource_key));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 2) return RegistryScope{cellText(r[0]), cellText(r[1]), true};
  }
  return RegistryScope{};
}

// Takes a connection so that code already holding one can share it; ResourceMeta is the same
// lookup with a connection of its own.
Result<std::optional<ResourceOwner>> resourceMetaOn(const Context& ctx, dovrindb::Conn& c,
                                                    std::string_view resource_key) {
  Result<dovrindb::ResultSet> rs =
      c.Query(ctx, "SELECT ext_id, source, fulfillment FROM resource_registry WHERE resource_key = " + Lit(resource_key));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 3) return std::optional<ResourceOwner>();
  const dovrindb::Row& r = rs->Rows[0];
  std::string fulfillment = cellText(r[2]);
  // Rows written without a fulfillment, such as the core ones, count as "provisioned".
  if (fulfillment.empty()) fulfillment = "provisioned";
  return std::optional<ResourceOwner>(ResourceOwner{cellText(r[0]), cellText(r[1]), std::move(fulfillment)});
}

Result<std::optional<ResourceOwner>> ExtensionStore::ResourceMeta(const Context& ctx, std::string_view resource_key) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) { return resourceMetaOn(ctx, c, resource_key); });
}

Result<std::vector<Feature>> ExtensionStore::ListFeatures(const Context& ctx) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Feature>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT feat_key, ext_id, label, help, status FROM feature_registry");
    if (!rs.ok()) return rs.error();
    // Read on the same connection and joined in memory, to give each feature the name of its
    // extension.
    Result<std::vector<InstalledExtension>> installed = listInstalledOn(ctx, c);
    if (!installed.ok()) return installed.error();
    std::map<std::string, std::string> names;
    for (const InstalledExtension& e : *installed) names[e.ExtID] = e.Name;
    std::vector<Feature> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 5) continue;
      std::string key = cellText(r[0]);
      // Keys that begin with "test." are kept out of the list.
      if (key.starts_with("test.")) continue;
      // Features outlive their extension as deprecated rows, so the owner may no longer be
      // installed; the name is then blank and the feature still listed.
      auto name = names.find(cellText(r[1]));
      out.push_back(Feature{std::move(key), cellText(r[1]), name == names.end() ? "" : name->second, cellText(r[2]),
                            cellText(r[3]), cellText(r[4])});
    }
    return out;
  });
}

}  // namespace quarnel::marketplace
