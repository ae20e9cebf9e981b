/*
 * Runs one thread per registered job; each waits on its own Trigger, reads the job's row, asks the
 * store for a claim, executes what it gets beside a heartbeat thread and arms the timer again. The
 * threads share the job map without a lock, so registration must be finished before RunWithDrain.
 * Two contexts steer the shutdown: the end of `scheduling` stops further passes, while the end of
 * `drain` cuts off executions already under way.
 */
#include "jobs/scheduler.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/strings.h"
#include "jobs/store.h"

namespace quarnel::jobs {

using std::chrono::nanoseconds;

// A job's wake-up: its one-place wake channel and its timer. The timer's
// callback holds the trigger, so a timer that fires late finds it alive;
// the generation makes a timer that fired while being re-armed a no-op.
class Scheduler::Trigger {
 public:
  enum class Fired { kTimer, kWake, kEnded };

  // The flag stays set until Wait takes it, so a wake that arrives while the job is executing
  // starts another pass right afterwards. Arm leaves it alone.
  void Wake() {
    {
      MutexLock lock(mu_);
      wake_ = true;
    }
    cv_.NotifyAll();
  }

  // Replaces the pending timer. A new generation is taken before the old timer is cancelled, so
  // its callback does nothing even if it is already running. A delay of zero or less fires at once
  // without a timer.
  void Arm(const std::shared_ptr<Trigger>& self, const TimeSource& time, nanoseconds delay) {
    uint64_t gen;
    TimerId old;
    {
      MutexLock lock(mu_);
      gen = ++gen_;
      fired_ = false;
      old = timer_;
      timer_ = 0;
    }
    if (old != 0) time.Cancel(old);
    if (delay <= nanoseconds(0)) {
      fire(gen);
      return;
    }
    auto when = time.Monotonic() + std::chrono::duration_cast<MonoTime::duration>(delay);
    TimerId id = time.Schedule(when, [self, gen] { self->fire(gen); });
    MutexLock lock(mu_);
    // mu_ was free during Schedule, so another Arm or Disarm may have come between; this id is
    // then stale and must not overwrite the newer state.
    if (gen_ == gen) timer_ = id;
  }

  void Disarm(const TimeSource& time) {
    TimerId old;
    {
      MutexLock lock(mu_);
      ++gen_;
      old = timer_;
      timer_ = 0;
    }
    if (old != 0) time.Cancel(old);
  }

  // The first of a wake, the timer and the end of ctx; a wake wins a tie,
  // since a wake-started pass also scans queued runs.
  Fired Wait(const Context& ctx) {
    // Registered before mu_ is taken, because the callback locks it too. Its empty lock keeps the
    // notification from falling between the waiter's check of ctx and its sleep, where it would be
    // lost.
    auto reg = ctx.OnDone([this] {
      { MutexLock lock(mu_); }
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    while (!wake_ && !fired_ && !ctx.Done()) cv_.Wait(mu_);
    if (ctx.Done()) return Fired::kEnded;
    if (wake_) {
      wake_ = false;
      return Fired::kWake;
    }
    fired_ = false;
    return Fired::kTimer;
  }

 private:
  void fire(uint64_t gen) {
    {
      MutexLock lock(mu_);
      if (gen != gen_) return;
      fired_ = true;
      timer_ = 0;
    }
    cv_.NotifyAll();
  }

  Mutex mu_;
  CondVar cv_;
  bool wake_ QUARNEL_GUARDED_BY(mu_) = false;
  bool fired_ QUARNEL_GUARDED_BY(mu_) = false;
  uint64_t gen_ QUARNEL_GUARDED_BY(mu_) = 0;
  TimerId timer_ QUARNEL_GUARDED_BY(mu_) = 0;
};

namespace {

constexpr nanoseconds kMinInterval = std::chrono::seconds(1);

// Turns an exception into a failed Outcome. Escaping from here, it would destroy the still
// joinable heartbeat thread in execute and end the process.
Outcome safeRun(Job& job, const Context& ctx) {
  try {
    return job.Run(ctx);
  } catch (const std::exception& e) {
    return {"", Errorf("panic: %s", e.what())};
  } catch (...) {
    return {"", Error::New("panic: unknown exception")};
  }
}

}  // namespace

std::string StalePolicy(const Job& job) {
  const auto* r = dynamic_cast<const Rerunnable*>(&job);
  return std::string(r != nullptr && r->RerunAfterInterruption() ? jobs::kStaleRerun : jobs::kStaleAttention);
}

Scheduler::Scheduler(SchedulerStore& store, std::shared_ptr<const log::Logger> log, SchedulerOptions opts)
    : store_(store), log_(std::move(log)), opts_(opts), worker_("scheduler-" + randHex(16)) {}

Scheduler::~Scheduler() = default;

std::unique_ptr<Scheduler> NewScheduler(SchedulerStore& store, std::shared_ptr<const log::Logger> log) {
  return std::make_unique<Scheduler>(store, std::move(log));
}

// The key is copied before the job is moved into the map. A duplicate is refused before either
// container changes, which keeps order_ and jobs_ in step.
Error Scheduler::Register(std::unique_ptr<Job> job) {
  std::string key = job->Key();
  if (jobs_.contains(key)) return Errorf("jobs: duplicate job key %s", key);
  order_.push_back(key);
  jobs_.emplace(key, Entry{std::move(job), std::make_shared<Trigger>()});
  return Error();
}

bool Scheduler::Has(std::string_view key) const { return jobs_.find(key) != jobs_.end(); }

void Scheduler::Wake(std::string_view key) {
  auto it = jobs_.find(key);
  if (it != jobs_.end()) it->second.trigger->Wake();
}

// A failed EnsureJob is only logged, since config tries again when the row is missing. The threads
// borrow the contexts, keys and entries by reference, so all are joined before returning.
void Scheduler::RunWithDrain(const Context& scheduling, const Context& drain) {
  for (const std::string& key : order_) {
    const Job& job = *jobs_.find(key)->second.job;
    if (Error err = store_.EnsureJob(scheduling, key, job.DefaultInterval())) {
      log_->Warn("jobs: ensure config", {{"job", key}, {"err", err}});
    }
  }
  std::vector<std::thread> loops;
  loops.reserve(order_.size());
  for (const std::string& key : order_) {
    Entry& entry = jobs_.find(key)->second;
    loops.emplace_back([this, &scheduling, &drain, &key, &entry] { loop(scheduling, drain, key, entry); });
  }
  for (std::thread& t : loops) t.join();
}

void Scheduler::loop(const Context& scheduling, const Context& drain, const std::string& key, Entry& entry) {
  const TimeSource& time = *opts_.time;
  Trigger& trigger = *entry.trigger;
  std::optional<MonoTime> last_scan;
  bool claimed_before = false;
  // Zero delay makes the first pass start immediately.
  trigger.Arm(entry.trigger, time, nanoseconds(0));
  for (;;) {
    Trigger::Fired fired = trigger.Wait(scheduling);
    if (fired == Trigger::Fired::kEnded || scheduling.Done()) break;

    JobConfig cfg = config(scheduling, key, *entry.job);
    if (cfg.err) {
      log_->Warn("jobs: config unavailable; execution skipped", {{"job", key}, {"err", cfg.err}});
    } else {
      // Looking for queued runs is left out of most idle passes. With the default options an idle
      // loop passes every 5 seconds but scans about once in 60; a wake, a claim on the previous
      // pass or the first pass scans at once.
      bool scan = fired == Trigger::Fired::kWake || claimed_before || !last_scan ||
                  time.Monotonic() - *last_scan >= opts_.queued_scan;
      jobs::ClaimOptions claim_opts{StalePolicy(*entry.job), scan};
      auto claim = store_.ClaimJobOperationWith(scheduling, key, worker_, claim_opts);
      if (!claim.ok()) {
        log_->Warn("jobs: durable claim failed", {{"job", key}, {"err", claim.error()}});
      } else {
        // Set only after a successful claim call, so a failed scan remains due.
        if (scan) last_scan = time.Monotonic();
        claimed_before = claim->has_value();
        if (claim->has_value()) execute(drain, *entry.job, **claim);
      }
    }
    // A job with a one-hour interval is still polled after 5 seconds by default, one with a
    // two-second interval after 2. The store decides whether anything is due.
    trigger.Arm(entry.trigger, time, std::min(cfg.interval, opts_.poll_cap));
  }
  trigger.Disarm(time);
}

// Creates a missing row once and reads it again. On any error the result still carries a usable
// interval of at least one second, which the loop needs to arm its timer.
Scheduler::JobConfig Scheduler::config(const Context& ctx, const std::string& key, const Job& job) {
  nanoseconds fallback = std::max(job.DefaultInterval(), kMinInterval);
  Result<jobs::JobRow> row = store_.JobByKey(ctx, key);
  if (!row.ok() && Is(row.error(), jobs::ErrNoSuchJob)) {
    if (Error err = store_.EnsureJob(ctx, key, fallback)) return {false, fallback, err};
    row = store_.JobByKey(ctx, key);
  }
  if (!row.ok()) return {false, fallback, row.error()};
  if (row->IntervalSec < 1 || row->IntervalSec > jobs::kMaxJobIntervalSec) {
    return {false, fallback, Errorf("invalid interval for job %s", key)};
  }
  return {row->Enabled, std::chrono::seconds(row->IntervalSec), Error()};
}

// Runs a claimed operation under a context that either `drain` or a failed heartbeat can cancel. A
// cancelled run is not completed, even if the job returned normally.
void Scheduler::execute(const Context& drain, Job& job, const jobs::JobOperation& op) {
  if (drain.Done()) return;  // stays claimed; a later claim finds it stale
  auto [run, cut_run] = WithCancel(drain);
  auto [beating, stop_beating] = WithCancel(run);
  std::thread beat([this, until = beating, cut = cut_run, &op] { heartbeat(until, cut, op.ID); });
  Outcome out = safeRun(job, run);
  stop_beating();
  // The beat must be joined before run is checked, as it may still cancel it, and it also borrows
  // op.
  beat.join();
  if (run.Done()) {
    cut_run();
    return;
  }
  if (out.err) log_->Warn("job failed", {{"job", op.Job}, {"operation_id", op.ID}, {"err", out.err}});
  // Derived from `drain` with its own time limit, so the time the job took does not count against
  // recording its result.
  auto [limited, end_limited] = WithTimeout(drain, opts_.completion_timeout, *opts_.time);
  if (Error err = store_.CompleteJobOperation(limited, op.ID, worker_, static_cast<bool>(out.err), out.summary)) {
    log_->Warn("jobs: completion not recorded", {{"job", op.Job}, {"operation_id", op.ID}, {"err", err}});
  }
  end_limited();
  cut_run();
}

void Scheduler::heartbeat(const Context& until, const CancelFunc& cut_run, const std::string& op_id) {
  for (;;) {
    auto [tick, end_tick] = WithTimeout(until, opts_.heartbeat, *opts_.time);
    tick.Wait();
    end_tick();
    if (until.Done()) return;
    Error err = store_.HeartbeatJobOperation(until, op_id, worker_);
    // A heartbeat in flight when the run returns fails by the stop of the
    // beat itself: that is no sign of a lost operation, and the run is
    // completed as it ended.
    if (until.Done()) return;
    // One failed heartbeat is enough to cancel the run. The job notices only through its context,
    // and execute still waits for it to return.
    if (err) {
      cut_run();
      return;
    }
  }
}

std::vector<Setting> Scheduler::Settings(std::string_view key) const {
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return {};
  std::vector<Setting> out;
  if (const auto* c = dynamic_cast<const Configurable*>(it->second.job.get())) out = c->Settings();
  out.push_back(HistoryKeepDays());
  return out;
}

// Joins the stored rows to the registered jobs, so rows of unregistered jobs are left out and a
// job without a row shows default values. One failed operation lookup fails the whole list.
Result<std::vector<View>> Scheduler::List(const Context& ctx) const {
  Result<std::vector<jobs::JobRow>> rows = store_.ListJobs(ctx);
  if (!rows.ok()) return rows.error();
  // Points into `rows`, which must stay unchanged while the views are built.
  std::map<std::string, const jobs::JobRow*, std::less<>> by_key;
  for (const jobs::JobRow& r : *rows) by_key.emplace(r.Key, &r);
  std::vector<View> out;
  for (const std::string& key : order_) {
    const Job& job = *jobs_.find(key)->second.job;
    auto found = by_key.find(key);
    const jobs::JobRow empty;
    const jobs::JobRow& row = found == by_key.end() ? empty : *found->second;
    View v;
    v.Key = key;
    v.Name = job.Name();
    v.Description = job.Description();
    v.DefaultIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(job.DefaultInterval()).count();
    v.StalePolicy = StalePolicy(job);
    v.Enabled = row.Enabled;
    v.IntervalSec = row.IntervalSec;
    v.LastRun = row.LastRun;
    v.LastStatus = row.LastStatus;
    v.LastSummary = row.LastSummary;
    v.LastError = row.LastError;
    v.LastDurationMs = row.LastDurationMs;
    v.RunCount = row.RunCount;
    if (!row.ActiveOperationID.empty()) {
      Result<jobs::JobOperation> op = store_.JobOperationByID(ctx, row.ActiveOperationID);
      if (!op.ok()) return op.error();
      v.Running = op->Status == "running";
      v.Operation = std::move(*op);
    }
    v.Settings = Settings(key);
    Result<json::Value> params = json::Parse(row.Params);
    // Broken or non-object params are shown as {}, which keeps the encoded view valid JSON.
    v.Params.text = params.ok() && params->kind() == json::Kind::kObject ? std::string(TrimSpace(row.Params)) : "{}";
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quarnel::jobs
