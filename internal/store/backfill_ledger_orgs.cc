// Revision 42: ledger entries written before the ledger carried its paying
// organisation get it from their subscription.
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"

namespace quarnel::store {

namespace {

// The subscription's payer, else its owner, as this step reads it.
Result<std::string> payerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  auto rs = c.Query(ctx, "SELECT payer_org, owner_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return ErrNoSuchSubscription;
  std::string payer = cellText(rs->Rows[0][0]);
  return payer.empty() ? cellText(rs->Rows[0][1]) : payer;
}

}  // namespace

Result<int64_t> BackfillLedgerOrgs(const Context& ctx, dovrindb::Conn& conn) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Result<int64_t> {
    auto rs = c.Query(ctx, "SELECT xid, x_rev, sub_id, org_id FROM financial_ledger");
    if (!rs.ok()) return rs.error();
    int64_t updated = 0;
    for (const auto& row : rs->Rows) {
      if (row.size() < 4 || !cellText(row[3]).empty()) continue;
      const std::string sub = cellText(row[2]);
      if (sub.empty()) continue;
      auto payer = payerOrgOn(ctx, c, sub);
      if (!payer.ok() || payer->empty()) continue;
      Error err =
          c.Exec(ctx, Format("UPDATE financial_ledger SET org_id=%s WHERE xid=%s AND x_rev=%d", dovrindb::Lit(*payer),
                             dovrindb::Lit(cellText(row[0])), dovrindb::AsInt64(row[1])));
      if (!err) ++updated;
    }
    return updated;
  });
}

}  // namespace quarnel::store
