/*
 * Checks what the fan-out promises: a full channel loses new values without holding up other
 * subscribers, cancelling ends delivery, and notify hooks may call back in. The number put in At
 * or Updated tells which values arrived and in what order. Each subscription is cancelled while
 * its feed or hub still exists, since the cancel function points back to it.
 */
#include "events/feed.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace quarnel::events {
namespace {

// The number goes into both the id and the time: 2 gives "ev2" at 2. The organisation is left
// empty.
Change Numbered(int i) { return Change{"ev" + std::to_string(i), "node.enrolled", "node", "n1", "", i}; }

TEST(Feed, SlowSubscriberKeepsTheFirst64OthersGetEverything) {
  auto feed = NewFeed();
  feed->Publish(Numbered(-1));  // nobody listening: nothing happens
  auto slow = feed->Subscribe();
  auto fast = feed->Subscribe();
  std::vector<int64_t> fast_seen;
  for (int i = 0; i < 100; ++i) {
    // The fast channel is emptied after each value and so never fills, while the slow one is full
    // after value 63.
    feed->Publish(Numbered(i));
    while (auto c = fast.channel->TryReceive()) fast_seen.push_back(c->At);
  }
  ASSERT_EQ(fast_seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(fast_seen[static_cast<size_t>(i)], i);  // in order, once each

  std::vector<int64_t> slow_seen;
  while (auto c = slow.channel->TryReceive()) slow_seen.push_back(c->At);
  // Values 64 to 99 found the channel full and were dropped; they did not push out older ones.
  ASSERT_EQ(slow_seen.size(), Feed::kRoom);
  EXPECT_EQ(slow_seen.front(), 0);
  EXPECT_EQ(slow_seen.back(), 63);
  // Once it has read, it receives again.
  feed->Publish(Numbered(100));
  // The 36 dropped values are not made up for: the next one read is 100.
  EXPECT_EQ(slow.channel->TryReceive()->At, 100);
  slow.cancel();
  fast.cancel();
}

TEST(Feed, CancelClosesTheChannelAndStopsDelivery) {
  auto feed = NewFeed();
  auto sub = feed->Subscribe();
  sub.cancel();
  // `sub` still holds the channel, so this call doesn't return early but runs the erase and the
  // close a second time.
  sub.cancel();  // harmless
  feed->Publish(Numbered(1));
  EXPECT_TRUE(sub.channel->Closed());
  // The background context never ends, so it is the close that lets this call return.
  EXPECT_EQ(sub.channel->Receive(Context::Background()), std::nullopt);
}

TEST(Feed, ConcurrentPublishersAndSubscribersNeverBlock) {
  auto feed = NewFeed();
  std::atomic<bool> stop{false};
  // Keeps changing the set of subscribers while the publishers copy it.
  std::thread churn([&] {
    while (!stop) {
      auto s = feed->Subscribe();
      s.cancel();
    }
  });
  auto reader = feed->Subscribe();  // never reads: must not hold up publishers
  std::vector<std::thread> pubs;
  for (int t = 0; t < 4; ++t) {
    pubs.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) feed->Publish(Numbered(i));
    });
  }
  for (auto& p : pubs) p.join();
  // Set only after the publishers are done, so the churn goes on for as long as they publish.
  stop = true;
  churn.join();
  // Of the 4 x 2000 = 8000 values offered, the first 64 fill the channel and stay, as nothing
  // reads them.
  EXPECT_EQ(reader.channel->Size(), Feed::kRoom);
  reader.cancel();
}

TEST(Feed, NotifyHooksMayPublishAndSubscribeAgain) {
  auto feed = NewFeed();
  auto first = feed->Subscribe();
  auto echo = feed->Subscribe();
  std::vector<Subscription<Change>> late;
  // A hook that reacts to a value by publishing and subscribing on the same
  // feed, as a forwarding consumer would.
  echo.channel->SetNotify([&] {
    // Publishing 2 reaches `echo` too and runs this hook again; the check ends the recursion
    // there. The late subscriber joins before 2 is published but after the list for 1 was taken,
    // so it gets 2 only.
    if (late.empty()) {
      late.push_back(feed->Subscribe());
      feed->Publish(Numbered(2));
    }
  });
  // The time limit turns a deadlock on the feed's mutex into a failed test instead of a hang.
  ASSERT_TRUE(testing::ReturnsWithin([&] { feed->Publish(Numbered(1)); }, std::chrono::seconds(30)));
  EXPECT_EQ(first.channel->TryReceive()->At, 1);
  EXPECT_EQ(first.channel->TryReceive()->At, 2);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].channel->TryReceive()->At, 2);
  for (auto* s : {&first, &echo, &late[0]}) s->cancel();
}

TEST(Hub, NotifyHooksMayPublishAndSubscribeAgain) {
  auto hub = NewHub();
  auto a = hub->Subscribe("n1");
  std::vector<Subscription<Event>> late;
  a.channel->SetNotify([&] {
    if (late.empty()) {
      late.push_back(hub->Subscribe("n1"));
      hub->Publish("n1", Event{json::Raw{"2"}, json::Raw{"{}"}, 2});
    }
  });
  ASSERT_TRUE(testing::ReturnsWithin(
      [&] {
        hub->Publish("n1", Event{json::Raw{"1"}, json::Raw{"{}"}, 1});
      },
      std::chrono::seconds(30)));
  // The outer value and the one published from the hook both went to `a`.
  EXPECT_EQ(a.channel->Size(), 2u);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].channel->TryReceive()->Updated, 2);
  a.cancel();
  late[0].cancel();
}

TEST(Hub, NodesAreKeptExactlyWhileWatched) {
  auto hub = NewHub();
  hub->Publish("n1", Event{});  // nobody watches: nothing happens
  EXPECT_FALSE(hub->Watched("n1"));
  auto a = hub->Subscribe("n1");
  auto b = hub->Subscribe("n1");
  auto other = hub->Subscribe("n2");
  // Ten values offered to room for eight: `a` and `b` each keep those with Updated 0 to 7.
  for (int i = 0; i < 10; ++i) hub->Publish("n1", Event{json::Raw{"1"}, json::Raw{"{}"}, i});
  EXPECT_EQ(a.channel->Size(), Hub::kRoom);
  EXPECT_EQ(b.channel->TryReceive()->Updated, 0);
  EXPECT_EQ(other.channel->Size(), 0u);
  a.cancel();
  // `b` still watches, so the node's entry must outlive the cancel of `a`.
  EXPECT_TRUE(hub->Watched("n1"));
  b.cancel();
  EXPECT_FALSE(hub->Watched("n1"));
  // The entry for n1 was erased above, so this makes a new one; its empty channel sees only what
  // is published from here on.
  auto again = hub->Subscribe("n1");
  hub->Publish("n1", Event{json::Raw{"2"}, json::Raw{"{}"}, 5});
  EXPECT_EQ(again.channel->TryReceive()->Point.text, "2");
  again.cancel();
  other.cancel();
}

TEST(Change, JsonLeavesOutAnEmptyOrgID) {
  Change c{"x1", "org.renamed", "organization", "o1", "", 7};
  EXPECT_EQ(json::Encode(c),
            R"({"id":"x1","type":"org.renamed","aggregate":"organization","aggregate_id":"o1","at":7})");
  c.OrgID = "o1";
  EXPECT_EQ(json::Encode(c),
            R"({"id":"x1","type":"org.renamed","aggregate":"organization","aggregate_id":"o1","org_id":"o1","at":7})");
  // Raw members go into the output as JSON values, not as quoted strings.
  Event e{json::Raw{R"({"cpu":1.5})"}, json::Raw{R"({"disks":[]})"}, 1700000000};
  EXPECT_EQ(json::Encode(e), R"({"point":{"cpu":1.5},"snapshot":{"disks":[]},"updated":1700000000})");
}

}  // namespace
}  // namespace quarnel::events
