#include "exthost/installed_grants.h"

#include "base/json.h"

namespace quarnel::exthost {

template <class F>
void JsonFields(F& f, Grants& g) {
  f("capabilities", g.capabilities);
  f("http_allowlist", g.http_allowlist);
}

Result<std::optional<Grants>> StoreGrants::GrantsOf(const Context& ctx, std::string_view ext_id) {
  auto rows = st_.ListInstalled(ctx);
  if (!rows.ok()) return rows.error();
  for (const store::InstalledExtension& row : *rows) {
    if (row.ExtID != ext_id) continue;
    Grants g;
    if (json::Decode(row.Manifest, g)) return std::optional<Grants>();
    return std::optional<Grants>(std::move(g));
  }
  return std::optional<Grants>();
}

}  // namespace quarnel::exthost
