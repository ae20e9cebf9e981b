// The billing cycle: each active subscription billed in advance, period by
// period (a trial first, then at most kMaxPeriodsPerSettle periods a call),
// dunning of overdue invoices by a "billing" hold or termination, and the
// operator's "Run billing" of one subscription. Nothing is locked: every
// step is fenced by guarded writes and operation keys, and a lost race is
// repeated from its reads. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::billing {
class CreditStore;
struct Invoice;
}
namespace quarnel::subscriptions {
class LifecycleStore;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

class DraftStore;
class InvoiceOpsStore;
class PaymentStore;

inline constexpr int kMaxPeriodsPerSettle = 12;

// Invoices issued, and the first error met on the way (issued ones count
// also when a later step failed).
struct CycleOutcome {
  int64_t Issued = 0;
  Error Err;
};

// The invoice "Run billing" issued (or found issued).
struct BilledInvoice {
  std::string InvoiceID;
  int64_t TotalMinor = 0;
};

class CycleStore {
 public:
  // drafts: borrowed, the engine's drafter (it rates through extensions);
  // the others borrowed too.
  CycleStore(store::Store& st, const DraftStore& drafts, const billing::CreditStore& credit, const InvoiceOpsStore& ops,
             const PaymentStore& payments, const subscriptions::LifecycleStore& lifecycle)
      : st_(st), drafts_(drafts), credit_(credit), ops_(ops), payments_(payments), lifecycle_(lifecycle) {}

  // One pass over every subscription at one "now" of the store's clock:
  // credit released (terminated) or stale reservations reconciled, active
  // ones settled, active and suspended ones dunned. The pass always goes to
  // the end; the error is the first stage's failure, "stage (sub_…): cause".
  CycleOutcome RunBillingCycle(const Context& ctx, std::string_view actor) const;
  // Brings an active subscription's billing up to `now`.
  CycleOutcome settleSubscription(const Context& ctx, std::string_view sub_id, int64_t now,
                                  std::string_view actor) const;
  // Holds or terminates the subscription once its oldest unpaid invoice is
  // overdue as long as its plan revision's settings say.
  Error duneSubscription(const Context& ctx, std::string_view sub_id, int64_t now, std::string_view actor) const;
  // Settles to now and issues the period or trial invoice containing now;
  // store::ErrInvoiceStatus when there is none (or the subscription is not
  // active), ErrUsageOverlapsInvoice for two.
  Result<BilledInvoice> BillSubscription(const Context& ctx, std::string_view sub_id, std::string_view actor) const;

 private:
  Error settleSubscriptionAttempt(const Context& ctx, std::string_view sub_id, int64_t now, std::string_view actor,
                                  int64_t& issued) const;
  Error duneSubscriptionAttempt(const Context& ctx, std::string_view sub_id, int64_t now,
                                std::string_view actor) const;
  // The period from `start` whose invoice `inv` was voided or refunded is
  // closed: the clock passes it without a new invoice, with one
  // "billing.period_taken_back". The new billed-through time.
  Result<int64_t> closePeriod(const Context& ctx, std::string_view sub_id, int64_t start,
                              const billing::Invoice& inv, std::string_view owner_org, std::string_view actor) const;

  store::Store& st_;
  const DraftStore& drafts_;
  const billing::CreditStore& credit_;
  const InvoiceOpsStore& ops_;
  const PaymentStore& payments_;
  const subscriptions::LifecycleStore& lifecycle_;
};

}  // namespace quarnel::invoicing
