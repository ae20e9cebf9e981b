#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/json.h"
#include "commands/store.h"
#include "control/control_test_fixture.h"
#include "testing/wait.h"

namespace quarnel::control {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct CommandDoc {
  std::string id, action, signal, pname;
  int64_t pid = -1;
  json::Raw spec;
};

template <class F>
void JsonFields(F& f, CommandDoc& d) {
  f("id", d.id);
  f("action", d.action);
  f("pid", d.pid);
  f("signal", d.signal);
  f("pname", d.pname);
  f("spec", d.spec);
}

class PollTest : public ControlTest {
 protected:
  void Budget(std::chrono::milliseconds d) { opts_.TestOnlyPollBudget = d; }

  std::future<Result<http::ClientResponse>> PollAsync(Agent& a) {
    return std::async(std::launch::async, [this, &a] { return Call(a, "GET", "/agent/commands"); });
  }

  commands::NodeCommand QueueAndWake(Agent& a, std::string_view action = "reset") {
    commands::NodeCommand cmd =
        Must(commands::CommandStore(*st_).CreateCommand(ctx_, a.node.ID, a.node.Name, action, 0, "", "", "alice"));
    notify_.Wake(a.node.ID);
    return cmd;
  }

  std::string StatusOf(const commands::NodeCommand& cmd) {
    return Must(commands::CommandStore(*st_).CommandByCommandID(ctx_, cmd.CommandID)).Status;
  }
};

TEST_F(PollTest, AnIdlePollAnswers204WhenItsBudgetEnds) {
  Budget(1s);
  StartServer();
  Agent& a = NewAgent("edge-1");
  auto start = SteadyClock::now();
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/commands");
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(resp->body, "");
  EXPECT_GE(took, 900ms);
}

TEST_F(PollTest, TheEnginesShutdownAnswersAWaitingPollAtOnce) {
  Budget(20s);
  auto [stopping, stop] = WithCancel(Context::Background());
  opts_.Stopping = stopping;
  StartServer();
  Agent& a = NewAgent("edge-1");
  auto poll = PollAsync(a);
  auto start = SteadyClock::now();
  stop();
  Result<http::ClientResponse> resp = poll.get();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  EXPECT_LT(SteadyClock::now() - start, 10s) << "not the 20 s budget";
  // A poll that comes while the engine stops is answered at once too.
  resp = Call(a, "GET", "/agent/commands");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 204);
}

TEST_F(PollTest, AQueuedCommandIsHandedOutWithAllSixKeysAndMarkedDelivered) {
  Budget(20s);
  StartServer();
  Agent& a = NewAgent("edge-1");
  commands::NodeCommand cmd = Must(
      commands::CommandStore(*st_).CreateCommand(ctx_, a.node.ID, a.node.Name, "kill", 4242, "TERM", "nginx", "alice"));
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/commands");
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp->header.Get("Content-Length"), std::to_string(resp->body.size()));
  EXPECT_EQ(resp->body, R"({"id":")" + cmd.CommandID +
                            R"(","action":"kill","pid":4242,"signal":"TERM","pname":"nginx","spec":null})"
                            "\n");
  EXPECT_EQ(StatusOf(cmd), "delivered");
}

TEST_F(PollTest, ASpecIsSentAsJSONNotAsText) {
  Budget(20s);
  StartServer();
  Agent& a = NewAgent("edge-1");
  commands::NodeCommand cmd = Must(
      commands::CommandStore(*st_).CreateCommandSpec(ctx_, a.node.ID, a.node.Name, "agent.update", 0, "", "",
                                                     R"({"sha256":"ab","url":"https://x/a","version":"2"})", "alice"));
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/commands");
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200);
  CommandDoc doc;
  ASSERT_FALSE(json::Decode(resp->body, doc)) << resp->body;
  EXPECT_EQ(doc.id, cmd.CommandID);
  EXPECT_EQ(doc.spec.text, R"({"sha256":"ab","url":"https://x/a","version":"2"})");
}

TEST_F(PollTest, ACommandQueuedMidPollArrivesAtOnce) {
  Budget(20s);
  StartServer();
  Agent& a = NewAgent("edge-1");
  auto poll = PollAsync(a);
  ASSERT_EQ(poll.wait_for(500ms), std::future_status::timeout);  // waiting, not answered
  auto queued = SteadyClock::now();
  commands::NodeCommand cmd = QueueAndWake(a);
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
  EXPECT_LT(SteadyClock::now() - queued, 10s);
  Result<http::ClientResponse> resp = poll.get();
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200);
  CommandDoc doc;
  ASSERT_FALSE(json::Decode(resp->body, doc));
  EXPECT_EQ(doc.id, cmd.CommandID);
  EXPECT_EQ(StatusOf(cmd), "delivered");
}

TEST_F(PollTest, TwoPollsOneCommandOneGetsItTheOtherTimesOut) {
  Budget(4s);
  StartServer();
  Agent& a = NewAgent("edge-1");
  auto first = PollAsync(a);
  auto second = PollAsync(a);
  std::this_thread::sleep_for(500ms);
  commands::NodeCommand cmd = QueueAndWake(a);
  std::vector<int> statuses;
  for (auto* f : {&first, &second}) {
    Result<http::ClientResponse> resp = f->get();
    ASSERT_TRUE(resp.ok());
    statuses.push_back(resp->status);
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 204}));
  EXPECT_EQ(StatusOf(cmd), "delivered");
}

TEST_F(PollTest, UnderTwoSecondsLeftTheCommandWaitsForTheNextPoll) {
  Budget(3s);
  StartServer();
  Agent& a = NewAgent("edge-1");
  auto poll = PollAsync(a);
  std::this_thread::sleep_for(1500ms);  // at most 1.5 s of the budget remain
  commands::NodeCommand cmd = QueueAndWake(a);
  Result<http::ClientResponse> late = poll.get();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->status, 204);
  EXPECT_EQ(StatusOf(cmd), "pending");

  Result<http::ClientResponse> next = Call(a, "GET", "/agent/commands");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(StatusOf(cmd), "delivered");
}

TEST_F(PollTest, WithoutANotifierAPollPausesAndAnswers204) {
  Budget(8s);
  opts_.Notify = nullptr;
  StartServer();
  Agent& a = NewAgent("edge-1");
  auto start = SteadyClock::now();
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/commands");
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 204);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 7s);  // the pause, not the whole budget
  // A queued command is still found by the next poll.
  commands::NodeCommand cmd =
      Must(commands::CommandStore(*st_).CreateCommand(ctx_, a.node.ID, a.node.Name, "reset", 0, "", "", "alice"));
  Result<http::ClientResponse> next = Call(a, "GET", "/agent/commands");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(StatusOf(cmd), "delivered");
}

TEST_F(PollTest, AFailingQueueReadPausesThenAnswers204) {
  Budget(5s);
  StartServer();
  Agent& a = NewAgent("edge-1");
  ASSERT_FALSE(conn().Exec(ctx_, "DROP TABLE node_commands"));
  auto start = SteadyClock::now();
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/commands");
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 204);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4500ms);  // the pause, not the whole budget
  EXPECT_EQ(logs_.With("pending commands").size(), 1u);
}

// Waiting polls hold no worker: with one worker, polls of several nodes
// wait while other requests are served, and each is woken on its own.
TEST_F(PollTest, WaitingPollsHoldNoWorker) {
  Budget(20s);
  server_ = std::make_unique<Server>(opts_);
  http::ServerOptions o = Must(server_->HTTPServer());
  o.workers = 1;
  listener_ = std::make_unique<http::Server>(std::move(o));
  ASSERT_FALSE(listener_->Listen());
  serving_ = std::thread([this] { (void)listener_->Serve(); });
  base_ = "https://" + listener_->Addr();

  std::vector<Agent*> agents;
  std::vector<std::future<Result<http::ClientResponse>>> polls;
  for (int i = 0; i < 4; ++i) {
    agents.push_back(&NewAgent("edge-" + std::to_string(i)));
    polls.push_back(PollAsync(*agents.back()));
  }
  std::this_thread::sleep_for(500ms);
  Result<http::ClientResponse> config = Call(*agents[0], "GET", "/agent/config");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->status, 200);
  for (size_t i = 0; i < agents.size(); ++i) {
    ASSERT_EQ(polls[i].wait_for(0ms), std::future_status::timeout) << i;
    QueueAndWake(*agents[i]);
    ASSERT_EQ(polls[i].wait_for(10s), std::future_status::ready) << i;
    Result<http::ClientResponse> resp = polls[i].get();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 200) << i;
  }
}

TEST_F(PollTest, ANodeHoldsAtMostTwoPolls) {
  Budget(20s);
  auto [stopping, stop] = WithCancel(Context::Background());
  opts_.Stopping = stopping;
  StartServer();
  Agent& a = NewAgent("edge-1");
  Agent& b = NewAgent("edge-2");
  auto first = PollAsync(a);
  auto second = PollAsync(a);
  auto other = PollAsync(b);
  const auto until = SteadyClock::now() + 20s;
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return server_->PollsWaiting() == 3; }, 20s))
      << server_->PollsWaiting();

  Result<http::ClientResponse> third = Call(a, "GET", "/agent/commands");
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->status, 429);
  EXPECT_EQ(third->body, "too many command polls\n");

  // An answered poll gives its place back.
  commands::NodeCommand cmd = QueueAndWake(a);
  std::future<Result<http::ClientResponse>>* answered = nullptr;
  while (!answered && SteadyClock::now() < until) {
    for (auto* f : {&first, &second}) {
      if (!answered && f->wait_for(10ms) == std::future_status::ready) answered = f;
    }
  }
  ASSERT_NE(answered, nullptr);
  Result<http::ClientResponse> delivered = answered->get();
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(delivered->status, 200);
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return server_->PollsWaiting() <= 2; }, 20s));
  auto next = PollAsync(a);
  EXPECT_TRUE(quarnel::testing::Eventually([&] { return server_->PollsWaiting() == 3; }, 20s))
      << "the node's next poll waits again";
  EXPECT_EQ(StatusOf(cmd), "delivered");

  // Another node's poll was never counted against edge-1's.
  QueueAndWake(b);
  Result<http::ClientResponse> others = other.get();
  ASSERT_TRUE(others.ok());
  EXPECT_EQ(others->status, 200);
  // The polls still held end with the engine, not with their budget.
  stop();
}

}  // namespace
}  // namespace quarnel::control
