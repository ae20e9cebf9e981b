/*
 * Tests the interval choice, the lenient and strict settings readers, the two plan questions and
 * the money-back window. The interval choice runs on in-memory values only; the rest goes through
 * a database fixture whose helpers insert plans, revisions and subscriptions as plain SQL, so a
 * row can hold broken JSON or a head without its revision. The free functions are called on a
 * connection borrowed through On, while PeriodStore is built over the store itself. The database
 * tests insert their rows first and then check the answers against them.
 */
#include "billing/periods_store.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "billing/testing_billing.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::billing {
namespace {

using dovrindb::Lit;
using testing::monthly;

TEST(ChosenInterval, RequestsAgainstAMonthlyPlan) {
  plans::PlanSettings s = monthly(1000);
  // The entries overlap on purpose. The first has size 0, which counts as 1, so it and the third
  // both mean one year, and the first must win with its 10 and 150. Quarter is a unit that billing
  // does not accept, so listing it must not make it available.
  s.Intervals = {{"year", 0, 10, 150}, {"week", 2, -3, 0}, {"year", 1, 99, 99}, {"quarter", 1, 0, 0}};
  plans::PlanSettings no_unit = s;
  no_unit.PeriodUnit = "";
  no_unit.PeriodSize = 0;

  const struct {
    const char* name;
    const plans::PlanSettings& settings;
    std::vector<plans::PaymentInterval> request;
    std::string want;  // the snapshot text, when no error
    // An empty Error marks a case that must succeed; the loop branches on it.
    Error err;
  } cases[] = {
      {"no request", s, {}, "", Error()},
      {"empty unit, size 0", s, {{"", 0, 0, 0}}, "", Error()},
      {"empty unit, size 3", s, {{"", 3, 0, 0}}, "", ErrIntervalUnitRequired},
      {"the base period, size 0", s, {{"month", 0, 0, 0}}, "", Error()},
      {"the base period", s, {{"month", 1, 50, 50}}, "", Error()},
      {"no unit and size 0 is one month", no_unit, {{"month", 1, 0, 0}}, "", Error()},
      {"first entry, size normalised, discounts clamped", s, {{"year", 1, 0, 0}},
       R"({"unit":"year","size":1,"recurrent_discount_percent":10,"setup_discount_percent":100})", Error()},
      {"discounts come from the plan, never the request", s, {{"year", 0, 100, 100}},
       R"({"unit":"year","size":1,"recurrent_discount_percent":10,"setup_discount_percent":100})", Error()},
      {"negative discount is 0", s, {{"week", 2, 0, 0}}, R"({"unit":"week","size":2})", Error()},
      {"size not offered", s, {{"week", 1, 0, 0}}, "", ErrIntervalNotOffered},
      {"unit not offered", s, {{"day", 1, 0, 0}}, "", ErrIntervalNotOffered},
      {"offered unit billing refuses", s, {{"quarter", 1, 0, 0}}, "", ErrIntervalNotOffered},
      {"two entries", s, {{"year", 1, 0, 0}, {"week", 2, 0, 0}}, "", ErrExpectedOneInterval},
  };
  for (const auto& c : cases) {
    auto got = chosenInterval(c.request, c.settings);
    if (c.err) {
      ASSERT_FALSE(got.ok()) << c.name;
      // The first check tells the three refusals apart; the second holds the wrapping that lets a
      // caller test for the general error alone.
      EXPECT_TRUE(Is(got.error(), c.err)) << c.name << ": " << got.error().message();
      EXPECT_TRUE(Is(got.error(), store::ErrInvalidPlanSpec)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(ErrIntervalNotOffered.message(), "store: invalid plan spec: the plan does not offer this payment interval");
}

// Database fixture: the helpers write rows with conn(), and the code under test reads them on the
// store's connections.
class PeriodStoreTest : public quarnel::testing::StoreDbTest {
 protected:
  // ASSERT_TRUE leaves only this helper, so after a failed statement the test body goes on; later
  // mismatches may just follow from the first one reported.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  // The id doubles as the name. No revision row is made for head, which lets a test point a plan
  // at a revision that does not exist.
  void Plan(const std::string& id, const std::string& status, int64_t head) {
    Exec(Format("INSERT INTO plans (plan_id, owner_org, name, status, head_revision) VALUES (%s,'org_p',%s,%s,%d)",
                Lit(id), Lit(id), Lit(status), head));
  }
  // Takes the spec as raw text, so that a test can store one that does not decode.
  void Revision(const std::string& plan, int64_t revision, const std::string& spec_json) {
    Exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec) VALUES (%s,%s,%d,%s)",
                Lit(plans::revisionKey(plan, revision)), Lit(plan), revision, Lit(spec_json)));
  }
  void Revision(const std::string& plan, int64_t revision, const plans::PlanSettings& s) {
    Revision(plan, revision, json::Encode(plans::PlanSpec{s, {}, {}, {}}));
  }
  // The defaults name revision 1 of plan_1, which this helper does not create; the settings tests
  // pass their settings in and need no plan.
  void Sub(const std::string& id, const std::string& interval_json, const std::string& plan = "plan_1",
           int64_t revision = 1, int64_t created = 0) {
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, plan_id, plan_revision, status, billed, created, "
                "interval_json) VALUES (%s,'org_a',%s,%d,'active',1,%d,%s)",
                Lit(id), Lit(plan), revision, created, Lit(interval_json)));
  }

  // Runs `check` (which may assert) on one of the store's connections.
  template <typename F>
  void On(F&& check) {
    // An ASSERT inside check leaves only that lambda, and this callback still returns an empty
    // Error. The expectation below therefore reports failures of the connection call, not those of
    // check.
    Error err = st_->WithConn(ctx_, [&](dovrindb::Conn& c) -> Error {
      check(c);
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.message();
  }
};

TEST_F(PeriodStoreTest, EffectiveSettingsLenientAndStrict) {
  Sub("sub_empty", "");
  // Leaves interval_json out of the column list, so the row gets the column's default instead of
  // the empty text of sub_empty; the readers must treat both alike.
  Exec("INSERT INTO subscriptions (sub_id, owner_org, plan_id, plan_revision, status) "
       "VALUES ('sub_null','org_a','plan_1',1,'active')");
  Sub("sub_bad", "{not json");
  Sub("sub_quarter", R"({"unit":"quarter","size":1})");
  Sub("sub_size0", R"({"unit":"year","size":0})");
  Sub("sub_nounit", R"({"size":3})");
  Sub("sub_year", R"({"unit":"year","size":1,"recurrent_discount_percent":10,"setup_discount_percent":20})");
  const plans::PlanSettings s = monthly(1000, 5000);

  // For sub_year, 360 days against 30 give a factor of 12000; the fee of 1000 becomes 12000, less
  // 10% is 10800, and the setup fee of 5000 less 20% is 4000. The lenient form prices quarter as
  // 30 days and size 0 as one year, where the strict form refuses both.
  const struct {
    const char* sub;
    int64_t factor, recurrent, setup;  // of the lenient form
    const char* unit;
    Error strict;  // empty: the strict form gives the lenient result
    bool decode_error = false;
  } cases[] = {
      {"sub_empty", 1000, 1000, 5000, "month", Error()},
      {"sub_null", 1000, 1000, 5000, "month", Error()},
      {"sub_missing", 1000, 1000, 5000, "month", store::ErrNoSuchSubscription},
      {"sub_bad", 1000, 1000, 5000, "month", Error(), true},
      {"sub_quarter", 1000, 1000, 5000, "quarter", store::ErrInvalidPlanSpec},
      {"sub_size0", 12000, 12000, 5000, "year", store::ErrInvalidPlanSpec},
      {"sub_nounit", 1000, 1000, 5000, "month", store::ErrInvalidPlanSpec},
      {"sub_year", 12000, 10800, 4000, "year", Error()},
  };
  On([&](dovrindb::Conn& c) {
    for (const auto& cs : cases) {
      EffectiveSettings lenient = effectiveSettings(ctx_, c, cs.sub, s);
      EXPECT_EQ(lenient.FactorPermille, cs.factor) << cs.sub;
      EXPECT_EQ(lenient.Settings.RecurrentFeeMinor, cs.recurrent) << cs.sub;
      EXPECT_EQ(lenient.Settings.SetupFeeMinor, cs.setup) << cs.sub;
      // Shows whether a snapshot was applied: sub_quarter and sub_missing both come out at factor
      // 1000, but only the first carries the interval's unit.
      EXPECT_EQ(lenient.Settings.PeriodUnit, cs.unit) << cs.sub;

      auto strict = effectiveSettingsChecked(ctx_, c, cs.sub, s);
      // Comes before the test of cs.strict, because the sub_bad row leaves strict empty and would
      // otherwise count as a case that must succeed.
      if (cs.decode_error) {
        ASSERT_FALSE(strict.ok()) << cs.sub;
        EXPECT_FALSE(Is(strict.error(), store::ErrInvalidPlanSpec)) << strict.error().message();
        EXPECT_TRUE(Is(strict.error(), json::ErrSyntax)) << strict.error().message();
      } else if (cs.strict) {
        ASSERT_FALSE(strict.ok()) << cs.sub;
        EXPECT_TRUE(Is(strict.error(), cs.strict)) << cs.sub << ": " << strict.error().message();
      } else {
        ASSERT_TRUE(strict.ok()) << cs.sub << ": " << strict.error().message();
        EXPECT_EQ(strict->FactorPermille, cs.factor) << cs.sub;
        EXPECT_EQ(strict->Settings.RecurrentFeeMinor, cs.recurrent) << cs.sub;
        EXPECT_EQ(strict->Settings.SetupFeeMinor, cs.setup) << cs.sub;
      }
    }

    // A fee that would leave int64 on the yearly interval: unscaled when
    // lenient, refused when strict.
    const plans::PlanSettings huge = monthly(std::numeric_limits<int64_t>::max());
    EffectiveSettings unscaled = effectiveSettings(ctx_, c, "sub_year", huge);
    // The whole interval is dropped, not only the fee that does not fit, so a monthly price is not
    // paired with a yearly period.
    EXPECT_EQ(unscaled.FactorPermille, 1000);
    EXPECT_EQ(unscaled.Settings.RecurrentFeeMinor, huge.RecurrentFeeMinor);
    EXPECT_EQ(unscaled.Settings.PeriodUnit, "month");
    EXPECT_TRUE(Is(effectiveSettingsChecked(ctx_, c, "sub_year", huge).error(), store::ErrInvalidPlanSpec));

    auto year = subInterval(ctx_, c, "sub_year");
    ASSERT_TRUE(year.has_value());
    EXPECT_EQ(year->Unit, "year");
    EXPECT_EQ(year->Size, 1);
    EXPECT_EQ(year->RecurrentDiscountPercent, 10);
    EXPECT_EQ(year->SetupDiscountPercent, 20);
    // The text of sub_nounit decodes, but its size of 3 has no meaning without a unit, so it gives
    // no interval either.
    for (const char* none : {"sub_empty", "sub_null", "sub_bad", "sub_nounit", "sub_missing"}) {
      EXPECT_FALSE(subInterval(ctx_, c, none).has_value()) << none;
    }
  });
}

TEST_F(PeriodStoreTest, PlanSellableSelfServe) {
  plans::PlanSettings on = monthly(1000);
  on.SelfSignup = true;
  // The revision exists and has the setting on, so only the plan's status can make the answer
  // false.
  Plan("plan_retired", "retired", 1);
  Revision("plan_retired", 1, on);
  Plan("plan_nohead", "draft", 0);
  // The head names revision 2 and only revision 1 is stored, with the setting on; falling back to
  // an older revision would answer true.
  Plan("plan_norev", "active", 2);
  Revision("plan_norev", 1, on);
  Plan("plan_off", "active", 1);
  Revision("plan_off", 1, monthly(1000));
  // The setting is off in revision 1 and on in revision 2, so a true answer shows that the head
  // was read.
  Plan("plan_on", "active", 2);
  Revision("plan_on", 1, monthly(1000));
  Revision("plan_on", 2, on);
  Plan("plan_broken", "active", 1);
  Revision("plan_broken", 1, "{not json");

  PeriodStore periods(*st_);
  const struct {
    const char* plan;
    bool want;
  } cases[] = {{"plan_retired", false}, {"plan_nohead", false}, {"plan_norev", false},
               {"plan_off", false},     {"plan_on", true}};
  for (const auto& c : cases) {
    auto got = periods.PlanSellableSelfServe(ctx_, c.plan);
    ASSERT_TRUE(got.ok()) << c.plan << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.plan;
  }
  EXPECT_TRUE(Is(periods.PlanSellableSelfServe(ctx_, "plan_gone").error(), store::ErrNoSuchPlan));
  // A spec that does not decode is an error, unlike a missing revision, which is a plain false.
  EXPECT_FALSE(periods.PlanSellableSelfServe(ctx_, "plan_broken").ok());
}

TEST_F(PeriodStoreTest, PlanOffersInterval) {
  plans::PlanSettings s = monthly(1000);
  s.PeriodUnit = "";
  s.PeriodSize = 0;
  s.Intervals = {{"year", 0, 10, 0}, {"week", 2, 0, 0}};
  Plan("plan_1", "active", 1);
  Revision("plan_1", 1, s);
  Plan("plan_draft", "draft", 0);

  PeriodStore periods(*st_);
  // Sizes below 1 count as 1 on both sides, so a request for year × -4 matches the entry stored
  // with size 0. An empty requested unit is not read as month: it gives false even though the
  // plan's own unit is empty too.
  const struct {
    const char* plan;
    const char* unit;
    int64_t size;
    bool want;
  } cases[] = {
      {"plan_1", "month", 0, true},  {"plan_1", "month", 1, true}, {"plan_1", "month", 2, false},
      {"plan_1", "year", 1, true},   {"plan_1", "year", -4, true}, {"plan_1", "year", 2, false},
      {"plan_1", "week", 2, true},   {"plan_1", "week", 1, false}, {"plan_1", "", 0, false},
      {"plan_draft", "month", 1, false}, {"plan_gone", "month", 1, false},
  };
  for (const auto& c : cases) {
    auto got = periods.PlanOffersInterval(ctx_, c.plan, c.unit, c.size);
    ASSERT_TRUE(got.ok()) << c.plan << " " << c.unit << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.plan << " " << c.unit << " x " << c.size;
  }
}

TEST_F(PeriodStoreTest, MoneyBackUntil) {
  plans::PlanSettings fourteen = monthly(1000);
  fourteen.MoneyBackDays = 14;
  // No plan row is stored: the window comes from the revision the subscription names, not from the
  // plan's head.
  Revision("plan_1", 1, fourteen);
  Revision("plan_1", 2, monthly(1000));
  const int64_t created = clock_.NowMillis();
  Sub("sub_14", "", "plan_1", 1, created);
  Sub("sub_0", "", "plan_1", 2, created);
  Sub("sub_norev", "", "plan_1", 3, created);

  On([&](dovrindb::Conn& c) {
    // 14 days × 86,400,000 ms is 1,209,600,000 ms.
    EXPECT_EQ(moneyBackUntil(ctx_, c, "sub_14"), created + 1'209'600'000);
    EXPECT_EQ(moneyBackUntil(ctx_, c, "sub_0"), 0);
    // Revision 3 does not exist, and sub_gone below has no row. Both give the 0 of a plan without
    // a window, so a caller cannot tell these cases apart.
    EXPECT_EQ(moneyBackUntil(ctx_, c, "sub_norev"), 0);
    EXPECT_EQ(moneyBackUntil(ctx_, c, "sub_gone"), 0);
  });
}

}  // namespace
}  // namespace quarnel::billing
