// A plan revision published over the console of an engine built from
// start-up's phases: the test extension, installed from a signed bundle, is
// the compute provider that owns the plan's virtual servers, prices them
// from its "offers" and checks the priced config with "validate_grant".
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "engine.h"
#include "marketplace/store.h"
#include "panel/frame.h"
#include "testing/bundles.h"

namespace quarnel::commercial::testing {
namespace {

// Follows a price from an extension's answer into a stored plan. The test scripts the extension
// through its data rows: JSON put under "reply:" and a method name is what it answers, and the row
// under "seen:" shows what it was asked. The replies therefore have to be in place before the
// revision is published, and the "seen:" row is read only afterwards.
constexpr const char* kProvider = "test.compute";

TEST(PlansE2E, ARevisionIsPricedFromItsProvidersOffers) {
  // The test needs both the built module and a signing key; where either is absent it is skipped
  // rather than failed.
  if (quarnel::testing::TestExtModule().empty()) GTEST_SKIP() << "no test extension module in this build";
  Result<trust::Signer> key = quarnel::testing::DevReleaseKey();
  if (!key.ok()) GTEST_SKIP() << key.error().message();
  Result<std::unique_ptr<InProcessEngine>> started = InProcessEngine::Start(1'700'000'000'000);
  ASSERT_TRUE(started.ok()) << started.error().message();
  InProcessEngine& e = **started;
  const std::vector<std::string> missing = e.built().frame->MissingHandlers();
  for (const char* route : {"POST /api/plans/{id}/revisions", "GET /api/plan-groups", "POST /api/organizations/{id}/credit",
                            "PUT /api/settings/retention"}) {
    // The list holds std::string and route is a const char*, so std::count compares the text and
    // not the pointers.
    EXPECT_EQ(std::count(missing.begin(), missing.end(), route), 0) << route;
  }

  // The manifest names the resource plain "vps_count"; the revision below has to use it with the
  // extension's id in front, "test.compute.vps_count".
  const std::string manifest = quarnel::testing::TestManifest(
      kProvider, "1.0.0", "compute-provider@1", R"("capabilities":["data@1"],"resources":[{"key":"vps_count"}])");
  Result<marketplace::Bundle> bundle =
      quarnel::testing::SignedBundle(*key, {manifest, quarnel::testing::TestExtModule(), "", ""});
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  panel::testing::Reply installed = e.Call("POST", "/api/marketplace/install-bundle", json::Encode(*bundle));
  ASSERT_EQ(installed.status, 200) << installed.body;
  const marketplace::ExtensionStore data(e.store());
  const Context ctx = Context::Background();
  // The two offers differ in both price and period, and the wanted one comes second: taking the
  // first by mistake would give 9000 a month instead of 1234 an hour.
  ASSERT_FALSE(data.ExtDataPut(
      ctx, kProvider, "reply:offers",
      R"({"offers":[{"key":"large","price_usd_minor":9000,"price_period":"month"},)"
      R"({"key":"small","label":"Small","location":"fsn1","server_type":"cx11","image":"debian-12",)"
      R"("price_usd_minor":1234,"price_period":"hour"}]})"));
  ASSERT_FALSE(data.ExtDataPut(ctx, kProvider, "reply:validate_grant", R"({"ok":true})"));

  panel::testing::Reply group = e.Call("POST", "/api/plan-groups", R"({"name":"Servers"})");
  ASSERT_EQ(group.status, 200) << group.body;
  panel::testing::Reply plan = e.Call(
      "POST", "/api/plans", nlohmann::json{{"name", "VPS S"}, {"group_id", group.body["group_id"]}}.dump());
  ASSERT_EQ(plan.status, 200) << plan.body;
  const std::string id = plan.body.value("plan_id", "");
  // The config sent holds only "cpu" and no price. The placement names the offer "small", from
  // which 1234 and "hour" must be added.
  const std::string revision = R"({"settings":{"recurrent_fee_minor":500},"resources":[{)"
                               R"("resource_key":"test.compute.vps_count","max_qty":1,"enforcement":"hard",)"
                               R"("cost_owner":"platform","invoice_party":"platform","billing_model":"included",)"
                               R"("rating":"extension","config":{"cpu":2},)"
                               R"("placement":{"provider_ext":"test.compute","offer":"small"}}]})";
  panel::testing::Reply published = e.Call("POST", "/api/plans/" + id + "/revisions", revision);
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(published.body, nlohmann::json::parse(R"({"revision":1})"));

  // The extension checked the priced config, and that is what was stored.
  Result<std::optional<std::string>> seen = data.ExtDataGet(ctx, kProvider, "seen:validate_grant");
  // A successful read with no value would mean the extension was never asked, so both are checked
  // before the double dereference.
  ASSERT_TRUE(seen.ok() && seen->has_value());
  // Parsed values are compared, so key order is free, but an extra key would fail: the offer's
  // label, location, server type and image must not leak into the config.
  EXPECT_EQ(nlohmann::json::parse(**seen),
            nlohmann::json::parse(R"({"config":{"cpu":2,"price_period":"hour","price_usd_minor":1234},)"
                                  R"("resource_key":"test.compute.vps_count"})"));
  panel::testing::Reply detail = e.Call("GET", "/api/plans/" + id);
  ASSERT_EQ(detail.status, 200);
  // No separate activation call is made; the plan reads as active once its revision is published.
  EXPECT_EQ(detail.body["plan"]["status"], "active");
  ASSERT_EQ(detail.body["revisions"].size(), 1u);
  // nlohmann::json sorts object keys by default, which makes the dumped text stable enough to
  // compare as a string.
  EXPECT_EQ(detail.body["revisions"][0]["resources"][0]["config"].dump(),
            R"({"cpu":2,"price_period":"hour","price_usd_minor":1234})");
}

}  // namespace
}  // namespace quarnel::commercial::testing
