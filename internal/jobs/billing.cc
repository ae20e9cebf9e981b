// "billing-cycle": one pass of the billing cycle every 6 hours.
#include "base/format.h"
#include "jobs/builtin.h"

namespace quarnel::jobs {

namespace {

// Each Run makes one call to the injected billing function under the fixed job actor and turns its
// count into the summary, while its error goes on unchanged.
class billingJob final : public BuiltinJob {
 public:
  explicit billingJob(BillingFunc run)
      : BuiltinJob({"billing-cycle", "Billing cycle",
                    "Issues each active subscription's period invoices from its pinned plan (setup and recurrent fees "
                    "and usage), with zero totals for trials and plans without billing.",
                    std::chrono::hours(6)}),
        run_(std::move(run)) {}

  Outcome Run(const Context& ctx) override {
    BillingPass pass = run_(ctx, kBillingActor);
    // Zero or a negative count gives the fixed text; 3 gives "issued 3 invoice(s)", also when the
    // pass ended with an error.
    std::string summary = pass.Issued <= 0 ? "no periods due" : Format("issued %d invoice(s)", pass.Issued);
    return {std::move(summary), pass.Err};
  }

 private:
  BillingFunc run_;
};

}  // namespace

std::unique_ptr<Job> NewBilling(BillingFunc run) { return std::make_unique<billingJob>(std::move(run)); }

}  // namespace quarnel::jobs
