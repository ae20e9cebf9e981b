// The agent binary's description and the agent-update order, signed in
// with a cookie over a real database.
#include <filesystem>
#include <fstream>

#include "base/openssl.h"
#include "fleet/agent_update_api.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "fleet/testing_console.h"

namespace quarnel::fleet {
namespace {

namespace fs = std::filesystem;

// Owns a temporary agent directory and the enrolment server over it, and installs the API under
// test in the console's frame. The directory starts empty; a test that needs a binary calls
// putBinary.
class AgentUpdateAPITest : public FleetConsoleTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the name is final only
    // after the call.
    std::string tmpl = (fs::temp_directory_path() / "agents-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Runs after dir_ is set, because installGroups reads dir_.
    FleetConsoleTest::SetUp();
  }
  void TearDown() override {
    FleetConsoleTest::TearDown();
    // With an error_code, remove_all reports failure without throwing, so a failed clean-up does
    // not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void installGroups(panel::Frame& frame) override {
    enroll_ = std::make_unique<enroll::Server>(
        *st_, enroll::Settings{{}, "https://cp.example/", {}, "test", agent_dir_ ? dir_ : ""}, clock_);
    api_ = std::make_unique<AgentUpdateAPI>(*st_, *command_store_, enroll_.get(), &notify_);
    ASSERT_TRUE(frame.Install(*api_).ok());
  }

  void putBinary(const std::string& script) {
    const std::string path = dir_ + "/quarnel-agent-linux-x86_64";
    std::ofstream(path, std::ios::trunc) << script;
    fs::permissions(path, fs::perms(0755));
  }
  // The snapshot is stored as given, even when it is not JSON, which lets a test play a broken
  // agent.
  void report(const std::string& node, const std::string& snapshot) {
    fleet::HealthReport h;
    h.NodeID = node;
    h.Snapshot = snapshot;
    h.T = 100;
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, h).ok());
  }
  std::string node(const std::string& name) {
    // Checked with EXPECT because gtest's fatal assertions need a void function; a failed creation
    // gives an empty id.
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 1, "", "", "t");
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->ID : "";
  }
  // An empty cookie stands for the operator's, so this helper cannot send a request that is not
  // signed in.
  Reply update(const std::string& id, const std::string& cookie = "") {
    return call("POST", "/api/nodes/" + id + "/agent-update", cookie.empty() ? operator_ : cookie);
  }

  // Read in installGroups, so a derived fixture has to change it before SetUp runs.
  bool agent_dir_ = true;
  std::string dir_;
  // Declared before api_, which holds a raw pointer to it, so that api_ is destroyed first.
  std::unique_ptr<enroll::Server> enroll_;
  std::unique_ptr<AgentUpdateAPI> api_;
};

constexpr char kBinary[] = "#!/bin/sh\necho 'quarnel-agent 0.3.98'\n";

TEST_F(AgentUpdateAPITest, LatestDescribesTheX86Binary) {
  // The directory is configured but empty here, so the error text differs from that of an engine
  // without a directory.
  Reply missing = call("GET", "/api/agent/latest", viewer_);
  EXPECT_EQ(missing.status, 503);
  EXPECT_TRUE(missing.body["error"].get<std::string>().starts_with("agent binary: ")) << missing.body;

  putBinary(kBinary);
  Reply r = call("GET", "/api/agent/latest", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  // The size leaves out the terminating NUL that sizeof counts: 39 - 1 = 38 bytes. The URL also
  // shows that the trailing slash of the public URL is not doubled.
  EXPECT_EQ(r.body,
            nlohmann::json::parse(R"({"arch":"linux-x86_64","version":"0.3.98","sha256":")" + ossl::Sha256Hex(kBinary) +
                                  R"(","url":"https://cp.example/bootstrap/agent/linux-x86_64","size":)" +
                                  std::to_string(sizeof kBinary - 1) + "}"));
  EXPECT_EQ(call("GET", "/api/agent/latest", "").status, 401);
}

// Covers three ways to lack the capability: no report at all, a list without it, and a snapshot
// that does not parse.
TEST_F(AgentUpdateAPITest, AnAgentWithoutTheCapabilityIsRefusedAndNothingQueued) {
  putBinary(kBinary);
  const std::string never = node("never-reported");
  const std::string old = node("old-agent");
  report(old, R"({"delivery_capabilities":["ext-sandbox@1"]})");
  const std::string broken = node("broken");
  report(broken, "not json");
  for (const std::string& id : {never, old, broken}) {
    Reply r = update(id);
    EXPECT_EQ(r.status, 409) << id;
    EXPECT_EQ(r.body["error"],
              "this node's agent predates self-update; install the current agent once by hand (its install command is "
              "on the node's page)");
  }
  EXPECT_EQ(update("missing").status, 404);
  EXPECT_EQ(update("missing").body["error"], "no such node");
  // The role is checked before the capability: the same node answers 409 to an operator.
  EXPECT_EQ(update(old, viewer_).status, 403);
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), 0);
}

TEST_F(AgentUpdateAPITest, OrderingTwiceQueuesOneCommandAndWakesTheNode) {
  putBinary(kBinary);
  const std::string id = node("edge-1");
  report(id, R"({"delivery_capabilities":["ext-sandbox@1","agent-update@1"]})");
  // Registered before the order, so that the wake has a waiter to reach.
  auto waiter = notify_.Register(id);
  Reply first = update(id);
  ASSERT_EQ(first.status, 200) << first.body;
  // Waiting on a context that has already ended cannot hang the test; true means that the wake had
  // come before.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(waiter->Wait(ended));
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_EQ(first.body["command"]["action"], "agent.update");
  EXPECT_EQ(first.body["command"]["requested_by"], "operator");
  // Compared as text, so key order and spacing count.
  EXPECT_EQ(first.body["command"]["spec"], R"({"sha256":")" + ossl::Sha256Hex(kBinary) +
                                               R"(","url":"https://cp.example/bootstrap/agent/linux-x86_64",)"
                                               R"("version":"0.3.98"})");
  EXPECT_EQ(first.body["latest"]["version"], "0.3.98");
  Reply second = update(id);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["command"]["id"], first.body["command"]["id"]);
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), 1);
}

TEST_F(AgentUpdateAPITest, MissingCapabilityTextNamesTheFirstMissing) {
  const std::string id = node("edge-1");
  report(id, R"({"delivery_capabilities":["a@1"]})");
  // The node has a@1 but neither b@1 nor c@1, and the message names b@1 alone.
  Error err = fleet::NodeStore(*st_, {}).requireDeliveryCapabilities(ctx_, id, {"a@1", "b@1", "c@1"});
  EXPECT_TRUE(Is(err, fleet::ErrAgentTooOld));
  EXPECT_EQ(err.message(), "store: the server agent must be updated before this service change: b@1");
  EXPECT_TRUE(fleet::NodeStore(*st_, {}).requireDeliveryCapabilities(ctx_, id, {"a@1"}).ok());
  // A string in place of the list grants nothing, even when it equals the capability asked for.
  report(id, R"({"delivery_capabilities":"a@1"})");
  EXPECT_EQ(fleet::NodeStore(*st_, {}).requireDeliveryCapabilities(ctx_, id, {"a@1"}).message(),
            "store: the server agent must be updated before this service change: a@1");
}

class NoAgentDirTest : public AgentUpdateAPITest {
 protected:
  NoAgentDirTest() { agent_dir_ = false; }
};

TEST_F(NoAgentDirTest, AnEngineWithoutBinariesSaysSo) {
  const std::string id = node("edge-1");
  // The node has the capability, so the order gets past the 409 check and fails on the absent
  // binary.
  report(id, R"({"delivery_capabilities":["agent-update@1"]})");
  Reply latest = call("GET", "/api/agent/latest", viewer_);
  EXPECT_EQ(latest.status, 503);
  EXPECT_EQ(latest.body["error"], "this engine serves no agent binary");
  Reply r = update(id);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"], "this engine serves no agent binary");
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), 0);
}

}  // namespace
}  // namespace quarnel::fleet
