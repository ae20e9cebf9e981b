// Node report ingestion: one report is ReportHealth, RecordProcesses and
// RecordLogs for one node, as the control API stores an agent's report, with
// a snapshot carrying a 200-process sample and 20 log lines. NODES node rows
// exist on a migrated database; every node reports once untimed (so the
// snapshot upserts update), then THREADS threads report round the fleet for
// SECONDS s through one Store with a pool of POOL connections. RATE 0 runs
// flat out; a positive RATE paces the reports to that many per second, and
// each latency is then measured from the report's scheduled start, so a
// stall counts against every report it delays.
//   bench_ingest NODES THREADS POOL SECONDS RATE
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"
#include "fleet/telemetry_store.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using Steady = std::chrono::steady_clock;

namespace {

// Gives back 1 so that main can print the reason and leave with a failing exit status in one
// return statement.
int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

// An agent's sample: a few busy processes, the rest idle, memory spread.
std::vector<fleet::ProcSample> sampleOf(int seed) {
  // With seed 0 the busy processes are i = 0, 40, 80, 120 and 160, five of 200. Memory stays
  // within 2000 to 91999: i = 12 gives 95028 % 90000 = 5028, so 7028. Names repeat every 60
  // entries, while pid and command line differ for each i.
  std::vector<fleet::ProcSample> procs;
  for (int i = 0; i < 200; ++i) {
    double cpu = (i + seed) % 40 == 0 ? 1.5 : 0;
    procs.push_back({1000 + i, "proc-" + std::to_string(i % 60), "www-data", 20, cpu, 2000 + (i * 7919) % 90000, 4,
                     "/usr/sbin/proc-" + std::to_string(i) + " --config /etc/proc/" + std::to_string(i) + ".conf"});
  }
  return procs;
}

struct Snapshot {
  int64_t cpu_count = 4;
  int64_t mem_total = 8 << 20;
  int64_t mem_used = 3 << 20;
  int64_t disk_total = 80 << 20;
  int64_t disk_used = 20 << 20;
  std::vector<fleet::ProcSample> processes;
};
template <class F>
void JsonFields(F& f, Snapshot& s) {
  f("cpu_count", s.cpu_count);
  f("mem_total", s.mem_total);
  f("mem_used", s.mem_used);
  f("disk_total", s.disk_total);
  f("disk_used", s.disk_used);
  f("processes", s.processes);
}

// Filled by main before any worker starts and only read afterwards, so the threads share it
// without a lock.
struct Fleet {
  std::vector<std::string> ids;
  std::vector<fleet::ProcSample> procs = sampleOf(0);
  std::string snapshot;
};

// Stores report number n through three calls in turn. The first that fails ends the report,
// leaving the later ones undone. The caller must hand out a different n each time.
Error report(const Context& ctx, store::Store& st, const Fleet& fleet, int64_t n) {
  // Wraps round the fleet: with 500 nodes, n = 502 reports for ids[2]. The ids must not be empty,
  // or the remainder divides by zero.
  const std::string& id = fleet.ids[n % fleet.ids.size()];
  // Whole seconds; the process sample and log lines below use t * 1000, so all three parts share
  // one time base.
  int64_t t = NowMillis() / 1000;
  fleet::HealthReport r;
  r.NodeID = id;
  r.Snapshot = fleet.snapshot;
  r.T = t;
  r.AgentVersion = "1.4.0";
  r.OS = "debian 12";
  r.Hostname = id + ".lan";
  r.Usage.CPUPct = n % 100;
  r.Usage.MemUsed = 3 << 20;
  r.Usage.MemTotal = 8 << 20;
  r.Usage.DiskUsed = 20 << 20;
  r.Usage.DiskTotal = 80 << 20;
  r.Usage.NetIn = n;
  r.Usage.NetOut = 2 * n;
  if (Error err = fleet::TelemetryStore(st).ReportHealth(ctx, r)) return err;
  if (Error err = fleet::TelemetryStore(st).RecordProcesses(ctx, id, t * 1000, fleet.procs)) return err;
  std::vector<fleet::LogLine> lines;
  for (int i = 0; i < 20; ++i) {
    // Lines lie 1.5 s apart and all before the report: the first is 30 s before t, the last (i =
    // 19) 1.5 s before.
    lines.push_back({t * 1000 - 30000 + i * 1500, "report: sent snapshot " + std::to_string(n) + " line " +
                                                      std::to_string(i) + " of the ring, nothing unusual"});
  }
  return fleet::TelemetryStore(st).RecordLogs(ctx, id, t * 1000, lines);
}

// Needs ascending input. The index is cut to a whole number: 200 values at p = 0.99 give index
// 198, the second largest. The clamp keeps p = 1 inside the vector.
double pct(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, size_t(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_ingest NODES THREADS POOL SECONDS RATE\n");
    return 2;
  }
  const int nodes = std::max(1, std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  const int pool = std::max(1, std::atoi(argv[3]));
  const auto run_for = std::chrono::seconds(std::max(1, std::atoi(argv[4])));
  // Text that is not a number, or a negative one, becomes 0 and so means flat out.
  const double rate = std::max(0.0, std::atof(argv[5]));

  auto server = quarnel::testing::DovrinDbServer::Start();
  if (!server.ok()) return Fail("server", server.error());
  Context ctx = Context::Background();
  dovrindb::Config cfg = quarnel::testing::AdminLogin(**server, (*server)->admin_user());
  Fleet fleet;
  {
    auto admin = dovrindb::Connect(ctx, cfg);
    if (!admin.ok()) return Fail("connect", admin.error());
    if (Error e = (*admin)->Exec(ctx, "CREATE DATABASE quarnel")) return Fail("create database", e);
    // The first login has no quarnel database to name yet, so a second connection is opened once
    // it exists.
    cfg.DB = "quarnel";
    auto c = dovrindb::Connect(ctx, cfg);
    if (!c.ok()) return Fail("connect", c.error());
    if (Error e = store::applyMigrations(ctx, **c, nullptr)) return Fail("migrate", e);
    // Inserts in batches of at most 500: 1200 nodes go in as 500, 500 and 200.
    for (int from = 0; from < nodes; from += 500) {
      std::vector<std::string> rows;
      for (int i = from; i < std::min(from + 500, nodes); ++i) {
        rows.push_back(
            Format("INSERT INTO nodes (name, status, last_seen, created) VALUES ('node-%d', 'enrolled', 0, 0)", i));
      }
      if (Error e = (*c)->Atomic(ctx, rows)) return Fail("nodes", e);
    }
    auto ids = (*c)->Query(ctx, "SELECT xid FROM nodes");
    if (!ids.ok()) return Fail("node ids", ids.error());
    for (const auto& row : ids->Rows) fleet.ids.push_back(std::get<std::string>(row[0]));
  }
  Snapshot snap;
  snap.processes = fleet.procs;
  // Encoded once here, so JSON encoding adds nothing to the measured latencies.
  fleet.snapshot = json::Encode(snap);

  config::Engine eng;
  eng.Addr = (*server)->addr();
  eng.User = (*server)->admin_user();
  eng.Pass = (*server)->admin_password();
  eng.DB = "quarnel";
  eng.Pool = pool;
  auto st = store::Open(ctx, eng, {SystemTime()});
  if (!st.ok()) return Fail("open store", st.error());

  // Runs on from the warm-up into the timed phase, so report numbers never repeat.
  std::atomic<int64_t> next{0}, errors{0};
  std::mutex mu;
  std::vector<double> ms;
  Error first_error;
  // Joins its workers before returning, which keeps the captured references valid. The threads
  // call more() concurrently, so it must tolerate that; both callers read an atomic.
  auto run = [&](double pace, auto more) {
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        std::vector<double> mine;
        // Each thread takes every threads-th slot. With 8 threads at 100 per second the period is
        // 0.08 s, and thread w starts w * 0.01 s in, spacing the reports 10 ms apart.
        const auto period = std::chrono::duration<double>(pace > 0 ? threads / pace : 0);
        auto due = Steady::now() + std::chrono::duration_cast<Steady::duration>(period * w / threads);
        while (more()) {
          if (pace > 0) std::this_thread::sleep_until(due);
          // A report due at 1.00 s that starts at 1.05 s and ends at 1.07 s counts as 70 ms, not
          // 20.
          auto began = pace > 0 ? due : Steady::now();
          // Advances from the schedule, not from now, so a late thread sends without sleeping
          // until it has caught up.
          due += std::chrono::duration_cast<Steady::duration>(period);
          if (Error err = report(ctx, **st, fleet, next++)) {
            std::lock_guard lock(mu);
            if (!first_error) first_error = err;
            ++errors;
            // A failed report leaves no latency, so it is missing from the percentiles and the
            // reports count.
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
        }
        // Latencies are merged once per thread at its end, keeping this lock out of the timed
        // loop.
        std::lock_guard lock(mu);
        ms.insert(ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& w : workers) w.join();
  };

  // Warm-up: every node once, flat out, untimed.
  const auto warm_start = Steady::now();
  // Threads may pass the check together, so up to threads - 1 reports beyond nodes can run; every
  // node still gets at least one.
  run(0, [&] { return next.load() < nodes; });
  const double warm_secs = std::chrono::duration<double>(Steady::now() - warm_start).count();
  if (errors) return Fail("warm-up", first_error);
  ms.clear();

  std::atomic<bool> stop{false};
  const auto start = Steady::now();
  std::thread timer([&] {
    std::this_thread::sleep_for(run_for);
    stop = true;
  });
  run(rate, [&] { return !stop.load(); });
  timer.join();
  // Taken after the joins, because a worker finishes the report it has begun, or is sleeping
  // towards, when stop is set. Rates divide by this real time, not by SECONDS.
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();

  // Both pct and ms.back() as the maximum rely on this order.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "nodes=%d threads=%d pool=%d rate=%s warmup_reports_per_s=%.0f secs=%.1f reports=%zu reports_per_s=%.0f "
      "p50_ms=%.1f p99_ms=%.1f max_ms=%.1f errors=%lld\n",
      nodes, threads, pool, rate > 0 ? std::to_string(int(rate)).c_str() : "max", nodes / warm_secs, secs, ms.size(),
      ms.size() / secs, pct(ms, 0.50), pct(ms, 0.99), ms.empty() ? 0.0 : ms.back(),
      static_cast<long long>(errors.load()));
  if (errors) std::fprintf(stderr, "first error: %s\n", first_error.message().c_str());
  return 0;
}
