// Moving an active subscription to another plan (or, for a delivered hosted
// change, another revision) with the rest of the billed period credited on
// the old plan and charged on the new one; the refusal of direct changes
// that involve hosting, and the exact proration arithmetic. Nothing is
// locked: every change is guarded by the revisions it read and by its
// operation key. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hosting/instances.h"
#include "plans/spec.h"

namespace quarnel::billing {
class CreditStore;
class PeriodStore;
}  // namespace quarnel::billing
namespace quarnel::invoicing {
class CycleStore;
class DraftStore;
}  // namespace quarnel::invoicing
namespace quarnel::store {
class Store;
}

namespace quarnel::planchange {

inline const Error ErrHostedPlanChange = Error::New(
    "store: hosted plan changes require resource delivery or verified data migration; no plan change has been "
    "committed",
    ErrorKind::kConflict);

// "plan:" + subscription + ":" + request id: the key of the operation row,
// of "subscription.plan_changed" and of the change's credit reservation.
std::string planOperationKey(std::string_view sub_id, std::string_view request_id);

// trunc(x × trunc(a × b / c)) exactly: the product in 128 bits, x at the
// exact value the double holds. store::ErrInvalidPlanSpec for a < 0, b < 1,
// c < 1, x outside [0, 1] or not finite, and a quotient outside int64.
Result<int64_t> planChangeAmount(int64_t a, int64_t b, int64_t c, double x);
// Days of one base period of the settings: unit days × size (at least 1);
// store::ErrInvalidPlanSpec when the product leaves int64.
Result<int64_t> periodDays(const plans::PlanSettings& s);

class Attempts {
 public:
  // drafts: borrowed, the engine's drafter; cycle: borrowed, the engine's
  // billing cycle, which settles before a change; periods, credit:
  // borrowed. hosted: borrowed; null: no subscription has an instance and
  // there is no hosted path.
  Attempts(store::Store& st, const invoicing::DraftStore& drafts, const invoicing::CycleStore& cycle,
           const billing::PeriodStore& periods, const billing::CreditStore& credit, hosting::HostedInstances* hosted)
      : st_(st), drafts_(drafts), cycle_(cycle), periods_(periods), credit_(credit), hosted_(hosted) {}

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
  // ErrHostedPlanChange when either plan is hosted (limits, plan placement
  // or a grant's own placement) or the subscription has an instance.
  Error rejectHostedSwap(const Context& ctx, std::string_view sub_id, const plans::PlanSpec& current,
                         const plans::PlanSpec& target) const;

 private:
  store::Store& st_;
  const invoicing::DraftStore& drafts_;
  const invoicing::CycleStore& cycle_;
  const billing::PeriodStore& periods_;
  const billing::CreditStore& credit_;
  hosting::HostedInstances* const hosted_;
};

}  // namespace quarnel::planchange
