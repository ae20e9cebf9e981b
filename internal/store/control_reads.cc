/*
 * Runs one SELECT per call through withConn and turns the cells into plain values inside the
 * callback. Query errors pass through unchanged, while a module with no row is an empty optional
 * and not an error.
 */
#include "store/control_reads.h"

#include "base/json.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::store {

Result<std::optional<ExtensionModule>> Store::ExtensionWASMByID(const Context& ctx, std::string_view ext_id) {
  std::string stmt =
      Format("SELECT wasm, digest, signature FROM extension_wasm WHERE ext_id = %s", dovrindb::Lit(TrimSpace(ext_id)));
  return withConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<ExtensionModule>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 3) return std::optional<ExtensionModule>();
    const dovrindb::Row& row = rs->Rows[0];
    auto [bytes, ok] = dovrindb::DecodeBytes(row[0]);
    // An error, not an empty optional, so that a damaged cell is not taken for a module that is
    // absent.
    if (!ok) return ErrWASMNotBytes;
    return std::optional<ExtensionModule>(
        ExtensionModule{std::string(bytes.begin(), bytes.end()), cellText(row[1]), cellText(row[2])});
  });
}

// The node ids sit inside the JSON detail, so the query reads the whole table and the filter runs
// here.
Result<std::vector<std::string>> Store::FinishedTransfersForNode(const Context& ctx, std::string_view node_id) {
  const std::string node(TrimSpace(node_id));
  return withConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT migration_id, state, detail FROM cloud_migrations");
    if (!rs.ok()) return rs.error();
    std::vector<std::string> ids;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 3) continue;
      MigrationEnds ends;
      // Decoded before the state is looked at: one unreadable detail fails the call, so a caller
      // never acts on a partial list.
      if (Error err = json::Decode(cellText(r[2]), ends)) return Errorf("store: migration detail: %w", err);
      if (!FinishedMigrationState(cellText(r[1]))) continue;
      // An empty node id matches nothing, even a migration whose own end is empty. A migration
      // with both ends on the node is listed once.
      if (!node.empty() && (ends.Source.NodeID == node || ends.Target.NodeID == node)) ids.push_back(cellText(r[0]));
    }
    return ids;
  });
}

}  // namespace quarnel::store
