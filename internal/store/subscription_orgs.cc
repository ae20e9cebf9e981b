// The two organisations of a subscription, as the data steps and the event
// back-fill need them.
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"

namespace quarnel::store {

// An empty id, a failed query and a missing row all give "", so a caller cannot tell an error from
// a subscription without an owner.
std::string ownerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  if (sub_id.empty()) return "";
  auto rs = c.Query(ctx, "SELECT owner_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return "";
  return cellText(rs->Rows[0][0]);
}

Result<std::string> payerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  auto rs = c.Query(ctx, "SELECT payer_org, owner_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return ErrNoSuchSubscription;
  std::string payer = cellText(rs->Rows[0][0]);
  // An empty payer falls back to the owner: payer "" with owner "o1" gives "o1". The result is
  // empty only when both are.
  return payer.empty() ? cellText(rs->Rows[0][1]) : payer;
}

}  // namespace quarnel::store
