/*
 * Reads an extension's WASM module, digest and signature back by trimmed id.
 */
#include "marketplace/store.h"

#include "base/json.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::marketplace {

Result<std::optional<ExtensionModule>> ExtensionStore::ExtensionWASMByID(const Context& ctx,
                                                                         std::string_view ext_id) const {
  std::string stmt =
      Format("SELECT wasm, digest, signature FROM extension_wasm WHERE ext_id = %s", dovrindb::Lit(TrimSpace(ext_id)));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<ExtensionModule>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    // No row, or one with too few columns, means no module and is not an error.
    if (rs->Rows.empty() || rs->Rows[0].size() < 3) return std::optional<ExtensionModule>();
    const dovrindb::Row& row = rs->Rows[0];
    auto [bytes, ok] = dovrindb::DecodeBytes(row[0]);
    // A cell that does not decode as bytes is an error, which tells a damaged row from an absent
    // one.
    if (!ok) return ErrWASMNotBytes;
    return std::optional<ExtensionModule>(
        ExtensionModule{std::string(bytes.begin(), bytes.end()), store::cellText(row[1]), store::cellText(row[2])});
  });
}

}  // namespace quarnel::marketplace
