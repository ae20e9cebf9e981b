// "job-history": each job's finished operations pruned past the job's own
// "history_keep_days".
#include <map>

#include "base/format.h"
#include "jobs/builtin.h"
#include "jobs/store.h"
#include "store/store.h"

namespace quarnel::jobs {

namespace {

// 86,400,000: turns a number of days into the milliseconds that NowMillis counts in.
constexpr int64_t kDayMs = 24 * 3600 * 1000;
// Cap handed to the store for one run; a backlog beyond it is left to later runs, as the summary
// says when `more` is set.
constexpr int64_t kPruneLimit = 5000;

class historyJob final : public BuiltinJob {
 public:
  historyJob(store::Store& st, const TimeSource& time)
      : BuiltinJob({"job-history", "Job history retention",
                    "Prunes each job's finished operations past that job's own 'Keep history (days)' setting; running "
                    "and attention-held operations are never removed.",
                    std::chrono::hours(1)}),
        store_(st),
        time_(time) {}

  // Gives each job a cutoff time and lets the store prune them all in one call. With now at day
  // 20,000 and 30 days kept, the cutoff is day 19,970, or 1,725,408,000,000 ms.
  Outcome Run(const Context& ctx) override {
    Result<std::vector<jobs::JobRow>> rows = jobs::JobStore(store_).ListJobs(ctx);
    if (!rows.ok()) return {"", rows.error()};
    const int64_t now = time_.NowMillis();
    std::map<std::string, int64_t> cutoffs;
    for (const jobs::JobRow& row : *rows) {
      // A missing or unreadable setting counts as 30 days. Zero or less leaves the job out of the
      // map, so no cutoff for it reaches the store.
      const int64_t days = ParamInt(row.Params, HistoryKeepDays().Key, 30);
      if (days <= 0) continue;
      // Past the epoch nothing is old enough; the product would overflow.
      cutoffs[row.Key] = days > now / kDayMs ? 0 : now - days * kDayMs;
    }
    if (cutoffs.empty()) return {"every job keeps its history forever", Error()};
    jobs::PruneResult pruned;
    if (Error err = jobs::JobStore(store_).PruneJobOperations(ctx, cutoffs, kPruneLimit, pruned)) return {"", err};
    if (pruned.pruned == 0) return {"nothing to prune", Error()};
    // Joined as "key count" pairs, such as "liveness 12, org-purge 3".
    std::string per_job;
    for (const auto& [key, count] : pruned.per_job) {
      if (!per_job.empty()) per_job += ", ";
      per_job += Format("%s %d", key, count);
    }
    return {Format("pruned %d finished operation(s): %s%s", pruned.pruned, per_job,
                   pruned.more ? " \u2014 more remains, next run continues" : ""),
            Error()};
  }

 private:
  store::Store& store_;
  const TimeSource& time_;
};

}  // namespace

std::unique_ptr<Job> NewHistoryRetention(store::Store& st, const TimeSource& time) {
  return std::make_unique<historyJob>(st, time);
}

}  // namespace quarnel::jobs
