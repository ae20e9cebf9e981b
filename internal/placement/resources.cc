/*
 * Builds the list of registry resources from one query of the registry, the map of extension
 * defaults, and a placement kind worked out for each resource. Test resources are left out, and an
 * error in any of these steps fails the whole list. The query sets no order, so callers get the
 * rows as the database returns them.
 */
#include "marketplace/store.h"
#include "placement/store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::placement {

Result<std::vector<Resource>> PlacementStore::ListResources(const Context& ctx) {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx,
                   "SELECT sku_id, resource_key, ext_id, source, label, unit, scope, enforcement_default, status, "
                   "fulfillment FROM resource_registry");
  });
  if (!rs.ok()) return rs.error();
  Result<std::map<std::string, std::string>> defaults = marketplace::ExtensionStore(st_).resourceDefaultsMap(ctx);
  if (!defaults.ok()) return defaults.error();
  std::vector<Resource> out;
  for (const dovrindb::Row& r : rs->Rows) {
    // The tenth cell came with a later schema revision: without it the
    // resource is "provisioned", as with an empty one.
    if (r.size() < 9) continue;
    Resource res;
    res.SKUID = store::cellText(r[0]);
    res.ResourceKey = store::cellText(r[1]);
    // Skipped before the kind is worked out, so hidden resources cost no lookup.
    if (res.ResourceKey.starts_with("test.")) continue;
    res.ExtID = store::cellText(r[2]);
    res.Source = store::cellText(r[3]);
    res.Label = store::cellText(r[4]);
    res.Unit = store::cellText(r[5]);
    res.Scope = store::cellText(r[6]);
    res.EnforcementDefault = store::cellText(r[7]);
    res.Status = store::cellText(r[8]);
    if (r.size() > 9) res.Fulfillment = store::cellText(r[9]);
    if (res.Fulfillment.empty()) res.Fulfillment = "provisioned";
    Result<PlacementKind> kind = PlacementKindOf(ctx, res.ResourceKey);
    if (!kind.ok()) return kind.error();
    res.PlacementKind = kind->Kind;
    // A resource without an entry keeps its defaults unset, which is not an error.
    if (auto it = defaults->find(res.ResourceKey); it != defaults->end()) res.Defaults.text = it->second;
    out.push_back(std::move(res));
  }
  return out;
}

}  // namespace quarnel::placement
