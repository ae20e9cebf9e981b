// Revision 80: organisations from before credit policies keep their former
// behaviour: limited when they had a credit limit, unlimited otherwise.
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"

namespace quarnel::store {

Error backfillCreditPolicies(const Context& ctx, dovrindb::Conn& conn) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Error {
    auto rs = c.Query(ctx, "SELECT xid,x_rev,credit_mode,credit_limit_minor FROM organizations");
    if (!rs.ok()) return rs.error();
    for (const auto& row : rs->Rows) {
      if (row.size() < 4 || !cellText(row[2]).empty()) continue;
      const char* mode = dovrindb::AsInt64(row[3]) >= 1 ? "limited" : "unlimited";
      Error err =
          c.Exec(ctx, Format("UPDATE organizations SET credit_mode=%s,credit_policy_set=1 WHERE xid=%s AND x_rev=%d",
                             dovrindb::Lit(mode), dovrindb::Lit(cellText(row[0])), dovrindb::AsInt64(row[1])));
      if (err) return err;
    }
    return Error();
  });
}

}  // namespace quarnel::store
