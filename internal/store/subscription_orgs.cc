// The two organisations of a subscription, as the data steps and the event
// back-fill need them.
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::store {

std::string Store::ownerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  if (sub_id.empty()) return "";
  auto rs = c.Query(ctx, "SELECT owner_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return "";
  return cellText(rs->Rows[0][0]);
}

Result<std::string> Store::payerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  auto rs = c.Query(ctx, "SELECT payer_org, owner_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return ErrNoSuchSubscription;
  std::string payer = cellText(rs->Rows[0][0]);
  return payer.empty() ? cellText(rs->Rows[0][1]) : payer;
}

std::string Store::ownerOrgOf(const Context& ctx, const std::string& sub_id) {
  if (borrowed_ != nullptr) return ownerOrgOn(ctx, *borrowed_, sub_id);
  auto lease = pool_->Acquire(ctx);
  return lease.ok() ? ownerOrgOn(ctx, **lease, sub_id) : std::string();
}

Result<std::string> Store::payerOrgOf(const Context& ctx, const std::string& sub_id) {
  return withConn(ctx, [&](dovrindb::Conn& c) { return payerOrgOn(ctx, c, sub_id); });
}

}  // namespace quarnel::store
