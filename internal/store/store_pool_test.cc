// The store on its pool of connections against a real server: concurrent
// operations, cancelled callers, a statement cut short, a server restart.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/tcp_proxy.h"

namespace quarnel::store {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TcpProxy;

// Holds the proxy as a member, so it outlives the store that a test keeps in a local variable: the
// store is destroyed while its connections still have their proxy.
class StorePoolTest : public quarnel::testing::EngineDbTest {
 protected:
  // A store whose connections pass a proxy the test can slow down.
  std::unique_ptr<Store> ViaProxy(int64_t pool) {
    auto p = TcpProxy::Start("127.0.0.1", db().port());
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    proxy_ = std::move(*p);
    config::Engine eng = EngineConfig(pool);
    eng.Addr = proxy_->addr();
    auto st = Open(ctx_, eng, {SystemTime()});
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? std::move(*st) : nullptr;
  }

  // A read through the public core: the number of events of the aggregate
  // `node` (every event when empty).
  static Result<int64_t> EventsOf(Store& st, const Context& ctx, const std::string& node = "") {
    // Lit turns the node into a quoted SQL literal, so a name with special characters stays one
    // value.
    const std::string stmt =
        "SELECT count(*) FROM events" + (node.empty() ? std::string() : " WHERE aggregate_id = " + dovrindb::Lit(node));
    return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<int64_t> {
      Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
      if (!rs.ok()) return rs.error();
      if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
      return dovrindb::AsInt64(rs->Rows[0][0]);
    });
  }

  // The node name goes into the aggregate id as well as the "report:" text, so each node has an
  // event of its own that can be counted apart from the others.
  static EventSpec Report(const std::string& node) {
    return {"node.reported", "node", node, "tester", "", "report:" + node, {{"n", node}}};
  }

  // Counts through the fixture and not through the store under test, so a fault in the store's own
  // connection cannot colour the result.
  int64_t Stored(const std::string& node) {
    return Count("SELECT count(*) FROM events WHERE aggregate_id = " + dovrindb::Lit(node));
  }

  std::unique_ptr<TcpProxy> proxy_;
};

TEST_F(StorePoolTest, AWriteRightAfterACancelledStatementIsStoredOnce) {
  // One connection only, so the write that follows has to make do with the place in the pool that
  // the cancelled statement used.
  auto st = ViaProxy(1);
  ASSERT_TRUE(st);
  // With 2 s of delay against a deadline of 100 ms, the statement is still unanswered when its
  // context ends. The delay starts after the store is open, so dialling is not slowed.
  proxy_->SetDelay(2s);
  auto [short_ctx, cancel] = WithTimeout(ctx_, 100ms);
  EXPECT_TRUE(Is(EventsOf(*st, short_ctx).error(), ErrDeadlineExceeded));
  cancel();
  proxy_->SetDelay(0ms);
  Error err = AppendEvent(*st, ctx_, Report("after-cancel"));
  EXPECT_FALSE(err) << err.message();
  // Exactly 1 rules out both a write lost to the late answer of the cancelled read and a write
  // sent twice.
  EXPECT_EQ(Stored("after-cancel"), 1);
}

TEST_F(StorePoolTest, SixteenConcurrentOperationsOnAPoolOfFourAllComplete) {
  auto st = ViaProxy(4);
  ASSERT_TRUE(st);
  // Each exchange takes a while, so the sixteen callers queue for four
  // connections.
  proxy_->SetDelay(20ms);
  std::vector<std::future<Error>> ops;
  for (int i = 0; i < 16; ++i) {
    // The loop variable is captured by value, as it moves on while the tasks run. Each task takes
    // a connection up to three times, for the append, the read and the setting, so the callers
    // keep changing places in the queue.
    ops.push_back(std::async(std::launch::async, [&, i]() -> Error {
      const std::string node = Format("n%d", i);
      if (Error err = AppendEvent(*st, ctx_, Report(node))) return err;
      Result<int64_t> events = EventsOf(*st, ctx_, node);
      if (!events.ok()) return events.error();
      if (*events != 1) return Errorf("%s: %d events", node, *events);
      return SetSetting(*st, ctx_, "k_" + node, node);
    }));
  }
  for (auto& op : ops) {
    // A caller stuck in the queue fails here after 60 s. Even when the assertion returns early,
    // the futures of std::async wait for their tasks on destruction, and ops goes before st, so no
    // task is left using a destroyed store.
    ASSERT_EQ(op.wait_for(60s), std::future_status::ready);
    Error err = op.get();
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'node.reported'"), 16);
  // Four accepted connections for sixteen callers also means that none was dropped and dialled
  // again along the way.
  EXPECT_EQ(proxy_->Accepted(), 4) << "the pool dialled more than its connections";
}

TEST_F(StorePoolTest, ACallerWhoseContextEndsWhileWaitingLeavesThePoolWhole) {
  auto st = ViaProxy(1);
  ASSERT_TRUE(st);
  proxy_->SetDelay(500ms);
  // This read holds the only connection for at least 500 ms. The second caller arrives after about
  // 200 ms and gives up at about 250 ms, so its deadline passes while it is still waiting for a
  // connection and not during a statement.
  auto busy = std::async(std::launch::async, [&] { return EventsOf(*st, ctx_).error(); });
  std::this_thread::sleep_for(200ms);
  auto [short_ctx, cancel] = WithTimeout(ctx_, 50ms);
  Error waited = AppendEvent(*st, short_ctx, Report("never"));
  cancel();
  EXPECT_TRUE(Is(waited, ErrDeadlineExceeded)) << waited.message();
  // The caller that gave up must not disturb the one holding the connection: the slow read still
  // succeeds.
  EXPECT_FALSE(busy.get());
  proxy_->SetDelay(0ms);
  // With one connection, a leaked one would leave this waiting until its
  // deadline.
  auto [ctx, stop] = WithTimeout(ctx_, 20s);
  Error err = AppendEvent(*st, ctx, Report("later"));
  stop();
  EXPECT_FALSE(err) << err.message();
  // The write that timed out never had a connection, so nothing of it may turn up later.
  EXPECT_EQ(Stored("never"), 0);
  EXPECT_EQ(Stored("later"), 1);
}

TEST_F(StorePoolTest, AServerRestartUnderLoadIsRiddenAndNoFailureIsReportedAsSuccess) {
  // No proxy here: it is the server itself that restarts. Eight writers share four connections, so
  // some callers are likely to be in a statement and others in the queue when it goes down.
  auto st = OpenStore(4);
  ASSERT_TRUE(st);
  std::atomic<bool> restarted{false}, stop{false};
  // Guards succeeded and failed while the writers run; after the joins they are read without it.
  std::mutex mu;
  std::vector<std::string> succeeded;
  std::vector<Error> failed;
  std::atomic<int> after_restart{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop && i < 100000; ++i) {
        const std::string node = Format("w%d-%d", t, i);
        // Read before the write begins, so that only writes started after the restart count as
        // late. One that began earlier and finished afterwards proves nothing about new work.
        bool late = restarted;
        Error err = AppendEvent(*st, ctx_, Report(node));
        std::lock_guard lock(mu);
        if (err) {
          failed.push_back(err);
        } else {
          succeeded.push_back(node);
          if (late) ++after_restart;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  // The outcome is kept and asserted only after the joins: an early return here would destroy
  // joinable threads, which ends the whole program.
  Error restart = db().Restart();
  restarted = true;
  // Waits at most 3000 times 10 ms, about 30 s, for 80 late successes, and leaves as soon as they
  // are reached.
  for (int i = 0; i < 3000 && after_restart < 80; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_FALSE(restart) << restart.message();

  EXPECT_GE(after_restart.load(), 80) << "the store did not come back after the restart";
  // Failures are allowed but must be of the unavailable kind. Whether such a write was stored is
  // not asserted, since a connection can break after the server has applied it.
  for (const Error& err : failed) {
    EXPECT_EQ(KindOf(err), ErrorKind::kUnavailable) << err.message();
  }
  // Every write reported as done is there, once.
  std::set<std::string> stored;
  for (const std::string& node : Column("SELECT aggregate_id FROM events WHERE event_type = 'node.reported'")) {
    // insert reports false in second when the node is already in the set, which exposes a write
    // applied twice.
    EXPECT_TRUE(stored.insert(node).second) << node << " stored twice";
  }
  for (const std::string& node : succeeded) EXPECT_EQ(stored.count(node), 1u) << node << " reported but not stored";
}

TEST_F(StorePoolTest, OperationsAfterCloseFailAsUnavailable) {
  auto st = OpenStore(2);
  ASSERT_TRUE(st);
  st->Close();
  Error err = AppendEvent(*st, ctx_, Report("closed"));
  // The kind lets a caller treat a closed store like an unreachable server, while the check below
  // pins the exact error for a read.
  EXPECT_EQ(KindOf(err), ErrorKind::kUnavailable) << err.message();
  EXPECT_TRUE(Is(GetSetting(*st, ctx_, "x").error(), dovrindb::ErrPoolClosed));
}

// A feature's guarded write through the public core: WithConn for the
// connection, retryRaces around a read and its guarded batch.
TEST_F(StorePoolTest, AGuardedWriteThroughTheCoreRetriesALostRace) {
  auto st = OpenStore(2);
  ASSERT_TRUE(st);
  ASSERT_FALSE(SetSetting(*st, ctx_, "counter", "0"));
  // What the guard needs from the read: which row it was, and the revision it had then.
  struct Row {
    std::string xid;
    int64_t rev = 0;
  };
  auto read = [&](dovrindb::Conn& c) -> Result<Row> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx_, "SELECT xid, x_rev FROM settings WHERE skey = 'counter'");
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return Error::New("no counter row");
    return Row{cellText(rs->Rows[0][0]), dovrindb::AsInt64(rs->Rows[0][1])};
  };
  auto guarded = [&](dovrindb::Conn& c, const Row& row, const std::string& value) {
    // The UPDATE matches only while the row still has the revision that was read. Once another
    // write has moved x_rev on, no row matches, and the batch has to come back as a lost race for
    // retryRaces to try again.
    return c.Atomic(ctx_, {Format("UPDATE settings SET sval = %s WHERE xid = %s AND x_rev = %d", dovrindb::Lit(value),
                                  dovrindb::Lit(row.xid), row.rev)});
  };

  // Another writer moves the row on between the first try's read and its
  // batch: the second try reads afresh and wins.
  int tries = 0;
  Error won = st->WithConn(ctx_, [&](dovrindb::Conn& c) {
    return retryRaces([&]() -> Error {
      ++tries;
      Result<Row> row = read(c);
      if (!row.ok()) return row.error();
      if (tries == 1) {
        // Goes through the fixture's conn() and not through c, so it acts as a separate writer and
        // needs no second connection from the store.
        if (Error err = conn().Exec(ctx_, "UPDATE settings SET sval = 'other' WHERE skey = 'counter'")) return err;
      }
      return guarded(c, *row, "mine");
    });
  });
  EXPECT_FALSE(won) << won.message();
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(Column("SELECT sval FROM settings WHERE skey = 'counter'"), std::vector<std::string>{"mine"});

  // A write that loses every try gives up after kRaceTries with
  // ErrTooManyRaces, and nothing of it is stored.
  int losses = 0;
  Error lost = st->WithConn(ctx_, [&](dovrindb::Conn& c) {
    return retryRaces([&]() -> Error {
      ++losses;
      Result<Row> row = read(c);
      if (!row.ok()) return row.error();
      // Asks for a revision the row does not have: if 7 was read, the guard wants 8. Every try
      // therefore loses without any other writer.
      return guarded(c, Row{row->xid, row->rev + 1}, "never");
    });
  });
  EXPECT_TRUE(Is(lost, ErrTooManyRaces)) << lost.message();
  EXPECT_EQ(losses, kRaceTries);
  EXPECT_EQ(Column("SELECT sval FROM settings WHERE skey = 'counter'"), std::vector<std::string>{"mine"});
}

}  // namespace
}  // namespace quarnel::store
