#include "base/time_source.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

TEST(FakeTimeSource, AdvanceFiresDueTimersInOrderAtTheirDeadline) {
  FakeTimeSource ts(5000);
  const MonoTime start = ts.Monotonic();
  std::vector<std::string> fired;
  std::vector<int64_t> wall_at_fire;
  ts.Schedule(start + 3s, [&] {
    fired.push_back("b");
    wall_at_fire.push_back(ts.NowMillis());
  });
  ts.Schedule(start + 1s, [&] {
    fired.push_back("a");
    wall_at_fire.push_back(ts.NowMillis());
    // Scheduled from a timer and due within the same advance: runs in it.
    ts.Schedule(ts.Monotonic() + 1s, [&] { fired.push_back("a2"); });
  });
  TimerId dropped = ts.Schedule(start + 2s, [&] { fired.push_back("dropped"); });
  ts.Schedule(start + 10s, [&] { fired.push_back("late"); });
  EXPECT_TRUE(ts.Cancel(dropped));
  EXPECT_FALSE(ts.Cancel(dropped));

  ts.Advance(999ms);
  EXPECT_TRUE(fired.empty());
  ts.Advance(4s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "a2", "b"}));
  EXPECT_EQ(wall_at_fire, (std::vector<int64_t>{6000, 8000}));
  EXPECT_EQ(ts.Monotonic() - start, 4999ms);
  EXPECT_EQ(ts.NowMillis(), 9999);
  EXPECT_EQ(ts.PendingTimers(), 1u);
}

TEST(FakeTimeSource, WallTimeKeepsSubMillisecondStepsAndLargeValues) {
  FakeTimeSource ts(0x0102030405060708);
  ts.Advance(600us);
  EXPECT_EQ(ts.NowMillis(), 0x0102030405060708);
  ts.Advance(600us);
  EXPECT_EQ(ts.NowMillis(), 0x0102030405060709);
  ts.Set(10);
  ts.Advance(999us);
  EXPECT_EQ(ts.NowMillis(), 10);
}

TEST(FakeTimeSource, DrivesAContextDeadlineAndATimerWithoutSleeping) {
  FakeTimeSource ts;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, ts);
  bool timer_ran = false;
  ts.Schedule(ts.Monotonic() + 5s, [&] { timer_ran = true; });
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), ts.Monotonic() + 5s);

  ts.Advance(4s);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(timer_ran);
  ts.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(timer_ran);
  EXPECT_EQ(ts.PendingTimers(), 0u);

  // A deadline the fake has already passed ends the child at once.
  auto [past, pc] = WithDeadline(Context::Background(), ts.Monotonic() - 1s, ts);
  EXPECT_TRUE(past.Done());
}

TEST(FakeTimeSource, CancelledAndDroppedTimeoutsLeaveNoTimer) {
  FakeTimeSource ts;
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h, ts);
    cancel();
  }
  EXPECT_EQ(ts.PendingTimers(), 0u);
  // Never cancelled, only let go: the timer goes with the last handle.
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h, ts);
  }
  EXPECT_EQ(ts.PendingTimers(), 0u);
  // Ended through the parent.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h, ts);
  EXPECT_EQ(ts.PendingTimers(), 1u);
  cancel_parent();
  EXPECT_EQ(ts.PendingTimers(), 0u);
}

TEST(SystemTime, CancelledTimeoutsDropTheirTimerAtOnce) {
  const size_t before = detail::SystemTimersPending();
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    cancel();
  }
  EXPECT_EQ(detail::SystemTimersPending(), before);
}

TEST(SystemTime, TimersRunOnceUnlessCancelled) {
  const TimeSource& ts = SystemTime();
  std::promise<void> fired;
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled_ran{false};
  TimerId dropped = ts.Schedule(ts.Monotonic() + 20ms, [&] { cancelled_ran = true; });
  EXPECT_TRUE(ts.Cancel(dropped));
  ts.Schedule(ts.Monotonic() + 40ms, [&] {
    if (++runs == 1) fired.set_value();
  });
  ASSERT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(cancelled_ran.load());
  EXPECT_EQ(runs.load(), 1);
  int64_t wall = ts.NowMillis();
  EXPECT_GT(wall, 1700000000000);
}

}  // namespace
}  // namespace quarnel
