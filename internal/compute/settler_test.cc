// The settler of provider operations on the fixture's fake clock: polls
// that finish, fail or say nothing, the 15-minute limit, operations never
// dispatched, and the task's own rhythm.
#include "compute/settler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "compute/testing_operations.h"
#include "testing/wait.h"

namespace quarnel::compute {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::kCloud;

// Adds to the operations fixture the two steps the tests repeat: sending a power operation, and
// running one settler pass by hand without the background task.
class SettlerTest : public testing::OperationsTest {
 protected:
  // A power operation of the node, recorded and sent as a console request
  // sends it.
  ProviderOp start(const std::string& node_id, const std::string& action, const std::string& verb) {
    // Node, account and provider reference must match what the fixture's cloud knows. The
    // reference is read from the node's origin, so the node has to be bound before start is
    // called.
    ProviderOp op;
    op.Node = node_id;
    op.ExtID = kCloud;
    op.Account = "acct";
    op.Kind = "power." + action;
    op.ProviderRef = origin(node_id)->ProviderRef;
    op.RequestedBy = "alice";
    Result<ProviderOp> recorded = served_->ops.CreateProviderOp(ctx_, "web-1", op);
    EXPECT_TRUE(recorded.ok()) << recorded.error().message();
    if (!recorded.ok()) return {};
    // Dispatch takes the recorded row and not the local op, because only the recorded row carries
    // the id and the revision that the next update is guarded by.
    Result<ProviderOp> sent = served_->steps.dispatchProviderOp(
        ctx_, verb, json{{"account", "acct"}, {"ref", op.ProviderRef}}.dump(), *recorded, "web-1");
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    return sent.ok() ? *sent : ProviderOp{};
  }
  // ASSERT_FALSE leaves only this method when the pass fails; the calling test goes on to its own
  // checks.
  void pass() { ASSERT_FALSE(served_->settler.settleOpenProviderOps(ctx_)); }
};

TEST_F(SettlerTest, ARunningOperationEndsWhenItsPollSaysSo) {
  const std::string id = node("web-1", "srv-1");
  // Two pending rounds make the first poll leave the operation running and the second one finish
  // it.
  cloud().PendFor("poweroff", 2);
  ProviderOp running = start(id, "stop", "poweroff");
  ASSERT_EQ(running.Status, "running");
  // The provider has accepted the request but not carried it out, so the server still counts as
  // running there.
  EXPECT_EQ(cloud().Server("srv-1")["status"], "running");

  clock_.Advance(std::chrono::seconds(3));
  pass();
  EXPECT_EQ(op(running.ID).Status, "running");
  clock_.Advance(std::chrono::seconds(3));
  pass();
  EXPECT_EQ(op(running.ID).Status, "done");
  // Both polls carry the same account and the op_ref the provider gave at dispatch; nothing else
  // identifies the operation to it.
  EXPECT_EQ(cloud().Requests("poll"), std::vector<json>(2, json({{"account", "acct"}, {"op_ref", "op-1"}})));
  json closed = event("node.power_changed", running.ID);
  EXPECT_EQ(closed["status"], "off") << closed;
  EXPECT_EQ(closed["name"], "web-1");

  // The operation is "done" by now, so OpenProviderOps no longer returns it and the count of polls
  // stays at two.
  pass();
  EXPECT_EQ(cloud().Requests("poll").size(), 2u) << "a settled operation is polled no more";
}

// An error in the provider's reply closes the operation. A failed call or unreadable text leaves
// it running, since the power action may well have succeeded at the provider.
TEST_F(SettlerTest, OnlyTheProvidersOwnErrorFailsAPoll) {
  const std::string id = node("web-1", "srv-1");
  // A pending count this high keeps every dispatch in the loop at "running", so the outcome of a
  // case depends on its scripted poll alone.
  cloud().PendFor("reboot", 1000);
  struct Case {
    std::string label;
    std::function<void()> script;
    std::string status, result;
  } cases[] = {
      {"the reply's error", [&] { cloud().ReplyWith("poll", R"({"error":"operation lost"})"); }, "failed",
       "provider: operation lost"},
      {"a failed call", [&] { cloud().FailHost("poll", "module trapped"); }, "running", ""},
      {"an unreadable reply", [&] { cloud().ReplyWith("poll", "<html>"); }, "running", ""},
      {"still pending", [&] { cloud().ReplyWith("poll", R"({"status":"pending"})"); }, "running", ""},
      {"finished", [&] { cloud().ReplyWith("poll", R"({"status":"success"})"); }, "done", ""},
  };
  for (const Case& c : cases) {
    ProviderOp running = start(id, "reboot", "reboot");
    ASSERT_EQ(running.Status, "running") << c.label;
    // The script is set after the dispatch and affects only the poll of the pass below.
    c.script();
    clock_.Advance(std::chrono::seconds(3));
    pass();
    ProviderOp now = op(running.ID);
    EXPECT_EQ(now.Status, c.status) << c.label;
    EXPECT_EQ(now.Result, c.result) << c.label;
    if (c.status == "running") {
      // An unchanged Updated shows that the pass did not touch the row at all, not merely that the
      // status is the same.
      EXPECT_EQ(now.Updated, running.Updated) << c.label << ": nothing written";
      // Left for the next pass; end it so that the next case is alone.
      ASSERT_FALSE(served_->ops.SettleProviderOp(ctx_, "failed", "test", "", now));
    }
    // The event's error is the same text as the stored result, including the "provider: " prefix
    // put before the provider's own words.
    if (c.status == "failed") {
      EXPECT_EQ(event("node.power_failed", running.ID)["error"], c.result) << c.label;
    }
    // Without this the scripted reply would carry over into the next case.
    cloud().Unscript("poll");
  }
}

// The deadline is inclusive: at 900000 ms after the request the operation is still polled, and at
// 900001 ms it is timed out without another poll.
TEST_F(SettlerTest, FifteenMinutesArePolledAndNotAMillisecondMore) {
  const std::string id = node("web-1", "srv-1");
  cloud().PendFor("poweron", 1000);
  ProviderOp running = start(id, "start", "poweron");
  // The clock is set from the stored RequestedAt, so time spent in the setup cannot shift the
  // limit.
  clock_.Set(running.RequestedAt + 15 * 60 * 1000);
  pass();
  EXPECT_EQ(op(running.ID).Status, "running");
  EXPECT_EQ(cloud().Requests("poll").size(), 1u);

  clock_.Set(running.RequestedAt + 15 * 60 * 1000 + 1);
  pass();
  ProviderOp late = op(running.ID);
  EXPECT_EQ(late.Status, "timed_out");
  EXPECT_EQ(late.Result, "the provider did not finish within 15m0s");
  EXPECT_EQ(cloud().Requests("poll").size(), 1u) << "no poll past the limit";
  json closed = event("node.power_failed", running.ID);
  // A timeout shares the event type node.power_failed with a failure; the outcome field is what
  // tells the two apart.
  EXPECT_EQ(closed["outcome"], "timed_out");
  EXPECT_EQ(closed["error"], "the provider did not finish within 15m0s");
}

// The operation is recorded but never dispatched, which is the state a stop between the record and
// the call leaves behind.
TEST_F(SettlerTest, ARequestNeverSentFailsAfterAMinute) {
  const std::string id = node("web-1", "srv-1");
  ProviderOp op;
  op.Node = id;
  op.ExtID = kCloud;
  op.Account = "acct";
  op.Kind = "delete";
  op.ProviderRef = "srv-1";
  Result<ProviderOp> left = served_->ops.CreateProviderOp(ctx_, "web-1", op);
  ASSERT_TRUE(left.ok());
  // Exactly 60000 ms is not yet over the limit, as the settler asks for more than that.
  clock_.Set(left->Updated + 60 * 1000);
  pass();
  EXPECT_EQ(this->op(left->ID).Status, "requested");

  clock_.Set(left->Updated + 61 * 1000);
  pass();
  ProviderOp failed = this->op(left->ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Result,
            "not dispatched: the control plane restarted before the provider was called \u2014 run it again");
  EXPECT_EQ(event("node.server_delete_failed", left->ID)["outcome"], "failed");
  // The settler closes the record only. It does not send the delete itself, so running it again
  // stays a person's decision.
  EXPECT_TRUE(cloud().Requests("delete").empty());
  EXPECT_TRUE(origin(id)) << "the settler never unbinds";
}

TEST_F(SettlerTest, TheTaskPassesEveryThreeSecondsOnItsClock) {
  std::vector<std::string> sent;
  // This store refuses statements that contain the given text, so reading the open operations
  // fails and each pass logs one line, which makes the passes countable.
  std::unique_ptr<store::Store> refusing = RecordingStore(&sent, "FROM provider_ops");
  ASSERT_TRUE(refusing);
  ProviderOpStore ops(*refusing);
  std::mutex mu;
  std::condition_variable logged;
  std::vector<std::string> lines;
  ProviderOpSettler settler(ops, served_->steps, served_->gateway, served_->nodes, clock_,
                            [&](const std::string& line) {
                              // The log is called on the task's thread while the test reads the
                              // lines, hence the lock.
                              std::lock_guard<std::mutex> lock(mu);
                              lines.push_back(line);
                              logged.notify_all();
                            });
  // A failed read of the open operations is each pass's one trace.
  auto waitLines = [&](size_t n) {
    // The limit of 60 seconds is real time and only bounds a hanging test; the rhythm itself is
    // measured on the fake clock.
    std::unique_lock<std::mutex> lock(mu);
    return logged.wait_for(lock, std::chrono::seconds(60), [&] { return lines.size() >= n; });
  };
  // The task's wait is a timer of the clock; advancing fires it.
  auto waitTimer = [&] {
    // The second condition makes sure that the settler's timer is the only one, so an advance can
    // fire nothing else.
    return quarnel::testing::Eventually([&] { return clock_.PendingTimers() != 0; }, std::chrono::seconds(60)) &&
           clock_.PendingTimers() == 1;
  };

  auto [run, stop] = WithCancel(ctx_);
  // The thread gets its own copy of the context, which stop ends.
  std::thread task([&, run = run] { settler.RunProviderOpSettler(run); });
  ASSERT_TRUE(waitTimer());
  clock_.Advance(milliseconds(2999));
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "no pass before 3 s";
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(waitLines(1));
  // The next timer is armed only after the pass has ended. Advancing before that would move the
  // clock without firing anything, and the second pass would not come.
  ASSERT_TRUE(waitTimer());
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(waitLines(2));
  // The task returns only once its context has ended, so the join would hang without this call.
  stop();
  task.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lines, std::vector<std::string>(2, "provider ops: refused by the test"));
}

}  // namespace
}  // namespace quarnel::compute
