/*
 * Exercises the context tree and the channel that waits on it. The first tests follow an end from
 * parent to child, by cancel or deadline, and check which error arrives. The middle ones fix the
 * order between a callback and the reset of its registration, within one thread and across two.
 * The last ones cover sleeping, signals and channel receives that a context can interrupt.
 */
#include "base/context.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/time_source.h"
#include "testing/wait.h"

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
  // The handle has to stay in scope, since destroying it would unregister the callback before
  // cancel runs.
  auto reg = grandchild.OnDone([&] { ++calls; });
  cancel();
  // The second call finds the context done and returns early, so the count below stays at 1.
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
  // The child starts with the parent's 1s deadline, and 1h is later, so it's not adopted and no
  // second timer is scheduled.
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  // A deadline already behind the clock ends the context inside WithDeadline itself, so no wait is
  // needed before checking.
  auto [past, pastc] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration dies at the closing brace, which erases the callback while the context is
    // still running.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ResetWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // One promise proves the callback has begun before the resetter starts; the other holds it there
  // until the test lets go.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto reg = std::make_optional(ctx.OnDone([&] {
    started.set_value();
    released.wait();
    finished = true;
  }));
  std::thread ender([c = cancel] { c(); });
  started.get_future().wait();

  std::atomic<bool> reset_returned{false};
  std::atomic<bool> finished_at_return{false};
  std::thread resetter([&] {
    reg->reset();
    // Sampled straight after reset returns: finding false here would mean reset came back while
    // the callback was still running.
    finished_at_return = finished.load();
    reset_returned = true;
  });
  // While the callback is held, reset must not come back.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(reset_returned.load());
  release.set_value();
  resetter.join();
  ender.join();
  EXPECT_TRUE(finished_at_return.load());
}

TEST(Context, ResetFromInsideItsOwnCallbackDoesNotWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Context::Registration> reg;
  bool ran = false;
  reg.emplace(ctx.OnDone([&] {
    // Runs on the ending thread, where Unregister sees its own thread id and skips the wait;
    // waiting would deadlock on itself.
    reg->reset();
    ran = true;
  }));
  // The same on the thread that fires a deadline, once the registration is
  // in place (a deadline on the real clock could fire while it is made).
  FakeTimeSource fake;
  // The fake source is declared before this context because it must outlive it; locals are
  // destroyed in reverse order.
  auto [timed, timed_cancel] = WithTimeout(Context::Background(), 10ms, fake);
  std::optional<Context::Registration> timed_reg;
  std::promise<void> timed_ran;
  timed_reg.emplace(timed.OnDone([&] {
    // This empties the optional, so here the registration's destructor does the unregistering,
    // rather than an explicit reset on a living handle.
    timed_reg.reset();
    timed_ran.set_value();
  }));
  ASSERT_TRUE(testing::ReturnsWithin([c = cancel] { c(); }, 30s));
  EXPECT_TRUE(ran);
  std::thread timer([&fake] { fake.Advance(10ms); });
  EXPECT_EQ(timed_ran.get_future().wait_for(30s), std::future_status::ready);
  timer.join();
}

TEST(Context, CallbackResetBeforeItsTurnNeverRuns) {
  // Two callbacks; the first resets the second while the context ends.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Context::Registration> second;
  bool second_ran = false;
  // Callbacks run in order of registration id, so this one goes first and erases the second before
  // its turn comes.
  auto first = ctx.OnDone([&] { second.reset(); });
  second.emplace(ctx.OnDone([&] { second_ran = true; }));
  cancel();
  EXPECT_FALSE(second_ran);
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
  // The bound sits well between the 20ms cancel and the full 10s sleep, leaving room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).ok());
}

TEST(Context, SignalEndsTheContext) {
  // The handler must be in place before the kill below, as the default action of SIGUSR1
  // terminates the process.
  auto [ctx, stop] = WithSignals(Context::Background(), {SIGUSR1});
  EXPECT_FALSE(ctx.Done());
  kill(getpid(), SIGUSR1);
  // The handler just writes to a pipe and a watcher thread ends the context, so the end may arrive
  // a little after kill returns.
  EXPECT_TRUE(ctx.WaitFor(5s));
  stop();
}

TEST(Channel, PublishNeverBlocksAndDropsWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TryPublish(1));
  EXPECT_TRUE(ch.TryPublish(2));
  // With capacity 2 the newcomer is refused and counted, while the queued values keep their order:
  // 1, 2, then 4.
  EXPECT_FALSE(ch.TryPublish(3));
  EXPECT_EQ(ch.Dropped(), 1u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TryPublish(4));
  EXPECT_EQ(ch.Receive(Context::Background()), 2);
  EXPECT_EQ(ch.Receive(Context::Background()), 4);
  ch.Close();
  EXPECT_FALSE(ch.TryPublish(5));
  // The background context never ends, so it's the close that lets this receive return empty.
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
  // Joining first guarantees that TryPublish has returned, so the count is settled when read.
  EXPECT_EQ(notified.load(), 1);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Nothing is queued and the channel is open, so the 20ms deadline is what releases the receiver.
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
}

}  // namespace
}  // namespace quarnel
