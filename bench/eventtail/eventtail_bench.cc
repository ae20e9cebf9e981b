// Commit-to-publish latency of the event tail: a real dovrin-db server, the
// tail publishing into an in-process Feed, and one subscriber. Each round
// appends one event and waits for its Change; the latency runs from the
// return of the committing statement to the arrival at the subscriber.
//   bench_eventtail [EVENTS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dovrin-db-clients/dovrindb.h"
#include "events/feed.h"
#include "events/tail.h"
#include "store/events.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"

using namespace quarnel;
using Steady = std::chrono::steady_clock;

namespace {

// Returns 1 so that main can print the error and leave with a failing status in one statement.
int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto server = quarnel::testing::DovrinDbServer::Start();
  if (!server.ok()) return Fail("server", server.error());
  Context ctx = Context::Background();
  dovrindb::Config cfg;
  cfg.Addr = (*server)->addr();
  cfg.User = (*server)->admin_user();
  cfg.Pass = (*server)->admin_password();
  cfg.DB = "dovrin";
  {
    // Connects to the "dovrin" database because "quarnel" does not exist until this block creates
    // it. The later connections all name "quarnel".
    auto admin = dovrindb::Connect(ctx, cfg);
    if (!admin.ok()) return Fail("connect", admin.error());
    if (Error e = (*admin)->Exec(ctx, "CREATE DATABASE quarnel")) return Fail("create database", e);
  }
  cfg.DB = "quarnel";
  cfg.Serialize = cfg.Reconnect = true;
  auto conn = dovrindb::Connect(ctx, cfg);
  if (!conn.ok()) return Fail("connect", conn.error());
  for (const char* stmt : {"CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer "
                           "TEXT, actor TEXT, aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE "
                           "(dedupe_key))",
                           "ALTER TABLE events ADD COLUMN org_id TEXT"}) {
    if (Error e = (*conn)->Exec(ctx, stmt)) return Fail(stmt, e);
  }
  store::Store st(**conn, {SystemTime()});

  auto feed = events::NewFeed();
  // Subscribes before the tail thread starts, so no Change can be published ahead of the
  // subscription.
  auto sub = feed->Subscribe();
  auto [tail_ctx, stop] = WithCancel(ctx);
  dovrindb::Config tail_cfg = cfg;
  tail_cfg.Serialize = tail_cfg.Reconnect = false;
  std::atomic<bool> following{false};
  std::thread tail([&, tail_ctx = tail_ctx] {
    events::runEventTail(
        tail_ctx, [&](const Context& c) { return dovrindb::Connect(c, tail_cfg); },
        [&](const events::Change& ch) { feed->Publish(ch); },
        [&](const std::string& line) {
          std::fprintf(stderr, "%s\n", line.c_str());
          // The wait loop after the thread ends only once this phrase is seen, so it has to match
          // the wording of the tail's log line. Appends start after that, which keeps the tail's
          // startup out of the first latency.
          if (line.find("following the log") != std::string::npos) following = true;
        },
        SystemTime());
  });
  while (!following) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string id = "bench-" + std::to_string(i);
    if (Error e = store::AppendEvent(st, ctx, {"bench.tick", "bench", id, "bench", "", "", {}}))
      return Fail("append", e);
    auto committed = Steady::now();
    auto [wait_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    std::optional<events::Change> got;
    // Drops changes for other aggregates until this round's id arrives. An empty result, such as
    // when the 30 second limit passes, also ends the loop and is reported below.
    while ((got = sub.channel->Receive(wait_ctx)) && got->AggregateID != id) {
    }
    cancel();
    if (!got) {
      std::fprintf(stderr, "event %d never arrived\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - committed).count());
  }
  // Cancels before joining, since the tail runs on this context. The join must come before main
  // returns because the thread's lambdas refer to feed, following and tail_cfg on this stack.
  stop();
  tail.join();
  sub.cancel();

  std::sort(ms.begin(), ms.end());
  // Picks from the sorted samples by index: with 1000 events, 0.99 gives index 990, the 991st
  // smallest. The min keeps a q of 1 on the last element.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("events %d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", n, at(0.50), at(0.99), ms.back());
  // Status 2 means the run finished but p99 was 50 ms or more; status 1 is kept for failures.
  return at(0.99) < 50.0 ? 0 : 2;
}
