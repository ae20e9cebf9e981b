// The connection pool against a real server: leases, waiting under a
// context, nesting refused, closing.
#include "dovrin-db-clients/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/test_db.h"

namespace quarnel::dovrindb {
namespace {

using namespace std::chrono_literals;

class PoolTest : public AppDbTest {
 protected:
  std::unique_ptr<Pool> OpenPool(int size) {
    Config cfg = AppConfig();
    // Open hands this Config to Connect unchanged, so the serialisation and reconnection that the
    // pool counts on are switched on here.
    cfg.Serialize = cfg.Reconnect = true;
    auto p = Pool::Open(ctx(), cfg, size);
    EXPECT_TRUE(p.ok()) << p.error().message();
    // Null after a failed Open lets the caller's ASSERT_TRUE end the test.
    return p.ok() ? std::move(*p) : nullptr;
  }
};

TEST_F(PoolTest, LeasesAreDistinctConnectionsAndComeBack) {
  auto pool = OpenPool(3);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 3u);
  std::vector<Conn*> seen;
  std::vector<std::future<void>> holders;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> taken{0};
  std::mutex mu;
  for (int i = 0; i < 3; ++i) {
    // One thread per lease, because a thread may hold just one lease of a pool. Each keeps its
    // lease until release is set, so all three are out together.
    holders.push_back(std::async(std::launch::async, [&] {
      auto lease = pool->Acquire(ctx());
      ASSERT_TRUE(lease.ok()) << lease.error().message();
      {
        std::lock_guard lock(mu);
        seen.push_back(&**lease);
      }
      ++taken;
      released.wait();
    }));
  }
  while (taken < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool->idle(), 0u);
  // std::unique finds only neighbouring duplicates, hence the sort.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "one connection lent twice";
  release.set_value();
  // Waits for the threads' lambdas to end, and with them their leases, before idle is read.
  for (auto& h : holders) h.get();
  EXPECT_EQ(pool->idle(), 3u);
}

TEST_F(PoolTest, AWaiterWhoseContextEndsGetsItsErrorAndTakesNothing) {
  auto pool = OpenPool(1);
  ASSERT_TRUE(pool);
  std::promise<void> held, release;
  auto holder = std::async(std::launch::async, [&] {
    auto lease = pool->Acquire(ctx());
    // Set only once the lease is taken, so the waiter below is sure to find the pool empty.
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  auto [cancelled, cancel] = WithCancel(ctx());
  auto waiter = std::async(std::launch::async, [&, c = cancelled] { return pool->Acquire(c).error(); });
  // Still blocked after 200 ms, so the cancel below reaches a caller that is really waiting.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "the waiter did not wait";
  cancel();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(waiter.get(), ErrCanceled));

  auto [short_ctx, stop] = WithTimeout(ctx(), 50ms);
  // The same wait ended by a deadline, on this thread, which holds no lease and so is not refused
  // as nested.
  EXPECT_TRUE(Is(pool->Acquire(short_ctx).error(), ErrDeadlineExceeded));
  stop();

  release.set_value();
  holder.get();
  // Had either caller stayed in the queue, giveBack would have handed it the connection and idle
  // would be 0.
  EXPECT_EQ(pool->idle(), 1u) << "a connection leaked";
  auto again = pool->Acquire(ctx());
  ASSERT_TRUE(again.ok()) << again.error().message();
  // An Error tests true on failure, so EXPECT_FALSE means that the statement succeeded.
  EXPECT_FALSE((*again)->Exec(ctx(), "SHOW TABLES"));
}

// A caller that gives a connection back and asks again at once does not
// overtake the caller already waiting.
TEST_F(PoolTest, AGivenBackConnectionGoesToTheLongestWaiter) {
  auto pool = OpenPool(1);
  ASSERT_TRUE(pool);
  auto first = pool->Acquire(ctx());
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Kept in an optional so that reset() can return the lease at a chosen moment. The moved-from
  // lease in `first` has a null pool and gives nothing back.
  std::optional<Pool::Lease> mine(std::move(*first));
  std::promise<void> release;
  auto waiter = std::async(std::launch::async, [&] {
    auto lease = pool->Acquire(ctx());
    EXPECT_TRUE(lease.ok()) << lease.error().message();
    release.get_future().wait();
  });
  ASSERT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "the waiter did not wait";
  auto [short_ctx, stop] = WithTimeout(ctx(), 300ms);
  // Runs giveBack on this thread: the pool is struck from its held list, so the next Acquire is
  // not refused as nested, and the connection goes straight to the waiter.
  mine.reset();
  // The waiter keeps the connection until release is set, so this call can only run into its 300
  // ms deadline. Were the connection put on the free list instead, this call could take it at
  // once.
  auto again = pool->Acquire(short_ctx);
  EXPECT_FALSE(again.ok()) << "the connection went past the waiter";
  if (!again.ok()) {
    EXPECT_TRUE(Is(again.error(), ErrDeadlineExceeded)) << again.error().message();
  }
  stop();
  release.set_value();
  waiter.get();
  EXPECT_EQ(pool->idle(), 1u) << "a connection leaked";
}

TEST_F(PoolTest, ASecondLeaseOnOneThreadIsRefusedNotAwaited) {
  auto pool = OpenPool(2);
  ASSERT_TRUE(pool);
  auto first = pool->Acquire(ctx());
  ASSERT_TRUE(first.ok());
  // Refused although one of the two connections is free, as the idle count below confirms.
  EXPECT_TRUE(Is(pool->Acquire(ctx()).error(), ErrNestedLease));
  EXPECT_EQ(pool->idle(), 1u);
  // Another thread still gets the other connection.
  auto other = std::async(std::launch::async, [&] { return pool->Acquire(ctx()).ok(); });
  EXPECT_TRUE(other.get());
}

TEST_F(PoolTest, CloseWakesWaitersAndRefusesNewLeases) {
  auto pool = OpenPool(1);
  ASSERT_TRUE(pool);
  auto waiter = std::async(std::launch::async, [&] {
    // Lets this thread take the only connection first; the 100 ms sleep below then gives the
    // waiter time to queue before Close.
    std::this_thread::sleep_for(20ms);
    return pool->Acquire(ctx()).error();
  });
  {
    auto lease = pool->Acquire(ctx());
    ASSERT_TRUE(lease.ok());
    std::this_thread::sleep_for(100ms);
    pool->Close();
  }
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(waiter.get(), ErrPoolClosed));
  // The connection is back on the free list by now, but a closed pool is refused before that list
  // is looked at.
  EXPECT_EQ(KindOf(pool->Acquire(ctx()).error()), ErrorKind::kUnavailable);
}

TEST_F(PoolTest, AFailedDialOpensNothing) {
  Config cfg = AppConfig();
  cfg.Pass = "wrong";
  auto p = Pool::Open(ctx(), cfg, 4);
  ASSERT_FALSE(p.ok());
  // The first of the four dials fails, and Open returns that error as it came from Connect.
  EXPECT_EQ(KindOf(p.error()), ErrorKind::kUnavailable) << p.error().message();
}

}  // namespace
}  // namespace quarnel::dovrindb
