// Revision 82: migration details stored before file contents were redacted
// lose them; the contents come back from the node's release when needed.
#include <nlohmann/json.hpp>

#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"

namespace quarnel::store {

namespace {

// Strips "content_b64" from every file resource of the list; true when one
// was stripped.
bool stripFileContents(nlohmann::ordered_json& list) {
  if (!list.is_array()) return false;
  bool stripped = false;
  for (auto& res : list) {
    if (!res.is_object()) continue;
    auto rtype = res.find("rtype");
    auto spec = res.find("spec");
    if (rtype == res.end() || *rtype != "file" || spec == res.end() || !spec->is_object()) continue;
    if (spec->erase("content_b64") == 0) continue;
    (*spec)["content_from_desired"] = true;
    stripped = true;
  }
  return stripped;
}

}  // namespace

Error stripMigrationSecrets(const Context& ctx, dovrindb::Conn& conn) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Error {
    auto rs = c.Query(ctx, "SELECT xid,x_rev,detail FROM cloud_migrations");
    if (!rs.ok()) return rs.error();
    for (const auto& row : rs->Rows) {
      if (row.size() < 3) continue;
      auto detail = nlohmann::ordered_json::parse(cellText(row[2]), nullptr, /*allow_exceptions=*/false);
      if (!detail.is_object()) continue;
      bool stripped = false;
      for (const char* key : {"source_resources", "target_resources"}) {
        if (auto it = detail.find(key); it != detail.end()) stripped |= stripFileContents(*it);
      }
      // A detail that holds no contents is left byte for byte as stored.
      if (!stripped) continue;
      Error err = c.Atomic(
          ctx, {Format("UPDATE cloud_migrations SET detail=%s WHERE xid=%s AND x_rev=%d", dovrindb::Lit(detail.dump()),
                       dovrindb::Lit(cellText(row[0])), dovrindb::AsInt64(row[1]))});
      if (err) return err;
    }
    return Error();
  });
}

}  // namespace quarnel::store
