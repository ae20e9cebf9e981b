// Cancelling a subscription at once: within its money-back window the paid
// invoices refunded and the issued ones voided, otherwise the rest of the
// billed period credited on a credit note; then the subscription
// terminated. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

class DraftStore;

// "cancel:" + subscription: the operation key of an immediate
// cancellation's credit note, so that a repeated cancellation credits once.
std::string cancelOperationKey(std::string_view sub_id);

class Cancellations {
 public:
  // drafts: borrowed, the engine's drafter.
  Cancellations(store::Store& st, const DraftStore& drafts) : st_(st), drafts_(drafts) {}

  // Within the money-back window refunds the paid and voids the issued
  // invoices above 0; otherwise credits the rest of the billed period on a
  // credit note (once, under cancelOperationKey); then terminates and
  // writes "subscription.cancelled_now". What succeeded before a failure
  // stays, and a repeat continues from there.
  Error CancelSubscriptionNow(const Context& ctx, std::string_view sub_id, std::string_view reason,
                              std::string_view actor) const;

 private:
  store::Store& st_;
  const DraftStore& drafts_;
};

}  // namespace quarnel::invoicing
