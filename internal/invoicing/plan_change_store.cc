#include "invoicing/plan_change_store.h"

namespace quarnel::invoicing {

namespace {
const Error ErrNotBuiltYet = Error::New("invoicing: plan change pricing is not built yet");
}

Result<std::string> PlanChangeStore::changePlanAttempt(const Context&, std::string_view, std::string_view,
                                                       std::string_view, std::string_view, bool,
                                                       const hosting::CloudPlanChange*) const {
  return ErrNotBuiltYet;
}

Error PlanChangeStore::checkCloudPlanChange(const Context&, std::string_view, std::string_view) const {
  return ErrNotBuiltYet;
}

Error PlanChangeStore::rejectHostedSwap(const Context&, std::string_view, const plans::PlanSpec&,
                                        const plans::PlanSpec&) const {
  return ErrNotBuiltYet;
}

Error PlanChangeStore::CancelSubscriptionNow(const Context&, std::string_view, std::string_view,
                                             std::string_view) const {
  return ErrNotBuiltYet;
}

}  // namespace quarnel::invoicing
