/*
 * Prices the rest of the billed period for a hosted plan change and turns the price into SQL
 * statements for the caller's own batch. hostedCreditWrites looks up the target revision, the
 * subscription and its payer, lets planDifference price the change and passes the result to the
 * credit store, which answers with the statements. hostedCreditRelease builds the opposite step
 * from the stored reservation. Both work from rows as they were read, so the statements can go
 * stale and the batch that carries them can lose a race.
 */
#include "planchange/hosted_credit.h"

#include <algorithm>
#include <optional>

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/periods.h"
#include "billing/periods_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/invoice_ops_store.h"
#include "planchange/attempt.h"
#include "plans/spec.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/store.h"

namespace quarnel::planchange {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// The billed period of the subscription and the window a plan change sold
// within it.
struct BilledPeriod {
  int64_t BilledThrough = 0;
  int64_t WindowEnd = 0;
  int64_t WindowDays = 0;
  int64_t WindowFee = 0;
};

Result<BilledPeriod> billedPeriod(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT billed_through_ms, plan_window_end_ms, plan_window_days, plan_window_fee_minor "
                         "FROM subscriptions WHERE sub_id=" + Lit(sub_id));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 4) continue;
    return BilledPeriod{AsInt64(r[0]), AsInt64(r[1]), AsInt64(r[2]), AsInt64(r[3])};
  }
  return store::ErrNoSuchSubscription;
}

// What the rest of the billed period costs more on `target` than on the
// current revision (negative: less). Free of charge in the trial, on the
// current revision and for a subscription that is not billed.
Result<int64_t> planDifference(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                               const accounts::SubInfo& info, std::string_view target_plan, int64_t target_revision,
                               const plans::PlanSettings& target, int64_t now) {
  // These exits come before the current revision is loaded, so a trial or an unbilled subscription
  // gets its price of 0 even when that revision does not exist.
  if (now < info.TrialEndsAt) return int64_t{0};
  if (target_plan == info.PlanID && target_revision == info.PlanRevision) return int64_t{0};
  if (!info.Billed) return int64_t{0};
  auto current = plans::revisionSpec(ctx, c, info.PlanID, info.PlanRevision);
  if (!current.ok()) return current.error();
  if (!*current) return store::ErrNoSuchPlanRevision;
  // The credit side uses the terms this subscription really pays, with its own payment interval
  // applied: 3000 a month sold for a year at 10 % off becomes 32400 for 360 days.
  auto eff = billing::effectiveSettingsChecked(ctx, c, sub_id, (*current)->Settings);
  if (!eff.ok()) return eff.error();
  auto period = billedPeriod(ctx, c, sub_id);
  if (!period.ok()) return period.error();
  // The period is over: the cycle is billing the next one.
  if (now >= period->BilledThrough) return dovrindb::ErrCASPrecondition;

  int64_t days = period->WindowDays;
  int64_t fee = period->WindowFee;
  // A recorded window counts only while it ends exactly where the billed period ends. Otherwise,
  // as with an end of 0 or one from an older period, length and fee come from the effective
  // settings.
  if (period->BilledThrough != period->WindowEnd) {
    auto d = periodDays(eff->Settings);
    if (!d.ok()) return d.error();
    days = *d;
    fee = eff->Settings.RecurrentFeeMinor;
  }
  auto f = invoicing::billingFraction(ctx, c, sub_id, period->BilledThrough, now);
  if (!f.ok()) return f.error();

  int64_t credit = 0;
  if (eff->Settings.BillingType != plans::kBillingWithout) {
    auto v = planChangeAmount(fee, 1, 1, *f);
    if (!v.ok()) return v.error();
    credit = *v;
  }
  int64_t charge = 0;
  if (target.BillingType != plans::kBillingWithout) {
    auto target_days = periodDays(target);
    if (!target_days.ok()) return target_days.error();
    // The target's fee is first brought to the length of the current period and then cut to the
    // rest of it: 60000 for 360 days is 5000 for 30, and 1666 with 10 days left. Without the first
    // step a yearly fee would be set against a monthly credit.
    auto scaled = planChangeAmount(target.RecurrentFeeMinor, days, *target_days, 1);
    if (!scaled.ok()) return scaled.error();
    auto v = planChangeAmount(*scaled, 1, 1, *f);
    if (!v.ok()) return v.error();
    charge = *v;
  }
  // Both are at least 0, so the difference stays in range.
  return charge - credit;
}

}  // namespace

Result<std::vector<std::string>> HostedCredit::hostedCreditWrites(const Context& ctx, std::string_view sub_id,
                                                                  std::string_view target_plan, int64_t target_revision,
                                                                  std::string_view reservation_key) const {
  struct Priced {
    std::string Payer;
    int64_t Difference = 0;
  };
  auto priced = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Priced> {
    auto target = plans::revisionSpec(ctx, c, target_plan, target_revision);
    if (!target.ok()) return target.error();
    if (!*target) return store::ErrNoSuchPlanRevision;
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return store::ErrNoSuchSubscription;
    auto diff = planDifference(ctx, c, sub_id, *info, target_plan, target_revision, (*target)->Settings,
                               st_.NowMillis());
    if (!diff.ok()) return diff.error();
    auto payer = accounts::payerOrgOf(ctx, c, sub_id);
    if (!payer.ok()) return payer.error();
    return Priced{std::move(*payer), *diff};
  });
  if (!priced.ok()) return priced.error();
  // The amount to hold is never negative, but the quote keeps its sign so that a saving is not
  // lost. Going from 3000 to 1500 with 10 of 30 days left holds 0 and quotes -500.
  return credit_.creditAdmission(ctx, priced->Payer, sub_id, reservation_key, std::max<int64_t>(priced->Difference, 0),
                                 std::nullopt, priced->Difference);
}

Result<std::vector<std::string>> HostedCredit::hostedCreditRelease(const Context& ctx,
                                                                   std::string_view reservation_key) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    auto rs = c.Query(ctx, "SELECT xid, x_rev, org_id, state FROM credit_reservations WHERE reservation_key=" +
                               Lit(reservation_key));
    if (!rs.ok()) return rs.error();
    // An unknown key and a reservation that is no longer held both give an empty list and no
    // error, so a rollback can be built without asking first.
    if (rs->Rows.empty() || rs->Rows[0].size() < 4 || cellText(rs->Rows[0][3]) != billing::kReservationHeld) {
      return std::vector<std::string>();
    }
    const dovrindb::Row& r = rs->Rows[0];
    // The organisation whose credit the reservation holds is the one whose
    // money moves, even if the subscription's payer changed since.
    auto policy = billing::creditPolicyRow(ctx, c, cellText(r[2]));
    if (!policy.ok()) return policy.error();
    // The revision read above guards the update: of two releases built from the same row, just one
    // can go through.
    return std::vector<std::string>{
        policy->fence(st_.NowMillis()),
        Format("UPDATE credit_reservations SET state=%s WHERE xid=%s AND x_rev=%d", Lit(billing::kReservationReleased),
               Lit(cellText(r[0])), AsInt64(r[1])),
    };
  });
}

}  // namespace quarnel::planchange
