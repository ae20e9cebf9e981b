// "transfer-gc": the backstop removal of migration transfer archives that no
// node fetched to the end.
#include "base/format.h"
#include "jobs/builtin.h"

namespace quarnel::jobs {

namespace {

class transferGCJob final : public BuiltinJob {
 public:
  explicit transferGCJob(ReapFunc reap)
      : BuiltinJob({"transfer-gc", "Migration archive cleanup",
                    "Removes control-plane migration transport archives whose migration has ended, as a backstop when "
                    "neither node polled its finished transfer.",
                    std::chrono::hours(1)}),
        reap_(std::move(reap)) {}

  Outcome Run(const Context& ctx) override {
    control::ReapResult reaped = reap_(ctx);
    return {Format(control::kTransferGCSummary, reaped.Removed), reaped.Err};
  }

 private:
  ReapFunc reap_;
};

}  // namespace

std::unique_ptr<Job> NewTransferGC(ReapFunc reap) { return std::make_unique<transferGCJob>(std::move(reap)); }

}  // namespace quarnel::jobs
