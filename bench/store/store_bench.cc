// Node-report-sized writes through the store's connections: THREADS threads,
// each owning its own node rows, for SECONDS s. One write reads its node's
// xid and x_rev, then sends an ATOMIC batch of the guarded UPDATE of that row
// and an event INSERT (about 2 KB together), on one connection. Mode
// "shared" gives every thread one serialised, reconnecting connection (the
// store before its pool); mode "pool" leases one of N pooled connections per
// write, as each store operation does.
//   bench_store shared|pool N THREADS SECONDS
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

#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "dovrin-db-clients/pool.h"
#include "store/events.h"
#include "testing/engine_db.h"

using namespace quarnel;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kNodesPerThread = 16;

int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

// One node report on c: the read and the guarded batch.
Error report(const Context& ctx, dovrindb::Conn& c, const std::string& node, const std::string& body, int64_t seq) {
  auto rs = c.Query(ctx, "SELECT xid, x_rev FROM nodes WHERE node_id = " + dovrindb::Lit(node));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return Error::New("no node row");
  const auto* xid = std::get_if<std::string>(&rs->Rows[0][0]);
  store::EventSpec ev{"node.reported",   "node", node, "agent", "", Format("report:%s:%d", node, seq),
                      {{"report", body}}};
  return c.Atomic(ctx, {Format("UPDATE nodes SET report=%s, updated=%d WHERE xid=%s AND x_rev=%d", dovrindb::Lit(body),
                               seq, dovrindb::Lit(xid ? *xid : ""), dovrindb::AsInt64(rs->Rows[0][1])),
                        store::evInsert(ev, SystemTime())});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_store shared|pool N THREADS SECONDS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int conns = std::max(1, std::atoi(argv[2]));
  const int threads = std::max(1, std::atoi(argv[3]));
  const auto run_for = std::chrono::seconds(std::max(1, std::atoi(argv[4])));

  auto server = quarnel::testing::DovrinDbServer::Start();
  if (!server.ok()) return Fail("server", server.error());
  Context ctx = Context::Background();
  dovrindb::Config cfg = quarnel::testing::AdminLogin(**server, (*server)->admin_user());
  {
    auto admin = dovrindb::Connect(ctx, cfg);
    if (!admin.ok()) return Fail("connect", admin.error());
    if (Error e = (*admin)->Exec(ctx, "CREATE DATABASE quarnel")) return Fail("create database", e);
  }
  cfg.DB = "quarnel";
  cfg.AssertStrict = cfg.Serialize = cfg.Reconnect = true;
  {
    auto setup = dovrindb::Connect(ctx, cfg);
    if (!setup.ok()) return Fail("connect", setup.error());
    for (const char* stmt :
         {"CREATE ROWS TABLE nodes (node_id TEXT, report TEXT, updated INT, UNIQUE (node_id))",
          "CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, actor TEXT, "
          "aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key))",
          "ALTER TABLE events ADD COLUMN org_id TEXT"}) {
      if (Error e = (*setup)->Exec(ctx, stmt)) return Fail(stmt, e);
    }
    for (int t = 0; t < threads; ++t) {
      std::vector<std::string> rows;
      for (int i = 0; i < kNodesPerThread; ++i) {
        rows.push_back(Format("INSERT INTO nodes (node_id, report, updated) VALUES ('n%d-%d', '', 0)", t, i));
      }
      if (Error e = (*setup)->Atomic(ctx, rows)) return Fail("nodes", e);
    }
  }

  std::unique_ptr<dovrindb::Conn> shared;
  std::unique_ptr<dovrindb::Pool> pool;
  if (mode == "shared") {
    auto c = dovrindb::Connect(ctx, cfg);
    if (!c.ok()) return Fail("connect", c.error());
    shared = std::move(*c);
  } else {
    auto p = dovrindb::Pool::Open(ctx, cfg, conns);
    if (!p.ok()) return Fail("pool", p.error());
    pool = std::move(*p);
  }

  // About 1 KB in the node row and 1 KB in the event's data.
  const std::string body(1000, 'r');
  std::atomic<bool> stop{false};
  std::atomic<int64_t> errors{0};
  std::mutex mu;
  std::vector<double> ms;
  std::vector<std::thread> workers;
  const auto start = Steady::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<double> mine;
      for (int64_t i = 0; !stop; ++i) {
        const std::string node = Format("n%d-%d", t, i % kNodesPerThread);
        auto began = Steady::now();
        Error err;
        if (shared) {
          err = report(ctx, *shared, node, body, i);
        } else {
          auto lease = pool->Acquire(ctx);
          err = lease.ok() ? report(ctx, **lease, node, body, i) : lease.error();
        }
        if (err) {
          ++errors;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
      }
      std::lock_guard lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(run_for);
  stop = true;
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  std::printf(
      "mode=%s conns=%d threads=%d secs=%.1f commits=%zu commits_per_s=%.0f p50_ms=%.1f p99_ms=%.1f errors=%lld\n",
      mode.c_str(), shared ? 1 : conns, threads, secs, ms.size(), ms.size() / secs, pct(0.50), pct(0.99),
      static_cast<long long>(errors.load()));
  return 0;
}
