/*
 * Decides whether a cost owner, billing model, invoice party and enforcement may stand together;
 * the first rule broken names the refusal, and values no rule mentions pass, except an unknown
 * cost owner.
 */
#include "base/format.h"
#include "plans/store.h"

namespace quarnel::plans {

Error validityMatrix(std::string_view cost_owner, std::string_view billing_model, std::string_view invoice_party,
                     std::string_view enforcement) {
  const Error& bad = ErrInvalidCOGSBinding;
  if (cost_owner == "platform") {
    // Tested before the enforcement rule: passthrough with soft enforcement is reported as
    // passthrough.
    if (billing_model == "passthrough") return Errorf("%w: platform cost cannot be passthrough", bad);
    if (enforcement == "soft") return Errorf("%w: platform cost requires hard enforcement", bad);
    return Error();
  }
  if (cost_owner == "reseller" || cost_owner == "end_customer") {
    if (billing_model == "metered") return Errorf("%w: BYO (%s) cost cannot be platform-metered", bad, cost_owner);
    if (cost_owner == "end_customer" && invoice_party == "platform") {
      return Errorf("%w: end_customer BYO infra is not invoiced by the platform", bad);
    }
    return Error();
  }
  return Errorf("%w: unknown cost_owner %q", bad, cost_owner);
}

}  // namespace quarnel::plans
