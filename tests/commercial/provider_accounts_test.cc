// Provider accounts on an engine built from the console's start-up phases:
// the test extension, installed from a signed bundle, keeps the account; a
// zone bound to it keeps it from being removed over HTTP, and once the zone
// is rebound the extension is asked to forget it and the event log says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "engine.h"
#include "marketplace/store.h"
#include "panel/frame.h"
#include "panel/route_table.h"
#include "testing/bundles.h"

namespace quarnel::commercial::testing {
namespace {

// Moves one DNS zone from account "a" to account "b" and tries to delete "a" before and after. The
// extension's data rows serve as script and probe: "reply:remove_account" is its prepared answer,
// and "seen:remove_account" appears once it has been asked. That row's absence after the refusal
// shows that references are checked before the extension is called, so the first delete must come
// before the rebind.
constexpr const char* kProvider = "test.dns";

TEST(ProviderAccountsE2E, AnAccountIsRemovedOnceNoZoneUsesIt) {
  if (quarnel::testing::TestExtModule().empty()) GTEST_SKIP() << "no test extension module in this build";
  Result<trust::Signer> key = quarnel::testing::DevReleaseKey();
  if (!key.ok()) GTEST_SKIP() << key.error().message();
  Result<std::unique_ptr<InProcessEngine>> started = InProcessEngine::Start(1'700'000'000'000);
  ASSERT_TRUE(started.ok()) << started.error().message();
  InProcessEngine& e = **started;
  // Start-up installed the accounts' routes beside the zones'; no row
  // still names the zones' old feature.
  const std::vector<std::string> missing = e.built().frame->MissingHandlers();
  for (const char* route : {"GET /api/dns/zones", "GET /api/providers/{ext}/accounts/{account}/references",
                            "DELETE /api/providers/{ext}/accounts/{account}"}) {
    EXPECT_EQ(std::count(missing.begin(), missing.end(), route), 0) << route;
  }
  // Listing pointers lets one loop walk both route tables without copying them.
  for (const auto* table : {&panel::CoreRoutes(), &panel::CommercialRoutes()}) {
    for (const panel::RouteSpec& row : *table) EXPECT_NE(row.feature, "dns") << row.pattern;
  }

  const std::string manifest =
      quarnel::testing::TestManifest(kProvider, "1.0.0", "dns-provider@1", R"("capabilities":["data@1"])");
  Result<marketplace::Bundle> bundle =
      quarnel::testing::SignedBundle(*key, {manifest, quarnel::testing::TestExtModule(), "", ""});
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  ASSERT_EQ(e.Call("POST", "/api/marketplace/install-bundle", json::Encode(*bundle)).status, 200);
  const marketplace::ExtensionStore data(e.store());
  const Context ctx = Context::Background();
  // The answer has to be stored before the delete that succeeds; an empty object is enough for the
  // extension to agree.
  ASSERT_FALSE(data.ExtDataPut(ctx, kProvider, "reply:remove_account", "{}"));

  // No call creates account "a"; the zone's provider_ext and provider_account pair is the
  // reference that blocks the delete.
  panel::testing::Reply created = e.Call(
      "POST", "/api/dns/zones", R"({"zone":"shop.example.com","provider_ext":"test.dns","provider_account":"a"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body.value("zone_id", "");

  panel::testing::Reply refused = e.Call("DELETE", "/api/providers/test.dns/accounts/a");
  EXPECT_EQ(refused.status, 409);
  // The whole body is compared, so the kinds without references must still be present as empty
  // lists. They are written json::array() because an empty brace pair would build null. The extra
  // braces around the zone make a list of one object.
  EXPECT_EQ(refused.body, nlohmann::json({{"error",
                                           "this account is still referenced by 1 DNS zone \u2014 "
                                           "rebind them to another account first"},
                                          {"references",
                                           {{"zones", {{{"id", id}, {"name", "shop.example.com"}}}},
                                            {"nodes", nlohmann::json::array()},
                                            {"offers", nlohmann::json::array()}}}}));
  Result<std::optional<std::string>> asked = data.ExtDataGet(ctx, kProvider, "seen:remove_account");
  ASSERT_TRUE(asked.ok());
  // A refused delete must leave the extension unasked, or it could forget an account that a zone
  // still uses.
  EXPECT_FALSE(asked->has_value());

  // The zone is kept and only its account changes, which is enough to free "a".
  ASSERT_EQ(e.Call("PATCH", "/api/dns/zones/" + id, R"({"provider_ext":"test.dns","provider_account":"b"})").status,
            200);
  // Comparing raw text also pins what parsing would hide: the order zones, nodes, offers and the
  // closing newline.
  EXPECT_EQ(e.Call("GET", "/api/providers/test.dns/accounts/a/references").text,
            R"({"zones":[],"nodes":[],"offers":[]})"
            "\n");
  panel::testing::Reply removed = e.Call("DELETE", "/api/providers/test.dns/accounts/a");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, nlohmann::json({{"ok", true}}));
  // The same key that was empty after the refusal is read again, so a value here can only come
  // from the second delete.
  asked = data.ExtDataGet(ctx, kProvider, "seen:remove_account");
  ASSERT_TRUE(asked.ok() && asked->has_value());
  EXPECT_EQ(nlohmann::json::parse(**asked), nlohmann::json({{"account", "a"}}));

  panel::testing::Reply log = e.Call("GET", "/api/events?aggregate=extension&aggregate_id=test.dns");
  ASSERT_EQ(log.status, 200) << log.body;
  const nlohmann::json& events = log.body["events"];
  // The extension's log may hold other events, so the removal is found by its type and not by its
  // position.
  auto it = std::find_if(events.begin(), events.end(),
                         [](const nlohmann::json& ev) { return ev["type"] == "provider.account_removed"; });
  // The iterator is dereferenced below, so a missing event has to stop the test here, with the log
  // printed.
  ASSERT_NE(it, events.end()) << log.body;
  // No request in this test names an actor, yet the event must record the operator.
  EXPECT_EQ((*it)["actor"], InProcessEngine::kOperator);
  EXPECT_EQ((*it)["data"], nlohmann::json({{"account", "a"}}));
}

}  // namespace
}  // namespace quarnel::commercial::testing
