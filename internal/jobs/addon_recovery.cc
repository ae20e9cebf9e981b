// "addon-recovery": completes interrupted plan changes every 60 seconds.
#include "base/format.h"
#include "jobs/builtin.h"

namespace quarnel::jobs {

namespace {

// Adapts one recovery callback to a job: Run calls it once, puts its count into the summary and
// hands its error on unchanged, so a failed sweep still reports what it completed. An empty
// callback throws at Run, not at construction.
class addonRecoveryJob final : public BuiltinJob {
 public:
  explicit addonRecoveryJob(RecoveryFunc run)
      : BuiltinJob({"addon-recovery", "Add-on completion",
                    "Completes committed plan changes and issues their invoices after an interruption.",
                    std::chrono::seconds(60)}),
        run_(std::move(run)) {}

  Outcome Run(const Context& ctx) override {
    RecoveryPass pass = run_(ctx);
    return {Format("completed %d plan change(s) and their invoices", pass.Completed), pass.Err};
  }

 private:
  RecoveryFunc run_;
};

}  // namespace

std::unique_ptr<Job> NewAddonRecovery(RecoveryFunc run) { return std::make_unique<addonRecoveryJob>(std::move(run)); }

}  // namespace quarnel::jobs
