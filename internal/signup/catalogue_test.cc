/*
 * Tests the signup catalogue at two levels. The first tests call intervalOptions and signupEdition
 * on specs built in memory, comparing their JSON. The CatalogueTest cases store zones, records and
 * plans in a test database, then query the signup store for the open plans, a subdomain check or
 * the facts of a signup. Hosted plans are simulated by adding plan ids to the set in hosted_,
 * which is what turns Cloud on.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dns/store.h"
#include "plans/store.h"
#include "signup/store.h"
#include "signup/testing_signup.h"

namespace quarnel::signup {
namespace {

using plans::PaymentInterval;

// Gives a missing value its own text, so that a plan left out for its price can't be confused with
// "[]", a plan without intervals.
std::string OptionsJSON(const plans::PlanSettings& s) {
  auto options = intervalOptions(s);
  return options ? json::Encode(*options) : "<left out>";
}

TEST(IntervalOptions, Vectors) {
  struct Case {
    const char* name;
    std::string period_unit;
    int64_t period_size, fee, setup;
    PaymentInterval interval;
    std::string want;
  };
  // A week of this fee is kMax * 233 / 1000. The product passes int64 although the quotient fits,
  // so the last case fails if the intermediate is narrowed; a year, at 12 * kMax, has no int64
  // result at all.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Fields that are zero drop out of the JSON, so the week case shows neither setup_fee_minor nor
  // save_percent. The fee scales by interval over plan period: a year against three months is 12 /
  // 3 = 4 times 1000, and two fortnights are 60 days against a 30-day month, so 2000. Discounts
  // come last: 50% off a setup fee of 500 leaves 250.
  const Case cases[] = {
      {"worked example: a year at 10% and 50% off",
       "month",
       1,
       1000,
       500,
       {"year", 1, 10, 50},
       R"([{"unit":"year","size":1,"recurrent_fee_minor":10800,"setup_fee_minor":250,"save_percent":10}])"},
      {"a week is 233 per mille of a month",
       "",
       0,
       1000,
       0,
       {"week", 1, 0, 0},
       R"([{"unit":"week","size":1,"recurrent_fee_minor":233}])"},
      {"a year against three months",
       "month",
       3,
       1000,
       0,
       {"year", 1, 0, 0},
       R"([{"unit":"year","size":1,"recurrent_fee_minor":4000}])"},
      {"an unknown unit counts 30 days",
       "month",
       1,
       1000,
       0,
       {"fortnight", 2, 0, 0},
       R"([{"unit":"fortnight","size":2,"recurrent_fee_minor":2000}])"},
      {"size 0 is shown as 1",
       "month",
       1,
       1000,
       0,
       {"month", 0, 0, 0},
       R"([{"unit":"month","size":1,"recurrent_fee_minor":1000}])"},
      {"a negative size is shown as 1",
       "month",
       1,
       1000,
       0,
       {"month", -2, 0, 0},
       R"([{"unit":"month","size":1,"recurrent_fee_minor":1000}])"},
      {"discounts clamp to 0..100",
       "month",
       1,
       1000,
       500,
       {"month", 1, 150, -5},
       R"([{"unit":"month","size":1,"recurrent_fee_minor":0,"setup_fee_minor":500,"save_percent":100}])"},
      {"an int64-max fee on a year leaves int64", "month", 1, kMax, 0, {"year", 1, 0, 0}, "<left out>"},
      {"an int64-max fee on a week fits",
       "month",
       1,
       kMax,
       0,
       {"week", 1, 0, 0},
       R"([{"unit":"week","size":1,"recurrent_fee_minor":2149045684587162763}])"},
  };
  for (const Case& c : cases) {
    plans::PlanSettings s;
    s.PeriodUnit = c.period_unit;
    s.PeriodSize = c.period_size;
    s.RecurrentFeeMinor = c.fee;
    s.SetupFeeMinor = c.setup;
    s.Intervals = {c.interval};
    EXPECT_EQ(OptionsJSON(s), c.want) << c.name;
  }
  plans::PlanSettings none;
  EXPECT_EQ(OptionsJSON(none), "[]") << "the plan's own period is no option";
}

TEST(SignupEdition, FirstGrantNamingOne) {
  // The grants are tried in order. The empty text, the array, the config without an edition and
  // the one whose limit is a string are each passed over; the fifth wins and the sixth is not
  // reached. The fourth also says "pro", so the limits are what prove that the fifth was used.
  plans::PlanSpec spec;
  for (const char* config :
       {"", "[1]", R"({"limits":{"sites":1}})", R"({"edition":"pro","limits":{"x":"many"}})",
        R"({"edition":"pro","limits":{"sites":5,"db":2},"other":true})", R"({"edition":"later"})"}) {
    plans::ResourceGrant g;
    g.Config.text = config;
    spec.Resources.push_back(g);
  }
  auto [edition, limits] = signupEdition(spec);
  EXPECT_EQ(edition, "pro");
  // "db" comes before "sites" although the config has them the other way round, because the limits
  // are collected in a sorted map. The unknown key "other" doesn't spoil the decode.
  EXPECT_EQ(json::Encode(limits), R"([{"key":"db","value":2},{"key":"sites","value":5}])");

  auto [no_edition, no_limits] = signupEdition(plans::PlanSpec{});
  EXPECT_EQ(no_edition, "");
  EXPECT_TRUE(no_limits.empty());
}

class CatalogueTest : public testing::SignupDbTest {
 protected:
  // A spec whose grants place on the zones in order.
  static plans::PlanSpec ZonedSpec(const std::vector<std::string>& zones) {
    plans::PlanSpec spec = OpenSpec();
    for (const std::string& z : zones) {
      plans::ResourceGrant g;
      g.ResourceKey = "core.disk";
      // The placement has to hold a value before the next line writes through it.
      g.Placement = plans::GrantPlacement{};
      g.Placement->DNSZoneID = z;
      spec.Resources.push_back(g);
    }
    return spec;
  }
};

// Stores eight plans and expects two back. Draft and retired plans fall to the status filter,
// plan_closed to SelfSignup, plan_capped to the trial check, plan_huge to its pricing and
// plan_no_revision to its missing spec.
TEST_F(CatalogueTest, ListsOnlyWhatIsOpen) {
  Zone("zone_off", "off.example.com", 0);
  Zone("zone_on", "apps.example.com");

  plans::PlanSpec full = ZonedSpec({"zone_on"});
  full.Settings.TrialDays = 14;
  full.Settings.SignupModeration = true;
  full.Settings.SetupFeeMinor = 500;
  full.Settings.PeriodUnit = "month";
  full.Settings.PeriodSize = 1;
  full.Settings.Intervals = {{"year", 1, 10, 50}};
  full.Resources[0].Config.text = R"({"edition":"pro","limits":{"sites":3}})";
  Plan("plan_full", full, "active", 1, "Full");
  hosted_->hosted.insert("plan_full");

  Plan("plan_later_zone", ZonedSpec({"zone_off", "zone_on"}));
  Plan("plan_draft", OpenSpec(), "draft", 0);
  Plan("plan_retired", OpenSpec(), "retired");
  plans::PlanSpec closed = OpenSpec();
  closed.Settings.SelfSignup = false;
  Plan("plan_closed", closed);
  plans::PlanSpec capped = OpenSpec();
  capped.Settings.TrialCostCapMinor = 100;
  Plan("plan_capped", capped);
  plans::PlanSpec huge = OpenSpec();
  // The monthly fee itself fits, but the yearly interval needs twelve times as much, so openPlan
  // returns no value and the plan disappears from the list without an error.
  huge.Settings.RecurrentFeeMinor = std::numeric_limits<int64_t>::max();
  huge.Settings.Intervals = {{"year", 1, 0, 0}};
  Plan("plan_huge", huge);
  Plan("plan_no_revision", OpenSpec(), "active", 0);
  // A head revision of 4 gets the plan past the test for 0, so the lookup of a revision that isn't
  // there is what must skip it.
  Exec("UPDATE plans SET head_revision = 4 WHERE plan_id = 'plan_no_revision'");

  auto open = signup().OpenSignupPlans(ctx_);
  ASSERT_TRUE(open.ok()) << open.error().message();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ(json::Encode((*open)[0]),
            R"({"plan_id":"plan_full","name":"Full","edition":"pro","billing_type":"paid","trial_days":14,)"
            R"("moderated":true,"group_id":"pg_web","group":"Web","setup_fee_minor":500,"recurrent_fee_minor":1000,)"
            R"("period_unit":"month","period_size":1,"subdomain_zone":"apps.example.com","cloud":true,)"
            R"("intervals":[{"unit":"year","size":1,"recurrent_fee_minor":10800,"setup_fee_minor":250,)"
            R"("save_percent":10}],"limits":[{"key":"sites","value":3}]})");
  // Only the first hostname zone names the catalogue's zone.
  EXPECT_EQ(json::Encode((*open)[1]),
            R"({"plan_id":"plan_later_zone","name":"plan_later_zone","edition":"","billing_type":"paid",)"
            R"("group_id":"pg_web","group":"Web","recurrent_fee_minor":1000})");
}

TEST_F(CatalogueTest, WithoutHostedInstancesNothingIsHosted) {
  Plan("plan_a", OpenSpec());
  // With a null hosted-instances pointer the listing must still succeed; the hosted shape then
  // counts as false.
  auto open = signup::testing::SignupObjects(*st_, nullptr).signup.OpenSignupPlans(ctx_);
  ASSERT_TRUE(open.ok()) << open.error().message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_FALSE((*open)[0].Cloud);
}

TEST_F(CatalogueTest, ZoneOffersSubdomainsOnlyForOne) {
  Zone("zone_1", "one.example.com", 1);
  Zone("zone_0", "zero.example.com", 0);
  Zone("zone_2", "two.example.com", 2);
  // The stored flag must be exactly 1: a 2 is treated as no offer. A zone that doesn't exist
  // answers false as well, since the method returns a plain bool.
  EXPECT_TRUE(signup().zoneOffersSubdomains(ctx_, "zone_1"));
  EXPECT_FALSE(signup().zoneOffersSubdomains(ctx_, "zone_0"));
  EXPECT_FALSE(signup().zoneOffersSubdomains(ctx_, "zone_2"));
  EXPECT_FALSE(signup().zoneOffersSubdomains(ctx_, "zone_missing"));
}

// Unlike the catalogue, which looks at the first hostname zone, this check goes through the zones
// of the plan and works with those that offer subdomains.
TEST_F(CatalogueTest, CheckSignupSubdomain) {
  Zone("zone_off", "off.example.com", 0);
  Zone("zone_a", "a.example.com");
  Zone("zone_b", "b.example.com");
  Record("zone_b", "taken", "TXT");
  Record("zone_off", "elsewhere", "CNAME");
  // The zone that offers nothing and the one that doesn't exist come first on purpose: both have
  // to be skipped for zone_a to name the host.
  Plan("plan_two", ZonedSpec({"zone_off", "zone_missing", "zone_a", "zone_b"}));
  Plan("plan_none", OpenSpec());
  Plan("plan_dark", ZonedSpec({"zone_off"}));
  Plan("plan_draft", ZonedSpec({"zone_a"}), "draft", 0);

  struct Case {
    std::string plan, name;
    Error want;
  };
  // The names are trimmed and lower-cased before they are judged, which is why "WWW" counts as
  // reserved and " Taken " collides with the record "taken".
  const Case cases[] = {
      {"plan_two", "WWW", dns::ErrNameReserved},  {"plan_two", "ab", dns::ErrSubdomainFormat},
      {"plan_two", " Taken ", dns::ErrNameInUse},  // any type, in any offering zone
      {"plan_missing", "shop", ErrSignupNoPlan},  {"plan_draft", "shop", ErrSignupNoPlan},
      {"plan_none", "shop", ErrNoSubdomainOffer}, {"plan_dark", "shop", ErrNoSubdomainOffer},
  };
  for (const Case& c : cases) {
    auto offer = signup().CheckSignupSubdomain(ctx_, c.plan, c.name);
    EXPECT_TRUE(Is(offer.error(), c.want)) << c.plan << " " << c.name << ": " << offer.error().message();
    // Is accepts a wrapped error, so the text is compared too: these refusals must carry the exact
    // message of the expected error.
    EXPECT_EQ(offer.error().message(), c.want.message());
  }
  EXPECT_EQ(signup().CheckSignupSubdomain(ctx_, "plan_missing", "shop").error().message(),
            "store: no such plan: no such plan");

  // A name outside the offering zones is free; the first offering zone names the host.
  auto offer = signup().CheckSignupSubdomain(ctx_, "plan_two", " Elsewhere ");
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  EXPECT_EQ(offer->Hostname, "elsewhere.a.example.com");
  EXPECT_EQ(offer->ZoneID, "zone_a");
}

TEST_F(CatalogueTest, SignupFacts) {
  Zone("zone_off", "off.example.com", 0);
  Zone("zone_a", "a.example.com");
  Zone("zone_b", "b.example.com");
  plans::PlanSpec spec = ZonedSpec({"zone_off", "zone_a", "zone_b"});
  spec.Settings.SignupModeration = true;
  Plan("plan_hosted", spec);
  Plan("plan_plain", spec);
  hosted_->hosted.insert("plan_hosted");

  // The label comes back trimmed and in lower case. ZoneID and ZoneName are those of the first
  // offering zone, while Zones lists both offering zones. The password has exactly 8 bytes, the
  // shortest length accepted, as the 7-byte case below is refused.
  auto facts = signup().signupFactsFor(ctx_, "plan_hosted", 1, " Shop ", spec, "12345678");
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  EXPECT_TRUE(facts->Moderated);
  EXPECT_TRUE(facts->Cloud);
  EXPECT_EQ(facts->Label, "shop");
  EXPECT_EQ(facts->ZoneID, "zone_a");
  EXPECT_EQ(facts->ZoneName, "a.example.com");
  EXPECT_EQ(facts->Zones, (std::vector<std::string>{"zone_a", "zone_b"}));
  EXPECT_EQ(facts->AdminPassword, "12345678");

  auto plain = signup().signupFactsFor(ctx_, "plan_plain", 1, "", spec, "");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_FALSE(plain->Cloud);
  // Without a subdomain the zones stay empty, even though the spec has two that offer one.
  EXPECT_TRUE(plain->Label.empty() && plain->Zones.empty());

  plans::PlanSpec capped = spec;
  capped.Settings.TrialCostCapMinor = 1;
  struct Case {
    const char* name;
    std::string plan;
    // A reference, so `spec` and `capped` must outlive the table.
    const plans::PlanSpec& spec;
    std::string subdomain, password;
    Error want;
  };
  const Case cases[] = {
      {"password for a plan without hosted shape", "plan_plain", spec, "", "12345678", store::ErrAdminNotHosted},
      {"7-byte password", "plan_hosted", spec, "", "1234567", ErrAdminPasswordShort},
      {"trial cost cap", "plan_hosted", capped, "", "", plans::ErrTrialCapUnsupported},
      {"reserved subdomain", "plan_hosted", spec, "WWW", "", dns::ErrNameReserved},
  };
  for (const Case& c : cases) {
    auto got = signup().signupFactsFor(ctx_, c.plan, 1, c.subdomain, c.spec, c.password);
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().message();
    // A refusal must not repeat the password. Searching for the 7-byte one also covers the 8-byte
    // one, which begins with it.
    EXPECT_EQ(got.error().message().find("1234567"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::signup
