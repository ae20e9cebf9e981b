// Cancelling a subscription at once: within its money-back window the paid
// invoices refunded and the issued ones voided, otherwise the rest of the
// billed period credited on a credit note; then the subscription
// terminated. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::accounts {
struct SubInfo;
}
namespace quarnel::billing {
class InvoiceStore;
class LedgerStore;
}  // namespace quarnel::billing
namespace quarnel::store {
class Store;
}
namespace quarnel::subscriptions {
class LifecycleStore;
}

namespace quarnel::invoicing {

class AdjustmentStore;
class DraftStore;
class InvoiceOpsStore;
class PaymentStore;

// "cancel:" + subscription: the operation key of an immediate
// cancellation's credit note, so that a repeated cancellation credits once.
std::string cancelOperationKey(std::string_view sub_id);

class Cancellations {
 public:
  // drafts: borrowed, the engine's drafter; the others borrowed too.
  Cancellations(store::Store& st, const DraftStore& drafts, const billing::InvoiceStore& invoices,
                const billing::LedgerStore& ledger, const AdjustmentStore& adjustments, const InvoiceOpsStore& ops,
                const PaymentStore& payments, const subscriptions::LifecycleStore& lifecycle)
      : st_(st),
        drafts_(drafts),
        invoices_(invoices),
        ledger_(ledger),
        adjustments_(adjustments),
        ops_(ops),
        payments_(payments),
        lifecycle_(lifecycle) {}

  // Within the money-back window refunds the paid and voids the issued
  // invoices above 0; otherwise credits the rest of the billed period on a
  // credit note (once, under cancelOperationKey); then terminates and
  // writes "subscription.cancelled_now". What succeeded before a failure
  // stays, and a repeat continues from there.
  Error CancelSubscriptionNow(const Context& ctx, std::string_view sub_id, std::string_view reason,
                              std::string_view actor) const;

 private:
  // The money-back: each paid invoice above 0 refunded, each issued one
  // voided, in the database's order; the amount refunded. The first failure
  // stops it, what was taken back before stays.
  Result<int64_t> takeBackInvoices(const Context& ctx, std::string_view sub_id, std::string_view reason,
                                   std::string_view actor) const;
  // The rest of the billed period credited on an issued credit note; the
  // amount, none when the subscription vanished.
  Result<std::optional<int64_t>> creditRestOfPeriod(const Context& ctx, std::string_view sub_id,
                                                    const accounts::SubInfo& info, int64_t now,
                                                    std::string_view actor) const;

  store::Store& st_;
  const DraftStore& drafts_;
  const billing::InvoiceStore& invoices_;
  const billing::LedgerStore& ledger_;
  const AdjustmentStore& adjustments_;
  const InvoiceOpsStore& ops_;
  const PaymentStore& payments_;
  const subscriptions::LifecycleStore& lifecycle_;
};

}  // namespace quarnel::invoicing
