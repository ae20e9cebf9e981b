#include "invoicing/cancellation.h"

#include <cmath>
#include <optional>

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

const Error ErrAlreadyTerminated = Errorf("%w: the subscription is already terminated", store::ErrInvalidPlanSpec);

constexpr std::string_view kMoneyBackReason = "money-back guarantee: ";

// The paid or issued invoices a money-back cancellation takes back.
bool takenBackAtCancel(const billing::Invoice& inv) {
  return inv.TotalMinor > 0 && (inv.Status == billing::kInvoicePaid || inv.Status == billing::kInvoiceIssued);
}

}  // namespace

std::string cancelOperationKey(std::string_view sub_id) { return "cancel:" + std::string(sub_id); }

Result<int64_t> Cancellations::takeBackInvoices(const Context& ctx, std::string_view sub_id, std::string_view reason,
                                                std::string_view actor) const {
  auto invoices = invoices_.SubscriptionInvoices(ctx, sub_id);
  if (!invoices.ok()) return invoices.error();
  const std::string why = std::string(kMoneyBackReason) + std::string(reason);
  Int128Acc refunded;
  for (const billing::Invoice& inv : *invoices) {
    if (!takenBackAtCancel(inv)) continue;
    const bool paid = inv.Status == billing::kInvoicePaid;
    Error err = paid ? adjustments_.RefundInvoice(ctx, inv.InvoiceID, why, actor)
                     : adjustments_.VoidInvoice(ctx, inv.InvoiceID, why, actor);
    if (err && Is(err, store::ErrInvoiceStatus)) {
      // Name the invoice that blocks and what was paid on it.
      auto so_far = ledger_.invoicePaidSoFar(ctx, inv.InvoiceID);
      if (so_far.ok()) {
        return Errorf("%w: invoice %s has %d of %d paid", store::ErrInvoiceStatus, inv.InvoiceID, *so_far,
                      inv.TotalMinor);
      }
    }
    if (err) return err;
    if (paid) refunded.Add(inv.TotalMinor);
  }
  std::optional<int64_t> sum = refunded.Get();
  if (!sum) return store::ErrInvalidPlanSpec;
  return *sum;
}

Result<std::optional<int64_t>> Cancellations::creditRestOfPeriod(const Context& ctx, std::string_view sub_id,
                                                                 const accounts::SubInfo& info, int64_t now,
                                                                 std::string_view actor) const {
  const std::string key = cancelOperationKey(sub_id);
  // A credit note drafted by an earlier try is the one issued: the rest of
  // the period is credited once.
  auto earlier = ops_.invoiceForOperation(ctx, key);
  // Voided or refunded by an operator: taken back on purpose, never redrafted.
  if (!earlier.ok() && Is(earlier.error(), store::ErrInvoiceStatus)) return std::optional<int64_t>(0);
  if (!earlier.ok()) return earlier.error();
  if (*earlier) {
    if (Error err = payments_.IssueInvoice(ctx, (*earlier)->InvoiceID, actor)) return err;
    return std::optional<int64_t>(-(*earlier)->TotalMinor);
  }

  struct Rest {
    bool Vanished = false;
    int64_t PeriodEnd = 0;
    int64_t Credit = 0;  // 0: nothing to credit
  };
  auto rest = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Rest> {
    auto rs = c.Query(ctx, "SELECT billed_through_ms FROM subscriptions WHERE sub_id=" + Lit(sub_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].empty()) return Rest{true};
    const int64_t t = AsInt64(rs->Rows[0][0]);
    if (t <= now) return Rest{false, t, 0};
    auto spec = plans::revisionSpec(ctx, c, info.PlanID, info.PlanRevision);
    if (!spec.ok() || !*spec) return plans::ErrRevisionMissing;
    const billing::EffectiveSettings eff = billing::effectiveSettings(ctx, c, sub_id, (*spec)->Settings);
    auto left = billingFraction(ctx, c, sub_id, t, now);
    if (!left.ok()) return left.error();
    const int64_t fee = eff.Settings.RecurrentFeeMinor;
    if (!plans::feeCharged((*spec)->Settings, info.Billed) || fee <= 0) return Rest{false, t, 0};
    // A floating product, unlike a plan change's exact arithmetic: a third
    // of 3000 credits 1000 here and 999 there.
    const double v = std::trunc(static_cast<double>(fee) * *left);
    if (!(v < 9223372036854775808.0)) return store::ErrInvalidPlanSpec;
    return Rest{false, t, static_cast<int64_t>(v)};
  });
  if (!rest.ok()) return rest.error();
  if (rest->Vanished) return std::optional<int64_t>();
  if (rest->Credit <= 0) return std::optional<int64_t>(0);
  auto drafted =
      drafts_.draftInvoiceOperation(ctx, sub_id, now, rest->PeriodEnd, actor,
                                    {billing::extraLine(billing::kLinePlanCancelCredit, -rest->Credit)}, key, false);
  if (!drafted.ok()) return drafted.error();
  if (Error err = payments_.IssueInvoice(ctx, drafted->InvoiceID, actor)) return err;
  return std::optional<int64_t>(-drafted->TotalMinor);
}

Error Cancellations::CancelSubscriptionNow(const Context& ctx, std::string_view sub_id, std::string_view reason,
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

  const bool money_back = start->MoneyBackUntil > 0 && now <= start->MoneyBackUntil;
  int64_t refunded = 0;
  int64_t credited = 0;
  if (money_back) {
    auto took = takeBackInvoices(ctx, sub_id, reason, actor);
    if (!took.ok()) return took.error();
    refunded = *took;
  } else if (start->Info.TrialEndsAt == 0 || now >= start->Info.TrialEndsAt) {
    auto credit = creditRestOfPeriod(ctx, sub_id, start->Info, now, actor);
    if (!credit.ok()) return credit.error();
    if (!*credit) return Error();  // the subscription vanished meanwhile
    credited = **credit;
  }

  if (Error err = lifecycle_.terminate(ctx, sub_id, actor)) return err;
  store::EventSpec ev;
  ev.Type = "subscription.cancelled_now";
  ev.Aggregate = "subscription";
  ev.AggregateID = std::string(sub_id);
  ev.Actor = std::string(actor);
  ev.OrgID = start->Info.OwnerOrg;
  ev.DedupeKey = Format("sub:%s:cancelled_now:%d", sub_id, now);
  ev.Data = {{"reason", std::string(reason)},
             {"money_back", money_back},
             {"refunded_minor", refunded},
             {"credited_minor", credited}};
  (void)store::AppendEvent(st_, ctx, ev);  // best effort: the cancellation stands without it
  return Error();
}

}  // namespace quarnel::invoicing
