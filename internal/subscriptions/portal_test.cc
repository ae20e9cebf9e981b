/*
 * Tests the portal reads against a test database seeded by the fixture, from the list's limit and
 * order to its JSON, its empty-id guard and its behaviour when a read fails. Each test inserts its
 * own subscriptions and calls through views(). The failure cases build separate views over a
 * Recording store that is given a piece of SQL text, so that one chosen read goes wrong.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "billing/periods.h"
#include "store/errors.h"
#include "subscriptions/store.h"
#include "subscriptions/testing_objects.h"
#include "subscriptions/testing_views.h"

namespace quarnel::subscriptions {
namespace {

using testing::SubRow;

// Two organisations and two plans shared by the tests. Only plan_a has money_back_days, so a
// subscription on plan_b has no money-back end to show.
class PortalTest : public testing::ViewsDbTest {
 protected:
  void SetUp() override {
    ViewsDbTest::SetUp();
    Org("org_a", "Acme");
    Org("org_res", "Resell Ltd");
    Plan("plan_a", "Pro", R"({"billing_type":"paid","money_back_days":14})");
    Plan("plan_b", "Basic", R"({"billing_type":"paid"})");
  }
};

TEST_F(PortalTest, OverviewListsTheOwnersTwoHundredNewest) {
  std::vector<std::string> batch;
  // Created rises with the number, and 250 rows exceed the limit of 200 by 50. Newest first
  // therefore runs from sub_250 down to sub_051, and sub_001 to sub_050 fall off.
  for (int64_t i = 1; i <= 250; ++i) {
    batch.push_back(
        SubInsert({.ID = "sub_" + testing::Padded(i, 3), .Owner = "org_a", .Payer = "org_a", .Created = i}));
  }
  Batch(batch);
  // Paid for by org_a but owned by another: not org_a's.
  Sub({.ID = "sub_paid_only", .Owner = "org_res", .Payer = "org_a", .Created = 999});

  auto list = views().PortalOverview(ctx_, "org_a");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Stops the test on a wrong size, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().SubID, "sub_250");
  EXPECT_EQ(list->back().SubID, "sub_051");
}

TEST_F(PortalTest, OverviewShowsTheProviderTrialAndMoneyBackWindow) {
  Sub({.ID = "sub_own", .Owner = "org_a", .Payer = "org_a", .Created = 3000, .Plan = "plan_b"});
  // No plan is named, and the expected JSON shows plan_a, the helper's default.
  Sub({.ID = "sub_resold",
       .Owner = "org_a",
       .Payer = "org_res",
       .Status = "trialing",
       .Created = 2000,
       .TrialEndsAt = 9000});
  // org_gone is never created, so its name cannot be resolved: the row is still provider managed,
  // but without provider_name.
  Sub({.ID = "sub_gone_payer", .Owner = "org_a", .Payer = "org_gone", .Created = 1000, .Plan = "plan_b"});
  // The plan does not exist either, yet the row must stay in the list with an empty plan_name.
  Sub({.ID = "sub_no_payer", .Owner = "org_a", .Created = 500, .Plan = "plan_missing"});

  auto list = views().PortalOverview(ctx_, "org_a");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Comparing the whole text also pins the order of rows and the fields left out when zero, false
  // or empty. The money-back end of sub_resold is its Created of 2000 plus 14 days in
  // milliseconds.
  EXPECT_EQ(json::Encode(*list),
            R"([{"sub_id":"sub_own","plan_id":"plan_b","plan_name":"Basic","status":"active"},)" +
                Format(R"({"sub_id":"sub_resold","plan_id":"plan_a","plan_name":"Pro","status":"trialing",)"
                       R"("trial_ends_at":9000,"money_back_until_ms":%d,"provider_managed":true,)"
                       R"("provider_name":"Resell Ltd"},)",
                       2000 + 14 * billing::kDayMillis) +
                R"({"sub_id":"sub_gone_payer","plan_id":"plan_b","plan_name":"Basic","status":"active",)"
                R"("provider_managed":true},)"
                R"({"sub_id":"sub_no_payer","plan_id":"plan_missing","plan_name":"","status":"active"}])");
}

TEST_F(PortalTest, OverviewOfNoOrganisationListsNothing) {
  // This row has an empty owner, so a list without the owner filter, or one matching the empty id,
  // would return it.
  Sub({.ID = "sub_1", .Owner = "", .Payer = ""});
  auto list = views().PortalOverview(ctx_, "");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_F(PortalTest, OverviewFailsOnlyOnTheList) {
  Sub({.ID = "sub_1", .Owner = "org_a", .Payer = "org_res"});
  // The text matches the owner-filtered list query, the one read whose error PortalOverview
  // returns.
  EXPECT_FALSE(subscriptions::testing::SubscriptionObjects(*Recording("FROM subscriptions WHERE owner_org"))
                   .views.PortalOverview(ctx_, "org_a")
                   .ok());

  // Here the list can be read but the plan's terms cannot. The subscription is on the default
  // plan, which has a money-back window, so the 0 below stands for the failed lookup; on plan_b it
  // would be 0 anyway.
  auto no_lookups = subscriptions::testing::SubscriptionObjects(*Recording("FROM plan_revisions"))
                        .views.PortalOverview(ctx_, "org_a");
  ASSERT_TRUE(no_lookups.ok()) << no_lookups.error().message();
  ASSERT_EQ(no_lookups->size(), 1u);
  EXPECT_EQ((*no_lookups)[0].MoneyBackUntilMs, 0);
  EXPECT_EQ((*no_lookups)[0].ProviderName, "Resell Ltd");
}

TEST_F(PortalTest, OwnerAndProviderManagement) {
  Sub({.ID = "sub_own", .Owner = "org_a", .Payer = "org_a"});
  Sub({.ID = "sub_empty_payer", .Owner = "org_a", .Payer = ""});
  Sub({.ID = "sub_resold", .Owner = "org_a", .Payer = "org_res"});

  // The payer equal to the owner, empty, and different: only the last is managed, and only then is
  // PayerOrg filled.
  const struct {
    const char* sub;
    bool managed;
    const char* payer;
  } cases[] = {
      {"sub_own", false, ""},
      {"sub_empty_payer", false, ""},
      {"sub_resold", true, "org_res"},
  };
  for (const auto& c : cases) {
    auto m = views().SubProviderManaged(ctx_, c.sub);
    ASSERT_TRUE(m.ok()) << c.sub << ": " << m.error().message();
    EXPECT_EQ(m->Managed, c.managed) << c.sub;
    EXPECT_EQ(m->PayerOrg, c.payer) << c.sub;
  }
  auto unknown = views().SubProviderManaged(ctx_, "sub_missing");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.error(), store::ErrNoSuchSubscription));

  auto owner = views().SubscriptionOwner(ctx_, "sub_resold");
  ASSERT_TRUE(owner.ok());
  // The fallback makes a missing owner fail the comparison instead of reading an empty optional.
  // The owner must be org_a, not the payer org_res.
  EXPECT_EQ(owner->value_or("none"), "org_a");
  auto none = views().SubscriptionOwner(ctx_, "sub_missing");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // A failed read must be an error, distinct from the empty answer an unknown id gets just above.
  EXPECT_FALSE(subscriptions::testing::SubscriptionObjects(*Recording("FROM subscriptions"))
                   .views.SubscriptionOwner(ctx_, "sub_own")
                   .ok());
}

}  // namespace
}  // namespace quarnel::subscriptions
