// The scheduler and the job operations of the store on a real dovrin-db
// with the engine's migrated schema.
//   bench_jobs pickup RUNS          manual run: Accept + Wake until Run starts
//   bench_jobs cycles STORES SECS   claim, heartbeat, complete on 1 or 2 Stores
//   bench_jobs many JOBS SECS       JOBS jobs due every second: lag due -> claim
//   bench_jobs history ROWS         claim and list with ROWS finished operations
//   bench_jobs liveness NODES EDGES liveness runs over NODES enrolled nodes,
//                                   quiet and with EDGES transitions a run
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "jobs/builtin.h"
#include "jobs/scheduler.h"
#include "jobs/store.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// An Error converts to true when it holds a failure, which is why callers write `if (Error e =
// ...)`. The returned 1 becomes the process's exit code, since main returns what each mode
// returns.
int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An empty sample leaves these zeros in place, so a printed 0.00 can mean that nothing was
// measured.
struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
// Takes the vector by value, so the sort leaves the caller's samples in their own order.
Percentiles Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // The index is p times the count, rounded down and capped at the last element. With 1000 samples
  // p50 reads index 500 and p99 index 990; with 20 samples p99 is index 19, the same value as max.
  auto at = [&](double p) { return v[std::min(v.size() - 1, size_t(p * v.size()))]; };
  return {at(0.50), at(0.99), v.back()};
}

// "Threads" and "VmRSS" (kB) of this process.
std::pair<int64_t, int64_t> ThreadsAndRSS() {
  std::ifstream in("/proc/self/status");
  std::string key;
  int64_t threads = 0, rss = 0;
  // Reads word by word, so the number after a wanted key is the next word and the rest is passed
  // over. If the file can't be opened the loop doesn't run and both values stay 0.
  while (in >> key) {
    if (key == "Threads:") in >> threads;
    if (key == "VmRSS:") in >> rss;
  }
  return {threads, rss};
}

// A dovrin-db server with database "quarnel" migrated to the build's schema.
struct Database {
  // Owns the server that `eng` points to. The modes declare their Database before any Store, so
  // that the Stores are destroyed first, while the server still exists.
  std::unique_ptr<quarnel::testing::DovrinDbServer> server;
  config::Engine eng;
};
// Logs in twice: the first connection creates the database, the second is opened inside it and
// applies the migrations. On a failure the local `server` is destroyed on return, and the caller
// gets the error alone.
Result<Database> StartDatabase() {
  auto server = quarnel::testing::DovrinDbServer::Start();
  if (!server.ok()) return server.error();
  Context ctx = Context::Background();
  dovrindb::Config cfg = quarnel::testing::AdminLogin(**server, (*server)->admin_user());
  auto admin = dovrindb::Connect(ctx, cfg);
  if (!admin.ok()) return admin.error();
  if (Error e = (*admin)->Exec(ctx, "CREATE DATABASE quarnel")) return e;
  // The same login is used again; the database name can be set only now that the database exists.
  cfg.DB = "quarnel";
  auto c = dovrindb::Connect(ctx, cfg);
  if (!c.ok()) return c.error();
  if (Error e = store::applyMigrations(ctx, **c, nullptr)) return e;
  Database db;
  // The address and login are copied out before `server` is moved into the result, because the
  // local pointer is empty after the move.
  db.eng.Addr = (*server)->addr();
  db.eng.User = (*server)->admin_user();
  db.eng.Pass = (*server)->admin_password();
  db.eng.DB = "quarnel";
  db.eng.Pool = 8;
  db.server = std::move(*server);
  return db;
}

// A job that does no work of its own, so that what is timed is the scheduling and the store. One
// string serves as both key and name.
class BenchJob : public jobs::Job {
 public:
  BenchJob(std::string key, std::chrono::nanoseconds interval) : key_(std::move(key)), interval_(interval) {}
  std::chrono::nanoseconds DefaultInterval() const override { return interval_; }
  std::string Description() const override { return "Benchmark job."; }
  std::string Key() const override { return key_; }
  std::string Name() const override { return key_; }
  jobs::Outcome Run(const Context&) override {
    // The hook is optional: Pickup sets one, Many leaves it empty, and calling an empty
    // std::function would throw.
    if (on_run) on_run();
    return {"ok", Error()};
  }
  // Set this before the job is handed to Register, which takes over its ownership. What the hook
  // captures must stay alive until the scheduler's thread has been joined.
  std::function<void()> on_run;

 private:
  std::string key_;
  std::chrono::nanoseconds interval_;
};

// The store, telling the bench when a completion has been recorded.
class SignallingBackend : public jobs::SchedulerStore {
 public:
  explicit SignallingBackend(store::Store& st) : inner_(st) {}
  Result<std::optional<jobs::JobOperation>> ClaimJobOperationWith(const Context& ctx, std::string_view k,
                                                                  std::string_view w,
                                                                  const jobs::ClaimOptions& o) override {
    return inner_.ClaimJobOperationWith(ctx, k, w, o);
  }
  Error CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view w, bool failed,
                             std::string_view summary) override {
    // The inner call comes first, so a waiter that sees the count go up knows the store call has
    // returned. The count goes up whatever the call returned, and the result is passed on
    // unchanged.
    Error err = inner_.CompleteJobOperation(ctx, id, w, failed, summary);
    {
      std::lock_guard lock(mu);
      completed++;
    }
    // Notifies after the lock is released, so that a woken waiter doesn't at once block on `mu`.
    cv.notify_all();
    return err;
  }
  Error HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view w) override {
    return inner_.HeartbeatJobOperation(ctx, id, w);
  }
  Error EnsureJob(const Context& ctx, std::string_view k, std::chrono::nanoseconds i) override {
    return inner_.EnsureJob(ctx, k, i);
  }
  Result<jobs::JobRow> JobByKey(const Context& ctx, std::string_view k) override { return inner_.JobByKey(ctx, k); }
  Result<jobs::JobOperation> JobOperationByID(const Context& ctx, std::string_view id) override {
    return inner_.JobOperationByID(ctx, id);
  }
  Result<std::vector<jobs::JobRow>> ListJobs(const Context& ctx) override { return inner_.ListJobs(ctx); }

  // Public because Pickup waits on `cv` with this mutex itself.
  std::mutex mu;
  std::condition_variable cv;
  int64_t completed = 0;  // guarded by mu

 private:
  jobs::JobStore inner_;
};

// Gives the scheduler a logger whose sink drops the text it is handed, so that log lines don't mix
// with the result line.
std::shared_ptr<const log::Logger> Quiet() {
  return std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(log::Level::kError, [](std::string_view) {}));
}

// Times manual requests one at a time, from just before the request is stored until the job's hook
// runs. Each round waits for the run's completion before the next request, so rounds don't
// overlap.
int Pickup(int runs) {
  auto db = StartDatabase();
  if (!db.ok()) return Fail("database", db.error());
  auto st = store::Open(Context::Background(), db->eng, {SystemTime()});
  if (!st.ok()) return Fail("store", st.error());
  SignallingBackend backend(**st);
  jobs::SchedulerOptions opts;
  opts.poll_cap = 1h;  // only the wake starts a pass
  jobs::Scheduler sched(backend, Quiet(), opts);
  auto job = std::make_unique<BenchJob>("pickup", 1h);
  std::mutex mu;
  std::condition_variable cv;
  // Starts at the clock's epoch. Guarded by the local `mu`, which is separate from the backend's
  // mutex: one covers the start of a run, the other its completion.
  Steady::time_point started{};
  job->on_run = [&] {
    std::lock_guard lock(mu);
    // The time is taken in the running job itself, so the measured span ends there and leaves out
    // how long this function takes to wake up.
    started = Steady::now();
    cv.notify_all();
  };
  if (Error e = sched.Register(std::move(job))) return Fail("register", e);
  // end() cancels the first context given to RunWithDrain; the second is a separate background
  // context that end() doesn't touch.
  auto [scheduling, end] = WithCancel(Context::Background());
  std::thread loop([&, s = scheduling] { sched.RunWithDrain(s, Context::Background()); });
  // Waits for a running total, not for a signal, so a completion recorded before the wait began
  // still counts. Gives up after 30 seconds.
  auto completions = [&](int64_t n) {
    std::unique_lock lock(backend.mu);
    return backend.cv.wait_for(lock, 30s, [&] { return backend.completed >= n; });
  };
  if (!completions(1)) return Fail("first run", Error::New("not completed"));  // the first scheduled run

  Context ctx = Context::Background();
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    // Taken before the request is written, so the result covers the store's write as well as the
    // wake and the claim.
    Steady::time_point asked = Steady::now();
    // Each round has its own request key, "req-0", "req-1" and so on, so that no two requests
    // share one.
    auto op = jobs::JobStore(**st).AcceptJobOperation(ctx, "pickup", Format("req-%d", i), "bench");
    if (!op.ok()) return Fail("accept", op.error());
    sched.Wake("pickup");
    {
      std::unique_lock lock(mu);
      // `started` still holds the previous run's time until the new run begins. Comparing it with
      // `asked` tells the two apart, and also catches a run that began before this wait.
      if (!cv.wait_for(lock, 30s, [&] { return started > asked; })) return Fail("pickup", Error::New("no run"));
      ms.push_back(Ms(started - asked));
    }
    // The first scheduled run was completion 1, so the request of round i is completion i + 2:
    // round 0 waits for a total of 2.
    if (!completions(i + 2)) return Fail("completion", Error::New("not recorded"));
  }
  // The loop has to be told to stop before the join, or the join would wait for a thread that has
  // no reason to end.
  end();
  loop.join();
  Percentiles p = Of(ms);
  std::printf("mode=pickup runs=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", runs, p.p50, p.p99, p.max);
  return 0;
}

// Each worker has a Store of its own and they compete for the single job "cycle", so two workers
// measure contention through the database and not within one Store.
int Cycles(int stores, int secs) {
  auto db = StartDatabase();
  if (!db.ok()) return Fail("database", db.error());
  // A fake clock shared by both Stores: the winner moves it one interval on,
  // so that the next run is due at once.
  FakeTimeSource clock(1700000000000);
  std::vector<std::unique_ptr<store::Store>> sts;
  for (int i = 0; i < stores; i++) {
    auto st = store::Open(Context::Background(), db->eng, {clock});
    if (!st.ok()) return Fail("store", st.error());
    // The vector is filled before any worker starts, since the workers index into it without a
    // lock.
    sts.push_back(std::move(*st));
  }
  Context ctx = Context::Background();
  // One call is enough for both Stores, as they share the database. The interval of 1 s must match
  // the clock step at the end of a cycle.
  if (Error e = jobs::JobStore(*sts[0]).EnsureJob(ctx, "cycle", 1s)) return Fail("ensure", e);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> cycles{0}, empty_claims{0}, errors{0};
  std::vector<std::thread> workers;
  auto began = Steady::now();
  for (int i = 0; i < stores; i++) {
    workers.emplace_back([&, i] {
      jobs::JobStore st(*sts[i]);
      std::string worker = Format("bench-%d", i);
      // The flag is read between rounds, so a worker finishes the round it is in before it stops.
      while (!stop) {
        auto claim = jobs::JobStore(st).ClaimJobOperationWith(ctx, "cycle", worker, {"rerun", false});
        if (!claim.ok()) {
          errors++;
          continue;
        }
        // A successful call without a value means that no operation was handed out, as when the
        // other worker has it. The worker tries again without a pause, so this counter can grow
        // much faster than `cycles`.
        if (!claim->has_value()) {
          empty_claims++;
          continue;
        }
        const std::string id = (*claim)->ID;
        // The `||` stops at the first failure: if the heartbeat fails, no completion is attempted.
        // Either failure counts as one error.
        if (jobs::JobStore(st).HeartbeatJobOperation(ctx, id, worker) ||
            jobs::JobStore(st).CompleteJobOperation(ctx, id, worker, false, "ok")) {
          errors++;
          continue;
        }
        cycles++;
        // The clock moves on only after a completed cycle, by exactly one interval.
        clock.Advance(1s);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  for (auto& w : workers) w.join();
  // Read after the joins, so the time of the last rounds is counted along with the cycles they
  // finished.
  double elapsed = std::chrono::duration<double>(Steady::now() - began).count();
  std::printf("mode=cycles stores=%d secs=%.1f cycles=%lld cycles_per_s=%.1f empty_claims=%lld errors=%lld\n", stores,
              elapsed, static_cast<long long>(cycles.load()), cycles.load() / elapsed,
              static_cast<long long>(empty_claims.load()), static_cast<long long>(errors.load()));
  return 0;
}

int Many(int count, int secs) {
  auto db = StartDatabase();
  if (!db.ok()) return Fail("database", db.error());
  auto st = store::Open(Context::Background(), db->eng, {SystemTime()});
  if (!st.ok()) return Fail("store", st.error());
  jobs::JobStore backend(**st);
  jobs::Scheduler sched(backend, Quiet());
  for (int i = 0; i < count; i++) {
    if (Error e = sched.Register(std::make_unique<BenchJob>(Format("due-%04d", i), 1s))) return Fail("register", e);
  }
  // Taken after the jobs are registered and before the loop's thread starts, so the difference to
  // `during` is what running the jobs adds.
  auto before = ThreadsAndRSS();
  auto [scheduling, end] = WithCancel(Context::Background());
  std::thread loop([&, s = scheduling] { sched.RunWithDrain(s, Context::Background()); });
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  // Sampled while the scheduler is still working; after end() its threads would be going away.
  auto during = ThreadsAndRSS();
  end();
  loop.join();

  // A scheduled run's request key ends in the due time it was claimed for;
  // its start is the claim. The first run of each job (due at 0) is left out.
  auto c = dovrindb::Connect(Context::Background(), quarnel::testing::AdminLogin(*db->server, "quarnel"));
  if (!c.ok()) return Fail("connect", c.error());
  auto rs =
      (*c)->Query(Context::Background(), "SELECT request_key, started FROM job_operations WHERE origin = 'schedule'");
  if (!rs.ok()) return Fail("read", rs.error());
  std::vector<double> lag;
  for (const dovrindb::Row& r : rs->Rows) {
    const auto* key = std::get_if<std::string>(&r[0]);
    if (key == nullptr) continue;
    // Takes the text after the last colon. A key ending in ":1700000001000" with a start of
    // 1700000001012 gives a lag of 12 ms. Text that is not a number reads as 0 and is left out by
    // the next line.
    int64_t due = std::atoll(key->substr(key->rfind(':') + 1).c_str());
    if (due == 0) continue;
    lag.push_back(double(dovrindb::AsInt64(r[1]) - due));
  }
  Percentiles p = Of(lag);
  // `claims` counts the rows read, including the first runs left out of the lag. The rate divides
  // by the seconds asked for, and the memory is turned from kB into MB.
  std::printf(
      "mode=many jobs=%d secs=%d claims=%zu claims_per_s=%.0f lag_p50_ms=%.0f lag_p99_ms=%.0f lag_max_ms=%.0f "
      "threads=%lld (before %lld) rss_mb=%.1f (before %.1f)\n",
      count, secs, rs->Rows.size(), double(rs->Rows.size()) / secs, p.p50, p.p99, p.max,
      static_cast<long long>(during.first), static_cast<long long>(before.first), during.second / 1024.0,
      before.second / 1024.0);
  return 0;
}

int History(int rows) {
  auto db = StartDatabase();
  if (!db.ok()) return Fail("database", db.error());
  FakeTimeSource clock(1700000000000);
  auto st = store::Open(Context::Background(), db->eng, {clock});
  if (!st.ok()) return Fail("store", st.error());
  Context ctx = Context::Background();
  // The nine jobs' history spread over nine keys; the measured job is one
  // of them.
  const int kJobs = 9;
  for (int j = 0; j < kJobs; j++) {
    if (Error e = jobs::JobStore(**st).EnsureJob(ctx, Format("job-%d", j), 1s)) return Fail("ensure", e);
  }
  auto c = dovrindb::Connect(ctx, quarnel::testing::AdminLogin(*db->server, "quarnel"));
  if (!c.ok()) return Fail("connect", c.error());
  auto fill_began = Steady::now();
  std::vector<std::string> batch;
  for (int i = 0; i < rows; i++) {
    // Rows are dealt out in turn, and each job's sequence counts up from 1 without gaps: row 20
    // goes to job-2 with sequence 3.
    int job = i % kJobs;
    int64_t seq = i / kJobs + 1;
    batch.push_back(Format(
        "INSERT INTO job_operations (sequence, operation_id, request_key, job_key, actor, origin, status, worker, "
        "created, started, heartbeat, finished, summary) VALUES (%d, 'op_h%d', 'schedule:h%d', 'job-%d', 'job:x', "
        "'schedule', 'succeeded', 'w', 1, 1, 1, 2, 'ok')",
        seq, i, i, job));
    // Writes 1000 statements at a time, and the remainder with the last row: 2500 rows go in as
    // 1000, 1000 and 500.
    if (batch.size() == 1000 || i + 1 == rows) {
      if (Error e = (*c)->Atomic(ctx, batch)) return Fail("fill", e);
      batch.clear();
    }
  }
  // The measured job continues its history's sequence.
  if (Error e =
          (*c)->Exec(ctx, Format("UPDATE jobs SET operation_sequence = %d WHERE jkey = 'job-0'", rows / kJobs + 1)))
    return Fail("sequence", e);
  double fill_s = std::chrono::duration<double>(Steady::now() - fill_began).count();

  std::vector<double> claim_ms, list_ms;
  for (int i = 0; i < 50; i++) {
    auto t0 = Steady::now();
    auto claim = jobs::JobStore(**st).ClaimJobOperationWith(ctx, "job-0", "bench", {"rerun", true});
    // The time is taken before the result is looked at, so the checks aren't part of it.
    claim_ms.push_back(Ms(Steady::now() - t0));
    if (!claim.ok()) return Fail("claim", claim.error());
    if (!claim->has_value()) return Fail("claim", Error::New("nothing due"));
    // The operation is completed outside both timed spans, so the list that follows already
    // includes it as finished.
    if (Error e = jobs::JobStore(**st).CompleteJobOperation(ctx, (*claim)->ID, "bench", false, "ok"))
      return Fail("complete", e);
    auto t1 = Steady::now();
    auto list = jobs::JobStore(**st).ListJobOperations(ctx, "job-0");
    list_ms.push_back(Ms(Steady::now() - t1));
    if (!list.ok()) return Fail("list", list.error());
    // One interval on, so the next round finds job-0 due again; a round with nothing due ends the
    // bench.
    clock.Advance(1s);
  }
  // The first of each is shown apart: it may pay for what the server builds
  // on first use.
  const double claim_first = claim_ms.front(), list_first = list_ms.front();
  // 49 samples remain: p50 reads index 24 and p99 index 48, which is the slowest of them.
  claim_ms.erase(claim_ms.begin());
  list_ms.erase(list_ms.begin());
  Percentiles cp = Of(claim_ms), lp = Of(list_ms);
  std::printf(
      "mode=history rows=%d fill_s=%.1f claim_first_ms=%.1f claim_p50_ms=%.1f claim_p99_ms=%.1f list_first_ms=%.1f "
      "list_p50_ms=%.1f list_p99_ms=%.1f\n",
      rows, fill_s, claim_first, cp.p50, cp.p99, list_first, lp.p50, lp.p99);
  return 0;
}

// One run of the liveness watcher over `nodes` enrolled nodes: quiet runs,
// then runs in which `edges` of them change state (each an event).
int Liveness(int nodes, int edges) {
  auto db = StartDatabase();
  if (!db.ok()) return Fail("database", db.error());
  FakeTimeSource clock(NowMillis());
  auto st = store::Open(Context::Background(), db->eng, {clock});
  if (!st.ok()) return Fail("open", st.error());
  Context ctx = Context::Background();
  auto c = dovrindb::Connect(ctx, quarnel::testing::AdminLogin(*db->server, "quarnel"));
  if (!c.ok()) return Fail("connect", c.error());
  // The clock counts milliseconds while last_seen is written in seconds. The clock is not moved in
  // this mode, so changes come from last_seen alone.
  const int64_t now_sec = clock.NowMillis() / 1000;
  // Sets last_seen of the first n nodes (all of them when filling).
  auto write = [&](int n, bool fill, int64_t last_seen) -> Error {
    std::vector<std::string> batch;
    // Nodes are named n0, n1 and so on in both forms, so an update of the first n hits the rows
    // the fill made. An update beyond the filled nodes matches no row.
    for (int i = 0; i < n; i++) {
      batch.push_back(fill ? Format("INSERT INTO nodes (name, status, last_seen, created) VALUES ('n%d', 'enrolled', "
                                    "%d, 1)",
                                    i, last_seen)
                           : Format("UPDATE nodes SET last_seen = %d WHERE name = 'n%d'", last_seen, i));
      if (batch.size() == 1000 || i + 1 == n) {
        if (Error e = (*c)->Atomic(ctx, batch)) return e;
        batch.clear();
      }
    }
    return Error();
  };
  if (Error e = write(nodes, true, now_sec)) return Fail("fill", e);
  auto job = jobs::NewLiveness(**st, clock, nullptr);
  // This run is not timed. It takes in the freshly filled nodes, so that the quiet runs start from
  // a state the job has already seen.
  if (Error e = job->Run(ctx).err) return Fail("first run", e);

  const int kRuns = 20;
  std::vector<double> quiet_ms, edge_ms;
  for (int i = 0; i < kRuns; i++) {
    auto t0 = Steady::now();
    jobs::Outcome out = job->Run(ctx);
    quiet_ms.push_back(Ms(Steady::now() - t0));
    if (out.err) return Fail("quiet run", out.err);
  }
  std::string summary;
  for (int i = 0; i < kRuns; i++) {
    // Offline and back in turn; each report time is new, so each edge is.
    const int64_t seen = i % 2 == 0 ? now_sec - 100 - i : now_sec - i;
    // The updates are written before the timer starts, so a sample holds the job's run alone.
    if (Error e = write(edges, false, seen)) return Fail("flip", e);
    auto t0 = Steady::now();
    jobs::Outcome out = job->Run(ctx);
    edge_ms.push_back(Ms(Steady::now() - t0));
    if (out.err) return Fail("edge run", out.err);
    // Keeps the summary of the last round, which is an odd one, where the nodes come back.
    summary = out.summary;
  }
  Percentiles q = Of(quiet_ms), e = Of(edge_ms);
  std::printf(
      "mode=liveness nodes=%d quiet_p50_ms=%.1f quiet_p99_ms=%.1f edges=%d edge_p50_ms=%.1f edge_p99_ms=%.1f "
      "last=\"%s\"\n",
      nodes, q.p50, q.p99, edges, e.p50, e.p99, summary.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A given argument is raised to at least 1, and text that isn't a number reads as 0, so "many 0
  // 5" runs one job. The fallback applies only when the argument is missing.
  auto arg = [&](int i, int fallback) { return argc > i ? std::max(1, std::atoi(argv[i])) : fallback; };
  if (mode == "pickup") return Pickup(arg(2, 1000));
  // More than two Stores are cut to two: "cycles 5" runs as "cycles 2".
  if (mode == "cycles") return Cycles(std::min(2, arg(2, 1)), arg(3, 10));
  if (mode == "many") return Many(arg(2, 1000), arg(3, 20));
  if (mode == "history") return History(arg(2, 10000));
  if (mode == "liveness") return Liveness(arg(2, 10000), arg(3, 1000));
  std::fprintf(stderr,
               "usage: bench_jobs pickup RUNS | cycles STORES SECS | many JOBS SECS | history ROWS | liveness NODES "
               "EDGES\n");
  // Exit code 2 marks a wrong call, apart from the 1 of a failed run.
  return 2;
}
