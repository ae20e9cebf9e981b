/*
 * Looks up a node's stored health row through withConn; the id is trimmed and quoted by Lit, so "
 * n1\n" finds node n1.
 */
#include "store/health.h"

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::store {

using dovrindb::Lit;

Result<NodeHealth> Store::GetHealth(const Context& ctx, std::string_view node_id) {
  std::string stmt = Format("SELECT snapshot, updated FROM node_health WHERE node = %s", Lit(TrimSpace(node_id)));
  return withConn(ctx, [&](dovrindb::Conn& c) -> Result<NodeHealth> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    // No row is a successful, empty answer, and the size check keeps both cell reads in bounds.
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return NodeHealth{};
    return NodeHealth{cellText(rs->Rows[0][0]), dovrindb::AsInt64(rs->Rows[0][1])};
  });
}

}  // namespace quarnel::store
