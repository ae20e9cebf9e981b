// The engine as start-up builds it, with a fake compute provider behind its
// extension calls: an operator lists the providers, discovers the
// provider's servers, binds one to the node that reported its address,
// verifies the binding and unbinds it, all over the console API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "marketplace/store.h"
#include "testing/fake_providers.h"
#include "tests/commercial/engine.h"

namespace quarnel {
namespace {

using commercial::testing::InProcessEngine;
using nlohmann::json;

// Takes one node through the whole life of a provider binding, each step relying on state that the
// step before left in the engine's store or in the fake provider. The node has to report its
// address before discovery runs, because the match is worked out from that report. The discovery
// result before the binding, after it, and the provider's own record of the server show the change
// from both sides. The release at the end must clear both sides again. kT0 is the clock's start in
// milliseconds.
constexpr int64_t kT0 = 1'760'000'000'000;

TEST(ComputeDiscovery, AnOperatorBindsADiscoveredServerAndLetsItGo) {
  testing::FakeProviders providers;
  Result<std::unique_ptr<InProcessEngine>> started = InProcessEngine::Start(kT0, &providers);
  ASSERT_TRUE(started.ok()) << started.error().message();
  InProcessEngine& engine = **started;
  const Context ctx = Context::Background();
  // InstallExtension returns an Error, which converts to true when it holds a failure, so
  // ASSERT_FALSE here demands success.
  ASSERT_FALSE(marketplace::ExtensionStore(engine.store())
                   .InstallExtension(ctx, "cloud", "Cloud", "1.0.0",
                                     R"({"id":"cloud","implements":"compute-provider@1","slug":"cloud"})", "{}", "t"));
  testing::FakeCompute& cloud = providers.Compute("cloud");
  // The first address is the one that the node reports below; the second is a range that matches
  // none of its interfaces.
  const json server = {{"provider_ref", "srv-7"}, {"name", "web-7"},   {"status", "running"},
                       {"addresses", {"203.0.113.7", "10.0.0.0/8"}}, {"location", "fsn1"}, {"managed", true}};
  cloud.AddServer(server);
  cloud.AddServer({{"provider_ref", "srv-8"}, {"name", "db-8"}, {"managed", true}});

  EXPECT_EQ(engine.Call("GET", "/api/compute/providers").body,
            json::parse(R"({"providers":[{"ext_id":"cloud","name":"Cloud","version":"1.0.0","slug":"cloud"}]})"));

  panel::testing::Reply created = engine.Call("POST", "/api/nodes", R"({"name":"edge"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string node = created.body["node"]["id"];
  fleet::HealthReport health;
  health.NodeID = node;
  health.Snapshot = json{{"network", {{{"name", "eth0"}, {"addrs", {"203.0.113.7/24", "fe80::7/64"}}}}}}.dump();
  // T is in seconds: 1,760,000,000,000 ms / 1000 = 1,760,000,000.
  health.T = kT0 / 1000;
  health.Hostname = "edge.internal";
  ASSERT_FALSE(fleet::TelemetryStore(engine.store()).ReportHealth(ctx, health));

  panel::testing::Reply found = engine.Call("POST", "/api/compute/cloud/discover", R"({"account":"main"})");
  ASSERT_EQ(found.status, 200) << found.body;
  ASSERT_EQ(found.body["servers"].size(), 2u);
  const json& seen = found.body["servers"][0];
  EXPECT_EQ(seen["provider_ref"], "srv-7");
  EXPECT_EQ(seen["matches"], json::parse(R"([{"node_id":")" + node + R"(","name":"edge","via":"address"}])"));
  EXPECT_FALSE(seen.contains("bound_node"));

  // The attributes are the server's description without its ref, which the request carries as a
  // field of its own.
  json attrs = server;
  attrs.erase("provider_ref");
  panel::testing::Reply bound = engine.Call("PUT", "/api/nodes/" + node + "/origin",
                                            json{{"ext_id", "cloud"},
                                                 {"account", "main"},
                                                 {"provider_ref", "srv-7"},
                                                 {"region", "fsn1"},
                                                 {"attrs", attrs},
                                                 {"source", "discovered"}}
                                                .dump());
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.body["adopted"], true);
  // Adoption writes to the provider too: its server now names the node.
  EXPECT_EQ(cloud.Server("srv-7")["node_id"], node);

  panel::testing::Reply again = engine.Call("POST", "/api/compute/cloud/discover", R"({"account":"main"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["servers"][0]["bound_node"], json({{"node_id", node}, {"name", "edge"}}));

  panel::testing::Reply verified = engine.Call("POST", "/api/nodes/" + node + "/origin/verify");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.body["server"]["provider_ref"], "srv-7");
  // The attrs sent with the binding held no node_id, so finding one here means that the stored
  // description was updated after the request.
  panel::testing::Reply origin = engine.Call("GET", "/api/nodes/" + node + "/origin");
  ASSERT_EQ(origin.status, 200) << origin.body;
  EXPECT_EQ(origin.body["origin"]["region"], "fsn1");
  EXPECT_EQ(origin.body["origin"]["attrs"]["node_id"], node) << "the provider's description after the adoption";

  panel::testing::Reply released = engine.Call("DELETE", "/api/nodes/" + node + "/origin");
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(released.body, json({{"ok", true}, {"released", true}}));
  // The server was added with managed set to true; the release has to take that mark away at the
  // provider, not just drop the engine's row.
  EXPECT_FALSE(cloud.Server("srv-7").contains("managed"));
  EXPECT_EQ(engine.Call("GET", "/api/nodes/" + node + "/origin").body["origin"], nullptr);
}

}  // namespace
}  // namespace quarnel
