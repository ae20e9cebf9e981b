/*
 * Ends a subscription at once and settles its money first, by one of two routes. Inside the
 * money-back window the adjustment store takes everything back in one batch; outside it, and
 * outside a trial, the unused share of the billed period is drafted and issued as a credit note.
 * Termination follows, then a second look for a period billed in the meantime, then the event.
 * These steps commit separately, so their order matters: the money comes before the termination,
 * and a repeat finds the earlier credit note by its operation key. All amounts rest on one clock
 * reading passed down from the start.
 */
#include "invoicing/cancellation.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/lines.h"
#include "billing/periods.h"
#include "billing/periods_store.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/adjustments_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/payments_store.h"
#include "plans/spec.h"
#include "plans/store.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::invoicing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// Wraps ErrInvalidPlanSpec, so callers testing for that error with Is match this one too, while
// the message says what really happened.
const Error ErrAlreadyTerminated = Errorf("%w: the subscription is already terminated", store::ErrInvalidPlanSpec);

// Put before the caller's reason on the money-back route, so that the ledger notes show why the
// invoices were taken back. The event carries the bare reason.
constexpr std::string_view kMoneyBackReason = "money-back guarantee: ";

}  // namespace

// Depends on the subscription alone, not on the time, so a later try computes the same key.
// creditRacedPeriods appends ":" and a period's start to it, which keeps those notes apart from
// this one.
std::string cancelOperationKey(std::string_view sub_id) { return "cancel:" + std::string(sub_id); }

namespace {

// trunc(fee × the share of [start, end) left at `now`), as a floating
// product, unlike a plan change's exact arithmetic: a third of 3000
// credits 1000 here and 999 there.
Result<int64_t> floatingRest(int64_t fee, double left) {
  const double v = std::trunc(static_cast<double>(fee) * left);
  // The bound is 2^63, which a double holds exactly, unlike the largest int64. Converting a value
  // at or above it would be undefined behaviour, and writing the test as a negated "less than"
  // turns away NaN as well. Callers pass no negative fee.
  if (!(v < 9223372036854775808.0)) return store::ErrInvalidPlanSpec;
  return static_cast<int64_t>(v);
}

// The fee the rest of a billed period is credited at: the plan's, or what
// a plan change sold the period ending at `end` for.
Result<int64_t> periodFee(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                          const accounts::SubInfo& info, int64_t end, const dovrindb::Row* window) {
  auto spec = plans::revisionSpec(ctx, c, info.PlanID, info.PlanRevision);
  if (!spec.ok() || !*spec) return plans::ErrRevisionMissing;
  // A fee of 0 is not an error: the callers take it as nothing to credit.
  if (!plans::feeCharged((*spec)->Settings, info.Billed)) return int64_t{0};
  const billing::EffectiveSettings eff = billing::effectiveSettings(ctx, c, sub_id, (*spec)->Settings);
  // As plan change pricing and the hosted credit take it: the plan's own
  // fee would credit what the change never charged.
  if (window != nullptr && AsInt64((*window)[0]) == end) {
    // The window row holds end, days and fee, in that order. It counts only when it ends exactly
    // where the billed period does; a window of another period falls through to the plan's fee.
    // Days below 1 or a negative fee mean the row cannot be priced, so the cancellation stops.
    if (AsInt64((*window)[1]) < 1 || AsInt64((*window)[2]) < 0) return store::ErrInvalidPlanSpec;
    return AsInt64((*window)[2]);
  }
  // Taken from the settings in effect for this subscription, not straight from the plan's
  // revision.
  return eff.Settings.RecurrentFeeMinor;
}

}  // namespace

Result<Cancellations::Credited> Cancellations::creditRestOfPeriod(const Context& ctx, std::string_view sub_id,
                                                                  const accounts::SubInfo& info, int64_t now,
                                                                  std::string_view actor) const {
  const std::string key = cancelOperationKey(sub_id);
  // A credit note drafted by an earlier try is the one issued: the rest of
  // the period is credited once.
  auto earlier = ops_.invoiceForOperation(ctx, key);
  // Voided or refunded by an operator: taken back on purpose, never redrafted.
  if (!earlier.ok() && Is(earlier.error(), store::ErrInvoiceStatus)) return Credited{};
  if (!earlier.ok()) return earlier.error();
  if (*earlier) {
    // Issued again without asking how far the earlier try got: it may have stopped before issuing
    // or after it. The amount is the note's own, negated, and is not recomputed for the later
    // `now`: a note of -1000 reports 1000 even if a day has passed since.
    if (Error err = payments_.IssueInvoice(ctx, (*earlier)->InvoiceID, actor)) return err;
    return Credited{false, -(*earlier)->TotalMinor, (*earlier)->PeriodEnd};
  }

  auto rest = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Credited> {
    auto rs = c.Query(ctx, "SELECT billed_through_ms, plan_window_end_ms, plan_window_days, plan_window_fee_minor "
                           "FROM subscriptions WHERE sub_id=" + Lit(sub_id));
    if (!rs.ok()) return rs.error();
    // No row means that the subscription has gone; the caller then ends without terminating
    // anything.
    if (rs->Rows.empty() || rs->Rows[0].size() < 4) return Credited{true, 0, std::nullopt};
    const dovrindb::Row& r = rs->Rows[0];
    const int64_t t = AsInt64(r[0]);
    // The billed period is already over, so nothing is left to credit. `t` is still returned,
    // because creditRacedPeriods starts looking from there.
    if (t <= now) return Credited{false, 0, t};
    // Drops the first column, so that periodFee sees the window's end, days and fee at 0, 1 and 2.
    const dovrindb::Row window(r.begin() + 1, r.end());
    auto fee = periodFee(ctx, c, sub_id, info, t, &window);
    if (!fee.ok()) return fee.error();
    auto left = billingFraction(ctx, c, sub_id, t, now);
    if (!left.ok()) return left.error();
    if (*fee <= 0) return Credited{false, 0, t};
    auto v = floatingRest(*fee, *left);
    if (!v.ok()) return v.error();
    return Credited{false, *v, t};
  });
  // Passes on an error, a vanished subscription or a zero amount; no note is drafted for any of
  // them.
  if (!rest.ok() || rest->Vanished || rest->Amount <= 0) return rest;
  // The note runs from now to the end of the billed period with a single negative line: 3000 with
  // a third left gives -1000. The draft is stored under the key before it is issued, so if issuing
  // fails, the next try picks up this draft.
  auto drafted =
      drafts_.draftInvoiceOperation(ctx, sub_id, now, *rest->BilledThrough, actor,
                                    {billing::extraLine(billing::kLinePlanCancelCredit, -rest->Amount)}, key, false);
  if (!drafted.ok()) return drafted.error();
  if (Error err = payments_.IssueInvoice(ctx, drafted->InvoiceID, actor)) return err;
  return Credited{false, -drafted->TotalMinor, rest->BilledThrough};
}

Result<int64_t> Cancellations::creditRacedPeriods(const Context& ctx, std::string_view sub_id,
                                                  const accounts::SubInfo& info, int64_t billed_through,
                                                  int64_t now, std::string_view actor) const {
  struct Raced {
    int64_t Start = 0, End = 0, Credit = 0;
  };
  // Terminated now, so no settle drafts another period: what one drafted
  // after the credit read the clock is all there is.
  auto raced = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Raced>> {
    auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
    if (!invoices.ok()) return invoices.error();
    std::vector<Raced> out;
    for (const billing::Invoice& inv : *invoices) {
      // Keeps periods that start at or after `billed_through` and contain `now`, the end excluded.
      // That can only match when `billed_through` is not after `now`, that is, when the period
      // known before had run out. Billed through 1 April, cancelled on 16 April, April billed
      // meanwhile: half of it is left, and a fee of 3000 credits 1500.
      if (inv.PeriodStart < billed_through || inv.PeriodStart > now || now >= inv.PeriodEnd) continue;
      // These have already been taken back, so crediting them would return the money twice.
      if (inv.Status == billing::kInvoiceVoided || inv.Status == billing::kInvoiceRefunded) continue;
      auto kind = invoiceUsageKind(ctx, c, inv.InvoiceID);
      if (!kind.ok()) return kind.error();
      // Other invoices can cover the same dates, credit notes among them; only a period's own
      // invoice is credited.
      if (!kind->PeriodInvoice) continue;
      // No window is passed, so the fee is the one in effect for the subscription and not a price
      // from a plan change.
      auto fee = periodFee(ctx, c, sub_id, info, inv.PeriodEnd, nullptr);
      if (!fee.ok()) return fee.error();
      const double end = static_cast<double>(inv.PeriodEnd);
      // The filter above ensures start <= now < end, so the divisor is above 0.
      const double left =
          std::clamp((end - static_cast<double>(now)) / (end - static_cast<double>(inv.PeriodStart)), 0.0, 1.0);
      // A negative fee would turn the credit into a charge; it is taken as 0, and such a period
      // gets no note.
      auto v = floatingRest(std::max<int64_t>(*fee, 0), left);
      if (!v.ok()) return v.error();
      if (*v > 0) out.push_back({inv.PeriodStart, inv.PeriodEnd, *v});
    }
    return out;
  });
  if (!raced.ok()) return raced.error();
  // Added up in 128 bits and checked once at the end, so that a sum beyond int64 is reported
  // instead of wrapping.
  Int128Acc credited;
  for (const Raced& r : *raced) {
    auto drafted = drafts_.draftInvoiceOperation(ctx, sub_id, now, r.End, actor,
                                                 {billing::extraLine(billing::kLinePlanCancelCredit, -r.Credit)},
                                                 Format("%s:%d", cancelOperationKey(sub_id), r.Start), false);
    if (!drafted.ok()) return drafted.error();
    if (Error err = payments_.IssueInvoice(ctx, drafted->InvoiceID, actor)) return err;
    credited.Add(-drafted->TotalMinor);
  }
  std::optional<int64_t> sum = credited.Get();
  if (!sum) return store::ErrInvalidPlanSpec;
  return *sum;
}

Error Cancellations::CancelSubscriptionNow(const Context& ctx, std::string_view sub_id, std::string_view reason,
                                          std::string_view actor) const {
  struct Start {
    accounts::SubInfo Info;
    int64_t MoneyBackUntil = 0;
  };
  // Read once and used for the window, the credited share and the event's key, so they cannot
  // disagree when a boundary passes during the call.
  const int64_t now = st_.NowMillis();
  auto start = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Start> {
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return store::ErrNoSuchSubscription;
    auto status = accounts::subscriptionStatus(ctx, c, sub_id);
    if (!status.ok() || !status->Found) return store::ErrNoSuchSubscription;
    // Checked before any money moves, so cancelling a terminated subscription credits nothing and
    // writes no second event.
    if (status->Text == accounts::kSubTerminated) return ErrAlreadyTerminated;
    return Start{std::move(*info), billing::moneyBackUntil(ctx, c, sub_id)};
  });
  if (!start.ok()) return start.error();

  // The last millisecond of the window still counts; a value of 0 means there is no window.
  const bool money_back = start->MoneyBackUntil > 0 && now <= start->MoneyBackUntil;
  MoneyBack took;
  int64_t credited = 0;
  std::optional<int64_t> billed_through;  // set when the rest was credited
  if (money_back) {
    auto back = adjustments_.TakeBackSubscription(ctx, sub_id, std::string(kMoneyBackReason) + std::string(reason),
                                                  actor);
    if (!back.ok()) return back.error();
    took = *back;
  } else if (start->Info.TrialEndsAt == 0 || now >= start->Info.TrialEndsAt) {
    // Reached without a trial or from the very millisecond it ends. Inside a trial nothing is
    // credited and `billed_through` stays unset, which also skips the search for raced periods.
    auto credit = creditRestOfPeriod(ctx, sub_id, start->Info, now, actor);
    if (!credit.ok()) return credit.error();
    if (credit->Vanished) return Error();  // the subscription vanished meanwhile
    credited = credit->Amount;
    billed_through = credit->BilledThrough;
  }

  // Comes after the money on purpose: if the credit or the take-back fails, the subscription is
  // still active and the cancellation can be repeated. Terminated first, it would be refused
  // above.
  if (Error err = lifecycle_.terminate(ctx, sub_id, actor)) return err;
  if (billed_through) {
    // A settle that billed the next period while this ran: credited as if
    // it had billed it just before.
    auto raced = creditRacedPeriods(ctx, sub_id, start->Info, *billed_through, now, actor);
    if (!raced.ok()) return raced.error();
    credited += *raced;
  }
  store::EventSpec ev;
  ev.Type = "subscription.cancelled_now";
  ev.Aggregate = "subscription";
  ev.AggregateID = std::string(sub_id);
  ev.Actor = std::string(actor);
  ev.OrgID = start->Info.OwnerOrg;
  ev.DedupeKey = Format("sub:%s:cancelled_now:%d", sub_id, now);
  ev.Data = {{"reason", std::string(reason)},
             {"money_back", money_back},
             {"refunded_minor", took.RefundedMinor},
             {"credited_minor", credited}};
  // These keys appear on the money-back route only; elsewhere they are left out, not written as 0.
  if (money_back) {
    ev.Data["refunded_to_wallet_minor"] = took.ToWalletMinor;
    ev.Data["credit_notes_voided_minor"] = took.CreditNotesVoidedMinor;
    ev.Data["netted_minor"] = took.NettedMinor;
  }
  (void)store::AppendEvent(st_, ctx, ev);  // best effort: the cancellation stands without it
  return Error();
}

}  // namespace quarnel::invoicing
