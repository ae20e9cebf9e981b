#include "base/context.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  int calls = 0;
  auto reg = grandchild.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(calls, 1);
  // Registering after the end runs at once.
  auto late = grandchild.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ChildCancelDoesNotEndParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineEndsWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [p, pc] = WithTimeout(Context::Background(), 1s);
  auto [c, cc] = WithTimeout(p, 1h);
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  auto [past, pastc] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = SleepFor(ctx, 10s);
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).ok());
}

TEST(Context, SignalEndsTheContext) {
  auto [ctx, stop] = WithSignals(Context::Background(), {SIGUSR1});
  EXPECT_FALSE(ctx.Done());
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(ctx.WaitFor(5s));
  stop();
}

TEST(Channel, PublishNeverBlocksAndDropsWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TryPublish(1));
  EXPECT_TRUE(ch.TryPublish(2));
  EXPECT_FALSE(ch.TryPublish(3));
  EXPECT_EQ(ch.Dropped(), 1u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TryPublish(4));
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
  EXPECT_EQ(ch.Receive(Context::Background()), 4);
  ch.Close();
  EXPECT_FALSE(ch.TryPublish(5));
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(Channel, ReceiveWakesOnValueNotifyAndContextEnd) {
  Channel<std::string> ch(8);
  std::atomic<int> notified{0};
  ch.SetNotify([&] { ++notified; });
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    ch.TryPublish("x");
  });
  EXPECT_EQ(ch.Receive(Context::Background()), "x");
  producer.join();
  EXPECT_EQ(notified.load(), 1);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
}

}  // namespace
}  // namespace quarnel
