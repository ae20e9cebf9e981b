// "org-purge": the retention sweep of closed organisations once a day.
#include "jobs/builtin.h"

namespace quarnel::jobs {

namespace {

// Adds no purge logic of its own: the injected function does the work, and its summary or error
// becomes the Outcome.
class orgPurgeJob final : public BuiltinJob {
 public:
  explicit orgPurgeJob(OrgPurgeFunc run)
      : BuiltinJob({"org-purge", "Closed organization retention",
                    "Anonymizes closed organizations after the retention window (Settings \u2192 Data retention): "
                    "logins and members removed, name and billing identity blanked; subscriptions, invoices and the "
                    "ledger stay.",
                    std::chrono::hours(24)}),
        run_(std::move(run)) {}

  Outcome Run(const Context& ctx) override {
    Result<std::string> summary = run_(ctx);
    if (!summary.ok()) return {"", summary.error()};
    return {std::move(*summary), Error()};
  }

 private:
  // Owned by the job and called again on each run, so it must stay callable, and whatever it
  // refers to must outlive the job.
  OrgPurgeFunc run_;
};

}  // namespace

std::unique_ptr<Job> NewOrgPurge(OrgPurgeFunc run) { return std::make_unique<orgPurgeJob>(std::move(run)); }

}  // namespace quarnel::jobs
