// The scheduler's loop over a fake store and a fake clock: the clock moves
// only when a test advances it, and each pass is observed through the timer
// the loop arms when the pass ends.
#include "jobs/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"
#include "jobs/store.h"
#include "testing/wait.h"

namespace quarnel::jobs {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::Eventually;
using std::chrono::nanoseconds;

constexpr nanoseconds kPollCap = 5s;

// A fake clock that also remembers the delay of every timer armed with at
// most the poll cap: those are the job loops' (heartbeats wait 15 s and a
// completion 10 s).
class LoopClock : public FakeTimeSource {
 public:
  TimerId Schedule(MonoTime when, std::function<void()> fn) const override {
    // The caller passes an absolute time, so the delay is recovered from the clock: a timer set
    // for 7 s while the clock stands at 2 s is recorded as 5 s.
    nanoseconds delay = when - Monotonic();
    TimerId id = FakeTimeSource::Schedule(when, std::move(fn));
    // Counted once pending, so a test that saw the count may advance.
    if (delay <= kPollCap) {
      MutexLock lock(arms_mu_);
      arms_.push_back(delay);
    }
    return id;
  }
  // Returns a copy in arming order, over all job loops together. Entries are not removed when a
  // timer fires, so the size is the number of passes ended so far.
  std::vector<nanoseconds> Arms() const {
    MutexLock lock(arms_mu_);
    return arms_;
  }

 private:
  // Mutable because Schedule is const in the base class but still has to record the delay.
  mutable Mutex arms_mu_;
  mutable std::vector<nanoseconds> arms_ QUARNEL_GUARDED_BY(arms_mu_);
};

// Owns its strings, since the views passed to the claim need not outlive the call.
struct ClaimCall {
  std::string key;
  std::string worker;
  jobs::ClaimOptions opts;
};

struct Completion {
  std::string id;
  std::string worker;
  bool failed = false;
  std::string summary;
};

// The store as the loop sees it: job rows in a map, and each job's queued
// runs, which a claim hands out when it scans the queue. A due run is handed
// out while `due` holds for the job. All methods are thread-safe.
class FakeStore : public SchedulerStore {
 public:
  // The call is recorded before anything can fail, so a refused claim still counts in Claims().
  // After that the order is: the injected error, the queue if it is to be scanned, a due run,
  // nothing.
  Result<std::optional<jobs::JobOperation>> ClaimJobOperationWith(const Context&, std::string_view key,
                                                                  std::string_view worker,
                                                                  const jobs::ClaimOptions& opts) override {
    MutexLock lock(mu);
    claims.push_back({std::string(key), std::string(worker), opts});
    if (claim_err) return claim_err;
    auto& q = queued[std::string(key)];
    // Without ScanQueued a queued run stays where it is, which is how a test can tell a scanning
    // pass from a plain one.
    if (opts.ScanQueued && !q.empty()) {
      jobs::JobOperation op = q.front();
      q.pop_front();
      return std::optional(op);
    }
    // The key stays in `due` after the claim, so a later claim gets another run until the test
    // removes it. The id comes from the number of claims so far: a due run handed out by the third
    // claim is op_due_3.
    if (due.contains(std::string(key))) {
      jobs::JobOperation op;
      op.ID = "op_due_" + std::to_string(claims.size());
      op.Job = std::string(key);
      return std::optional(op);
    }
    // An empty optional in a successful Result means there is nothing to run, which is different
    // from a failed claim.
    return std::optional<jobs::JobOperation>();
  }
  Error CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                             std::string_view summary) override {
    MutexLock lock(mu);
    // Checked first, as a real call on an ended context would fail: nothing is recorded and the
    // context's own error goes back.
    if (ctx.Done()) return ctx.Err();
    // Noted before the injected error is returned, so a refused completion still shows whether its
    // context had a deadline.
    completion_deadline = ctx.Deadline().has_value();
    if (complete_err) return complete_err;
    completions.push_back({std::string(id), std::string(worker), failed, std::string(summary)});
    return Error();
  }
  Error HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker) override {
    // The function is copied out under the lock and called after it is released. A heartbeat that
    // blocks would otherwise hold mu, and the completion and the test's own reads would wait
    // behind it.
    std::function<Error(const Context&)> in_flight;
    {
      MutexLock lock(mu);
      heartbeats.push_back(std::string(id) + " " + std::string(worker));
      if (!heartbeat_in_flight) return heartbeat_err;
      in_flight = heartbeat_in_flight;
    }
    return in_flight(ctx);
  }
  // Leaves an existing row alone, so a row the test put in beforehand wins over the job's default.
  // A new row gets the interval cut to whole seconds and raised to at least one: 1500 ms gives 1,
  // and 0 s gives 1 as well.
  Error EnsureJob(const Context&, std::string_view key, nanoseconds interval) override {
    MutexLock lock(mu);
    ensured.push_back(std::string(key));
    // Comes before the insert, so a failed call leaves no row behind for JobByKey to find.
    if (ensure_err) return ensure_err;
    if (!rows.contains(std::string(key))) {
      jobs::JobRow r;
      r.Key = std::string(key);
      r.Enabled = true;
      r.IntervalSec = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(interval).count());
      r.Params = "{}";
      rows[r.Key] = r;
    }
    return Error();
  }
  Result<jobs::JobRow> JobByKey(const Context&, std::string_view key) override {
    MutexLock lock(mu);
    if (row_err) return row_err;
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return jobs::ErrNoSuchJob;
    return it->second;
  }
  Result<jobs::JobOperation> JobOperationByID(const Context&, std::string_view id) override {
    MutexLock lock(mu);
    auto it = operations.find(std::string(id));
    if (it == operations.end()) return jobs::ErrJobOperationNotFound;
    return it->second;
  }
  // The map yields rows in key order, not in registration order, so a list in registration order
  // has to be put together by the scheduler.
  Result<std::vector<jobs::JobRow>> ListJobs(const Context&) override {
    MutexLock lock(mu);
    if (row_err) return row_err;
    std::vector<jobs::JobRow> out;
    for (const auto& [k, r] : rows) out.push_back(r);
    return out;
  }

  // Only adds the run; the loop is not told. A test must call Wake or bring about a pass that
  // scans the queue.
  void Queue(const std::string& key, const std::string& id) {
    MutexLock lock(mu);
    jobs::JobOperation op;
    op.ID = id;
    op.Job = key;
    queued[key].push_back(op);
  }
  size_t Claims() {
    MutexLock lock(mu);
    return claims.size();
  }
  std::vector<ClaimCall> ClaimCalls() {
    MutexLock lock(mu);
    return claims;
  }
  std::vector<Completion> Completions() {
    MutexLock lock(mu);
    return completions;
  }
  size_t Heartbeats() {
    MutexLock lock(mu);
    return heartbeats.size();
  }

  // Tests lock this themselves to reach the fields below, and close that scope before calling a
  // method, because the methods lock it too.
  Mutex mu;
  std::map<std::string, jobs::JobRow> rows QUARNEL_GUARDED_BY(mu);
  std::map<std::string, jobs::JobOperation> operations QUARNEL_GUARDED_BY(mu);
  std::map<std::string, std::deque<jobs::JobOperation>> queued QUARNEL_GUARDED_BY(mu);
  std::set<std::string> due QUARNEL_GUARDED_BY(mu);
  // An empty Error, the initial value of this and the other injected errors, lets the call go
  // through.
  Error claim_err QUARNEL_GUARDED_BY(mu);
  Error row_err QUARNEL_GUARDED_BY(mu);
  Error ensure_err QUARNEL_GUARDED_BY(mu);
  Error heartbeat_err QUARNEL_GUARDED_BY(mu);
  // When set, a heartbeat is this call (outside the lock) instead.
  std::function<Error(const Context&)> heartbeat_in_flight QUARNEL_GUARDED_BY(mu);
  Error complete_err QUARNEL_GUARDED_BY(mu);
  bool completion_deadline QUARNEL_GUARDED_BY(mu) = false;
  std::vector<ClaimCall> claims QUARNEL_GUARDED_BY(mu);
  std::vector<Completion> completions QUARNEL_GUARDED_BY(mu);
  std::vector<std::string> heartbeats QUARNEL_GUARDED_BY(mu);
  std::vector<std::string> ensured QUARNEL_GUARDED_BY(mu);
};

jobs::JobRow Row(const std::string& key, bool enabled, int64_t interval_sec) {
  jobs::JobRow r;
  r.Key = key;
  r.Enabled = enabled;
  r.IntervalSec = interval_sec;
  return r;
}

// A job whose run does what the test gives it; by default it returns "done".
class TestJob : public Job {
 public:
  explicit TestJob(std::string key, nanoseconds interval = 60s) : key_(std::move(key)), interval_(interval) {}
  nanoseconds DefaultInterval() const override { return interval_; }
  std::string Description() const override { return "Does " + key_ + "."; }
  std::string Key() const override { return key_; }
  std::string Name() const override { return "Job " + key_; }
  Outcome Run(const Context& ctx) override {
    // Counted before the body runs, so a run that throws is counted too.
    runs++;
    if (run) return run(ctx);
    return {"done", Error()};
  }
  // Read on the loop's side without a lock, so a test sets it before Start or while the loop is
  // idle between passes.
  std::function<Outcome(const Context&)> run;
  std::atomic<int> runs{0};

 private:
  std::string key_;
  nanoseconds interval_;
};

// Answers the rerun question explicitly. With false the claim carries the policy "attention", the
// same as for a job without this interface; with true it carries "rerun".
class RerunJob : public TestJob, public Rerunnable {
 public:
  RerunJob(std::string key, bool rerun) : TestJob(std::move(key)), rerun_(rerun) {}
  bool RerunAfterInterruption() const override { return rerun_; }

 private:
  bool rerun_;
};

class ConfigurableJob : public TestJob, public Configurable {
 public:
  using TestJob::TestJob;
  std::vector<Setting> Settings() const override {
    Setting lease;
    lease.Key = "lease_sec";
    lease.Label = "Lease (seconds)";
    lease.Type = "int";
    lease.Min = 30;
    lease.Max = 3600;
    return {lease};
  }
};

// Blocks a run until released (or its context ends).
class Gate {
 public:
  // The gate stays open, so a later Pass returns without waiting.
  void Open() {
    {
      MutexLock lock(mu_);
      open_ = true;
    }
    cv_.NotifyAll();
  }
  // Waits for Open; false when ctx ended first.
  bool Pass(const Context& ctx) {
    // The callback takes and drops mu_ before it notifies. Otherwise the context could end between
    // a waiter's check of Done and its Wait, and the notification would be lost with the waiter
    // asleep. As reg is declared before the lock, the lock is released first on return, and a
    // callback still waiting for mu_ can finish.
    auto reg = ctx.OnDone([this] {
      { MutexLock lock(mu_); }
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    entered_ = true;
    while (!open_ && !ctx.Done()) cv_.Wait(mu_);
    // Reports the gate and not the context: if both opened and ended, the run counts as let
    // through.
    return open_;
  }
  bool Entered() {
    MutexLock lock(mu_);
    return entered_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ QUARNEL_GUARDED_BY(mu_) = false;
  bool entered_ QUARNEL_GUARDED_BY(mu_) = false;
};

// Runs one Scheduler over the fake store and clock on its own thread. A test adds jobs and
// prepares the store, calls Start, then moves the clock or wakes a job and waits with Passes
// before it checks what the store and the log recorded. Scheduling and drain have separate
// contexts, so a test can end the first and leave the second open.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    log_ = std::make_shared<log::Logger>(
        std::make_shared<log::TextHandler>(log::Level::kDebug, [this](std::string_view l) {
          // Log lines come from the scheduler's threads while the test reads them, hence the lock.
          MutexLock lock(log_mu_);
          lines_.emplace_back(l);
        }));
  }
  // The runner must be joined before the members it uses are destroyed, also when an assertion
  // left the test early; destroying a joinable std::thread would terminate the process.
  ~SchedulerTest() override { Stop(); }

  // Built on first use and without a lock. The tests add a job before Start, so the scheduler
  // already exists when the runner thread asks for it.
  Scheduler& Sched() {
    if (!sched_) {
      SchedulerOptions opts;
      opts.time = &clock_;
      opts.poll_cap = kPollCap;
      sched_ = std::make_unique<Scheduler>(store_, log_, opts);
    }
    return *sched_;
  }
  TestJob& Add(std::unique_ptr<TestJob> job) {
    // Taken before the move. The scheduler owns the job from then on, and the reference is good
    // for as long as the scheduler keeps it.
    TestJob& raw = *job;
    EXPECT_FALSE(Sched().Register(std::move(job)));
    return raw;
  }
  TestJob& Add(const std::string& key, nanoseconds interval = 60s) {
    return Add(std::make_unique<TestJob>(key, interval));
  }
  void Start() {
    auto [s, end_s] = WithCancel(Context::Background());
    auto [d, end_d] = WithCancel(Context::Background());
    // Kept as members so that the runner can read the contexts and a test can end either one by
    // itself.
    scheduling_ = s;
    drain_ = d;
    end_scheduling_ = end_s;
    end_drain_ = end_d;
    runner_ = std::thread([this] {
      Sched().RunWithDrain(scheduling_, drain_);
      returned_ = true;
    });
  }
  // Ends the drain as well, so a run still waiting at the gate is cut instead of blocking the
  // join. It may be called again, or without Start: an empty cancel function is skipped and a
  // joined thread is no longer joinable.
  void Stop() {
    if (end_scheduling_) end_scheduling_();
    if (end_drain_) end_drain_();
    if (runner_.joinable()) runner_.join();
  }
  // Waits until the loops have ended `n` passes in all.
  void Passes(size_t n) {
    // The wait is in real time, since the loops run on real threads even though their clock is
    // fake.
    ASSERT_TRUE(Eventually([&] { return clock_.Arms().size() >= n; }, 30s))
        << "passes: " << clock_.Arms().size() << " of " << n;
    // The wait accepts more than n passes; this check does not, so a pass nobody asked for fails
    // the test here.
    EXPECT_EQ(clock_.Arms().size(), n);
  }
  std::vector<std::string> Lines() {
    MutexLock lock(log_mu_);
    return lines_;
  }
  size_t LinesWith(const std::string& text) {
    size_t n = 0;
    // Adds one for a matching line, however often the text occurs in it.
    for (const std::string& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  LoopClock clock_;
  FakeStore store_;
  // What runs wait on; members, so they outlive the loops even when a test
  // fails early.
  Gate gate_;
  // Set by a run whose gate gave way to the end of its context, which shows that the run was cut.
  std::atomic<bool> cut_{false};
  std::shared_ptr<log::Logger> log_;
  Mutex log_mu_;
  std::vector<std::string> lines_ QUARNEL_GUARDED_BY(log_mu_);
  // Declared after the clock, the store and the log's lines, so it is destroyed before them.
  std::unique_ptr<Scheduler> sched_;
  Context scheduling_, drain_;
  CancelFunc end_scheduling_, end_drain_;
  std::thread runner_;
  std::atomic<bool> returned_{false};
};

TEST_F(SchedulerTest, RegistrationKeepsItsOrderAndRefusesADuplicateKey) {
  Add("zeta");
  Add("alpha");
  Add("mid");
  Error dup = Sched().Register(std::make_unique<TestJob>("alpha"));
  EXPECT_EQ(dup.message(), "jobs: duplicate job key alpha");
  EXPECT_TRUE(Sched().Has("alpha"));
  EXPECT_FALSE(Sched().Has("beta"));
  Sched().Wake("beta");  // unknown: nothing happens

  auto views = Sched().List(Context::Background());
  ASSERT_TRUE(views.ok()) << views.error().message();
  std::vector<std::string> keys;
  for (const View& v : *views) keys.push_back(v.Key);
  // The keys were added out of alphabetical order, so a list sorted by key would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ((*views)[1].Name, "Job alpha");  // the first job of that key kept
}

TEST_F(SchedulerTest, TheWorkerIsNewPerSchedulerAndNamedByEveryCall) {
  std::regex shape("scheduler-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(Sched().Worker(), shape)) << Sched().Worker();
  // Never started; it is here only to show that a second scheduler over the same store draws
  // another name.
  Scheduler other(store_, log_, SchedulerOptions{.time = &clock_});
  EXPECT_NE(other.Worker(), Sched().Worker());

  {
    MutexLock lock(store_.mu);
    store_.due.insert("a");
  }
  Add("a");
  Start();
  ASSERT_TRUE(Eventually([&] { return !store_.Completions().empty(); }));
  Stop();
  EXPECT_EQ(store_.ClaimCalls().front().worker, Sched().Worker());
  EXPECT_EQ(store_.Completions().front().worker, Sched().Worker());
}

TEST_F(SchedulerTest, EveryJobMakesItsFirstPassAtOnceAfterItsRowIsEnsured) {
  Add("a");
  Add("b");
  Add(std::make_unique<RerunJob>("c", true));
  Add(std::make_unique<RerunJob>("d", false));
  Start();
  Passes(4);  // the clock never moved
  {
    MutexLock lock(store_.mu);
    EXPECT_EQ(store_.ensured, (std::vector<std::string>{"a", "b", "c", "d"}));
  }
  std::map<std::string, jobs::ClaimOptions> by_key;
  // Looked up by key, so the check does not depend on which job's pass came first.
  for (const ClaimCall& c : store_.ClaimCalls()) by_key[c.key] = c.opts;
  ASSERT_EQ(by_key.size(), 4u);
  EXPECT_EQ(by_key["a"].Policy, "attention");
  EXPECT_EQ(by_key["c"].Policy, "rerun");
  EXPECT_EQ(by_key["d"].Policy, "attention");
  for (const auto& [k, o] : by_key) EXPECT_TRUE(o.ScanQueued) << k;  // no scan yet
}

// The fake store ignores Enabled when it hands out runs. What the test shows is that the loop
// still claims for a disabled row, and that a wake makes that claim scan the queue.
TEST_F(SchedulerTest, AWakeScansTheQueueAndRunsAQueuedRunOfADisabledJob) {
  TestJob& job = Add("a");
  Start();
  Passes(1);
  {
    MutexLock lock(store_.mu);
    store_.rows["a"].Enabled = false;
  }
  // The job's interval is 60 s, but the poll cap brings the next pass forward to 5 s.
  clock_.Advance(kPollCap);  // an idle timer pass within the minute scans nothing
  Passes(2);
  EXPECT_FALSE(store_.ClaimCalls().back().opts.ScanQueued);

  store_.Queue("a", "op_manual");
  Sched().Wake("a");
  ASSERT_TRUE(Eventually([&] { return store_.Completions().size() == 1; }));
  Passes(3);
  EXPECT_TRUE(store_.ClaimCalls().back().opts.ScanQueued);
  EXPECT_EQ(job.runs.load(), 1);
  Completion done = store_.Completions().front();
  EXPECT_EQ(done.id, "op_manual");
  EXPECT_FALSE(done.failed);
  EXPECT_EQ(done.summary, "done");
}

TEST_F(SchedulerTest, TenWakesDuringARunGiveOnePassAfterIt) {
  TestJob& job = Add("a");
  job.run = [&](const Context& ctx) -> Outcome {
    gate_.Pass(ctx);
    return {"ok", Error()};
  };
  store_.Queue("a", "op_1");
  Start();
  // The wakes must arrive while the run executes; sent earlier, they could be used up by the pass
  // that starts it.
  ASSERT_TRUE(Eventually([&] { return gate_.Entered(); }));
  for (int i = 0; i < 10; i++) Sched().Wake("a");
  gate_.Open();
  Passes(2);  // the run's pass, then one woken pass
  // Any further pass would need neither the clock nor a wake: give it time.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clock_.Arms().size(), 2u);
  EXPECT_EQ(store_.Claims(), 2u);
  EXPECT_TRUE(store_.ClaimCalls()[1].opts.ScanQueued);
}

TEST_F(SchedulerTest, TheLoopPollsAtTheIntervalUpToFiveSeconds) {
  Add("fast", 2s);
  Add("slow", 1h);
  {
    MutexLock lock(store_.mu);
    // The row is put in before Start, and EnsureJob keeps it.
    store_.rows["fast"] = Row("fast", true, 2);
  }
  Start();
  Passes(2);
  // At 2 s only the fast job's timer is due; the slow one's is set for 5 s, its hour cut to the
  // poll cap.
  clock_.Advance(2s);
  Passes(3);
  std::map<std::string, int> claims;
  for (const ClaimCall& c : store_.ClaimCalls()) claims[c.key]++;
  EXPECT_EQ(claims["fast"], 2);
  EXPECT_EQ(claims["slow"], 1);
  clock_.Advance(2s);
  Passes(4);  // fast at 4 s
  clock_.Advance(1s);
  Passes(5);  // slow at 5 s
  std::vector<nanoseconds> arms = clock_.Arms();
  std::sort(arms.begin(), arms.end());
  // Fast armed 2 s at 0, 2 and 4 s; slow armed 5 s at 0 and 5 s. The delays are sorted because the
  // two first passes may end in either order.
  EXPECT_EQ(arms, (std::vector<nanoseconds>{2s, 2s, 2s, 5s, 5s}));
}

TEST_F(SchedulerTest, AnIdleLoopScansQueuedRunsOnceAMinute) {
  Add("a", 5s);
  Start();
  Passes(1);
  // Pass n happens at 5 * (n - 1) seconds, so pass 13, at index 12, is the one at 60 s. The clock
  // moves one step at a time because the next timer is armed only when the pass ends.
  for (size_t pass = 2; pass <= 14; pass++) {
    clock_.Advance(5s);
    Passes(pass);
  }
  std::vector<bool> scans;
  for (const ClaimCall& c : store_.ClaimCalls()) scans.push_back(c.opts.ScanQueued);
  // At 0 s, not from 5 s to 55 s, again at 60 s, then not at 65 s.
  std::vector<bool> want(14, false);
  want[0] = want[12] = true;
  EXPECT_EQ(scans, want);
}

TEST_F(SchedulerTest, APassAfterAClaimScansTheQueue) {
  TestJob& job = Add("a", 5s);
  {
    MutexLock lock(store_.mu);
    store_.due.insert("a");
  }
  Start();
  // Once the completion is in, the claim has been made. Clearing `due` now, before the clock
  // moves, leaves the next pass nothing to claim.
  ASSERT_TRUE(Eventually([&] { return store_.Completions().size() == 1; }));
  {
    MutexLock lock(store_.mu);
    store_.due.clear();
  }
  Passes(1);
  clock_.Advance(5s);
  Passes(2);
  clock_.Advance(5s);
  Passes(3);
  auto calls = store_.ClaimCalls();
  EXPECT_TRUE(calls[1].opts.ScanQueued);  // the previous pass claimed
  // The second pass scanned but claimed nothing, so the third, 5 s after that scan, has no reason
  // to scan again.
  EXPECT_FALSE(calls[2].opts.ScanQueued);
  EXPECT_EQ(job.runs.load(), 1);
}

TEST_F(SchedulerTest, AThrowingRunCompletesFailedAndTheLoopGoesOn) {
  TestJob& job = Add("a", 5s);
  job.run = [](const Context&) -> Outcome { throw std::runtime_error("boom"); };
  // A pass takes one run: op_1 goes at 0 s and op_2 at 5 s, so both failures are seen only after
  // the second pass.
  store_.Queue("a", "op_1");
  store_.Queue("a", "op_2");
  Start();
  Passes(1);
  clock_.Advance(5s);  // a pass after a claim scans the queue
  Passes(2);
  ASSERT_EQ(store_.Completions().size(), 2u);
  for (const Completion& c : store_.Completions()) {
    EXPECT_TRUE(c.failed) << c.id;
    EXPECT_EQ(c.summary, "") << c.id;
  }
  EXPECT_EQ(LinesWith("msg=\"job failed\" job=a operation_id=op_1 err=\"panic: boom\""), 1u);

  // Both passes have ended and the loop is idle, so the run can be replaced. This one returns an
  // error instead of throwing, and its text is logged without the "panic: " prefix.
  job.run = [](const Context&) -> Outcome { return {"partial", Error::New("disk full")}; };
  store_.Queue("a", "op_3");
  Sched().Wake("a");
  ASSERT_TRUE(Eventually([&] { return store_.Completions().size() == 3; }));
  EXPECT_TRUE(store_.Completions()[2].failed);
  EXPECT_EQ(LinesWith("operation_id=op_3 err=\"disk full\""), 1u);
}

TEST_F(SchedulerTest, ACompletionTheStoreRefusesIsLoggedAndTheLoopGoesOn) {
  Add("a", 5s);
  store_.Queue("a", "op_1");
  {
    MutexLock lock(store_.mu);
    store_.complete_err = jobs::ErrOperationOwnershipLost;
  }
  Start();
  Passes(1);
  EXPECT_EQ(LinesWith("msg=\"jobs: completion not recorded\" job=a operation_id=op_1 "
                      "err=\"store: job operation ownership lost\""),
            1u);
  {
    MutexLock lock(store_.mu);
    EXPECT_TRUE(store_.completion_deadline);  // limited, not the bare drain context
  }
  // The second pass shows that the refused completion did not stop the loop.
  clock_.Advance(5s);
  Passes(2);
}

TEST_F(SchedulerTest, AHeartbeatKeepsARunAndAFailedOneCutsItWithoutACompletion) {
  TestJob& job = Add("a", 5s);
  job.run = [&](const Context& ctx) -> Outcome {
    if (!gate_.Pass(ctx)) cut_ = true;
    return {"ran", Error()};
  };
  store_.Queue("a", "op_1");
  Start();
  // The heartbeat's timer is the only one pending while the run executes.
  ASSERT_TRUE(Eventually([&] { return gate_.Entered() && clock_.PendingTimers() == 1; }));
  clock_.Advance(15s);
  // Waits for the next timer too, not just for the heartbeat. If the clock moved before that timer
  // was armed, the timer would be set from the later time and the next advance would miss it.
  ASSERT_TRUE(Eventually([&] { return store_.Heartbeats() == 1 && clock_.PendingTimers() == 1; }));
  {
    MutexLock lock(store_.mu);
    EXPECT_EQ(store_.heartbeats.front(), "op_1 " + Sched().Worker());
    // The next heartbeat, 15 s on, gets this error; the run's context then ends and the gate
    // returns false.
    store_.heartbeat_err = jobs::ErrOperationOwnershipLost;
  }
  clock_.Advance(15s);
  // Heartbeat timers exceed the poll cap and are not counted, so this is the loop's first pass.
  Passes(1);  // the execution ended and the loop went on
  EXPECT_TRUE(cut_.load());
  EXPECT_EQ(store_.Heartbeats(), 2u);
  EXPECT_TRUE(store_.Completions().empty());
  // The fake refuses a completion on an ended context, and that refusal would be logged. No such
  // line means that none was attempted.
  EXPECT_EQ(LinesWith("completion not recorded"), 0u);
}

// A run that returns while its heartbeat is still waiting on the store: the
// scheduler's stop of the heartbeat fails that call, which must not cut the
// run, so the completion is written as the run ended.
TEST_F(SchedulerTest, AHeartbeatInFlightWhenTheRunReturnsDoesNotCutIt) {
  TestJob& job = Add("a", 5s);
  job.run = [&](const Context& ctx) -> Outcome {
    if (!gate_.Pass(ctx)) cut_ = true;
    return {"ran", Error()};
  };
  // Shared with the lambda because the lambda lives in store_, a fixture member that outlasts this
  // test's locals.
  auto in_flight = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock lock(store_.mu);
    store_.heartbeat_in_flight = [in_flight](const Context& ctx) {
      *in_flight = true;
      // Holds the call open until its context ends, which here happens when the scheduler stops
      // the heartbeat after the run returned.
      ctx.Wait();
      return ctx.Err();
    };
  }
  store_.Queue("a", "op_1");
  Start();
  ASSERT_TRUE(Eventually([&] { return gate_.Entered() && clock_.PendingTimers() == 1; }));
  clock_.Advance(15s);
  // The gate opens only after the heartbeat is known to be inside the store; otherwise the run
  // could return with no call in flight and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return in_flight->load(); }));
  gate_.Open();
  Passes(1);
  EXPECT_FALSE(cut_.load());
  EXPECT_EQ(store_.Heartbeats(), 1u);
  ASSERT_EQ(store_.Completions().size(), 1u);
  EXPECT_EQ(store_.Completions()[0].id, "op_1");
  EXPECT_EQ(store_.Completions()[0].summary, "ran");
  EXPECT_FALSE(store_.Completions()[0].failed);
}

TEST_F(SchedulerTest, EndingTheSchedulingContextLetsARunComplete) {
  TestJob& job = Add("a");
  job.run = [&](const Context& ctx) -> Outcome {
    gate_.Pass(ctx);
    return {"finished", Error()};
  };
  store_.Queue("a", "op_1");
  Start();
  ASSERT_TRUE(Eventually([&] { return gate_.Entered(); }));
  // Only scheduling ends. The drain context stays open, so the run's own context does too and the
  // run keeps waiting at the gate.
  end_scheduling_();
  EXPECT_FALSE(returned_.load());
  gate_.Open();
  // Joined here without Stop, which would end the drain; the destructor's Stop then finds nothing
  // left to join.
  runner_.join();
  ASSERT_EQ(store_.Completions().size(), 1u);
  EXPECT_EQ(store_.Completions()[0].summary, "finished");
  EXPECT_EQ(store_.Claims(), 1u);  // no pass after the end
}

TEST_F(SchedulerTest, EndingTheDrainContextRecordsNothing) {
  TestJob& job = Add("a");
  job.run = [&](const Context& ctx) -> Outcome {
    gate_.Pass(ctx);
    return {"cut short", Error()};
  };
  store_.Queue("a", "op_1");
  Start();
  ASSERT_TRUE(Eventually([&] { return gate_.Entered(); }));
  end_scheduling_();
  // The gate never opens in this test, so the end of the drain is what lets the run return. Its
  // Outcome carries no error, yet it must not be recorded as a success.
  end_drain_();
  runner_.join();
  EXPECT_TRUE(store_.Completions().empty());
  EXPECT_EQ(LinesWith("completion not recorded"), 0u);
}

TEST_F(SchedulerTest, AClaimAfterTheDrainEndedIsNotRun) {
  TestJob& job = Add("a");
  store_.Queue("a", "op_1");
  // Start is not used because the drain has to be over before the loop begins.
  auto [s, end_s] = WithCancel(Context::Background());
  auto [d, end_d] = WithCancel(Context::Background());
  end_d();
  std::thread t([&, s = s, d = d] { Sched().RunWithDrain(s, d); });
  ASSERT_TRUE(Eventually([&] { return clock_.Arms().size() == 1; }));
  end_s();
  t.join();
  // The run was claimed, so op_1 has left the queue, but the job was not called and no result was
  // written.
  EXPECT_EQ(store_.Claims(), 1u);
  EXPECT_EQ(job.runs.load(), 0);
  EXPECT_TRUE(store_.Completions().empty());
}

TEST_F(SchedulerTest, StoreFailuresSkipThePassAndAreLogged) {
  Add("a", 3s);
  {
    MutexLock lock(store_.mu);
    store_.ensure_err = Error::New("db down");
    store_.row_err = Error::New("db down");
  }
  Start();
  Passes(1);
  EXPECT_EQ(clock_.Arms().back(), 3s);  // the default interval stands in
  EXPECT_EQ(LinesWith("msg=\"jobs: ensure config\" job=a err=\"db down\""), 1u);
  EXPECT_EQ(LinesWith("msg=\"jobs: config unavailable; execution skipped\" job=a err=\"db down\""), 1u);
  // Without a row there is no valid configuration, so the pass ends before it claims.
  EXPECT_EQ(store_.Claims(), 0u);

  {
    // With the store back, the next pass ensures the row again and gets as far as the claim, which
    // is now the step that fails.
    MutexLock lock(store_.mu);
    store_.ensure_err = Error();
    store_.row_err = Error();
    store_.claim_err = Error::New("claim refused");
  }
  clock_.Advance(3s);
  Passes(2);
  EXPECT_EQ(LinesWith("msg=\"jobs: durable claim failed\" job=a err=\"claim refused\""), 1u);
  {
    MutexLock lock(store_.mu);
    EXPECT_EQ(store_.rows["a"].IntervalSec, 3);  // made by the pass that found none
    store_.claim_err = Error();
    // Zero is not a valid interval, so the third pass must stop before its claim even though
    // claims work again.
    store_.rows["a"].IntervalSec = 0;
  }
  clock_.Advance(3s);
  Passes(3);
  EXPECT_EQ(LinesWith("err=\"invalid interval for job a\""), 1u);
  // The one claim is the refused one from the second pass.
  EXPECT_EQ(store_.Claims(), 1u);
}

TEST_F(SchedulerTest, AnIntervalBeyondTheLimitIsNotRun) {
  Add("a", 0s);  // below a second: a second
  {
    MutexLock lock(store_.mu);
    // One second over the limit. The row exists before Start, so EnsureJob does not replace it.
    store_.rows["a"] = Row("a", true, jobs::kMaxJobIntervalSec + 1);
  }
  Start();
  Passes(1);
  // The delay comes from the job's default, 0 s raised to 1 s, and not from the row's rejected
  // interval.
  EXPECT_EQ(clock_.Arms().back(), 1s);
  EXPECT_EQ(store_.Claims(), 0u);
  {
    MutexLock lock(store_.mu);
    // The limit itself is valid: the pass claims, and the delay is the interval cut to the poll
    // cap.
    store_.rows["a"].IntervalSec = jobs::kMaxJobIntervalSec;
  }
  clock_.Advance(1s);
  Passes(2);
  EXPECT_EQ(clock_.Arms().back(), kPollCap);
  EXPECT_EQ(store_.Claims(), 1u);
}

TEST_F(SchedulerTest, SettingsAreTheJobsOwnThenTheBuiltIn) {
  Add(std::make_unique<ConfigurableJob>("command-sweeper"));
  Add("plain");
  std::vector<Setting> s = Sched().Settings("command-sweeper");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Key, "lease_sec");
  EXPECT_EQ(s[1].Key, "history_keep_days");
  std::string encoded = json::Encode(s[1]);
  // The built-in setting has an upper bound but no lower one, and a missing bound is left out of
  // the JSON.
  EXPECT_EQ(encoded.find("\"min\""), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("\"max\":3650"), std::string::npos) << encoded;
  ASSERT_EQ(Sched().Settings("plain").size(), 1u);
  EXPECT_TRUE(Sched().Settings("unknown").empty());
}

TEST_F(SchedulerTest, ListReadsRowsAndActiveOperations) {
  Add("zeta", 90s);
  Add(std::make_unique<RerunJob>("alpha", true));
  // Start is not called, so no row is ensured and this job stays without one.
  Add("norow", 1500ms);
  {
    MutexLock lock(store_.mu);
    jobs::JobRow zeta = Row("zeta", true, 120);
    zeta.Params = R"({"history_keep_days":7})";
    zeta.LastRun = 1000;
    zeta.LastStatus = "ok";
    zeta.LastSummary = "3 swept";
    zeta.LastDurationMs = 12;
    zeta.ActiveOperationID = "op_parked";
    zeta.RunCount = 4;
    store_.rows["zeta"] = zeta;
    jobs::JobRow alpha = Row("alpha", false, 60);
    // Valid JSON but not an object; the view shows "{}" in its place.
    alpha.Params = "[1]";
    alpha.ActiveOperationID = "op_live";
    store_.rows["alpha"] = alpha;
    jobs::JobOperation parked;
    parked.ID = "op_parked";
    parked.Status = "needs_attention";
    store_.operations["op_parked"] = parked;
    jobs::JobOperation live;
    live.ID = "op_live";
    live.Status = "running";
    store_.operations["op_live"] = live;
  }
  auto views = Sched().List(Context::Background());
  ASSERT_TRUE(views.ok()) << views.error().message();
  ASSERT_EQ(views->size(), 3u);
  const View& zeta = (*views)[0];
  EXPECT_EQ(zeta.Key, "zeta");
  // The default comes from the job, 90 s, while IntervalSec below comes from the row, 120 s.
  EXPECT_EQ(zeta.DefaultIntervalSec, 90);
  EXPECT_EQ(zeta.StalePolicy, "attention");
  EXPECT_TRUE(zeta.Enabled);
  EXPECT_EQ(zeta.IntervalSec, 120);
  EXPECT_FALSE(zeta.Running);  // parked, not running
  ASSERT_TRUE(zeta.Operation.has_value());
  EXPECT_EQ(zeta.Operation->Status, "needs_attention");
  EXPECT_EQ(zeta.RunCount, 4);
  EXPECT_EQ(zeta.Params.text, R"({"history_keep_days":7})");

  const View& alpha = (*views)[1];
  EXPECT_EQ(alpha.StalePolicy, "rerun");
  EXPECT_TRUE(alpha.Running);
  EXPECT_EQ(alpha.Params.text, "{}");

  const View& norow = (*views)[2];
  // 1500 ms cut to whole seconds. The fields that come from a row keep their zero values.
  EXPECT_EQ(norow.DefaultIntervalSec, 1);
  EXPECT_FALSE(norow.Enabled);
  EXPECT_EQ(norow.IntervalSec, 0);
  EXPECT_FALSE(norow.Operation.has_value());
  std::string encoded = json::Encode(norow);
  EXPECT_EQ(encoded.find("\"operation\""), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(R"("settings":[{"key":"history_keep_days")"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(R"("params":{})"), std::string::npos) << encoded;

  {
    MutexLock lock(store_.mu);
    // The row still names op_live, so the lookup now fails, and with it the whole list and not
    // just this job's view.
    store_.operations.erase("op_live");
  }
  auto failed = Sched().List(Context::Background());
  EXPECT_TRUE(!failed.ok() && Is(failed.error(), jobs::ErrJobOperationNotFound));
  {
    MutexLock lock(store_.mu);
    store_.row_err = Error::New("db down");
  }
  EXPECT_EQ(Sched().List(Context::Background()).error().message(), "db down");
}

}  // namespace
}  // namespace quarnel::jobs
