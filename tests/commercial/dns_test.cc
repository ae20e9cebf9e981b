// DNS zones on an engine built from the console's start-up phases: the
// test extension, installed from a signed bundle, is the zones' DNS
// provider and answers from its own "data@1"; a zone is registered and
// verified over HTTP, and two reservations of one name racing each other
// leave one ledger row.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "dns/store.h"
#include "engine.h"
#include "marketplace/store.h"
#include "panel/frame.h"
#include "testing/bundles.h"

namespace quarnel::commercial::testing {
namespace {

// The manifest, the replies stored for the extension and the request bodies below, which spell the
// id out, must all agree on it.
constexpr const char* kProvider = "test.dns";

TEST(DNSZonesE2E, AZoneIsVerifiedAtItsProviderAndATakenNameIsRefused) {
  if (quarnel::testing::TestExtModule().empty()) GTEST_SKIP() << "no test extension module in this build";
  Result<trust::Signer> key = quarnel::testing::DevReleaseKey();
  if (!key.ok()) GTEST_SKIP() << key.error().message();
  Result<std::unique_ptr<InProcessEngine>> started = InProcessEngine::Start(1'700'000'000'000);
  ASSERT_TRUE(started.ok()) << started.error().message();
  InProcessEngine& e = **started;
  // Start-up registered the zones' routes with the rest.
  const std::vector<std::string> missing = e.built().frame->MissingHandlers();
  for (const char* route : {"GET /api/dns/zones", "POST /api/dns/zones/{id}/verify"}) {
    EXPECT_EQ(std::count(missing.begin(), missing.end(), route), 0) << route;
  }

  const std::string manifest =
      quarnel::testing::TestManifest(kProvider, "1.0.0", "dns-provider@1", R"("capabilities":["data@1"])");
  Result<marketplace::Bundle> bundle =
      quarnel::testing::SignedBundle(*key, {manifest, quarnel::testing::TestExtModule(), "", ""});
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  panel::testing::Reply installed = e.Call("POST", "/api/marketplace/install-bundle", json::Encode(*bundle));
  ASSERT_EQ(installed.status, 200) << installed.body;
  const marketplace::ExtensionStore data(e.store());
  const Context ctx = Context::Background();
  // The extension's answers are planted in its own data. An account may be a bare string or an
  // object: "spare" serves as its own label while "acct-main" goes by "Main", which is why the
  // refusal below reads "(spare, Main)".
  ASSERT_FALSE(data.ExtDataPut(ctx, kProvider, "reply:accounts",
                               R"({"accounts":["spare",{"id":"acct-main","label":"Main"}]})"));
  // This one reply serves whichever account is asked about, which makes the unbound zone
  // ambiguous. It lists only example.com., so shop.example.com has to match through its parent.
  ASSERT_FALSE(data.ExtDataPut(ctx, kProvider, "reply:zones",
                               R"({"zones":[{"provider_ref":"pz-1","name":"example.com."}]})"));

  // Spaces, capitals and the trailing dot must all go before the name is stored: "
  // Shop.Example.COM. " becomes shop.example.com, so the plain spelling posted next is a
  // duplicate.
  panel::testing::Reply created = e.Call(
      "POST", "/api/dns/zones", R"({"zone":" Shop.Example.COM. ","provider_ext":"test.dns","offer_subdomains":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body.value("zone_id", "");
  EXPECT_EQ(e.Call("POST", "/api/dns/zones", R"({"zone":"shop.example.com"})").body.value("error", ""),
            "store: that zone is already registered");

  // Both accounts list the parent: the verification names them both.
  panel::testing::Reply twice = e.Call("POST", "/api/dns/zones/" + id + "/verify");
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(twice.body.value("error", ""),
            "the zone matches in more than one account (spare, Main) \u2014 bind it to one explicitly");
  // Bound to one account, the zone is verified with it alone.
  ASSERT_EQ(e.Call("PATCH", "/api/dns/zones/" + id,
                   R"({"provider_ext":"test.dns","provider_account":"acct-main","offer_subdomains":true})")
                .status,
            200);
  panel::testing::Reply verified = e.Call("POST", "/api/dns/zones/" + id + "/verify");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.body, nlohmann::json::parse(
                               R"({"ok":true,"provider_zone_ref":"pz-1","account":"acct-main","project_zones":1})"));
  Result<std::optional<std::string>> seen = data.ExtDataGet(ctx, kProvider, "seen:zones");
  ASSERT_TRUE(seen.ok() && seen->has_value());
  EXPECT_EQ(nlohmann::json::parse(**seen), nlohmann::json::parse(R"({"account":"acct-main"})"));

  panel::testing::Reply listed = e.Call("GET", "/api/dns/zones");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["zones"].size(), 1u);
  EXPECT_EQ(listed.body["zones"][0]["zone"], "shop.example.com");
  EXPECT_EQ(listed.body["zones"][0]["provider_zone_ref"], "pz-1");

  // Two signups reserve one name at once, from two engine processes: the
  // second's batch comes after the first committed.
  Result<std::unique_ptr<store::Store>> other = e.SecondStore();
  ASSERT_TRUE(other.ok()) << other.error().message();
  // Starts as an error, so that if the hook never meets the insert, the check on first fails
  // instead of the race passing untested.
  Result<std::string> first = Error::New("not reserved");
  bool raced = false;
  // The hook runs inside the second reservation, with the engine's hook lock held. It can write
  // here because `other` was opened without a hook; a write through e.store() would come back to
  // the same lock.
  e.SetBatchHook([&](std::string_view text) {
    // Only the atomic batch that inserts a record sets off the race; other texts pass untouched.
    // Once raced is set, later inserts pass too, so a batch sent again does not repeat the first
    // reservation.
    if (raced || !text.starts_with("ATOMIC") || text.find("INSERT INTO dns_records") == std::string_view::npos) {
      return Error();
    }
    raced = true;
    first = dns::DNSStore(**other, nullptr).AddDNSRecord(ctx, {id, "myshop", "CNAME", "", 300, "", "sub_a"},
                                                         "signup:a@example.net");
    return Error();
  });
  // When the hook fires, this call is already sending its insert, so a check made before that
  // cannot have seen the row for sub_a; the refusal has to come from the batch or after it.
  // "MyShop" against "myshop" also shows that case does not make a name different.
  Result<std::string> second = dns::DNSStore(e.store(), nullptr)
                                   .AddDNSRecord(ctx, {id, "MyShop", "CNAME", "", 300, "", "sub_b"},
                                                 "signup:b@example.net");
  // The hook holds references to this test's locals, and the engine, declared earlier, is
  // destroyed after them; the hook must be gone before they are.
  e.SetBatchHook(nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(Is(second.error(), dns::ErrNameInUse)) << second.error().message();
  panel::testing::Reply records = e.Call("GET", "/api/dns/zones/" + id + "/records");
  ASSERT_EQ(records.body["records"].size(), 1u) << records.body;
  EXPECT_EQ(records.body["records"][0]["record_id"], *first);
  EXPECT_EQ(records.body["records"][0]["sub_id"], "sub_a");

  // A zone with a record left is not deleted, and the reply counts the 1 reference. Once the
  // winning record is removed, the same request goes through.
  panel::testing::Reply kept = e.Call("DELETE", "/api/dns/zones/" + id);
  EXPECT_EQ(kept.status, 409);
  EXPECT_EQ(kept.body["references"]["records"], 1);
  ASSERT_FALSE(dns::DNSStore(e.store(), nullptr).RemoveDNSRecord(ctx, *first, "operator"));
  EXPECT_EQ(e.Call("DELETE", "/api/dns/zones/" + id).body, nlohmann::json({{"ok", true}}));
  (*other)->Close();
}

}  // namespace
}  // namespace quarnel::commercial::testing
