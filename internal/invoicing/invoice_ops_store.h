// Invoice operations: the one invoice of each billing period or trial of a
// subscription (invoice_operations, by its unique operation key), what an
// invoice covers told from its lines, the refusal to bill usage twice, the
// billing clock and the setup fee claim. The readers take the caller's
// connection so that a drafter runs them inside its own attempt;
// InvoiceOpsStore runs them on the store's connections. Stateless; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "billing/invoices_store.h"
#include "billing/lines.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

inline const Error ErrUsageOverlapsInvoice =
    Error::New("store: usage window overlaps an existing invoice; use an explicit adjustment", ErrorKind::kConflict);

// The operation keys; every caller builds them here.
// "cycle:" + subscription + ":" + period start in decimal Unix ms.
std::string cycleOperationKey(std::string_view sub_id, int64_t period_start);
// "trial:" + subscription.
std::string trialOperationKey(std::string_view sub_id);

// One invoice_operations row; rows are only inserted.
struct InvoiceOperation {
  std::string Key;
  std::string SubID;
  std::string InvoiceID;
  bool IncludesUsage = false;
  int64_t PeriodStart = 0;
  int64_t PeriodEnd = 0;
};

// The row's INSERT, for the caller's batch; a key recorded before fails
// the batch with the unique violation (a lost race).
std::string invoiceOperationInsert(const InvoiceOperation& op);

// What an invoice covers, from its lines' resource_key and tariff_id.
struct UsageKind {
  bool CoversUsage = false;    // a usage line, or a period or trial fee
  bool PeriodInvoice = false;  // "plan.recurrent" or "plan.included"
  bool TrialInvoice = false;   // "plan.trial"

  friend bool operator==(const UsageKind&, const UsageKind&) = default;
};

// The kind one line adds; an invoice's kind is the union over its lines.
UsageKind lineUsageKind(std::string_view resource_key, std::string_view tariff_id);

// On the caller's connection; database errors come back unchanged.
//
// The invoice recorded for the key: none without a row;
// store::ErrNoSuchInvoice when the row's invoice is missing;
// store::ErrInvoiceStatus when it was voided or refunded (such a period is
// never drafted again under its key).
Result<std::optional<billing::Invoice>> invoiceForOperation(const Context& ctx, dovrindb::Conn& c,
                                                            std::string_view key);
// The invoice recorded for the key when it was voided or refunded: a
// period taken back, closed for good; none while the key has no invoice or
// its invoice stands. store::ErrNoSuchInvoice as invoiceForOperation.
Result<std::optional<billing::Invoice>> takenBackInvoice(const Context& ctx, dovrindb::Conn& c, std::string_view key);
// None of the three for an invoice without lines.
Result<UsageKind> invoiceUsageKind(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id);
// The key's invoice, adopting (as a batch of its own, includes_usage 1) an
// invoice of the subscription drafted for the same period without the key:
// a "cycle:" key takes a period invoice with that start, a "trial:" key a
// trial invoice, any other key a usage-only invoice with that start and
// end. None when nothing matches; ErrUsageOverlapsInvoice for a
// second match; store::ErrInvoiceStatus for a voided or refunded match. A
// lost adoption race answers with the winner's row.
Result<std::optional<billing::Invoice>> recoverInvoiceOperation(const Context& ctx, dovrindb::Conn& c,
                                                                std::string_view key, std::string_view sub_id,
                                                                int64_t period_start, int64_t period_end);
// ErrUsageOverlapsInvoice when an invoice of the subscription, of
// any status, overlapping [start, end) already covers usage (by its
// operation row or its lines); none when the window is free.
Error checkUsageCoverage(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, int64_t period_start,
                         int64_t period_end);
// Moves billed_through_ms from `expected` to `billed_through`, setting
// billed_from_ms and, while it is 0, billing_anchor_ms. A stored time
// other than `expected` returns dovrindb::ErrCASPrecondition at once,
// without a write; a lost guarded write is retried (store::ErrTooManyRaces
// after store::kRaceTries); store::ErrNoSuchSubscription. `with` joins the
// clock's batch.
Error advanceBillingClock(const Context& ctx, dovrindb::Conn& c, const TimeSource& clock, std::string_view sub_id,
                          int64_t expected, int64_t billed_through, std::optional<int64_t> billed_from = std::nullopt,
                          const std::vector<std::string>& with = {});
// The unused share of the billed period ending at `expected` at time `at`,
// in [0, 1]. dovrindb::ErrCASPrecondition when the clock moved;
// ErrUsageOverlapsInvoice for two differing period starts;
// store::ErrInvoiceStatus (": missing billed period start") without one;
// store::ErrNoSuchSubscription.
Result<double> billingFraction(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, int64_t expected,
                               int64_t at);
// The lines an invoice being drafted may carry, in the order given: the
// first "plan.setup" line only while the subscription was never charged a
// setup fee, no further one. Reads nothing without a "plan.setup" line and
// writes nothing; safe only under the drafter's subscription fence.
Result<std::vector<billing::ExtraLine>> claimSetupLines(const Context& ctx, dovrindb::Conn& c,
                                                        std::string_view sub_id,
                                                        const std::vector<billing::ExtraLine>& lines);
// True only for a subscription whose one row has setup_claimed 1.
Result<bool> setupAlreadyClaimed(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);

// The same operations, each on one of the store's connections and "now"
// from its clock.
class InvoiceOpsStore {
 public:
  explicit InvoiceOpsStore(store::Store& st) : st_(st) {}

  Result<std::optional<billing::Invoice>> invoiceForOperation(const Context& ctx, std::string_view key) const;
  Result<UsageKind> invoiceUsageKind(const Context& ctx, std::string_view invoice_id) const;
  Result<std::optional<billing::Invoice>> recoverInvoiceOperation(const Context& ctx, std::string_view key,
                                                                  std::string_view sub_id, int64_t period_start,
                                                                  int64_t period_end) const;
  Error checkUsageCoverage(const Context& ctx, std::string_view sub_id, int64_t period_start,
                           int64_t period_end) const;
  Result<std::optional<billing::Invoice>> takenBackInvoice(const Context& ctx, std::string_view key) const;
  Error advanceBillingClock(const Context& ctx, std::string_view sub_id, int64_t expected, int64_t billed_through,
                            std::optional<int64_t> billed_from = std::nullopt,
                            const std::vector<std::string>& with = {}) const;
  Result<double> billingFraction(const Context& ctx, std::string_view sub_id, int64_t expected, int64_t at) const;
  Result<std::vector<billing::ExtraLine>> claimSetupLines(const Context& ctx, std::string_view sub_id,
                                                          const std::vector<billing::ExtraLine>& lines) const;
  Result<bool> setupAlreadyClaimed(const Context& ctx, std::string_view sub_id) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::invoicing
