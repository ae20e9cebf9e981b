/*
 * Carries out one attempt at a plan change, from refusal checks through settlement and pricing to
 * a single batch of writes. The facts read after settlement feed prorate(), whose lines and window
 * then go into the batch, either directly or through the invoice drafter when there is something
 * to bill. Direct changes are refused when hosting is involved, while a delivered hosted change
 * brings its own target revision and fences. The order matters: settlement comes before the reads,
 * so that the row revision guarding the switch and the billed period being prorated are those it
 * left behind.
 */
#include "planchange/attempt.h"

#include <optional>
#include <utility>

#include "accounts/store.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/periods.h"
#include "billing/periods_store.h"
#include "billing/plan_operations_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/invoice_ops_store.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::planchange {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// These four wrap the general invalid-spec error, so a caller can test for that one kind while the
// message still tells which plan or revision was at fault.
const Error ErrNoSuchTargetPlan = Errorf("%w: no such plan", store::ErrInvalidPlanSpec);
const Error ErrTargetUnpublished = Errorf("%w: the target plan has no published revision", store::ErrInvalidPlanSpec);
const Error ErrCurrentRevisionMissing = Errorf("%w: current plan revision is missing", store::ErrInvalidPlanSpec);
const Error ErrTargetRevisionMissing = Errorf("%w: target plan revision is missing", store::ErrInvalidPlanSpec);

// The sold window a change records: what the new plan was sold for until
// the billed period's end.
struct SoldWindow {
  // Compared with the billed period's end to tell whether the window still applies; once a later
  // period is billed the two differ and the window is ignored.
  int64_t EndMs = 0;
  int64_t Days = 0;
  int64_t FeeMinor = 0;
};

// What a change reads before it prices.
struct ChangeFacts {
  accounts::SubRow Row;  // identity and revision guard the switch
  accounts::SubInfo Info;
  int64_t TargetRevision = 0;
  plans::PlanSpec Current;
  plans::PlanSpec Target;
  // False when the subscription already is where the request wants it; the operation is then
  // recorded without a switch, an event or any lines.
  bool Changed = false;
};

// The billing columns proration reads.
struct ClockColumns {
  int64_t BilledThrough = 0;
  int64_t BilledFrom = 0;
  SoldWindow Window;
};

Result<ClockColumns> clockColumns(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT billed_through_ms, billed_from_ms, plan_window_end_ms, plan_window_days, "
                         "plan_window_fee_minor FROM subscriptions WHERE sub_id=" + Lit(sub_id));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 5) continue;
    return ClockColumns{AsInt64(r[0]), AsInt64(r[1]), SoldWindow{AsInt64(r[2]), AsInt64(r[3]), AsInt64(r[4])}};
  }
  return store::ErrNoSuchSubscription;
}

// The priced rest of the period: its lines and the window to record.
struct Proration {
  std::vector<billing::ExtraLine> Lines;
  SoldWindow Window;
};

// The credit for the old plan and the charge for the new one over the rest
// of the billed period ending at T.
Result<Proration> prorate(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, const ChangeFacts& f,
                          int64_t now) {
  auto clock = clockColumns(ctx, c, sub_id);
  if (!clock.ok()) return clock.error();
  // Proration needs time left in a period of non-zero length. Otherwise the answer is the
  // lost-race error, so that the caller's retry settles again before pricing.
  const int64_t t = clock->BilledThrough;
  // The settle before has to have billed a period that is still running.
  if (t <= now || t == clock->BilledFrom) return dovrindb::ErrCASPrecondition;
  auto left = invoicing::billingFraction(ctx, c, sub_id, t, now);
  if (!left.ok()) return left.error();
  auto eff = billing::effectiveSettingsChecked(ctx, c, sub_id, f.Current.Settings);
  if (!eff.ok()) return eff.error();

  int64_t window_days = 0;
  int64_t current_fee = 0;
  // A window ending at T means an earlier change already happened in this period, so the credit
  // starts from what that change sold. If a plan of 36500 per 365 days was taken in a 30-day
  // period, its window fee is 36500 × 30 / 365 = 3000, and leaving it credits a share of 3000, not
  // of 36500.
  if (clock->Window.EndMs == t) {
    window_days = clock->Window.Days;
    current_fee = clock->Window.FeeMinor;
    // Checked here because planChangeAmount() would not run at all when neither plan charges a
    // fee.
    if (window_days < 1 || current_fee < 0) return store::ErrInvalidPlanSpec;
  } else {
    auto days = periodDays(eff->Settings);
    if (!days.ok()) return days.error();
    window_days = *days;
    current_fee = eff->Settings.RecurrentFeeMinor;
  }

  Proration out;
  // With a fee of 3000 and half the period left, the credit is 1500 and enters as a line of -1500.
  // An amount truncated to zero adds no line.
  if (plans::feeCharged(f.Current.Settings, f.Info.Billed)) {
    auto credit = planChangeAmount(current_fee, 1, 1, *left);
    if (!credit.ok()) return credit.error();
    if (*credit > 0) out.Lines.push_back(billing::extraLine(billing::kLinePlanChangeCredit, -*credit));
  }
  // Stays zero when the target charges no fee, so the recorded window gives a later change in this
  // period nothing to credit.
  int64_t new_fee = 0;
  if (plans::feeCharged(f.Target.Settings, f.Info.Billed)) {
    auto target_days = periodDays(f.Target.Settings);
    if (!target_days.ok()) return target_days.error();
    // The target's fee is first scaled from its own period to the window, then cut to the time
    // left. A fee of 900 per 30 days in a 365-day window becomes 10950; with a quarter left the
    // charge is 2737, truncated from 2737.5. The window keeps the full 10950, because a later
    // change applies its own remaining fraction.
    auto fee = planChangeAmount(f.Target.Settings.RecurrentFeeMinor, window_days, *target_days, 1);
    if (!fee.ok()) return fee.error();
    new_fee = *fee;
    auto charge = planChangeAmount(new_fee, 1, 1, *left);
    if (!charge.ok()) return charge.error();
    if (*charge > 0) out.Lines.push_back(billing::extraLine(billing::kLinePlanChange, *charge));
  }
  // End and length carry over unchanged and the fee alone is replaced, so successive changes
  // within one period share the same base.
  out.Window = SoldWindow{t, window_days, new_fee};
  return out;
}

// Whether a revision is delivered by hosting: limits, a plan-level
// placement or a grant placed on a server, provider or offer.
bool hostedSpec(const plans::PlanSpec& spec) {
  const plans::PlanSettings& s = spec.Settings;
  if (!spec.Limits.empty() || !s.LogicalServer.empty() || !s.PlacementProviderExt.empty() ||
      !s.PlacementOffer.empty()) {
    return true;
  }
  for (const plans::ResourceGrant& g : spec.Resources) {
    // A grant may carry a placement whose fields are all empty; that does not count as hosted.
    if (g.Placement && (!g.Placement->LogicalServer.empty() || !g.Placement->ProviderExt.empty() ||
                        !g.Placement->Offer.empty())) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> Attempts::changePlanAttempt(const Context& ctx, std::string_view sub_id,
                                                       std::string_view target_plan, std::string_view actor,
                                                       std::string_view request_id, bool self_serve,
                                                       const hosting::CloudPlanChange* hosted) const {
  std::vector<std::string> fences;
  if (hosted == nullptr) {
    // Refuses a hosted swap before settlement runs. The same rule is applied again below to the
    // specs actually used, since the plan or its head may have moved by then.
    if (Error err = checkCloudPlanChange(ctx, sub_id, target_plan)) return err;
  } else {
    if (hosted_ == nullptr) return store::ErrNoHostedInstance;
    auto delivered = hosted_->cloudDeliveryFences(ctx, *hosted);
    if (!delivered.ok()) return delivered.error();
    fences = std::move(*delivered);
  }

  // One reading of the clock serves settlement, the trial test, proration and the written
  // timestamps, so they cannot disagree about the moment of the change.
  const int64_t now = st_.NowMillis();
  // Has to precede the row read below: settlement can alter the subscription, and a revision read
  // earlier would then no longer match in the guarded update.
  if (Error err = cycle_.settleSubscription(ctx, sub_id, now, actor).Err) return err;

  ChangeFacts f;
  Error read = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto row = accounts::subscriptionRow(ctx, c, sub_id);
    if (!row.ok()) return row.error();
    if (!row->Found) return store::ErrNoSuchSubscription;
    if (row->Status != accounts::kSubActive) return store::ErrInvoiceStatus;
    f.Row = std::move(*row);
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return store::ErrNoSuchSubscription;
    f.Info = std::move(*info);
    // A delivered change was prepared from a particular plan and revision; if the subscription is
    // no longer there, its delivery does not fit and the attempt stops.
    if (hosted != nullptr &&
        (f.Info.PlanID != hosted->SourcePlan || f.Info.PlanRevision != hosted->SourceRevision)) {
      return store::ErrRequestIDReused;
    }
    return Error();
  });
  if (read) return read;

  if (self_serve) {
    auto sellable = periods_.PlanSellableSelfServe(ctx, target_plan);
    if (!sellable.ok()) return sellable.error();
    if (!*sellable) return store::ErrPlanRetired;
  }
  read = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto status = plans::planStatusOf(ctx, c, target_plan);
    // A missing plan is refused with the head's answer below.
    if (!status.ok() && !Is(status.error(), store::ErrNoSuchPlan)) return status.error();
    // Retirement blocks direct changes but not a hosted one, which has already been delivered.
    if (status.ok() && *status == plans::kPlanRetired && hosted == nullptr) return store::ErrPlanRetired;
    auto head = plans::planHead(ctx, c, target_plan);
    if (!head.ok()) return head.error();
    if (!head->Found) return ErrNoSuchTargetPlan;
    // A hosted change keeps the revision it was delivered for, even if the head has advanced
    // since; a direct change takes the head as it stands now.
    f.TargetRevision = hosted != nullptr ? hosted->TargetRevision : head->HeadRevision;
    if (f.TargetRevision == 0) return ErrTargetUnpublished;
    auto current = plans::revisionSpec(ctx, c, f.Info.PlanID, f.Info.PlanRevision);
    if (!current.ok() || !*current) return ErrCurrentRevisionMissing;
    f.Current = std::move(**current);
    auto target = plans::revisionSpec(ctx, c, target_plan, f.TargetRevision);
    if (!target.ok() || !*target) return ErrTargetRevisionMissing;
    f.Target = std::move(**target);
    return plans::validateTrialGuarantee(f.Target.Settings);
  });
  if (read) return read;
  if (hosted == nullptr) {
    if (Error err = rejectHostedSwap(ctx, sub_id, f.Current, f.Target)) return err;
  }
  // A direct request for the current plan is no change even when its head is newer: on revision 2
  // with head 3, the subscription stays on 2. A hosted change may move between revisions of one
  // plan.
  f.Changed = target_plan != f.Info.PlanID || (hosted != nullptr && f.TargetRevision != f.Info.PlanRevision);

  // The lines and window of the change, and the end of the billed period
  // its invoice covers.
  struct Priced {
    Proration Change;
    int64_t PeriodEnd = 0;
  };
  // Zero means no trial, and the end is exclusive: at exactly TrialEndsAt the change is prorated.
  const bool in_trial = f.Info.TrialEndsAt != 0 && now < f.Info.TrialEndsAt;
  auto priced = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Priced> {
    if (f.Changed && !in_trial) {
      auto p = prorate(ctx, c, sub_id, f, now);
      if (!p.ok()) return p.error();
      const int64_t end = p->Window.EndMs;
      return Priced{std::move(*p), end};
    }
    auto clock = clockColumns(ctx, c, sub_id);
    if (!clock.ok()) return clock.error();
    // Nothing is priced in a trial or without a switch. A window ending now, with no days and no
    // fee, cannot pass for the current one later, because prorate() requires a period end beyond
    // its own clock. The billed end is still returned, for an agreed quote may add a line below.
    return Priced{Proration{{}, SoldWindow{now, 0, 0}}, clock->BilledThrough};
  });
  if (!priced.ok()) return priced.error();
  Proration& p = priced->Change;

  const std::string key = planOperationKey(sub_id, request_id);
  if (hosted != nullptr && f.Changed) {
    auto agreed = credit_.frozenPlanCharge(ctx, key);
    if (!agreed.ok()) return agreed.error();
    // The held quote replaces both the credit and the charge, while the window keeps the computed
    // values. The line is added whatever its amount, so even a quote of zero goes through the
    // drafter.
    if (agreed->Held) p.Lines = {billing::extraLine(billing::kLinePlanChangeAgreed, agreed->QuoteMinor)};
  }

  // Builds the batch once the invoice id is known: called with an empty id when there is nothing
  // to bill, otherwise handed to the drafter. It captures by reference, so it must not outlive
  // this call.
  auto statements = [&](const std::string& invoice_id) {
    std::vector<std::string> out;
    if (f.Changed) {
      // The update matches just the row revision read after settlement; a subscription written to
      // in between is left untouched by it.
      out.push_back(Format(
          "UPDATE subscriptions SET plan_id=%s, plan_revision=%d, interval_json='', plan_window_end_ms=%d, "
          "plan_window_days=%d, plan_window_fee_minor=%d, updated=%d WHERE xid=%s AND x_rev=%d",
          Lit(target_plan), f.TargetRevision, p.Window.EndMs, p.Window.Days, p.Window.FeeMinor, now,
          Lit(f.Row.Xid), f.Row.Rev));
    } else {
      // Even without a switch, the batch writes to the row under the revision that was read.
      out.push_back(accounts::subTouch({f.Row.Xid, f.Row.Rev}, now));
    }
    out.push_back(billing::planChangeOperationInsert({.Xid = {},
                                                      .Key = key,
                                                      .SubID = std::string(sub_id),
                                                      .TargetPlan = std::string(target_plan),
                                                      .InvoiceID = invoice_id,
                                                      .Actor = std::string(actor),
                                                      .ResourceKeys = {},
                                                      .Done = !f.Changed,
                                                      .Created = now}));
    if (f.Changed) {
      store::EventSpec ev;
      ev.Type = "subscription.plan_changed";
      ev.Aggregate = "subscription";
      ev.AggregateID = std::string(sub_id);
      ev.Actor = std::string(actor);
      ev.OrgID = f.Info.OwnerOrg;
      // Sharing the operation's key ties the event to this request, so a retry carries the same
      // dedupe key.
      ev.DedupeKey = key;
      ev.Data = {{"from_plan", f.Info.PlanID},
                 {"from_revision", f.Info.PlanRevision},
                 {"to_plan", std::string(target_plan)},
                 {"to_revision", f.TargetRevision},
                 {"invoice_id", invoice_id}};
      out.push_back(store::evInsert(ev, st_.Time()));
    }
    out.insert(out.end(), fences.begin(), fences.end());
    return out;
  };

  // Reached in a trial, without a switch, or when both amounts came to zero. The batch then runs
  // on its own, and the empty id is what the operation row and the result carry.
  if (p.Lines.empty()) {
    Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, statements("")); });
    if (err) return err;
    return std::string();
  }
  invoicing::draftOptions options;
  options.reservationKey = key;
  // Passing the builder lets the drafter supply its invoice id, so the switch and the draft are
  // written together.
  options.extraWrites = statements;
  auto drafted = drafts_.draftInvoiceAttempt(ctx, sub_id, now, priced->PeriodEnd, actor, p.Lines, "", false, &options);
  if (!drafted.ok()) return drafted.error();
  return drafted->InvoiceID;
}

Error Attempts::checkCloudPlanChange(const Context& ctx, std::string_view sub_id,
                                            std::string_view target_plan) const {
  struct Specs {
    plans::PlanSpec Current;
    plans::PlanSpec Target;
  };
  auto specs = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Specs> {
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return store::ErrNoSuchSubscription;
    auto current = plans::revisionSpec(ctx, c, info->PlanID, info->PlanRevision);
    if (!current.ok()) return current.error();
    auto head = plans::planHead(ctx, c, target_plan);
    if (!head.ok()) return head.error();
    // The current spec, the target plan and a published head are all required, as the hosting test
    // below needs both specs.
    if (!*current || !head->Found || head->HeadRevision == 0) return store::ErrInvalidPlanSpec;
    auto target = plans::revisionSpec(ctx, c, target_plan, head->HeadRevision);
    if (!target.ok()) return target.error();
    if (!*target) return store::ErrInvalidPlanSpec;
    return Specs{std::move(**current), std::move(**target)};
  });
  if (!specs.ok()) return specs.error();
  return rejectHostedSwap(ctx, sub_id, specs->Current, specs->Target);
}

Error Attempts::rejectHostedSwap(const Context& ctx, std::string_view sub_id, const plans::PlanSpec& current,
                                        const plans::PlanSpec& target) const {
  // The specs are tested first, so the refusal holds even when there is no hosting service to ask.
  if (hostedSpec(current) || hostedSpec(target)) return ErrHostedPlanChange;
  if (hosted_ == nullptr) return Error();
  auto instance = hosted_->CloudInstanceBySub(ctx, sub_id);
  if (!instance.ok()) return instance.error();
  // An existing instance blocks the swap although neither spec mentions hosting.
  if (instance->Found) return ErrHostedPlanChange;
  return Error();
}

}  // namespace quarnel::planchange
