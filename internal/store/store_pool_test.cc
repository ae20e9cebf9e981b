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
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/tcp_proxy.h"

namespace quarnel::store {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TcpProxy;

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
    auto st = Open(ctx_, eng);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? std::move(*st) : nullptr;
  }

  static EventSpec Report(const std::string& node) {
    return {"node.reported", "node", node, "tester", "", "report:" + node, {{"n", node}}};
  }

  int64_t Stored(const std::string& node) {
    return Count("SELECT count(*) FROM events WHERE aggregate_id = " + dovrindb::Lit(node));
  }

  std::unique_ptr<TcpProxy> proxy_;
};

TEST_F(StorePoolTest, AWriteRightAfterACancelledStatementIsStoredOnce) {
  auto st = ViaProxy(1);
  ASSERT_TRUE(st);
  proxy_->SetDelay(2s);
  auto [short_ctx, cancel] = WithTimeout(ctx_, 100ms);
  EXPECT_TRUE(Is(st->EventsSince(short_ctx, 0, 10).error(), ErrDeadlineExceeded));
  cancel();
  proxy_->SetDelay(0ms);
  Error err = st->AppendEvent(ctx_, Report("after-cancel"));
  EXPECT_FALSE(err) << err.message();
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
    ops.push_back(std::async(std::launch::async, [&, i]() -> Error {
      const std::string node = Format("n%d", i);
      if (Error err = st->AppendEvent(ctx_, Report(node))) return err;
      auto page = st->EventsPage(ctx_, "node", node, "", 10, 0);
      if (!page.ok()) return page.error();
      if (page->total != 1) return Errorf("%s: %d events", node, page->total);
      return st->SetSetting(ctx_, "k_" + node, node);
    }));
  }
  for (auto& op : ops) {
    ASSERT_EQ(op.wait_for(60s), std::future_status::ready);
    Error err = op.get();
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'node.reported'"), 16);
  EXPECT_EQ(proxy_->Accepted(), 4) << "the pool dialled more than its connections";
}

TEST_F(StorePoolTest, ACallerWhoseContextEndsWhileWaitingLeavesThePoolWhole) {
  auto st = ViaProxy(1);
  ASSERT_TRUE(st);
  proxy_->SetDelay(500ms);
  auto busy = std::async(std::launch::async, [&] { return st->EventsSince(ctx_, 0, 10).error(); });
  std::this_thread::sleep_for(200ms);
  auto [short_ctx, cancel] = WithTimeout(ctx_, 50ms);
  Error waited = st->AppendEvent(short_ctx, Report("never"));
  cancel();
  EXPECT_TRUE(Is(waited, ErrDeadlineExceeded)) << waited.message();
  EXPECT_FALSE(busy.get());
  proxy_->SetDelay(0ms);
  // With one connection, a leaked one would leave this waiting until its
  // deadline.
  auto [ctx, stop] = WithTimeout(ctx_, 20s);
  Error err = st->AppendEvent(ctx, Report("later"));
  stop();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(Stored("never"), 0);
  EXPECT_EQ(Stored("later"), 1);
}

TEST_F(StorePoolTest, AServerRestartUnderLoadIsRiddenAndNoFailureIsReportedAsSuccess) {
  auto st = OpenStore(4);
  ASSERT_TRUE(st);
  std::atomic<bool> restarted{false}, stop{false};
  std::mutex mu;
  std::vector<std::string> succeeded;
  std::vector<Error> failed;
  std::atomic<int> after_restart{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop && i < 100000; ++i) {
        const std::string node = Format("w%d-%d", t, i);
        bool late = restarted;
        Error err = st->AppendEvent(ctx_, Report(node));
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
  Error restart = db().Restart();
  restarted = true;
  for (int i = 0; i < 3000 && after_restart < 80; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_FALSE(restart) << restart.message();

  EXPECT_GE(after_restart.load(), 80) << "the store did not come back after the restart";
  for (const Error& err : failed) {
    EXPECT_EQ(KindOf(err), ErrorKind::kUnavailable) << err.message();
  }
  // Every write reported as done is there, once.
  std::set<std::string> stored;
  for (const std::string& node : Column("SELECT aggregate_id FROM events WHERE event_type = 'node.reported'")) {
    EXPECT_TRUE(stored.insert(node).second) << node << " stored twice";
  }
  for (const std::string& node : succeeded) EXPECT_EQ(stored.count(node), 1u) << node << " reported but not stored";
}

TEST_F(StorePoolTest, OperationsAfterCloseFailAsUnavailable) {
  auto st = OpenStore(2);
  ASSERT_TRUE(st);
  st->Close();
  Error err = st->AppendEvent(ctx_, Report("closed"));
  EXPECT_EQ(KindOf(err), ErrorKind::kUnavailable) << err.message();
  EXPECT_TRUE(Is(st->GetSetting(ctx_, "x").error(), dovrindb::ErrPoolClosed));
}

}  // namespace
}  // namespace quarnel::store
