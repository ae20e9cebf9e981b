// The node command verbs signed in with a cookie: checks, queuing, wake-up
// and the command list.
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "fleet/testing_console.h"

namespace quarnel::fleet {
namespace {

// Adds one node, edge-1, to the console fixture and sends commands to it over the HTTP routes, as
// the operator unless a test passes another cookie.
class NodeCommandsAPITest : public FleetConsoleTest {
 protected:
  void SetUp() override {
    FleetConsoleTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone; without this check
    // the node would be created on a half-built fixture.
    if (HasFatalFailure()) return;
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, "edge-1", "", 0, 1, "", "", "t");
    ASSERT_TRUE(n.ok()) << n.error().message();
    node_ = n->ID;
  }
  Reply post(const std::string& verb, const nlohmann::json& body, const std::string& cookie = "") {
    return call("POST", "/api/nodes/" + node_ + "/" + verb, cookie.empty() ? operator_ : cookie, body.dump());
  }
  // A context that is already cancelled. Handed to Wait, it keeps the test from blocking on a
  // wake-up that never came, so true stands for one already delivered.
  static Context ended() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    return ctx;
  }
  std::string node_;
};

TEST_F(NodeCommandsAPITest, ChecksBeforeAnythingIsQueued) {
  struct Case {
    std::string label, verb;
    nlohmann::json body;
    int status;
    std::string error;
  };
  // Each row breaks one rule of its handler. ".service" and the blanks are empty only after
  // normalising, and 129 characters are one over the limit. The quoted pid fails while the body is
  // being read, hence the general "bad request".
  const Case cases[] = {
      {"power in another case", "power", {{"action", "Reset"}}, 400, "unknown action"},
      {"bare suffix", "service", {{"unit", ".service"}, {"op", "start"}}, 400, "invalid unit name"},
      {"blank unit", "service", {{"unit", "  "}, {"op", "start"}}, 400, "invalid unit name"},
      {"leading dash", "service", {{"unit", "-Hhost"}, {"op", "start"}}, 400, "invalid unit name"},
      {"129 characters", "service", {{"unit", std::string(129, 'a')}, {"op", "start"}}, 400, "invalid unit name"},
      {"other characters", "service", {{"unit", "a b"}, {"op", "start"}}, 400, "invalid unit name"},
      {"own unit with suffix",
       "service",
       {{"unit", "quarnel-agent.service"}, {"op", "restart"}},
       400,
       "the agent's own unit is managed from Power \u2192 reset"},
      {"unknown op",
       "service",
       {{"unit", "nginx"}, {"op", "reload"}},
       400,
       "op must be start|stop|restart|enable|disable"},
      {"pid 1", "kill", {{"pid", 1}, {"signal", "KILL"}}, 400, "invalid pid"},
      {"pid not a number", "kill", {{"pid", "12"}}, 400, "bad request"},
  };
  for (const Case& c : cases) {
    Reply r = post(c.verb, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.label;
  }
  // A check that ran after queuing would leave a row and show here.
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), 0);

  // The body is valid, so the 403 is due to the viewer's role alone.
  Reply viewer = post("power", {{"action", "reset"}}, viewer_);
  EXPECT_EQ(viewer.status, 403);
  Reply unknown = call("POST", "/api/nodes/missing/power", operator_, R"({"action":"reset"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "no such node");
  // A viewer may read the list, so the missing node decides this answer and not the role.
  EXPECT_EQ(call("GET", "/api/nodes/missing/commands", viewer_).status, 404);
}

TEST_F(NodeCommandsAPITest, WhatIsQueued) {
  struct Case {
    std::string label, verb;
    nlohmann::json body;
    std::string action, signal, pname;
    int64_t pid;
  };
  const std::string long_name(70, 'p');
  // Service rows expect the op in signal and the unit in pname. Process names are cut at 64 bytes:
  // 63 letters and a two-byte character make 65, and as byte 64 is only half of that character,
  // the result ends after the 63 letters.
  const Case cases[] = {
      {"power", "power", {{"action", "restart"}}, "restart", "", "", 0},
      {"suffix removed", "service", {{"unit", " nginx.service "}, {"op", "disable"}}, "service", "disable", "nginx", 0},
      {"128 characters",
       "service",
       {{"unit", std::string(128, 'u')}, {"op", "stop"}},
       "service",
       "stop",
       std::string(128, 'u'),
       0},
      {"exactly KILL", "kill", {{"pid", 10}, {"signal", "KILL"}}, "kill", "KILL", "", 10},
      {"lower case kill", "kill", {{"pid", 11}, {"signal", "kill"}}, "kill", "TERM", "", 11},
      {"prefixed kill", "kill", {{"pid", 12}, {"signal", "SIGKILL"}}, "kill", "TERM", "", 12},
      {"70-byte name", "kill", {{"pid", 13}, {"name", long_name}}, "kill", "TERM", long_name.substr(0, 64), 13},
      {"cut before a whole character",
       "kill",
       {{"pid", 14}, {"name", std::string(63, 'a') + "\u00e9"}},
       "kill",
       "TERM",
       std::string(63, 'a'),
       14},
  };
  for (const Case& c : cases) {
    Reply r = post(c.verb, c.body);
    ASSERT_EQ(r.status, 200) << c.label << ": " << r.body;
    EXPECT_EQ(r.body["ok"], true);
    const nlohmann::json& cmd = r.body["command"];
    EXPECT_EQ(cmd["action"], c.action) << c.label;
    // value() supplies a default, so a field left out of the reply counts as empty, or as 0 for
    // the pid.
    EXPECT_EQ(cmd.value("signal", ""), c.signal) << c.label;
    EXPECT_EQ(cmd.value("pname", ""), c.pname) << c.label;
    EXPECT_EQ(cmd.value("pid", 0), c.pid) << c.label;
    EXPECT_EQ(cmd["status"], "pending");
    EXPECT_EQ(cmd["requested_by"], "operator");
  }
}

TEST_F(NodeCommandsAPITest, EveryPressWakesTheNodeButQueuesOnce) {
  // Registered before the request, since the wake-up happens while the request is handled.
  auto first_waiter = notify_.Register(node_);
  Reply first = post("power", {{"action", "reset"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first_waiter->Wait(ended()));

  // A fresh waiter, so the first wake-up cannot be taken for the second.
  auto second_waiter = notify_.Register(node_);
  Reply second = post("power", {{"action", "reset"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_TRUE(second_waiter->Wait(ended())) << "a reused command wakes too";
  EXPECT_EQ(second.body["command"]["id"], first.body["command"]["id"]);
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), 1);

  // Fills the queue: the reset is one pending command and the loop adds kMaxPendingCommands - 1
  // more, with different pids so that none is merged with another. It starts at 2 because Kill
  // refuses lower pids.
  for (int pid = 2; pid < 2 + commands::kMaxPendingCommands - 1; ++pid) {
    ASSERT_EQ(post("kill", {{"pid", pid}}).status, 200);
  }
  Reply full = post("kill", {{"pid", 999}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body["error"], "node has too many pending commands");
}

TEST_F(NodeCommandsAPITest, ListsTheNewestWithinItsLimit) {
  Reply empty = call("GET", "/api/nodes/" + node_ + "/commands", viewer_);
  ASSERT_EQ(empty.status, 200);
  // A node without commands gives [] and not null, so a client can loop over the result directly.
  EXPECT_EQ(empty.body, nlohmann::json::parse(R"({"commands":[],"total":0})"));

  // Written straight to the table, because identical pending resets sent through the API would be
  // merged into one. With i as requested_at, the newest row holds 149.
  for (int i = 0; i < 150; ++i) {
    Error err = conn_->Exec(
        ctx_, Format("INSERT INTO node_commands (command_id, node, action, pid, sig, pname, status, requested_at) "
                     "VALUES (%s,%s,'reset',0,'','','succeeded',%d)",
                     dovrindb::Lit(Format("cmd_x%d", i)), dovrindb::Lit(node_), i));
    ASSERT_TRUE(err.ok()) << err.message();
  }
  struct Case {
    std::string query;
    size_t want;
  };
  // 500 is cut to 100, while -1, x and 2.5 fall back to 20 in listLimit. A limit of 0 passes
  // listLimit as 0, so its 20 rows come from how the store treats 0.
  const Case cases[] = {{"?limit=500", 100}, {"?limit=-1", 20}, {"?limit=x", 20},  {"?limit=0", 20},
                        {"?limit=5", 5},     {"", 20},          {"?limit=2.5", 20}};
  for (const Case& c : cases) {
    Reply r = call("GET", "/api/nodes/" + node_ + "/commands" + c.query, viewer_);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body["commands"].size(), c.want) << c.query;
    EXPECT_EQ(r.body["total"], 150) << c.query;
    EXPECT_EQ(r.body["commands"][0]["requested_at"], 149) << "newest first";
  }
}

// A store failure other than a full queue is the upstream's fault: 502,
// as on the other node routes, for queuing and for the list alike.
TEST_F(NodeCommandsAPITest, StoreFailuresAreBadGateway) {
  // The nodes table stays, so the node lookup passes and the failure comes from the queue itself.
  ASSERT_TRUE(conn_->Exec(ctx_, "DROP TABLE node_commands").ok());
  Reply queued = post("kill", {{"pid", 999}});
  EXPECT_EQ(queued.status, 502) << queued.body;
  EXPECT_FALSE(queued.body["error"].get<std::string>().empty());
  Reply list = call("GET", "/api/nodes/" + node_ + "/commands", viewer_);
  EXPECT_EQ(list.status, 502) << list.body;
  EXPECT_FALSE(list.body["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace quarnel::fleet
