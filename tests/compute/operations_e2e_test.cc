// The engine as start-up builds it, with a fake compute provider behind its
// extension calls: an operator provisions a server as a node, powers it off
// by an operation that the engine's settler follows to its end on the fake
// clock, deletes the server and then the node, all over the console API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "events/feed.h"
#include "marketplace/store.h"
#include "testing/fake_providers.h"
#include "tests/commercial/engine.h"

namespace quarnel {
namespace {

using commercial::testing::InProcessEngine;
using nlohmann::json;

constexpr int64_t kT0 = 1'760'000'000'000;
// How long the settler's pass may take on a loaded machine.
constexpr auto kPassBound = std::chrono::seconds(120);

TEST(ComputeOperations, AnOperatorProvisionsPowersOffAndDeletesAServer) {
  testing::FakeProviders providers;
  Result<std::unique_ptr<InProcessEngine>> started = InProcessEngine::Start(kT0, &providers);
  ASSERT_TRUE(started.ok()) << started.error().message();
  InProcessEngine& engine = **started;
  const Context ctx = Context::Background();
  ASSERT_FALSE(marketplace::ExtensionStore(engine.store())
                   .InstallExtension(ctx, "cloud", "Cloud", "1.0.0",
                                     R"({"id":"cloud","implements":"compute-provider@1"})", "{}", "t"));
  testing::FakeCompute& cloud = providers.Compute("cloud");

  panel::testing::Reply made = engine.Call("POST", "/api/compute/cloud/provision",
                                           json{{"account", "main"},
                                                {"name", "edge-1"},
                                                {"offer", "small"},
                                                {"location", "fsn1"},
                                                {"server_type", "cx22"},
                                                {"image", "debian-12"}}
                                               .dump());
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body["node"]["status"], "pending");
  EXPECT_EQ(made.body["origin"]["source"], "created");
  const std::string node = made.body["node"]["id"];
  const std::string ref = made.body["server"]["provider_ref"];
  EXPECT_EQ(cloud.Server(ref)["node_id"], node);

  panel::testing::Reply halt = engine.Call("POST", "/api/nodes/" + node + "/origin/power", R"({"action":"halt"})");
  EXPECT_EQ(halt.status, 400);
  EXPECT_EQ(halt.body["error"], "action must be start, stop or reboot");
  EXPECT_EQ(engine.Call("GET", "/api/nodes/" + node + "/provider-ops").body, json::parse(R"({"ops":[],"total":0})"));

  cloud.PendFor("poweroff", 1);
  panel::testing::Reply off = engine.Call("POST", "/api/nodes/" + node + "/origin/power", R"({"action":"stop"})");
  ASSERT_EQ(off.status, 202) << off.text;
  EXPECT_EQ(off.body["op"]["status"], "running");

  // The settler's first pass falls due 3 s after start, on the engine's
  // clock; each committed change is a cue to look again.
  events::Subscription<events::Change> changes = engine.built().feed->Subscribe();
  engine.AdvanceTo(engine.clock().NowMillis() + 3000);
  auto [bound, end_bound] = WithTimeout(ctx, kPassBound, SystemTime());
  std::string status;
  while (!bound.Done()) {
    panel::testing::Reply ops = engine.Call("GET", "/api/nodes/" + node + "/provider-ops");
    ASSERT_EQ(ops.status, 200) << ops.text;
    status = ops.body["ops"][0].value("status", "");
    if (status != "running") break;
    auto [wait, end_wait] = WithTimeout(bound, std::chrono::seconds(1), SystemTime());
    (void)changes.channel->Receive(wait);
    end_wait();
  }
  end_bound();
  changes.cancel();
  EXPECT_EQ(status, "done");
  EXPECT_EQ(cloud.Server(ref)["status"], "off");
  EXPECT_EQ(engine.Call("GET", "/api/nodes/" + node + "/origin").body["origin"]["attrs"]["status"], "off");

  panel::testing::Reply deleted = engine.Call("POST", "/api/nodes/" + node + "/origin/delete-server");
  ASSERT_EQ(deleted.status, 202) << deleted.text;
  EXPECT_EQ(deleted.body["status"], "done");
  EXPECT_TRUE(cloud.Server(ref).is_null());
  EXPECT_EQ(engine.Call("GET", "/api/nodes/" + node + "/origin").body["origin"], nullptr);

  panel::testing::Reply removed = engine.Call("DELETE", "/api/nodes/" + node);
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(engine.Call("GET", "/api/nodes/" + node).status, 404);
  panel::testing::Reply kept = engine.Call("GET", "/api/nodes/" + node + "/provider-ops");
  EXPECT_EQ(kept.body["total"], 2) << "operations outlive their node";
}

}  // namespace
}  // namespace quarnel
