/*
 * Reads the table of installed extensions and tests which contracts a manifest names. Both lookups
 * go through installedWhere, which holds the one query and turns its rows into structs. The free
 * functions run on a connection the caller already has, while the two methods borrow one for the
 * call and hand it to them.
 */
#include "marketplace/store.h"

#include <algorithm>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::marketplace {

namespace {

// The order of the columns is the index scanInstalled reads by, from r[0] for xid to r[9] for
// updated_at. A change here needs the same change there and in the row width installedWhere tests.
constexpr std::string_view kSelectInstalled =
    "SELECT xid, x_rev, ext_id, name, version, manifest, status, params, installed_at, updated_at FROM "
    "marketplace_installed";

InstalledExtension scanInstalled(const dovrindb::Row& r) {
  using dovrindb::AsInt64;
  return InstalledExtension{store::cellText(r[0]), AsInt64(r[1]),         store::cellText(r[2]), store::cellText(r[3]),
                            store::cellText(r[4]), store::cellText(r[5]), store::cellText(r[6]), store::cellText(r[7]),
                            AsInt64(r[8]),         AsInt64(r[9])};
}

Result<std::vector<InstalledExtension>> installedWhere(const Context& ctx, dovrindb::Conn& c,
                                                       const std::string& where) {
  // The condition is appended as it stands, so it must begin with a space and hold its values
  // already quoted.
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectInstalled) + where);
  if (!rs.ok()) return rs.error();
  std::vector<InstalledExtension> out;
  for (const dovrindb::Row& r : rs->Rows) {
    // A row with fewer than ten cells is skipped, since scanInstalled would read past its end.
    if (r.size() >= 10) out.push_back(scanInstalled(r));
  }
  return out;
}

}  // namespace

Result<ManifestContracts> manifestContracts(const InstalledExtension& ext) {
  ManifestContracts m;
  if (Error err = json::Decode(ext.Manifest, m)) return err;
  return m;
}

bool implementsContract(const InstalledExtension& ext, std::string_view contract) {
  Result<ManifestContracts> m = manifestContracts(ext);
  // A manifest that does not decode counts as naming no contract, so one bad row does not stop a
  // search through many.
  if (!m.ok()) return false;
  if (m->implements == contract) return true;
  return std::find(m->also_implements.begin(), m->also_implements.end(), contract) != m->also_implements.end();
}

Result<std::optional<InstalledExtension>> installedRowOn(const Context& ctx, dovrindb::Conn& c,
                                                         std::string_view ext_id) {
  Result<std::vector<InstalledExtension>> rows =
      installedWhere(ctx, c, " WHERE ext_id = " + dovrindb::Lit(TrimSpace(ext_id)));
  if (!rows.ok()) return rows.error();
  // No row is a successful, empty result, which callers can tell from a failed read.
  if (rows->empty()) return std::optional<InstalledExtension>();
  return std::optional<InstalledExtension>(std::move(rows->front()));
}

Result<std::vector<InstalledExtension>> listInstalledOn(const Context& ctx, dovrindb::Conn& c) {
  return installedWhere(ctx, c, "");
}

Result<std::optional<InstalledExtension>> ExtensionStore::installedRow(const Context& ctx,
                                                                       std::string_view ext_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return installedRowOn(ctx, c, ext_id); });
}

Result<std::vector<InstalledExtension>> ExtensionStore::ListInstalled(const Context& ctx) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return listInstalledOn(ctx, c); });
}

}  // namespace quarnel::marketplace
