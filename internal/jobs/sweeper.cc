// "command-sweeper": the one job with a setting of its own, the lease.
#include <charconv>

#include "base/format.h"
#include "base/json.h"
#include "commands/store.h"
#include "jobs/builtin.h"
#include "jobs/store.h"

namespace quarnel::jobs {

namespace {

using std::chrono::seconds;

constexpr std::string_view kKey = "command-sweeper";
constexpr seconds kDefaultLease{120};
// Fixed age for the second sweep; unlike the lease, it cannot be set through the job's params.
constexpr std::chrono::minutes kExtInvokeAge{10};

// The row's "lease_sec" when it is a JSON integer above 0 (and short enough
// to count in nanoseconds); 120 s for every problem with the row or params.
seconds leaseOf(const Result<jobs::JobRow>& row) {
  if (!row.ok()) return kDefaultLease;
  Result<json::Value> doc = json::Parse(row->Params);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return kDefaultLease;
  const json::Value* v = doc->Find("lease_sec");
  if (v == nullptr || v->kind() != json::Kind::kNumber) return kDefaultLease;
  const std::string& text = v->text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole number text must be consumed as an integer. "60.5" stops at the dot and "1e3" at the
  // e, so both give the default, as does a value too large for int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultLease;
  if (n <= 0 || n > jobs::kMaxJobIntervalSec) return kDefaultLease;
  return seconds(n);
}

class sweeperJob final : public BuiltinJob, public Configurable {
 public:
  explicit sweeperJob(store::Store& st)
      : BuiltinJob({std::string(kKey), "Command sweeper",
                    "Times out commands stuck in 'delivered' whose result never arrived, so the console never shows "
                    "a lie.",
                    seconds(30)}),
        store_(st) {}

  std::vector<Setting> Settings() const override {
    return {Setting{
        .Key = "lease_sec",
        .Label = "Delivered lease (seconds)",
        .Type = "int",
        .Default = json::Raw{"120"},
        .Help = "How long a delivered command may wait for the agent's result before it is timed out.",
        .Min = 5,
        .Max = 86400,
    }};
  }

  Outcome Run(const Context& ctx) override {
    // The lease is read from the row on every run, so changed params apply from the next run on. A
    // failed read does not stop the sweep; it goes on with 120 seconds.
    const seconds lease = leaseOf(jobs::JobStore(store_).JobByKey(ctx, kKey));
    commands::SweepResult delivered = commands::CommandStore(store_).SweepDeliveredCommands(ctx, lease);
    // An error here ends the run before the second sweep. If the second sweep fails instead, the
    // outcome carries only its error and the first sweep's count is not reported.
    if (delivered.Err) return {"", delivered.Err};
    commands::SweepResult unclaimed = commands::CommandStore(store_).SweepPendingExtInvokes(ctx, kExtInvokeAge);
    if (unclaimed.Err) return {"", unclaimed.Err};
    if (delivered.TimedOut == 0 && unclaimed.TimedOut == 0) return {"nothing to time out", Error()};
    return {Format("timed out %d command(s) past their %s lease, %d never-claimed sandbox invocation(s)",
                   delivered.TimedOut, FormatDuration(lease), unclaimed.TimedOut),
            Error()};
  }

 private:
  // Held by reference, so the store must outlive the job.
  store::Store& store_;
};

}  // namespace

std::unique_ptr<Job> NewSweeper(store::Store& st) { return std::make_unique<sweeperJob>(st); }

}  // namespace quarnel::jobs
