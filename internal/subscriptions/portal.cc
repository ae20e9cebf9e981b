/*
 * Answers three portal questions: which subscriptions an organisation owns, who owns a given one,
 * and whether another organisation pays for it. The list comes from ListSubscriptions and is
 * reshaped row by row, then a second pass over one connection adds the money-back ends. The other
 * two are single reads by id and differ on an unknown id: SubscriptionOwner answers none,
 * SubProviderManaged an error.
 */
#include "billing/periods_store.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::subscriptions {

Result<std::vector<PortalSubscription>> SubscriptionViews::PortalOverview(const Context& ctx,
                                                                          std::string_view org_id) const {
  std::vector<PortalSubscription> out;
  // An empty id would be no owner filter at all: every subscription.
  if (org_id.empty()) return out;
  SubscriptionQuery q;
  // SortKey and Direction stay empty, which means newest first, so the limit cuts off the oldest.
  q.Limit = kPortalLimit;
  q.OwnerOrg = std::string(org_id);
  auto page = ListSubscriptions(ctx, q);
  if (!page.ok()) return page.error();
  out.reserve(page->Items.size());
  for (accounts::Subscription& s : page->Items) {
    PortalSubscription p;
    p.SubID = std::move(s.SubID);
    p.PlanID = std::move(s.PlanID);
    p.PlanName = std::move(s.PlanName);
    p.Status = std::move(s.Status);
    p.TrialEndsAt = s.TrialEndsAt;
    // Neither organisation id has been moved from, so both can still be compared here. A payer
    // whose name could not be read still counts as a provider, with ProviderName empty.
    if (!s.PayerOrg.empty() && s.PayerOrg != s.OwnerOrg) {
      p.ProviderManaged = true;
      p.ProviderName = std::move(s.PayerOrgName);
    }
    out.push_back(std::move(p));
  }
  // The money-back ends never fail the overview: without a connection they
  // stay 0, as moneyBackUntil leaves them for a failed read.
  (void)st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    // The ids must come from `out`: those in the page were moved from above.
    for (PortalSubscription& p : out) p.MoneyBackUntilMs = billing::moneyBackUntil(ctx, c, p.SubID);
    return Error();
  });
  return out;
}

Result<std::optional<std::string>> SubscriptionViews::SubscriptionOwner(const Context& ctx,
                                                                        std::string_view sub_id) const {
  auto info = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subInfo(ctx, c, sub_id); });
  if (!info.ok()) return info.error();
  if (!info->Found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(info->OwnerOrg));
}

Result<ProviderManagement> SubscriptionViews::SubProviderManaged(const Context& ctx, std::string_view sub_id) const {
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT owner_org, payer_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  });
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 2) continue;
    const std::string owner = store::cellText(r[0]);
    std::string payer = store::cellText(r[1]);
    // An empty payer means the owner pays, so the default, unmanaged, is the answer.
    if (payer.empty() || payer == owner) return ProviderManagement{};
    return ProviderManagement{true, std::move(payer)};
  }
  return store::ErrNoSuchSubscription;
}

}  // namespace quarnel::subscriptions
