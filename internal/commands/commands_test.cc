/*
 * Tests the wake-up of waiting pollers and the one-time hand-over of values. Where a notifier test
 * only asks whether a signal was kept, it calls Wait with a context that has already ended, so the
 * call returns at once instead of hanging. The relay tests move a fake clock by hand, which puts
 * it exactly on an expiry or one millisecond past it without sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/time_source.h"
#include "commands/notifier.h"
#include "commands/relay.h"

namespace quarnel::commands {
namespace {

// Wait cannot block on this context: it gives true if the signal came earlier and false if not.
Context ended() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

TEST(NotifierTest, AWakeBeforeTheWaitIsKept) {
  Notifier n;
  auto w = n.Register("n1");
  n.Wake("n1");
  EXPECT_TRUE(w->Wait(ended())) << "the signal waits in the channel";
}

TEST(NotifierTest, OneWakeReachesEveryWaiterOfItsNodeOnly) {
  Notifier n;
  auto a = n.Register("n1"), b = n.Register("n1"), other = n.Register("n2");
  std::atomic<int> woken{0};
  // The threads may reach Wait before or after the wake; both count either way, because the
  // waiters were registered first.
  std::thread ta([&] { woken += a->Wait(Context::Background()); });
  std::thread tb([&] { woken += b->Wait(Context::Background()); });
  n.Wake("n1");
  ta.join();
  tb.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(other->Wait(ended()));
}

TEST(NotifierTest, AWakeWithNoWaiterIsLostAndWokenWaitersAreGone) {
  Notifier n;
  n.Wake("n1");
  auto w = n.Register("n1");
  EXPECT_FALSE(w->Wait(ended()));

  // Each Wake takes the registered waiters out of the map, so the second one reaches only second.
  auto first = n.Register("n1");
  n.Wake("n1");
  auto second = n.Register("n1");
  n.Wake("n1");
  EXPECT_TRUE(first->Wait(ended()));
  EXPECT_TRUE(second->Wait(ended())) << "registering again gets the next wake";
}

TEST(NotifierTest, CallbacksRunOnceOnWakeOrCancel) {
  Notifier n;
  std::vector<bool> calls;
  auto woken = n.Register("n1");
  woken->OnWake([&](bool w) { calls.push_back(w); });
  n.Wake("n1");
  woken->Cancel();
  auto cancelled = n.Register("n1");
  cancelled->OnWake([&](bool w) { calls.push_back(w); });
  cancelled->Cancel();
  n.Wake("n1");
  auto early = n.Register("n1");
  n.Wake("n1");
  early->OnWake([&](bool w) { calls.push_back(w); });
  auto after_cancel = n.Register("n1");
  after_cancel->Cancel();
  after_cancel->OnWake([&](bool w) { calls.push_back(w); });
  // In order: woken, whose later Cancel adds nothing; cancelled, which the next Wake no longer
  // finds; early, woken before it had a callback; after_cancel, cancelled before it had one.
  EXPECT_EQ(calls, (std::vector<bool>{true, false, true, false}));
}

TEST(NotifierTest, AWakeRacingACancelFiresTheCallbackOnce) {
  Notifier n;
  for (int i = 0; i < 500; ++i) {
    auto w = n.Register("n1");
    std::atomic<int> calls{0};
    w->OnWake([&](bool) { ++calls; });
    // Both threads spin on this flag, so wake and cancel start close together and either may come
    // first.
    std::atomic<bool> go{false};
    std::thread waker([&] {
      while (!go) std::this_thread::yield();
      n.Wake("n1");
    });
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      w->Cancel();
    });
    go = true;
    waker.join();
    canceller.join();
    ASSERT_EQ(calls.load(), 1) << "round " << i;
  }
}

TEST(SecretRelayTest, TakenOnceByItsOwnNodeBeforeItExpires) {
  FakeTimeSource clock;
  SecretRelay relay(clock);
  RelayValues values{{"payload", "secret"}};
  Result<std::string> ref = relay.Put("n1", values, std::chrono::minutes(10));
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->size(), 35u);
  EXPECT_EQ(ref->rfind("ps_", 0), 0u);
  EXPECT_EQ(ref->find_first_not_of("0123456789abcdef", 3), std::string::npos);
  values["payload"] = "changed";

  EXPECT_FALSE(relay.Take("n2", *ref)) << "another node gets nothing";
  std::optional<RelayValues> got = relay.Take("n1", *ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("payload"), "secret");
  EXPECT_FALSE(relay.Take("n1", *ref)) << "taken once";

  Result<std::string> late = relay.Put("n1", values, std::chrono::minutes(10));
  ASSERT_TRUE(late.ok());
  // The clock now equals the expiry, and an item is dropped only once the clock is past it.
  clock.Advance(std::chrono::minutes(10));
  EXPECT_TRUE(relay.Take("n1", *late)) << "usable up to its expiry";
  Result<std::string> expired = relay.Put("n1", values, std::chrono::minutes(10));
  ASSERT_TRUE(expired.ok());
  // Len still counts the expired item, since it does not purge; the Take below does, and finds
  // nothing.
  clock.Advance(std::chrono::minutes(10) + std::chrono::milliseconds(1));
  EXPECT_EQ(relay.Len(), 1u);
  EXPECT_FALSE(relay.Take("n1", *expired)) << "expired without a purge";
  EXPECT_EQ(relay.Len(), 0u);
}

TEST(SecretRelayTest, DeleteAndPurge) {
  FakeTimeSource clock;
  SecretRelay relay(clock);
  Result<std::string> a = relay.Put("n1", {{"k", "v"}}, std::chrono::seconds(5));
  Result<std::string> b = relay.Put("n1", {{"k", "v"}}, std::chrono::seconds(60));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  relay.Delete(*b);
  relay.Delete("ps_unknown");
  EXPECT_FALSE(relay.Take("n1", *b));
  EXPECT_EQ(relay.Len(), 1u);
  clock.Advance(std::chrono::seconds(6));
  relay.Purge();
  EXPECT_EQ(relay.Len(), 0u);

  // Put needs its random bytes before it stores anything, so a failing source leaves the relay
  // empty.
  class Failing : public RandomSource {
   public:
    Error Fill(std::span<uint8_t>) override { return Error::New("no entropy"); }
  } failing;
  SecretRelay broken(clock, failing);
  EXPECT_FALSE(broken.Put("n1", {}, std::chrono::seconds(1)).ok());
  EXPECT_EQ(broken.Len(), 0u);
}

}  // namespace
}  // namespace quarnel::commands
