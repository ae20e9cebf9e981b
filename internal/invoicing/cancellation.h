// Cancelling a subscription at once: within its money-back window the whole
// subscription taken back (paid invoices refunded, issued ones and credit
// notes voided), otherwise the rest of the billed period credited on a
// credit note; then the subscription terminated. Stateless; safe from any
// thread.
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
  Cancellations(store::Store& st, const DraftStore& drafts, const AdjustmentStore& adjustments,
                const InvoiceOpsStore& ops, const PaymentStore& payments,
                const subscriptions::LifecycleStore& lifecycle)
      : st_(st),
        drafts_(drafts),
        adjustments_(adjustments),
        ops_(ops),
        payments_(payments),
        lifecycle_(lifecycle) {}

  // Within the money-back window takes the subscription back in one batch
  // (AdjustmentStore::TakeBackSubscription); otherwise credits the rest of
  // the billed period, at the fee a plan change sold it for when one did, on
  // a credit note (once, under cancelOperationKey); then terminates and
  // writes "subscription.cancelled_now". What succeeded before a failure
  // stays, and a repeat continues from there.
  Error CancelSubscriptionNow(const Context& ctx, std::string_view sub_id, std::string_view reason,
                              std::string_view actor) const;

 private:
  // What a credit of the rest of the billed period came to.
  struct Credited {
    bool Vanished = false;  // the subscription is gone
    int64_t Amount = 0;
    std::optional<int64_t> BilledThrough;  // the end of the period it credited; none: credited nothing on purpose
  };
  // The rest of the billed period credited on an issued credit note.
  Result<Credited> creditRestOfPeriod(const Context& ctx, std::string_view sub_id, const accounts::SubInfo& info,
                                      int64_t now, std::string_view actor) const;
  // After the termination: the rest of each period invoice from
  // `billed_through` on that contains now (a settle drafted it meanwhile),
  // credited under its own key; the amount.
  Result<int64_t> creditRacedPeriods(const Context& ctx, std::string_view sub_id, const accounts::SubInfo& info,
                                     int64_t billed_through, int64_t now, std::string_view actor) const;

  store::Store& st_;
  const DraftStore& drafts_;
  const AdjustmentStore& adjustments_;
  const InvoiceOpsStore& ops_;
  const PaymentStore& payments_;
  const subscriptions::LifecycleStore& lifecycle_;
};

}  // namespace quarnel::invoicing
