/*
 * Moves a subscription to another plan, or ends it at once, and settles the money for the billed
 * period still running. A plan change first settles the subscription, then reads its facts, prices
 * the rest of the period, and writes the switch, its operation record and its event in one batch,
 * through an invoice draft when there are lines to bill. Subscriptions or plans delivered by
 * hosting are refused unless the caller passes a prepared hosted change. An immediate cancellation
 * either takes invoices back under the money-back guarantee or credits the unused rest of the
 * period, and terminates the subscription after that. Keys derived from the subscription tie
 * repeated tries to the same operation.
 */
#include "invoicing/plan_change_store.h"

#include <cmath>
#include <optional>
#include <utility>

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/periods.h"
#include "billing/periods_store.h"
#include "billing/plan_operations_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/adjustments_store.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/payments_store.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::invoicing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// These errors wrap store::ErrInvalidPlanSpec through %w, so a caller testing with Is for that
// error matches them all while the text tells the cases apart.
const Error ErrNoSuchTargetPlan = Errorf("%w: no such plan", store::ErrInvalidPlanSpec);
const Error ErrTargetUnpublished = Errorf("%w: the target plan has no published revision", store::ErrInvalidPlanSpec);
const Error ErrCurrentRevisionMissing = Errorf("%w: current plan revision is missing", store::ErrInvalidPlanSpec);
const Error ErrTargetRevisionMissing = Errorf("%w: target plan revision is missing", store::ErrInvalidPlanSpec);
const Error ErrRevisionMissing = Errorf("%w: plan revision is missing", store::ErrInvalidPlanSpec);
const Error ErrAlreadyTerminated = Errorf("%w: the subscription is already terminated", store::ErrInvalidPlanSpec);

constexpr std::string_view kMoneyBackReason = "money-back guarantee: ";

// A fee is never charged when its plan is without billing or the
// subscription is not invoiced: a credit for it would pay out money never
// taken.
bool feeCharged(const plans::PlanSettings& s, bool billed) { return billed && s.BillingType != plans::kBillingWithout; }


// The sold window a change records: what the new plan was sold for until
// the billed period's end.
struct SoldWindow {
  // Compared with billed_through_ms: the window counts for pricing when the two are equal, and is
  // ignored once the billed period has moved on.
  int64_t EndMs = 0;
  int64_t Days = 0;
  // The fee for the whole window, not for the part left at the time of the change; a later change
  // applies its own remaining fraction to it.
  int64_t FeeMinor = 0;
};

// What a change reads before it prices.
struct ChangeFacts {
  accounts::SubRow Row;  // identity and revision guard the switch
  accounts::SubInfo Info;
  // The plan head's revision, or the one pinned by a hosted change; 0 is refused as unpublished.
  int64_t TargetRevision = 0;
  plans::PlanSpec Current;
  plans::PlanSpec Target;
  // False when the request lands on what the subscription already has; the operation is then
  // recorded as done, with no plan switch and no event.
  bool Changed = false;
};

// The billing columns proration reads.
struct ClockColumns {
  int64_t BilledThrough = 0;
  int64_t BilledFrom = 0;
  SoldWindow Window;
};

// Returns the first row that has all five columns. No such row means ErrNoSuchSubscription, so
// callers never price from zeroed columns.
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

// Amounts are signed: credits are passed in negated, charges positive.
billing::ExtraLine extraLine(std::string_view key, int64_t amount) {
  return billing::ExtraLine{std::string(key), 1, amount, amount};
}

// The credit for the old plan and the charge for the new one over the rest
// of the billed period ending at T.
Result<Proration> prorate(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, const ChangeFacts& f,
                          int64_t now) {
  // The clock is read again here rather than carried over from earlier reads, so it reflects what
  // the settle has just billed.
  auto clock = clockColumns(ctx, c, sub_id);
  if (!clock.ok()) return clock.error();
  const int64_t t = clock->BilledThrough;
  // The settle before has to have billed a period that is still running.
  if (t <= now || t == clock->BilledFrom) return dovrindb::ErrCASPrecondition;
  auto left = billingFraction(ctx, c, sub_id, t, now);
  if (!left.ok()) return left.error();
  // The old plan is priced from the subscription's effective settings, while whether it is charged
  // at all is decided below from the plan revision's own settings.
  auto eff = billing::effectiveSettingsChecked(ctx, c, sub_id, f.Current.Settings);
  if (!eff.ok()) return eff.error();

  int64_t window_days = 0;
  int64_t current_fee = 0;
  // A window ending at t was recorded by an earlier change in this same period. What was sold then
  // is credited, not the plan's list fee: if that change recorded 10 days for 1000, the credit is
  // a share of 1000 even when the plan costs 3000 a month.
  if (clock->Window.EndMs == t) {
    window_days = clock->Window.Days;
    current_fee = clock->Window.FeeMinor;
    // A fee of 0 is valid, since a change to a plan that is not charged records exactly that; a
    // window without days could not scale the new fee.
    if (window_days < 1 || current_fee < 0) return store::ErrInvalidPlanSpec;
  } else {
    auto days = periodDays(eff->Settings);
    if (!days.ok()) return days.error();
    window_days = *days;
    current_fee = eff->Settings.RecurrentFeeMinor;
  }

  Proration out;
  if (feeCharged(f.Current.Settings, f.Info.Billed)) {
    auto credit = planChangeAmount(current_fee, 1, 1, *left);
    if (!credit.ok()) return credit.error();
    // Zero amounts add no line. When neither side yields one, the caller switches the plan without
    // drafting an invoice.
    if (*credit > 0) out.Lines.push_back(extraLine(billing::kLinePlanChangeCredit, -*credit));
  }
  // Stays 0 when the target is not charged, and that 0 goes into the window, so the next change in
  // this period credits nothing for it.
  int64_t new_fee = 0;
  if (feeCharged(f.Target.Settings, f.Info.Billed)) {
    auto target_days = periodDays(f.Target.Settings);
    if (!target_days.ok()) return target_days.error();
    // Rescales the target's fee from its own period to the window. A fee of 3000 for 30 days over
    // a 10-day window becomes 1000; with half of the period left, the charge below is 500.
    auto fee = planChangeAmount(f.Target.Settings.RecurrentFeeMinor, window_days, *target_days, 1);
    if (!fee.ok()) return fee.error();
    new_fee = *fee;
    auto charge = planChangeAmount(new_fee, 1, 1, *left);
    if (!charge.ok()) return charge.error();
    if (*charge > 0) out.Lines.push_back(extraLine(billing::kLinePlanChange, *charge));
  }
  // The length carries over from the window or period before, so several changes in one period are
  // all priced over the same number of days.
  out.Window = SoldWindow{t, window_days, new_fee};
  return out;
}

// Whether a revision is delivered by hosting: limits, a plan-level
// placement or a grant placed on a server, provider or offer.
bool hostedSpec(const plans::PlanSpec& spec) {
  // One sign is enough. A grant without a placement, or with a placement whose three fields are
  // empty, does not count.
  const plans::PlanSettings& s = spec.Settings;
  if (!spec.Limits.empty() || !s.LogicalServer.empty() || !s.PlacementProviderExt.empty() ||
      !s.PlacementOffer.empty()) {
    return true;
  }
  for (const plans::ResourceGrant& g : spec.Resources) {
    if (g.Placement && (!g.Placement->LogicalServer.empty() || !g.Placement->ProviderExt.empty() ||
                        !g.Placement->Offer.empty())) {
      return true;
    }
  }
  return false;
}

// The paid or issued invoices a money-back cancellation takes back.
bool takenBackAtCancel(const billing::Invoice& inv) {
  return inv.TotalMinor > 0 && (inv.Status == billing::kInvoicePaid || inv.Status == billing::kInvoiceIssued);
}

// The money-back: each paid invoice above 0 refunded, each issued one
// voided, in the database's order; the amount refunded. The first failure
// stops it, what was taken back before stays.
Result<int64_t> takeBackInvoices(const Context& ctx, store::Store& st, std::string_view sub_id, std::string_view reason,
                                 std::string_view actor) {
  // Invoices whose status is no longer paid or issued are skipped, which lets a later run continue
  // after one that stopped halfway.
  auto invoices = billing::InvoiceStore(st).SubscriptionInvoices(ctx, sub_id);
  if (!invoices.ok()) return invoices.error();
  const std::string why = std::string(kMoneyBackReason) + std::string(reason);
  const AdjustmentStore adjustments(st);
  // Summed in 128 bits, so adding cannot wrap; a total that does not fit 64 bits ends in an error
  // instead of a wrong amount.
  Int128Acc refunded;
  for (const billing::Invoice& inv : *invoices) {
    if (!takenBackAtCancel(inv)) continue;
    const bool paid = inv.Status == billing::kInvoicePaid;
    Error err = paid ? adjustments.RefundInvoice(ctx, inv.InvoiceID, why, actor)
                     : adjustments.VoidInvoice(ctx, inv.InvoiceID, why, actor);
    // The new error still wraps ErrInvoiceStatus, so callers match it as before. If the paid
    // amount cannot be read, the original error is returned below.
    if (err && Is(err, store::ErrInvoiceStatus)) {
      // Name the invoice that blocks and what was paid on it.
      auto so_far = billing::LedgerStore(st).invoicePaidSoFar(ctx, inv.InvoiceID);
      if (so_far.ok()) {
        return Errorf("%w: invoice %s has %d of %d paid", store::ErrInvoiceStatus, inv.InvoiceID, *so_far,
                      inv.TotalMinor);
      }
    }
    if (err) return err;
    // Voided invoices took no money and stay out of the sum: a paid 3000 and an issued 2000 return
    // 3000.
    if (paid) refunded.Add(inv.TotalMinor);
  }
  std::optional<int64_t> sum = refunded.Get();
  if (!sum) return store::ErrInvalidPlanSpec;
  return *sum;
}

// The rest of the billed period credited on an issued credit note; the
// amount, none when the subscription vanished.
Result<std::optional<int64_t>> creditRestOfPeriod(const Context& ctx, store::Store& st, const DraftStore& drafts,
                                                  std::string_view sub_id, const accounts::SubInfo& info, int64_t now,
                                                  std::string_view actor) {
  // Built from the subscription alone, without a request id, so every try to cancel it finds the
  // same credit note.
  const std::string key = cancelOperationKey(sub_id);
  const PaymentStore payments(st);
  // A credit note drafted by an earlier try is the one issued: the rest of
  // the period is credited once.
  auto earlier = InvoiceOpsStore(st).invoiceForOperation(ctx, key);
  // Voided or refunded by an operator: taken back on purpose, never redrafted.
  if (!earlier.ok() && Is(earlier.error(), store::ErrInvoiceStatus)) return std::optional<int64_t>(0);
  if (!earlier.ok()) return earlier.error();
  // The earlier draft is issued with the amount it was drafted with; nothing is priced again,
  // although less of the period may be left by now.
  if (*earlier) {
    if (Error err = payments.IssueInvoice(ctx, (*earlier)->InvoiceID, actor)) return err;
    // A credit note's total is negative, so a total of -1000 is reported as 1000 credited.
    return std::optional<int64_t>(-(*earlier)->TotalMinor);
  }

  struct Rest {
    bool Vanished = false;
    int64_t PeriodEnd = 0;
    int64_t Credit = 0;  // 0: nothing to credit
  };
  auto rest = st.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Rest> {
    auto rs = c.Query(ctx, "SELECT billed_through_ms FROM subscriptions WHERE sub_id=" + Lit(sub_id));
    if (!rs.ok()) return rs.error();
    // Reported as a value, not an error: the caller turns it into an empty optional, and the
    // cancellation ends quietly.
    if (rs->Rows.empty() || rs->Rows[0].empty()) return Rest{true};
    const int64_t t = AsInt64(rs->Rows[0][0]);
    // The billed period is already over, so nothing paid for is left unused.
    if (t <= now) return Rest{false, t, 0};
    auto spec = plans::revisionSpec(ctx, c, info.PlanID, info.PlanRevision);
    if (!spec.ok() || !*spec) return ErrRevisionMissing;
    const billing::EffectiveSettings eff = billing::effectiveSettings(ctx, c, sub_id, (*spec)->Settings);
    auto left = billingFraction(ctx, c, sub_id, t, now);
    if (!left.ok()) return left.error();
    const int64_t fee = eff.Settings.RecurrentFeeMinor;
    if (!feeCharged((*spec)->Settings, info.Billed) || fee <= 0) return Rest{false, t, 0};
    // A floating product, unlike a plan change's exact arithmetic: a third
    // of 3000 credits 1000 here and 999 there.
    const double v = std::trunc(static_cast<double>(fee) * *left);
    // Written as a negated comparison so that NaN is refused along with values from 2^63 up, whose
    // cast to int64_t would be undefined. The truncation drops fractions of a minor unit: half of
    // 1999 credits 999.
    if (!(v < 9223372036854775808.0)) return store::ErrInvalidPlanSpec;
    return Rest{false, t, static_cast<int64_t>(v)};
  });
  if (!rest.ok()) return rest.error();
  if (rest->Vanished) return std::optional<int64_t>();
  if (rest->Credit <= 0) return std::optional<int64_t>(0);
  // Drafting under the key comes before issuing. If issuing fails, the next try finds this draft
  // through the key and issues it instead of crediting a second time.
  auto drafted = drafts.draftInvoiceOperation(ctx, sub_id, now, rest->PeriodEnd, actor,
                                               {extraLine(billing::kLinePlanCancelCredit, -rest->Credit)}, key, false);
  if (!drafted.ok()) return drafted.error();
  if (Error err = payments.IssueInvoice(ctx, drafted->InvoiceID, actor)) return err;
  return std::optional<int64_t>(-drafted->TotalMinor);
}

}  // namespace

// Makes one try at the change and returns the drafted invoice's id, or an empty string when there
// was nothing to bill. A non-null hosted carries a change prepared for a hosted instance: it skips
// the hosted refusals, pins the target revision and adds its fences to the writes. Every check and
// price comes before the final batch, so a refusal leaves the plan as it was, though the settle
// may already have billed.
Result<std::string> PlanChangeStore::changePlanAttempt(const Context& ctx, std::string_view sub_id,
                                                       std::string_view target_plan, std::string_view actor,
                                                       std::string_view request_id, bool self_serve,
                                                       const hosting::CloudPlanChange* hosted) const {
  std::vector<std::string> fences;
  // Refuses a hosted subscription or plan before the settle below can bill anything. The same rule
  // is applied again later, on the specs read after the settle.
  if (hosted == nullptr) {
    if (Error err = checkCloudPlanChange(ctx, sub_id, target_plan)) return err;
  } else {
    if (hosted_ == nullptr) return store::ErrNoHostedInstance;
    auto delivered = hosted_->cloudDeliveryFences(ctx, *hosted);
    if (!delivered.ok()) return delivered.error();
    // Kept until the final batch, so the fences are written together with the plan switch.
    fences = std::move(*delivered);
  }

  // Read once: the settle, the trial test, the proration and the written timestamps all have to
  // agree on the same moment.
  const int64_t now = st_.NowMillis();
  // Has to come before the proration, which refuses to price unless the billed period ends after
  // now.
  if (Error err = CycleStore(st_, drafts_).settleSubscription(ctx, sub_id, now, actor).Err) return err;

  ChangeFacts f;
  Error read = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto row = accounts::subscriptionRow(ctx, c, sub_id);
    if (!row.ok()) return row.error();
    if (!row->Found) return store::ErrNoSuchSubscription;
    if (row->Status != accounts::kSubActive) return store::ErrInvoiceStatus;
    // Taken before the rest of the facts. Its revision guards the final write, so a change to the
    // row after this read is not silently overwritten.
    f.Row = std::move(*row);
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return store::ErrNoSuchSubscription;
    f.Info = std::move(*info);
    // A hosted change was prepared against a certain plan and revision. If it names revision 3 as
    // its source and the subscription is on revision 4, it no longer applies.
    if (hosted != nullptr &&
        (f.Info.PlanID != hosted->SourcePlan || f.Info.PlanRevision != hosted->SourceRevision)) {
      return store::ErrRequestIDReused;
    }
    return Error();
  });
  if (read) return read;

  if (self_serve) {
    auto sellable = billing::PeriodStore(st_).PlanSellableSelfServe(ctx, target_plan);
    if (!sellable.ok()) return sellable.error();
    if (!*sellable) return store::ErrPlanRetired;
  }
  read = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto status = plans::planStatusOf(ctx, c, target_plan);
    // A missing plan is refused with the head's answer below.
    if (!status.ok() && !Is(status.error(), store::ErrNoSuchPlan)) return status.error();
    // A hosted change may still go to a plan that has since been retired; others may not.
    if (status.ok() && *status == plans::kPlanRetired && hosted == nullptr) return store::ErrPlanRetired;
    auto head = plans::planHead(ctx, c, target_plan);
    if (!head.ok()) return head.error();
    if (!head->Found) return ErrNoSuchTargetPlan;
    // A hosted change goes to the revision it was prepared for, even when the head has moved on.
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
  // Without hosted, asking for the same plan is no change even if its head is newer: a
  // subscription on revision 3 stays there when the head is 5. A hosted change from revision 3 to
  // 5 of one plan does count.
  f.Changed = target_plan != f.Info.PlanID || (hosted != nullptr && f.TargetRevision != f.Info.PlanRevision);

  // The lines and window of the change, and the end of the billed period
  // its invoice covers.
  struct Priced {
    Proration Change;
    int64_t PeriodEnd = 0;
  };
  // The end is exclusive: at exactly TrialEndsAt the trial is over and the change is prorated.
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
    // No lines, and a window that ends now. Since prorate needs a period ending after its own now,
    // this window cannot match later, and the next change prices from the plan's settings.
    return Priced{Proration{{}, SoldWindow{now, 0, 0}}, clock->BilledThrough};
  });
  if (!priced.ok()) return priced.error();
  // A reference into priced, which the statements lambda below also reads, so priced has to
  // outlive the draft call.
  Proration& p = priced->Change;

  const std::string key = planOperationKey(sub_id, request_id);
  // A held quote replaces the computed lines as a whole: a credit of -500 and a charge of 1000
  // give way to one line of, say, 450. The window stays as computed, and even a quote of 0 leaves
  // a line, so an invoice is still drafted.
  if (hosted != nullptr && f.Changed) {
    auto agreed = billing::CreditStore(st_).frozenPlanCharge(ctx, key);
    if (!agreed.ok()) return agreed.error();
    if (agreed->Held) p.Lines = {extraLine(billing::kLinePlanChangeAgreed, agreed->QuoteMinor)};
  }

  // A function of the invoice id because the operation record and the event both name the invoice,
  // whose id is not known until it is drafted.
  auto statements = [&](const std::string& invoice_id) {
    std::vector<std::string> out;
    if (f.Changed) {
      // The xid and x_rev condition ties the switch to the row read earlier; if the row has moved
      // on, the update matches nothing.
      out.push_back(Format(
          "UPDATE subscriptions SET plan_id=%s, plan_revision=%d, interval_json='', plan_window_end_ms=%d, "
          "plan_window_days=%d, plan_window_fee_minor=%d, updated=%d WHERE xid=%s AND x_rev=%d",
          Lit(target_plan), f.TargetRevision, p.Window.EndMs, p.Window.Days, p.Window.FeeMinor, now,
          Lit(f.Row.Xid), f.Row.Rev));
    } else {
      // An unchanged plan still goes through the row's identity and revision, so the operation
      // record is written against the same state that was checked.
      out.push_back(accounts::subTouch({f.Row.Xid, f.Row.Rev}, now));
    }
    out.push_back(billing::planChangeOperationInsert({.Key = key,
                                                      .SubID = std::string(sub_id),
                                                      .TargetPlan = std::string(target_plan),
                                                      .InvoiceID = invoice_id,
                                                      .Actor = std::string(actor),
                                                      .Done = !f.Changed,
                                                      .Created = now}));
    if (f.Changed) {
      store::EventSpec ev;
      ev.Type = "subscription.plan_changed";
      ev.Aggregate = "subscription";
      ev.AggregateID = std::string(sub_id);
      ev.Actor = std::string(actor);
      ev.OrgID = f.Info.OwnerOrg;
      // Reuses the operation key, so one request stands for one plan-changed event.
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

  // Nothing to bill: the statements run as their own atomic batch, with an empty invoice id in the
  // operation record.
  if (p.Lines.empty()) {
    Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, statements("")); });
    if (err) return err;
    return std::string();
  }
  // The statements travel with the draft, so the invoice and the plan switch are written together
  // and neither stands without the other.
  draftOptions options;
  options.reservationKey = key;
  options.extraWrites = statements;
  auto drafted = drafts_.draftInvoiceAttempt(ctx, sub_id, now, priced->PeriodEnd, actor, p.Lines, "", false, &options);
  if (!drafted.ok()) return drafted.error();
  return drafted->InvoiceID;
}

// Reads without writing, and judges the target by its head revision. A missing current revision,
// target plan or published head is refused as an invalid plan spec.
Error PlanChangeStore::checkCloudPlanChange(const Context& ctx, std::string_view sub_id,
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
    if (!*current || !head->Found || head->HeadRevision == 0) return store::ErrInvalidPlanSpec;
    auto target = plans::revisionSpec(ctx, c, target_plan, head->HeadRevision);
    if (!target.ok()) return target.error();
    if (!*target) return store::ErrInvalidPlanSpec;
    return Specs{std::move(**current), std::move(**target)};
  });
  if (!specs.ok()) return specs.error();
  return rejectHostedSwap(ctx, sub_id, specs->Current, specs->Target);
}

// Either spec showing hosting is enough to refuse. The instance lookup then catches a subscription
// that has a hosted instance although neither spec says so; without a hosted store there is
// nothing to look up.
Error PlanChangeStore::rejectHostedSwap(const Context& ctx, std::string_view sub_id, const plans::PlanSpec& current,
                                        const plans::PlanSpec& target) const {
  if (hostedSpec(current) || hostedSpec(target)) return ErrHostedPlanChange;
  if (hosted_ == nullptr) return Error();
  auto instance = hosted_->CloudInstanceBySub(ctx, sub_id);
  if (!instance.ok()) return instance.error();
  if (instance->Found) return ErrHostedPlanChange;
  return Error();
}

// Settles the money first and terminates last, so a failed refund or credit leaves the
// subscription unterminated and the call can be repeated. Refund and credit exclude each other. In
// a trial outside the guarantee neither happens, and the event reports 0 for both.
Error PlanChangeStore::CancelSubscriptionNow(const Context& ctx, std::string_view sub_id, std::string_view reason,
                                             std::string_view actor) const {
  struct Start {
    accounts::SubInfo Info;
    int64_t MoneyBackUntil = 0;
  };
  const int64_t now = st_.NowMillis();
  auto start = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Start> {
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return store::ErrNoSuchSubscription;
    auto status = accounts::subscriptionStatus(ctx, c, sub_id);
    if (!status.ok() || !status->Found) return store::ErrNoSuchSubscription;
    if (status->Text == accounts::kSubTerminated) return ErrAlreadyTerminated;
    return Start{std::move(*info), billing::moneyBackUntil(ctx, c, sub_id)};
  });
  if (!start.ok()) return start.error();

  // 0 means no guarantee. The last moment is included, unlike a trial's end, which is already
  // outside the trial.
  const bool money_back = start->MoneyBackUntil > 0 && now <= start->MoneyBackUntil;
  int64_t refunded = 0;
  int64_t credited = 0;
  if (money_back) {
    auto took = takeBackInvoices(ctx, st_, sub_id, reason, actor);
    if (!took.ok()) return took.error();
    refunded = *took;
  } else if (start->Info.TrialEndsAt == 0 || now >= start->Info.TrialEndsAt) {
    auto credit = creditRestOfPeriod(ctx, st_, drafts_, sub_id, start->Info, now, actor);
    if (!credit.ok()) return credit.error();
    if (!*credit) return Error();  // the subscription vanished meanwhile
    credited = **credit;
  }

  // Follows the money steps and precedes the event, so no cancellation is announced for a
  // subscription that could not be terminated.
  if (Error err = subscriptions::LifecycleStore(st_).terminate(ctx, sub_id, actor)) return err;
  store::EventSpec ev;
  ev.Type = "subscription.cancelled_now";
  ev.Aggregate = "subscription";
  ev.AggregateID = std::string(sub_id);
  ev.Actor = std::string(actor);
  ev.OrgID = start->Info.OwnerOrg;
  // Includes the time of this call, so cancellations made at different milliseconds have different
  // keys.
  ev.DedupeKey = Format("sub:%s:cancelled_now:%d", sub_id, now);
  ev.Data = {{"reason", std::string(reason)},
             {"money_back", money_back},
             {"refunded_minor", refunded},
             {"credited_minor", credited}};
  (void)store::AppendEvent(st_, ctx, ev);  // best effort: the cancellation stands without it
  return Error();
}

}  // namespace quarnel::invoicing
