// The two changes that end a billed period early: moving an active
// subscription to another plan (or, for a delivered hosted change, another
// revision) with the rest of the period credited on the old plan and
// charged on the new one, and cancelling a subscription at once with a
// money-back refund or a credit note for the rest of its period. Also the
// refusal of direct changes that involve hosting, the exact proration
// arithmetic and the hosted plan change's credit admission. Nothing is locked: every change is
// guarded by the revisions it read and by its operation key. Stateless;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hosting/instances.h"
#include "plans/spec.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

inline const Error ErrHostedPlanChange = Error::New(
    "store: hosted plan changes require resource delivery or verified data migration; no plan change has been "
    "committed",
    ErrorKind::kConflict);

class DraftStore;

// "plan:" + subscription + ":" + request id: the key of the operation row,
// of "subscription.plan_changed" and of the change's credit reservation.
std::string planOperationKey(std::string_view sub_id, std::string_view request_id);
// "cancel:" + subscription: the operation key of an immediate
// cancellation's credit note, so that a repeated cancellation credits once.
std::string cancelOperationKey(std::string_view sub_id);

// trunc(x × trunc(a × b / c)) exactly: the product in 128 bits, x at the
// exact value the double holds. store::ErrInvalidPlanSpec for a < 0, b < 1,
// c < 1, x outside [0, 1] or not finite, and a quotient outside int64.
Result<int64_t> planChangeAmount(int64_t a, int64_t b, int64_t c, double x);
// Days of one base period of the settings: unit days × size (at least 1);
// store::ErrInvalidPlanSpec when the product leaves int64.
Result<int64_t> periodDays(const plans::PlanSettings& s);

class PlanChangeStore {
 public:
  // drafts: borrowed, the engine's drafter. hosted: borrowed; null: no
  // subscription has an instance and there is no hosted path.
  PlanChangeStore(store::Store& st, const DraftStore& drafts, hosting::HostedInstances* hosted)
      : st_(st), drafts_(drafts), hosted_(hosted) {}

  // One try at moving the subscription to `target_plan`: settles it, checks
  // the target, prices the rest of the billed period and writes the switch,
  // the operation row (`done` 0; 1 when nothing switched), the event and
  // the draft invoice together. `hosted` is the delivered hosted change
  // (null for a direct change): its revision is the target, its delivery
  // fences join the batch and a held quote is billed as agreed. The draft's
  // id, empty without lines. A lost race comes back as such (the caller
  // retries).
  Result<std::string> changePlanAttempt(const Context& ctx, std::string_view sub_id, std::string_view target_plan,
                                        std::string_view actor, std::string_view request_id, bool self_serve,
                                        const hosting::CloudPlanChange* hosted = nullptr) const;
  // None when a direct change to the target's head is allowed;
  // store::ErrInvalidPlanSpec when the current revision, the target or its
  // head cannot be found; ErrHostedPlanChange as rejectHostedSwap.
  Error checkCloudPlanChange(const Context& ctx, std::string_view sub_id, std::string_view target_plan) const;
  // ErrHostedPlanChange when either plan is hosted (limits, plan
  // placement or a grant's own placement) or the subscription has an
  // instance.
  Error rejectHostedSwap(const Context& ctx, std::string_view sub_id, const plans::PlanSpec& current,
                         const plans::PlanSpec& target) const;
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
  hosting::HostedInstances* const hosted_;
};

// The hosted plan change's price admitted against the payer's credit, for
// the hosted-instance saga's own batch; reads only.
class HostedCreditStore {
 public:
  explicit HostedCreditStore(store::Store& st) : st_(st) {}

  // The fence and the "held" reservation under `reservation_key` of the
  // difference between the new plan's and the old plan's fee for the rest
  // of the billed period (0 in the trial, for the current revision or for a
  // subscription that is not billed).
  Result<std::vector<std::string>> hostedCreditWrites(const Context& ctx, std::string_view sub_id,
                                                      std::string_view target_plan, int64_t target_revision,
                                                      std::string_view reservation_key) const;
  // The payer's fence and the held reservation set "released", guarded by
  // its revision: what a rolled-back migration puts into its batch. None
  // when no reservation is held under the key.
  Result<std::vector<std::string>> hostedCreditRelease(const Context& ctx, std::string_view reservation_key) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::invoicing
