/*
 * Bills subscriptions in advance and duns the unpaid ones, working from one `now` per call. A pass
 * lists the subscriptions and takes them through credit upkeep, settling and dunning; the
 * operator's path settles one and returns the invoice covering the present. Settling walks the
 * billed-through time forward: a period's invoice is looked up or drafted under a key built from
 * its start, issued, and only then is the clock moved past it. That order lets an interrupted or
 * raced attempt start again from fresh reads and find its earlier invoice. Dunning reads its
 * facts, then terminates or places a hold.
 */
#include "invoicing/cycle_store.h"

#include <optional>
#include <utility>
#include <vector>

#include "accounts/store.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/periods.h"
#include "billing/periods_store.h"
#include "dovrin-db-clients/literal.h"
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
using store::cellText;

constexpr int64_t kDayMs = 86'400'000;
constexpr std::string_view kBillingHold = "billing";

// The billing columns a settle starts from.
struct BillingRow {
  // Zero means no settle has set the clock yet, which sends settling through the trial and
  // first-start steps.
  int64_t BilledThrough = 0;
  int64_t Created = 0;
  std::string Status;
  int64_t Anchor = 0;
  int64_t PeriodStart = 0;
};

// The columns are selected in the order of BillingRow's fields, since the row is built by
// position; a new column has to be added at the same place in both. The first complete row is
// used, and no row at all gives store::ErrNoSuchSubscription.
Result<BillingRow> billingRow(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT billed_through_ms, created, status, billing_anchor_ms, period_start "
                         "FROM subscriptions WHERE sub_id=" + Lit(sub_id));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 5) continue;
    return BillingRow{AsInt64(r[0]), AsInt64(r[1]), cellText(r[2]), AsInt64(r[3]), AsInt64(r[4])};
  }
  return store::ErrNoSuchSubscription;
}

// What billing one period reads: the subscription's facts and the
// settings effective on its revision.
struct PeriodBasis {
  accounts::SubInfo Info;
  billing::EffectiveSettings Eff;
};

// The reads of one billing step. A missing subscription or revision is
// none when `strict` is false (the first check settles nothing), else
// store::ErrNoSuchSubscription or store::ErrNoSuchPlanRevision.
Result<std::optional<PeriodBasis>> periodBasis(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                               bool strict) {
  auto info = accounts::subInfo(ctx, c, sub_id);
  if (!info.ok()) return info.error();
  if (!info->Found) {
    if (strict) return store::ErrNoSuchSubscription;
    return std::optional<PeriodBasis>();
  }
  auto spec = plans::revisionSpec(ctx, c, info->PlanID, info->PlanRevision);
  if (!spec.ok()) return spec.error();
  if (!*spec) {
    if (strict) return store::ErrNoSuchPlanRevision;
    return std::optional<PeriodBasis>();
  }
  auto eff = billing::effectiveSettingsChecked(ctx, c, sub_id, (*spec)->Settings);
  if (!eff.ok()) return eff.error();
  return std::optional<PeriodBasis>(PeriodBasis{std::move(*info), std::move(*eff)});
}

// The first billed moment: the service start, else the creation, else now,
// whichever is set and not in the future.
int64_t billingStart(const BillingRow& row, int64_t now) {
  // A start in the future is passed over: with PeriodStart tomorrow and Created yesterday, billing
  // starts yesterday. Zero counts as unset.
  if (row.PeriodStart > 0 && row.PeriodStart <= now) return row.PeriodStart;
  if (row.Created > 0 && row.Created <= now) return row.Created;
  return now;
}

// A step to repeat from its reads: a guarded write lost, or a nested writer
// gave up after its own retries.
bool repeatable(const Error& err) { return store::lostRace(err) || Is(err, store::ErrTooManyRaces); }

// What dunning reads before it acts.
struct DunningFacts {
  accounts::SubInfo Info;
  std::string Fence;  // the payer's credit fence, for the batch of the hold or termination
  std::string Status;
  OverdueInvoice Overdue;
  plans::PlanSettings Settings;
};

}  // namespace

CycleOutcome CycleStore::RunBillingCycle(const Context& ctx, std::string_view actor) const {
  struct Listed {
    std::string SubID;
    std::string Status;
  };
  // The list is read whole before any billing, so the connection is not held during the pass. The
  // statuses are a snapshot; settling and dunning read the status again before they act.
  auto listed = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Listed>> {
    auto rs = c.Query(ctx, "SELECT sub_id, status FROM subscriptions");
    if (!rs.ok()) return rs.error();
    std::vector<Listed> out;
    out.reserve(rs->Rows.size());
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 2) continue;
      out.push_back({cellText(r[0]), cellText(r[1])});
    }
    return out;
  });
  if (!listed.ok()) return {0, listed.error()};

  const int64_t now = st_.Time().NowMillis();
  const billing::CreditStore& credit = credit_;
  CycleOutcome out;
  // Keeps only the first failure but returns the outcome of this very stage, so an earlier
  // subscription's error does not stop a later one from being dunned.
  auto note = [&](std::string_view stage, const std::string& sub_id, const Error& err) {
    if (!err.ok() && out.Err.ok()) out.Err = Errorf("%s (%s): %w", stage, sub_id, err);
    return err.ok();
  };
  for (const Listed& s : *listed) {
    if (s.Status == accounts::kSubTerminated) {
      note("credit release", s.SubID, credit.releaseCredit(ctx, s.SubID));
    } else {
      note("reservation reconcile", s.SubID, credit.reconcileStaleReservations(ctx, s.SubID));
    }
    // A suspended subscription goes straight to dunning, which may still terminate it. An active
    // one is dunned only when its settle succeeded. A status that is neither gets only the credit
    // step above.
    bool dune = s.Status == accounts::kSubSuspended;
    if (s.Status == accounts::kSubActive) {
      CycleOutcome settled = settleSubscription(ctx, s.SubID, now, actor);
      out.Issued += settled.Issued;
      dune = note("settle", s.SubID, settled.Err);
    }
    if (dune) note("dunning", s.SubID, duneSubscription(ctx, s.SubID, now, actor));
  }
  return out;
}

CycleOutcome CycleStore::settleSubscription(const Context& ctx, std::string_view sub_id, int64_t now,
                                            std::string_view actor) const {
  CycleOutcome out;
  for (int i = 0; i < store::kRaceTries; ++i) {
    // out.Issued goes in by reference and is kept across tries. An invoice counted before a lost
    // race stays counted, and the next try starts from the clock that invoice moved, so it is not
    // counted twice.
    out.Err = settleSubscriptionAttempt(ctx, sub_id, now, actor, out.Issued);
    if (!repeatable(out.Err)) return out;
  }
  out.Err = store::ErrTooManyRaces;
  return out;
}

Error CycleStore::settleSubscriptionAttempt(const Context& ctx, std::string_view sub_id, int64_t now,
                                            std::string_view actor, int64_t& issued) const {
  struct Start {
    BillingRow Row;
    std::optional<PeriodBasis> Basis;
  };
  auto start = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Start> {
    auto row = billingRow(ctx, c, sub_id);
    if (!row.ok()) return row.error();
    if (row->Status != accounts::kSubActive) return store::ErrInvoiceStatus;
    auto basis = periodBasis(ctx, c, sub_id, false);
    if (!basis.ok()) return basis.error();
    return Start{std::move(*row), std::move(*basis)};
  });
  if (!start.ok()) return start.error();
  if (!start->Basis) return Error();
  const BillingRow& row = start->Row;
  const InvoiceOpsStore& ops = ops_;
  const PaymentStore& payments = payments_;

  int64_t w = row.BilledThrough;
  if (w == 0) {
    const int64_t trial_end = start->Basis->Info.TrialEndsAt;
    const std::string trial_key = trialOperationKey(sub_id);
    // Looked up before the date is compared: a trial invoice drafted by an interrupted attempt is
    // still issued when the trial has ended meanwhile. With TrialEndsAt zero and no such
    // operation, neither branch runs and there is no trial invoice.
    auto trial = ops.recoverInvoiceOperation(ctx, trial_key, sub_id, row.Created, trial_end);
    if (!trial.ok()) return trial.error();
    std::optional<std::pair<std::string, int64_t>> trial_invoice;  // id, period start
    int64_t trial_through = 0;
    if (*trial) {
      trial_invoice.emplace((*trial)->InvoiceID, (*trial)->PeriodStart);
      trial_through = (*trial)->PeriodEnd;
    } else if (now < trial_end) {
      auto drafted = drafts_.draftInvoiceOperation(ctx, sub_id, row.Created, trial_end, actor,
                                                   {billing::ExtraLine{std::string(billing::kLinePlanTrial), 1, 0, 0}},
                                                   trial_key, true);
      if (!drafted.ok()) return drafted.error();
      trial_invoice.emplace(drafted->InvoiceID, row.Created);
      trial_through = trial_end;
    }
    // Without a trial invoice the clock is only set to this start, with nothing issued; the loop
    // below then bills the first period from it.
    const int64_t begin = billingStart(row, now);
    int64_t through = begin;
    int64_t from = begin;
    if (trial_invoice) {
      // Issued before the clock moves. Were the clock moved first, a failure in between would
      // leave a draft that no later settle looks for, because BilledThrough would no longer be
      // zero.
      if (Error err = payments.IssueInvoice(ctx, trial_invoice->first, actor)) return err;
      through = trial_through;
      from = trial_invoice->second;
    }
    if (Error err = ops.advanceBillingClock(ctx, sub_id, 0, through, from)) return err;
    if (trial_invoice) ++issued;
    w = through;
  }
  // When the row held no anchor, w serves: after a trial ending on the 24th, monthly periods run
  // from the 24th, not from the creation day.
  const int64_t anchor = row.Anchor != 0 ? row.Anchor : w;

  // A period is due as soon as it starts, hence w <= now. Periods closed without an invoice also
  // use up the count, so one call handles at most kMaxPeriodsPerSettle of both kinds together.
  for (int handled = 0; w <= now && handled < kMaxPeriodsPerSettle; ++handled) {
    struct Period {
      accounts::SubRow Sub;
      PeriodBasis Basis;
      int64_t End = 0;
    };
    auto period = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Period> {
      // Read before the settings: Rev is then never newer than the facts the lines are computed
      // from, and it goes to the draft as subRev. Everything is read again for each period, so a
      // plan or status change between two periods takes effect at the next one.
      auto sub = accounts::subscriptionRow(ctx, c, sub_id);
      if (!sub.ok()) return sub.error();
      if (!sub->Found) return store::ErrNoSuchSubscription;
      auto basis = periodBasis(ctx, c, sub_id, true);
      if (!basis.ok()) return basis.error();
      const plans::PlanSettings& s = (*basis)->Eff.Settings;
      std::optional<int64_t> end = billing::periodNextAnchored(w, s.PeriodUnit, s.PeriodSize, anchor);
      // An end at or before w would leave the loop on the same period, so it is refused as a bad
      // spec.
      if (!end || *end <= w) {
        return Errorf("%w: no period end after %d on %d %s", store::ErrInvalidPlanSpec, w, s.PeriodSize,
                      s.PeriodUnit);
      }
      return Period{std::move(*sub), std::move(**basis), *end};
    });
    if (!period.ok()) return period.error();
    // Suspended or ended while settling: its periods are no longer billed.
    if (period->Sub.Status != accounts::kSubActive) return Error();

    const std::string key = cycleOperationKey(sub_id, w);
    // Asked before recovery and drafting, so that a period whose invoice was voided or refunded is
    // passed over and not billed again.
    auto taken = ops.takenBackInvoice(ctx, key);
    if (!taken.ok()) return taken.error();
    if (*taken) {
      auto closed = closePeriod(ctx, sub_id, w, **taken, period->Basis.Info.OwnerOrg, actor);
      if (!closed.ok()) return closed.error();
      w = *closed;
      continue;
    }
    auto found = ops.recoverInvoiceOperation(ctx, key, sub_id, w, period->End);
    if (!found.ok()) return found.error();
    std::string invoice_id;
    int64_t through = 0;
    if (*found) {
      invoice_id = (*found)->InvoiceID;
      // The stored invoice's end is used, not the one just computed: if the settings changed since
      // the draft, the clock must still stop where that invoice stops, or days would be skipped or
      // billed twice.
      through = (*found)->PeriodEnd;
    } else {
      const billing::PeriodFacts facts{period->Basis.Info.TrialEndsAt, period->Basis.Info.Billed};
      draftOptions options;
      options.subRev = period->Sub.Rev;
      auto drafted = drafts_.draftInvoiceAttempt(ctx, sub_id, w, period->End, actor,
                                                 billing::periodLines(facts, period->Basis.Eff, period->End), key,
                                                 true, &options);
      if (!drafted.ok()) return drafted.error();
      auto inv = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return billing::invoiceRow(ctx, c, drafted->InvoiceID); });
      if (!inv.ok()) return inv.error();
      if (!*inv) return store::ErrNoSuchInvoice;
      invoice_id = (*inv)->InvoiceID;
      through = (*inv)->PeriodEnd;
    }
    // Issue, then clock, then count. A failure after the issue leaves the clock at w, and the next
    // attempt finds this invoice under its key and finishes the remaining steps.
    if (Error err = payments.IssueInvoice(ctx, invoice_id, actor)) return err;
    if (Error err = ops.advanceBillingClock(ctx, sub_id, w, through)) return err;
    ++issued;
    w = through;
  }
  return Error();
}

Result<int64_t> CycleStore::closePeriod(const Context& ctx, std::string_view sub_id, int64_t start,
                                       const billing::Invoice& inv, std::string_view owner_org,
                                       std::string_view actor) const {
  if (inv.PeriodEnd <= start) {
    return Errorf("%w: taken-back invoice %s ends at %d, not after %d", store::ErrInvalidPlanSpec, inv.InvoiceID,
                  inv.PeriodEnd, start);
  }
  const store::EventSpec ev{.Type = "billing.period_taken_back",
                            .Aggregate = "subscription",
                            .AggregateID = std::string(sub_id),
                            .Actor = std::string(actor),
                            .OrgID = std::string(owner_org),
                            .DedupeKey = Format("sub:%s:period_taken_back:%d", sub_id, start),
                            .Data = {{"invoice_id", inv.InvoiceID},
                                     {"status", inv.Status},
                                     {"period_start", inv.PeriodStart},
                                     {"period_end", inv.PeriodEnd}}};
  // The event is handed over with the clock's move rather than appended afterwards as the dunning
  // events are. Its dedupe key holds the period start, so there is one for each closed period.
  if (Error err = ops_.advanceBillingClock(ctx, sub_id, start, inv.PeriodEnd, std::nullopt,
                                           {store::evInsert(ev, st_.Time())})) {
    return err;
  }
  return inv.PeriodEnd;
}

Error CycleStore::duneSubscription(const Context& ctx, std::string_view sub_id, int64_t now,
                                   std::string_view actor) const {
  return store::retryRaces([&] { return duneSubscriptionAttempt(ctx, sub_id, now, actor); });
}

Error CycleStore::duneSubscriptionAttempt(const Context& ctx, std::string_view sub_id, int64_t now,
                                          std::string_view actor) const {
  auto read = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<DunningFacts>> {
    DunningFacts f;
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return std::optional<DunningFacts>();
    f.Info = std::move(*info);
    auto payer = accounts::payerOrgOf(ctx, c, sub_id);
    if (!payer.ok()) return payer.error();
    auto policy = billing::creditPolicyRow(ctx, c, *payer);
    if (!policy.ok()) return policy.error();
    // Taken before the overdue invoice is read below, so the fence given to the hold or
    // termination is never newer than the invoice facts behind that decision.
    f.Fence = policy->fence(st_.Time().NowMillis());
    auto sub = accounts::subscriptionRow(ctx, c, sub_id);
    if (!sub.ok()) return sub.error();
    if (!sub->Found || (sub->Status != accounts::kSubActive && sub->Status != accounts::kSubSuspended)) {
      return std::optional<DunningFacts>();
    }
    f.Status = sub->Status;
    return std::optional<DunningFacts>(std::move(f));
  });
  if (!read.ok()) return read.error();
  if (!*read) return Error();
  DunningFacts& f = **read;

  auto overdue = payments_.oldestOverdue(ctx, sub_id, now);
  if (!overdue.ok()) return overdue.error();
  if (overdue->InvoiceID.empty()) return Error();
  f.Overdue = std::move(*overdue);

  auto spec = st_.WithConn(
      ctx, [&](dovrindb::Conn& c) { return plans::revisionSpec(ctx, c, f.Info.PlanID, f.Info.PlanRevision); });
  if (!spec.ok()) return spec.error();
  if (!*spec) return Errorf("%w: plan %s revision %d", store::ErrNoSuchPlanRevision, f.Info.PlanID, f.Info.PlanRevision);
  // The revision's own settings are used here, not the effective ones that settling bills by.
  f.Settings = (*spec)->Settings;

  // Whole days, rounded down: 5 days less 1 ms gives 4 and does not reach a limit of 5, while
  // exactly 432,000,000 ms gives 5.
  const int64_t days = (now - f.Overdue.DueMs) / kDayMs;
  const subscriptions::LifecycleStore& life = lifecycle_;
  store::EventSpec ev;
  ev.Actor = std::string(actor);
  ev.OrgID = f.Info.OwnerOrg;
  // Tested before the hold, and for suspended subscriptions too, so a held one can still be ended.
  // Zero turns termination off, whereas zero in SuspendAfterDays means a hold from the first
  // overdue moment.
  if (f.Settings.TerminateAfterDays > 0 && days >= f.Settings.TerminateAfterDays) {
    if (Error err = life.terminate(ctx, sub_id, actor, {}, {f.Fence})) return err;
    ev.Type = "dunning.terminated";
    ev.Aggregate = "subscription";
    ev.AggregateID = std::string(sub_id);
    ev.DedupeKey = Format("dun:%s:term:%s", sub_id, f.Overdue.InvoiceID);
    ev.Data = {{"invoice_id", f.Overdue.InvoiceID}, {"overdue_days", days}};
    (void)store::AppendEvent(st_, ctx, ev);  // best-effort: the termination stands without it
    return Error();
  }
  if (f.Status != accounts::kSubActive || days < f.Settings.SuspendAfterDays) return Error();
  auto hold = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::holdByKey(ctx, c, sub_id, kBillingHold); });
  if (!hold.ok() || hold->Active) return Error();
  if (Error err = life.placeHold(ctx, sub_id, kBillingHold, kBillingHold,
                                 std::string(kHoldOverdue) + ": " + f.Overdue.InvoiceID, actor, {f.Fence})) {
    return err;
  }
  ev.Type = "invoice.overdue";
  ev.Aggregate = "invoice";
  ev.AggregateID = f.Overdue.InvoiceID;
  // The key contains now, so a later hold for the same invoice, once the first was lifted, gets
  // its own event.
  ev.DedupeKey = Format("inv:%s:overdue:%d", f.Overdue.InvoiceID, now);
  ev.Data = {{"sub_id", std::string(sub_id)}};
  (void)store::AppendEvent(st_, ctx, ev);  // best-effort: the hold stands without it
  return Error();
}

Result<BilledInvoice> CycleStore::BillSubscription(const Context& ctx, std::string_view sub_id,
                                                   std::string_view actor) const {
  const int64_t now = st_.Time().NowMillis();
  if (Error err = settleSubscription(ctx, sub_id, now, actor).Err) return err;
  auto chosen = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<billing::Invoice>> {
    auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
    if (!invoices.ok()) return invoices.error();
    std::optional<billing::Invoice> pick;
    for (const billing::Invoice& inv : *invoices) {
      // Half-open, as periods share their borders: at the exact moment one ends, only the next
      // contains now. After a settle stopped by the period cap there may be none: fifteen periods
      // behind, the first call bills twelve and ends in ErrInvoiceStatus.
      if (!(inv.PeriodStart <= now && now < inv.PeriodEnd)) continue;
      auto kind = invoiceUsageKind(ctx, c, inv.InvoiceID);
      if (!kind.ok()) return kind.error();
      if (!kind->PeriodInvoice && !kind->TrialInvoice) continue;
      if (pick) return ErrUsageOverlapsInvoice;
      const std::string key =
          kind->TrialInvoice ? trialOperationKey(sub_id) : cycleOperationKey(sub_id, inv.PeriodStart);
      auto found = recoverInvoiceOperation(ctx, c, key, sub_id, inv.PeriodStart, inv.PeriodEnd);
      if (!found.ok()) return found.error();
      pick = std::move(*found);
    }
    return pick;
  });
  if (!chosen.ok()) return chosen.error();
  if (!*chosen) return store::ErrInvoiceStatus;
  if (Error err = payments_.IssueInvoice(ctx, (*chosen)->InvoiceID, actor)) return err;
  return BilledInvoice{(*chosen)->InvoiceID, (*chosen)->TotalMinor};
}

}  // namespace quarnel::invoicing
