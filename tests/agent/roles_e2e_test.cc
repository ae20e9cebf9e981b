// A node role tested end to end: the built engine with the test extension
// installed from a signed bundle, and the built agent enrolled over mTLS. A
// role test that the extension delegates to the node runs the extension's
// node verb in the agent's sandbox, and its result turns the role "ok".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time_source.h"
#include "commands/store.h"
#include "marketplace/store.h"
#include "testing/bundles.h"
#include "testing/wait.h"
#include "tests/agent/fleet.h"

namespace quarnel {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::AgentFleet;

constexpr const char* kExt = "test.pgrole";

TEST(RolesE2E, ADelegatedRoleTestRunsInTheAgentsSandboxAndTurnsTheRoleOk) {
  if (testing::TestExtModule().empty()) GTEST_SKIP() << "no test extension module in this build";
  Result<trust::Signer> key = testing::DevReleaseKey();
  if (!key.ok()) GTEST_SKIP() << key.error().message();
  Result<std::unique_ptr<AgentFleet>> started = AgentFleet::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  AgentFleet& fleet = **started;

  const std::string manifest = testing::TestManifest(kExt, "1.0.0", "role@1", R"("capabilities":["data@1"])");
  Result<marketplace::Bundle> bundle =
      testing::SignedBundle(*key, {manifest, testing::TestExtModule(), "", ""});
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  Result<http::ClientResponse> installed = fleet.Console("POST", "/api/marketplace/install-bundle", quarnel::json::Encode(*bundle));
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  ASSERT_EQ(installed->status, 200) << installed->body << fleet.engine().LogTail();
  // The probe, on the control plane, hands the test to the node, whose
  // verb answers with the verdict it is given.
  ASSERT_FALSE(marketplace::ExtensionStore(fleet.store())
                   .ExtDataPut(Context::Background(), kExt, "reply:role_probe",
                               R"({"delegate":"node","verb":"answer","payload":)"
                               R"({"ok":true,"summary":"pg 16 accepts connections","facts":{"databases":2}}})"));

  Result<testing::PendingNode> p = fleet.Enrol("db-1");
  ASSERT_TRUE(p.ok()) << p.error().message();
  const int64_t since = NowMillis() / 1000;
  Result<std::unique_ptr<testing::Process>> agent =
      fleet.StartAgent({"run", "--config", p->config_path}, {{"QUARNEL_TEST_ONLY_REPORT_INTERVAL_MS", "1000"}});
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE(fleet.Reported(p->node.ID, since)) << (*agent)->LogTail();

  const std::string base = "/api/nodes/" + p->node.ID + "/extensions";
  Result<http::ClientResponse> assigned = fleet.Console("POST", base, R"({"ext_id":"test.pgrole"})");
  ASSERT_TRUE(assigned.ok());
  ASSERT_EQ(assigned->status, 200) << assigned->body;

  Result<http::ClientResponse> test = fleet.Console("POST", base + "/test.pgrole/test");
  ASSERT_TRUE(test.ok());
  ASSERT_EQ(test->status, 202) << test->body << fleet.engine().LogTail();
  const std::string id = json::parse(test->body)["command"];

  Result<http::ClientResponse> listed = fleet.Console("GET", "/api/nodes/" + p->node.ID + "/commands");
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->body.find(id), std::string::npos) << listed->body;

  commands::NodeCommand done;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        Result<commands::NodeCommand> c =
            commands::CommandStore(fleet.store()).CommandByCommandID(Context::Background(), id);
        if (c.ok()) done = *c;
        return c.ok() && c->Terminal();
      },
      seconds(60), std::chrono::milliseconds(50)))
      << done.Status << "\n" << (*agent)->LogTail();
  EXPECT_EQ(done.Status, "succeeded") << done.Result << "\n" << (*agent)->LogTail();

  Result<http::ClientResponse> roles = fleet.Console("GET", base);
  ASSERT_TRUE(roles.ok());
  const json role = json::parse(roles->body)["assigned"][0];
  EXPECT_EQ(role["state"], "ok") << roles->body;
  EXPECT_EQ(role["state_msg"], "pg 16 accepts connections");
}

}  // namespace
}  // namespace quarnel
