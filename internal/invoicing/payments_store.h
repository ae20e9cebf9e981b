// The money of invoices: issuing a drafted invoice, operators' payments made
// repeatable by a request id, operators' credit grants (likewise), and the
// wallet, which pays an organisation's oldest open invoices from its credit.
// Every issue, payment and grant then sweeps the wallet and lifts the
// billing holds whose money reason is gone, after its own batch committed.
// Money batches carry the paying organisation's fence; there are no
// in-process locks. Every "now" is the store's clock. Stateless; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "billing/invoices_store.h"

namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::subscriptions {
class LifecycleStore;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

// Issuing an invoice that is voided or refunded.
inline const Error ErrInvoiceNotDraft = Error::New("store: invoice is not a draft");

inline constexpr std::string_view kWalletMethod = "wallet credit";
// An operator's payment named as the wallet's: the audit and the views
// tell wallet payments by their method, so no one else may use it.
inline const Error ErrReservedPaymentMethod = Error::New("store: that payment method is reserved", ErrorKind::kInvalid);
// The prefixes of the two money reasons of a billing hold; any other reason
// (an operator's) is never lifted here.
inline constexpr std::string_view kHoldCreditLimit = "org credit limit exceeded";
inline constexpr std::string_view kHoldOverdue = "invoice overdue";

// An issued invoice's term: due 14 days after issue, to the millisecond.
inline constexpr int64_t kInvoiceTermMs = 14LL * 24 * 60 * 60 * 1000;

// What a client asks to pay; the request id makes it repeatable.
struct PaymentRequest {
  std::string SubID;
  std::string InvoiceID;
  int64_t AmountMinor = 0;
  std::string Method;
  std::string Actor;
  std::string RequestID;
};

// A request id's earlier outcome: Found with the id it made.
struct Replay {
  std::string ID;
  bool Found = false;
};

struct OpenInvoice {
  billing::Invoice Invoice;  // with its row identity
  int64_t PaidSoFar = 0;
  bool Found = false;
};

struct OverdueInvoice {
  std::string InvoiceID;  // empty: none is overdue
  int64_t DueMs = 0;
};

// The wallet's payment of one invoice for a sweep's batch, without the
// fence; empty when nothing is to be applied.
struct WalletApplication {
  std::vector<std::string> Stmts;
  int64_t Applied = 0;
};

// The wallet paying `inv` (read with its row identity, `paid_so_far` on it)
// from `pool`: the smaller of pool and what remains, "paid" once nothing
// remains; the invoice update, the payment, the "credit_spent" and
// "payment" ledger rows and "payment.recorded", all at the clock's now.
WalletApplication walletApplication(int64_t paid_so_far, int64_t pool, std::string_view org_id,
                                    std::string_view actor, const TimeSource& clock, const billing::Invoice& inv);

inline const Error ErrCreditAboveCeiling =
    Error::New("invoicing: credit above the ceiling of 10000000000000 minor units", ErrorKind::kInvalid);
inline const Error ErrPaymentAboveCeiling =
    Error::New("invoicing: payment above the ceiling of 10000000000000 minor units", ErrorKind::kInvalid);
inline const Error ErrCreditOutOfRange =
    Error::New("invoicing: credit would take the wallet out of range", ErrorKind::kInvalid);

class PaymentStore {
 public:
  // credit, lifecycle: borrowed; the lifecycle lifts the billing holds.
  PaymentStore(store::Store& st, const billing::CreditStore& credit, const subscriptions::LifecycleStore& lifecycle)
      : st_(st), credit_(credit), lifecycle_(lifecycle) {}

  // A draft becomes "issued" (due in kInvoiceTermMs; a credit note without
  // due time) or, at a total of 0, "paid", with its parties frozen. An
  // invoice already issued or paid is left alone: no write, event or sweep.
  // ErrInvoiceNotDraft for any other status, store::ErrNoSuchInvoice.
  Error IssueInvoice(const Context& ctx, std::string_view invoice_id, std::string_view actor) const;
  // Pays an issued invoice of sub_id in part or in full; never more than
  // remains. A request id already recorded answers its payment id when the
  // five values match and store::ErrRequestIDReused when not. Bad input
  // (request id, amount < 1, blank method, another subscription's invoice,
  // too large an amount) is store::ErrInvalidPlanSpec, an amount above
  // kMaxMinorAmount ErrPaymentAboveCeiling; an invoice that is not issued
  // with a positive total store::ErrInvoiceStatus; the wallet's own method
  // ErrReservedPaymentMethod.
  Result<std::string> RecordPayment(const Context& ctx, std::string_view sub_id, std::string_view invoice_id,
                                    int64_t amount, std::string_view method, std::string_view actor,
                                    std::string_view request_id) const;
  Result<Replay> replayPayment(const Context& ctx, const PaymentRequest& req) const;
  // Grants credit to the organisation's wallet; the request id makes it
  // repeatable as a payment's. store::ErrInvalidPlanSpec for an amount below
  // 1 or a bad request id, ErrCreditAboveCeiling above kMaxMinorAmount,
  // ErrCreditOutOfRange when the wallet's sums would leave int64,
  // store::ErrNoSuchOrganization.
  Result<std::string> ApplyCredit(const Context& ctx, std::string_view org_id, int64_t amount,
                                  std::string_view reason, std::string_view actor,
                                  std::string_view request_id) const;

  // Pays the organisation's oldest open invoices from its wallet: at most
  // 64, the last one in part when the pool runs short. Failures end it.
  void ApplyWalletSweep(const Context& ctx, std::string_view org_id, std::string_view actor) const;
  // The oldest issued invoice of a positive total that the organisation
  // pays and that is not paid in full; invoices of one millisecond by
  // period start, then id.
  Result<OpenInvoice> oldestOpenInvoiceOf(const Context& ctx, std::string_view org_id) const;
  // The subscription's oldest issued invoice past its due time with money
  // still owed on it, at `now`.
  Result<OverdueInvoice> oldestOverdue(const Context& ctx, std::string_view sub_id, int64_t now) const;
  // Clears the billing holds of the subscriptions the organisation pays
  // whose money reason is gone: a credit-limit hold once the organisation is
  // within credit, an overdue hold once none of its invoices is overdue.
  // Any other reason stays. Failures end it or skip a subscription.
  void liftMoneyHolds(const Context& ctx, std::string_view org_id, std::string_view actor) const;

 private:
  // The sweep and the hold lifting after a committed change.
  void settle(const Context& ctx, std::string_view org_id, std::string_view actor) const;

  store::Store& st_;
  const billing::CreditStore& credit_;
  const subscriptions::LifecycleStore& lifecycle_;
};

}  // namespace quarnel::invoicing
