/*
 * Finds an extension's grants by scanning the installed rows up to the first match.
 */
#include "exthost/installed_grants.h"

#include "base/json.h"
#include "marketplace/manifest.h"
#include "marketplace/store.h"

namespace quarnel::exthost {

Result<std::optional<Grants>> StoreGrants::GrantsOf(const Context& ctx, std::string_view ext_id) {
  auto rows = marketplace::ExtensionStore(st_).ListInstalled(ctx);
  if (!rows.ok()) return rows.error();
  for (const marketplace::InstalledExtension& row : *rows) {
    if (row.ExtID != ext_id) continue;
    marketplace::Manifest m;
    // A manifest that does not decode gives the same empty optional as an extension that is not
    // installed; a failed listing is an error.
    if (json::Decode(row.Manifest, m)) return std::optional<Grants>();
    return std::optional<Grants>(Grants{std::move(m.capabilities), std::move(m.http_allowlist)});
  }
  return std::optional<Grants>();
}

}  // namespace quarnel::exthost
