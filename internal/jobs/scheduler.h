// The engine's one job scheduler: a loop per registered job that claims the
// job's next queued or due operation from the store under this process's
// worker identity, runs it with a heartbeat and completes it. Jobs are
// registered on one thread before RunWithDrain; afterwards Has, Wake,
// Settings and List are safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time_source.h"
#include "jobs/job.h"
#include "jobs/store.h"

namespace quarnel::jobs {

// One job as the console lists it.
struct View {
  std::string Key;
  std::string Name;
  std::string Description;
  int64_t DefaultIntervalSec = 0;
  std::string StalePolicy;
  bool Enabled = false;
  int64_t IntervalSec = 0;
  bool Running = false;
  int64_t LastRun = 0;
  std::string LastStatus;
  std::string LastSummary;
  std::string LastError;
  int64_t LastDurationMs = 0;
  int64_t RunCount = 0;
  std::optional<jobs::JobOperation> Operation;
  std::vector<Setting> Settings;
  json::Raw Params;  // always an object
};

template <class F>
void JsonFields(F& f, View& v) {
  f("key", v.Key);
  f("name", v.Name);
  f("description", v.Description);
  f("default_interval_sec", v.DefaultIntervalSec);
  f("stale_policy", v.StalePolicy);
  f("enabled", v.Enabled);
  f("interval_sec", v.IntervalSec);
  f("running", v.Running);
  f("last_run", v.LastRun);
  f("last_status", v.LastStatus);
  f("last_summary", v.LastSummary);
  f("last_error", v.LastError);
  f("last_duration_ms", v.LastDurationMs);
  f("run_count", v.RunCount);
  f("operation", v.Operation, json::kOmitEmpty);
  f("settings", v.Settings);
  f("params", v.Params);
}

struct SchedulerOptions {
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(15);
  // The longest a loop waits between passes, whatever the job's interval.
  std::chrono::nanoseconds poll_cap = std::chrono::seconds(5);
  // An idle loop woken only by its timer scans queued runs this often.
  std::chrono::nanoseconds queued_scan = std::chrono::seconds(60);
  std::chrono::nanoseconds completion_timeout = std::chrono::seconds(10);
  const TimeSource* time = &SystemTime();
};

class Scheduler {
 public:
  // The store and the time source must outlive the scheduler.
  Scheduler(SchedulerStore& store, std::shared_ptr<const log::Logger> log, SchedulerOptions opts = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // "jobs: duplicate job key <key>" when the key is taken; start-up treats
  // that as fatal.
  Error Register(std::unique_ptr<Job> job);
  bool Has(std::string_view key) const;
  // Asks the job's loop for a pass; wakes while one is pending count once.
  void Wake(std::string_view key);

  // Runs every job's loop until `scheduling` ends; returns once all have
  // returned. Executions run under `drain`: ending it cuts them short and
  // nothing is recorded for them.
  void RunWithDrain(const Context& scheduling, const Context& drain);

  // The job's own settings, then "history_keep_days"; empty for an unknown key.
  std::vector<Setting> Settings(std::string_view key) const;
  // One view per job in registration order.
  Result<std::vector<View>> List(const Context& ctx) const;

  // "scheduler-" and 32 lower-case hexadecimal characters, new per process.
  const std::string& Worker() const { return worker_; }

 private:
  class Trigger;
  struct Entry {
    std::unique_ptr<Job> job;
    std::shared_ptr<Trigger> trigger;
  };
  struct JobConfig {
    bool enabled = false;
    std::chrono::nanoseconds interval{};
    Error err;
  };

  void loop(const Context& scheduling, const Context& drain, const std::string& key, Entry& entry);
  JobConfig config(const Context& ctx, const std::string& key, const Job& job);
  void execute(const Context& drain, Job& job, const jobs::JobOperation& op);
  void heartbeat(const Context& until, const CancelFunc& cut_run, const std::string& op_id);

  SchedulerStore& store_;
  std::shared_ptr<const log::Logger> log_;
  SchedulerOptions opts_;
  std::string worker_;
  // Written only by Register, before RunWithDrain; read-only afterwards.
  std::map<std::string, Entry, std::less<>> jobs_;
  std::vector<std::string> order_;
};

// A scheduler over the engine's store with the system's time.
std::unique_ptr<Scheduler> NewScheduler(SchedulerStore& store, std::shared_ptr<const log::Logger> log);

}  // namespace quarnel::jobs
