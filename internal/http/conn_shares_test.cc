#include "http/conn_shares.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using Bound = ConnShares::Bound;

ConnShares::Clock::time_point At(std::chrono::milliseconds t) { return ConnShares::Clock::time_point() + t; }

// Named connections in one listener's books; a connection closed to make
// room is noted and its ticket dropped, as the listener does.
class Listener {
 public:
  explicit Listener(ConnShares::Bounds b)
      : shares(b, [this](std::shared_ptr<void> owner) {
          const std::string name = *std::static_pointer_cast<std::string>(owner);
          closed.push_back(name);
          held.erase(name);
        }) {}

  // True when name came in.
  bool Open(const std::string& name, const std::string& ip, std::chrono::milliseconds t = 0ms) {
    ConnShares::Admission in = shares.Admit(ip, At(t));
    pressed = in.pressed;
    crowded = in.crowded;
    for (auto& close : in.evicted) close();
    if (!in.ticket) return false;
    auto owner = std::make_shared<std::string>(name);
    in.ticket->Own(owner);
    owners[name] = std::move(owner);
    held[name] = std::move(in.ticket);
    return true;
  }
  void Idle(const std::string& name, std::chrono::milliseconds t = 0ms) { held.at(name)->Idle(At(t)); }
  void Serve(const std::string& name) {
    held.at(name)->Proven(false);
    held.at(name)->Busy();
  }
  void Trust(const std::string& name) { held.at(name)->Proven(true); }
  // Closed to make room since the last look.
  std::vector<std::string> Closed() { return std::exchange(closed, {}); }

  ConnShares shares;
  std::map<std::string, std::shared_ptr<std::string>> owners;  // what the tickets own
  std::map<std::string, std::unique_ptr<ConnShares::Ticket>> held;
  std::vector<std::string> closed;
  std::optional<Bound> pressed;
  bool crowded = false;
};

TEST(ConnShares, AnAddressAtItsShareMakesRoomFromItsOwnWaitingConnections) {
  Listener l({.cap = 100, .per_addr = 3});
  ASSERT_TRUE(l.Open("a1", "10.0.0.1", 1ms));
  ASSERT_TRUE(l.Open("a2", "10.0.0.1", 2ms));
  ASSERT_TRUE(l.Open("a3", "10.0.0.1", 3ms));
  l.Serve("a1");
  l.Idle("a1", 4ms);
  l.Serve("a2");
  ASSERT_TRUE(l.Open("b1", "10.0.0.2")) << "another address is not touched";
  EXPECT_TRUE(l.Closed().empty());

  // a1 idles, a3 still proves itself: the idle one goes first.
  ASSERT_TRUE(l.Open("a4", "10.0.0.1", 5ms));
  EXPECT_EQ(l.pressed, Bound::kAddress);
  EXPECT_EQ(l.Closed(), std::vector<std::string>{"a1"});
  ASSERT_TRUE(l.Open("a5", "10.0.0.1", 6ms));
  EXPECT_EQ(l.Closed(), std::vector<std::string>{"a3"});
  // Now all three of it are serving: its newcomer is the one refused.
  l.Serve("a4");
  l.Serve("a5");
  EXPECT_FALSE(l.Open("a6", "10.0.0.1", 7ms));
  EXPECT_EQ(l.pressed, Bound::kAddress);
  EXPECT_TRUE(l.Closed().empty());
  EXPECT_EQ(l.shares.Size(), 4u);
}

TEST(ConnShares, AtTheCapTheHeaviestHolderLosesItsOldestWaitingFirst) {
  Listener l({.cap = 6});
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(l.Open("heavy" + std::to_string(i), "10.0.0.1", std::chrono::milliseconds(i)));
  ASSERT_TRUE(l.Open("light", "10.0.1.1", 5ms));
  ASSERT_TRUE(l.Open("other", "10.0.2.1", 6ms));
  l.Serve("light");
  l.Idle("light", 7ms);
  for (int i = 1; i <= 4; ++i) {
    l.Serve("heavy" + std::to_string(i));
    l.Idle("heavy" + std::to_string(i), std::chrono::milliseconds(10 + i));
  }

  ASSERT_TRUE(l.Open("new1", "10.0.3.1", 20ms));
  EXPECT_EQ(l.pressed, Bound::kCap);
  EXPECT_EQ(l.Closed(), std::vector<std::string>{"heavy1"}) << "not light's, though it idles longer";
  // Idle connections go before ones still proving themselves ("other").
  ASSERT_TRUE(l.Open("new2", "10.0.3.2", 21ms));
  ASSERT_TRUE(l.Open("new3", "10.0.3.3", 22ms));
  EXPECT_EQ(l.Closed(), (std::vector<std::string>{"heavy2", "heavy3"}));
  // heavy4 and light idle one each, other and three newcomers prove
  // themselves: by idle count the two tie, and an idle one still goes
  // before any proving one.
  ASSERT_TRUE(l.Open("new4", "10.0.3.4", 23ms));
  std::vector<std::string> closed = l.Closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0] == "heavy4" || closed[0] == "light") << closed[0];
}

TEST(ConnShares, TrustedConnectionsAreNeverClosedToMakeRoom) {
  Listener l({.cap = 3, .proving = 1});
  ASSERT_TRUE(l.Open("node1", "10.0.0.1"));
  l.Trust("node1");
  l.Idle("node1", 5ms);
  ASSERT_TRUE(l.Open("node2", "10.0.0.2"));
  l.Trust("node2");
  ASSERT_TRUE(l.Open("stranger", "10.0.0.3"));
  // The cap is reached; only the stranger, still proving, may go.
  ASSERT_TRUE(l.Open("late", "10.0.0.4", 10ms));
  EXPECT_EQ(l.Closed(), std::vector<std::string>{"stranger"});
  l.Trust("late");
  EXPECT_FALSE(l.Open("refused", "10.0.0.5", 20ms));
  EXPECT_EQ(l.pressed, Bound::kCap);
  EXPECT_TRUE(l.Closed().empty());
  EXPECT_EQ(l.shares.TakeOverdue(At(1h), 1ms, 1ms).size(), 0u) << "nor cut short when crowded";
}

TEST(ConnShares, HandshakeBoundsCloseOnlyConnectionsStillProvingThemselves) {
  // One address's bound: a node behind the same address as a flood gets in
  // by the flood's oldest silent connection.
  Listener mine({.cap = 100, .proving_per_addr = 3});
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(mine.Open("flood" + std::to_string(i), "10.0.0.9", std::chrono::milliseconds(i)));
  ASSERT_TRUE(mine.Open("node", "10.0.0.9", 10ms));
  EXPECT_EQ(mine.pressed, Bound::kProvingAddress);
  EXPECT_EQ(mine.Closed(), std::vector<std::string>{"flood1"});
  mine.Trust("node");
  ASSERT_TRUE(mine.Open("flood4", "10.0.0.9", 11ms));
  EXPECT_TRUE(mine.Closed().empty()) << "the node proved itself: it no longer counts as proving";
  ASSERT_TRUE(mine.Open("flood5", "10.0.0.9", 12ms));
  EXPECT_EQ(mine.Closed(), std::vector<std::string>{"flood2"});

  // The bound of all: the heaviest prover loses, idle ones are left alone.
  Listener all({.cap = 100, .proving = 4});
  ASSERT_TRUE(all.Open("idle", "10.0.5.1", 0ms));
  all.Serve("idle");
  all.Idle("idle", 1ms);
  ASSERT_TRUE(all.Open("x1", "10.0.1.1", 2ms));
  ASSERT_TRUE(all.Open("y1", "10.0.2.1", 3ms));
  ASSERT_TRUE(all.Open("y2", "10.0.2.1", 4ms));
  ASSERT_TRUE(all.Open("y3", "10.0.2.1", 5ms));
  ASSERT_TRUE(all.Open("z1", "10.0.3.1", 6ms));
  EXPECT_EQ(all.pressed, Bound::kProving);
  EXPECT_EQ(all.Closed(), std::vector<std::string>{"y1"}) << "not x1, older but lighter";
}

TEST(ConnShares, NetworksShareTooAndTheirHeaviestAddressPays) {
  struct Case {
    const char* label;
    std::vector<std::string> heavy, light;
    std::string same_net, other_net;
  } cases[] = {
      {"IPv4 /24", {"192.0.2.7", "192.0.2.7", "192.0.2.7"}, {"192.0.2.8"}, "192.0.2.200", "192.0.3.1"},
      {"IPv6 /64",
       {"2001:db8::7", "2001:db8::7", "2001:db8::7"},
       {"2001:db8::ffff:8"},
       "2001:db8::1:0:0:1",
       "2001:db8:0:1::1"},
      {"IPv4-mapped",
       {"::ffff:192.0.2.7", "192.0.2.7", "::ffff:192.0.2.7"},
       {"192.0.2.8"},
       "::ffff:192.0.2.9",
       "192.0.3.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Listener l({.cap = 100, .per_net = 4});
    int t = 0;
    for (const std::string& ip : c.heavy) {
      ASSERT_TRUE(l.Open("heavy" + std::to_string(t), ip, std::chrono::milliseconds(t)));
      ++t;
    }
    for (const std::string& ip : c.light) {
      ASSERT_TRUE(l.Open("light" + std::to_string(t), ip, std::chrono::milliseconds(t)));
      ++t;
    }
    ASSERT_TRUE(l.Open("other", c.other_net, 10ms));
    EXPECT_FALSE(l.pressed) << "another network has its own share";
    ASSERT_TRUE(l.Open("newcomer", c.same_net, 11ms));
    EXPECT_EQ(l.pressed, Bound::kNetwork);
    EXPECT_EQ(l.Closed(), std::vector<std::string>{"heavy0"});
  }
}

TEST(ConnShares, CrowdedListenersCutLongWaitsShort) {
  Listener l({.cap = 8});
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(l.Open("c" + std::to_string(i), "10.0.0.1", std::chrono::milliseconds(i * 100)));
  EXPECT_FALSE(l.crowded);
  EXPECT_TRUE(l.shares.TakeOverdue(At(1h), 1ms, 1ms).empty()) << "below three quarters each keeps its own limit";
  EXPECT_FALSE(l.shares.NextOverdue(1ms, 1ms));

  l.Serve("c4");
  l.Idle("c4", 450ms);
  ASSERT_TRUE(l.Open("c5", "10.0.0.2", 500ms));
  EXPECT_TRUE(l.crowded) << "six of eight";
  EXPECT_EQ(l.shares.NextOverdue(250ms, 1s), At(250ms)) << "c0 began to prove itself at 0";
  EXPECT_EQ(l.shares.NextOverdue(0ms, 1s), At(1450ms)) << "a zero limit is left out";
  // At 620 ms c0 to c3 have proved nothing for 250 ms or more, but once
  // the oldest goes five of eight are left: no longer crowded, the cuts
  // stop.
  std::vector<std::function<void()>> cut = l.shares.TakeOverdue(At(620ms), 250ms, 1s);
  for (auto& close : cut) close();
  EXPECT_EQ(l.Closed(), std::vector<std::string>{"c0"}) << "five of eight is not crowded";
  EXPECT_EQ(l.shares.Size(), 5u);
}

TEST(ConnShares, TicketsLeaveTheBooksAndEmptyHoldersAreForgotten) {
  Listener l({.cap = 2, .per_addr = 1});
  ASSERT_TRUE(l.Open("a", "10.0.0.1"));
  l.Serve("a");
  ASSERT_TRUE(l.Open("b", "10.0.0.2"));
  l.Serve("b");
  EXPECT_FALSE(l.Open("c", "10.0.0.3"));
  l.held.erase("a");
  EXPECT_EQ(l.shares.Size(), 1u);
  ASSERT_TRUE(l.Open("a again", "10.0.0.1")) << "its old connection no longer counts";
  l.held.clear();
  EXPECT_EQ(l.shares.Size(), 0u);
  ASSERT_TRUE(l.Open("unparsed", "not an address"));
  ASSERT_TRUE(l.Open("empty", ""));
}

}  // namespace
}  // namespace quarnel::http
