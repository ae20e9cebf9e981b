/*
 * Checks publishing of plan revisions against a test database, apart from the first test, which
 * needs only the settings rules. Most tests are tables: each case changes one input through a
 * function, publishes it, and compares the exact error text or the exact stored JSON. Cases in a
 * table share one plan, so revision numbers and row counts carry over from case to case, and that
 * is how the tests show that refused publishes left nothing behind. The last two tests run
 * publishers against each other to cover the retry on lost races.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/checked.h"
#include "base/format.h"
#include "plans/testing_plans.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::plans {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// Spelled out here instead of being taken from the error constants, so a changed wording of those
// errors makes the tests fail.
const std::string kInvalid = "store: invalid plan spec: ";
const std::string kUnknown = "store: resource_key is not in the registry: ";
const std::string kRetired = "store: resource SKU is retired \u2014 no new sale: ";

// Covers the rules and their order. Where a case breaks two rules at once, the text it wants shows
// which one is checked first.
TEST(ValidateSettings, ChecksInOrderAndNormalises) {
  struct Case {
    std::string label;
    std::function<void(PlanSettings&)> set;
    std::string want;  // the error's text; empty: accepted
  };
  const Case cases[] = {
      {"empty billing type", [](PlanSettings&) {}, ""},
      {"unknown billing type", [](PlanSettings& s) { s.BillingType = "Paid"; }, kInvalid + "unknown billing_type \"Paid\""},
      {"negative trial", [](PlanSettings& s) { s.TrialDays = -1; }, kInvalid + "negative setting"},
      {"negative cap", [](PlanSettings& s) { s.TrialCostCapMinor = -1; }, kInvalid + "negative setting"},
      {"negative credit limit", [](PlanSettings& s) { s.CreditLimitMinor = -1; }, kInvalid + "negative setting"},
      {"negative money back", [](PlanSettings& s) { s.MoneyBackDays = -1; }, kInvalid + "negative setting"},
      {"negative fee", [](PlanSettings& s) { s.RecurrentFeeMinor = -5; }, kInvalid + "recurrent_fee_minor is negative"},
      {"negative before the trial rule",
       [](PlanSettings& s) {
         // Breaks both the rule on negative values and the one on trials without billing. The
         // negative value has to win.
         s.BillingType = "without_billing";
         s.TrialDays = 3;
         s.MoneyBackDays = -1;
       },
       kInvalid + "negative setting"},
      {"trial without billing",
       [](PlanSettings& s) {
         s.BillingType = "without_billing";
         s.TrialDays = 7;
       },
       kInvalid + "a without_billing plan cannot offer a trial"},
      {"cap without billing",
       [](PlanSettings& s) {
         // The cap has no trial days either, so the later rule would refuse it as well; the
         // billing type is the one to be named.
         s.BillingType = "without_billing";
         s.TrialCostCapMinor = 100;
       },
       kInvalid + "a without_billing plan cannot offer a trial"},
      {"cap without trial days", [](PlanSettings& s) { s.TrialCostCapMinor = 100; },
       kInvalid + "trial cost cap without trial days"},
      {"cap with a trial",
       [](PlanSettings& s) {
         // Passes each earlier rule, 14 days with a positive cap, and so reaches
         // validateTrialGuarantee, which refuses any cap at all.
         s.TrialDays = 14;
         s.TrialCostCapMinor = 100;
       },
       kInvalid +
           "trial provider spending caps are not supported; remove the cap before publishing or selling this plan"},
      {"a trial without a cap", [](PlanSettings& s) { s.TrialDays = 14; }, ""},
      {"moderation without self-signup", [](PlanSettings& s) { s.SignupModeration = true; },
       kInvalid + "signup moderation needs self-signup enabled"},
      {"moderation with self-signup",
       [](PlanSettings& s) {
         // The pair to the case above: the same moderation flag is accepted once self-signup is
         // on.
         s.SelfSignup = true;
         s.SignupModeration = true;
       },
       ""},
  };
  for (const Case& c : cases) {
    PlanSettings s;
    c.set(s);
    auto got = validateSettings(s);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
      // validateSettings takes a copy, so s still holds what the case set. An empty billing type
      // must come back as "paid", any other one unchanged.
      EXPECT_EQ(got->BillingType, s.BillingType.empty() ? "paid" : s.BillingType) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().message(), c.want) << c.label;
      // Holds for the unsupported trial cap too, so that error must keep ErrInvalidPlanSpec in its
      // chain.
      EXPECT_TRUE(Is(got.error(), store::ErrInvalidPlanSpec)) << c.label;
    }
  }
  PlanSettings capped;
  // Called alone, the guarantee refuses a cap even without trial days and returns the bare error,
  // which is why equality is used here and not Is.
  capped.TrialCostCapMinor = 1;
  EXPECT_EQ(validateTrialGuarantee(capped), ErrTrialCapUnsupported);
  EXPECT_TRUE(validateTrialGuarantee(PlanSettings{}).ok());
}

// Sets up a small registry and one draft plan for each test. The keys are chosen so that each
// registry rule has an entry that breaks it: a retired resource and feature, a scope other than
// subscription, and features of two extensions.
class PublishTest : public testing::PlansDbTest {
 protected:
  void SetUp() override {
    PlansDbTest::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so this must be asked
    // before going on with a half-built database.
    if (HasFatalFailure()) return;
    registerResource("core.old", "", "core", "subscription", "retired");
    // The one resource here with the scope "org", so a grant that leaves its grain empty shows
    // whether the registry's scope is filled in.
    registerResource("core.seat", "", "core", "org");
    registerResource("ext.db", "ext_a");
    registerResource("ext.mail", "ext_b");
    // Provisioned and of no compute provider: the placement rules want a
    // logical server for it.
    registerResource("ext.pool", "ext_a", "extension", "subscription", "active", "provisioned");
    registerFeature("feat.a", "ext_a");
    registerFeature("feat.a2", "ext_a");
    registerFeature("feat.off", "ext_a", "retired");
    // Belongs to ext_b while ext.db belongs to ext_a, which makes it the wrong feature to sell
    // with ext.db.
    registerFeature("feat.b", "ext_b");
    plan_ = draft();
  }

  // The arguments of one publish in a single value, so a table case can change any of them through
  // one function. Left as it is, it publishes a plan with default settings and nothing granted.
  struct Input {
    PlanSettings settings;
    std::vector<GrantInput> grants;
    std::map<std::string, int64_t> limits;
    std::vector<std::string> features;
  };
  // Goes through the checked path as "alice"; the event test looks for that actor.
  Result<int64_t> publish(const Input& in) {
    return plans().PublishRevisionChecked(ctx_, plan_, in.settings, in.grants, in.limits, in.features, "alice");
  }
  std::string storedSpec(int64_t revision) {
    return cell("SELECT spec FROM plan_revisions WHERE rev_key=" + Lit(revisionKey(plan_, revision)));
  }
  // With extension rating set, the grant is sent through checkGrantFeatures even when it has no
  // config and no features.
  static GrantInput extGrant(const std::string& key = "ext.db") {
    GrantInput g = grant(key);
    g.Grant.Rating = "extension";
    return g;
  }
  static GrantFeature feature(const std::string& key, int64_t price = 0) { return GrantFeature{key, price}; }
  // An input of one grant, changed by `f`.
  static std::function<void(Input&)> withCore(std::function<void(GrantInput&)> f) {
    // The function is captured by value because the returned closure is called long after the
    // parameter is gone. The closure replaces the grants instead of adding one, so the changed
    // grant is always at index 0.
    return [f](Input& in) {
      in.grants = {grant()};
      f(in.grants[0]);
    };
  }
  static std::function<void(Input&)> withExt(std::function<void(GrantInput&)> f) {
    return [f](Input& in) {
      in.grants = {extGrant()};
      f(in.grants[0]);
    };
  }

  std::string plan_;
};

// One case per refusal, each with its full text and the error a caller would test for. The counts
// after the loop show that none of them left a revision or a tariff.
TEST_F(PublishTest, EachRefusalWithItsSentinel) {
  struct Case {
    std::string label;
    std::function<void(Input&)> set;
    std::string want;
    Error sentinel;
  };
  const Error& invalid = store::ErrInvalidPlanSpec;
  // The order follows the publish itself: settings, features, limits, then grants, with the cases
  // on precedence at the end.
  const Case cases[] = {
      {"settings", [](Input& in) { in.settings.BillingType = "free"; }, kInvalid + "unknown billing_type \"free\"",
       invalid},
      {"empty feature", [](Input& in) { in.features = {""}; }, kInvalid + "empty or duplicate feature \"\"", invalid},
      {"repeated feature", [](Input& in) { in.features = {"feat.a", "feat.a"}; },
       kInvalid + "empty or duplicate feature \"feat.a\"", invalid},
      {"unknown feature", [](Input& in) { in.features = {"feat.zz"}; }, kUnknown + "unknown feature feat.zz",
       store::ErrResourceKeyUnknown},
      {"retired feature", [](Input& in) { in.features = {"feat.off"}; }, kRetired + "feature feat.off is retired",
       store::ErrSKURetired},
      {"limit of 65 bytes", [](Input& in) { in.limits = {{std::string(65, 'l'), 1}}; },
       kInvalid + "limit key \"" + std::string(65, 'l') + "\" \u2014 a short name with no spaces", invalid},
      {"limit with an inner blank", [](Input& in) { in.limits = {{"max sites", 1}}; },
       kInvalid + "limit key \"max sites\" \u2014 a short name with no spaces", invalid},
      {"limit with a tab", [](Input& in) { in.limits = {{"max\tsites", 1}}; },
       kInvalid + "limit key \"max\\tsites\" \u2014 a short name with no spaces", invalid},
      {"limit of blanks", [](Input& in) { in.limits = {{"   ", 1}}; },
       kInvalid + "limit key \"   \" \u2014 a short name with no spaces", invalid},
      {"negative limit", [](Input& in) { in.limits = {{"sites", -1}}; }, kInvalid + "limit sites is negative",
       invalid},
      {"grant without a key", [](Input& in) { in.grants = {grant(), grant("")}; },
       kInvalid + "grant 1 has no resource_key", invalid},
      {"granted twice", [](Input& in) { in.grants = {grant(), grant()}; },
       kInvalid + "resource core.disk granted twice", invalid},
      {"negative max", withCore([](GrantInput& g) { g.Grant.MaxQty = -1; }),
       kInvalid + "resource core.disk has a negative quantity", invalid},
      {"negative included", withCore([](GrantInput& g) { g.Grant.IncludedQty = -1; }),
       kInvalid + "resource core.disk has a negative quantity", invalid},
      {"unregistered", [](Input& in) { in.grants = {grant("core.zz")}; }, kUnknown + "core.zz",
       store::ErrResourceKeyUnknown},
      {"retired resource", [](Input& in) { in.grants = {grant("core.old")}; }, kRetired + "core.old is retired",
       store::ErrSKURetired},
      {"grain differing in case", withCore([](GrantInput& g) { g.Grant.Grain = "Subscription"; }),
       "store: entitlement subject_type must equal the SKU registry scope: core.disk grain \"Subscription\", "
       "registry scope \"subscription\"",
       store::ErrEntitlementScope},
      {"unknown rating", withCore([](GrantInput& g) { g.Grant.Rating = "Engine"; }),
       kInvalid + "core.disk has unknown rating \"Engine\"", invalid},
      {"config of 16385 bytes",
       [](Input& in) {
         // A JSON string of 16383 letters and its two quotes, 16385 bytes: valid JSON and one byte
         // too long, so only the size can be the reason.
         in.grants = {extGrant()};
         in.grants[0].Grant.Config.text = "\"" + std::string(16383, 'x') + "\"";
       },
       kInvalid + "ext.db config exceeds 16KB", invalid},
      {"config not JSON", withExt([](GrantInput& g) { g.Grant.Config.text = "{\"a\":"; }),
       kInvalid + "ext.db config is not valid JSON", invalid},
      {"config on a core resource", withCore([](GrantInput& g) { g.Grant.Config.text = "{}"; }),
       kInvalid + "core.disk is not an extension resource (config/rating/features need one)", invalid},
      {"extension rating on a core resource", [](Input& in) { in.grants = {extGrant("core.disk")}; },
       kInvalid + "core.disk is not an extension resource (config/rating/features need one)", invalid},
      {"features on a core resource",
       withCore([](GrantInput& g) { g.Grant.Features = {feature("feat.a")}; }),
       kInvalid + "core.disk is not an extension resource (config/rating/features need one)", invalid},
      {"empty grant feature", withExt([](GrantInput& g) { g.Grant.Features = {feature("")}; }),
       kInvalid + "ext.db has an empty or duplicate feature", invalid},
      {"repeated grant feature",
       withExt([](GrantInput& g) { g.Grant.Features = {feature("feat.a"), feature("feat.a")}; }),
       kInvalid + "ext.db has an empty or duplicate feature", invalid},
      {"negative feature price",
       withExt([](GrantInput& g) { g.Grant.Features = {feature("feat.a", -1)}; }),
       kInvalid + "feature feat.a has a negative price", invalid},
      {"unknown grant feature",
       withExt([](GrantInput& g) { g.Grant.Features = {feature("feat.zz")}; }),
       kUnknown + "unknown feature feat.zz", store::ErrResourceKeyUnknown},
      {"retired grant feature",
       withExt([](GrantInput& g) { g.Grant.Features = {feature("feat.off")}; }),
       kRetired + "feature feat.off is retired", store::ErrSKURetired},
      {"a feature of another extension",
       withExt([](GrantInput& g) { g.Grant.Features = {feature("feat.b")}; }),
       kInvalid + "feature feat.b belongs to a different extension than ext.db", invalid},
      {"priced features rated by the engine",
       [](Input& in) {
         // One feature is free and the other costs 5, which shows that a single price above 0 is
         // enough. The grant is made with grant() and so lacks the extension rating.
         in.grants = {grant("ext.db")};
         in.grants[0].Grant.Features = {feature("feat.a"), feature("feat.a2", 5)};
       },
       kInvalid +
           "ext.db has priced features \u2014 they bill through the extension's rate call, set pricing source to "
           "extension",
       invalid},
      {"empty enforcement", withCore([](GrantInput& g) { g.Grant.Enforcement = ""; }),
       kInvalid + "resource core.disk has an unknown enforcement/cost_owner/invoice_party/billing_model", invalid},
      {"unknown cost owner", withCore([](GrantInput& g) { g.Grant.CostOwner = "nobody"; }),
       kInvalid + "resource core.disk has an unknown enforcement/cost_owner/invoice_party/billing_model", invalid},
      {"unknown invoice party", withCore([](GrantInput& g) { g.Grant.InvoiceParty = "bank"; }),
       kInvalid + "resource core.disk has an unknown enforcement/cost_owner/invoice_party/billing_model", invalid},
      {"unknown billing model", withCore([](GrantInput& g) { g.Grant.BillingModel = "free"; }),
       kInvalid + "resource core.disk has an unknown enforcement/cost_owner/invoice_party/billing_model", invalid},
      {"matrix", withCore([](GrantInput& g) { g.Grant.BillingModel = "passthrough"; }),
       "core.disk: store: invalid COGS binding (validity matrix): platform cost cannot be passthrough",
       plans::ErrInvalidCOGSBinding},
      {"negative flat price",
       withCore([](GrantInput& g) { g.Pricing = TariffPricing{-1, 0}; }),
       kInvalid + "resource core.disk has a negative price", invalid},
      {"negative unit price",
       withCore([](GrantInput& g) { g.Pricing = TariffPricing{0, -1}; }),
       kInvalid + "resource core.disk has a negative price", invalid},
      {"placement", [](Input& in) { in.grants = {grant("ext.pool")}; },
       kInvalid + "ext.pool is a provisioned extension resource but has no logical server \u2014 pick one on the "
                  "resource",
       invalid},
      // The earlier step wins.
      {"a bad feature before a bad grant",
       [](Input& in) {
         // Features are checked before the first grant is looked up, so the unknown resource is
         // not reached.
         in.features = {"feat.zz"};
         in.grants = {grant("core.zz")};
       },
       kUnknown + "unknown feature feat.zz", store::ErrResourceKeyUnknown},
      {"twice before negative",
       [](Input& in) {
         // MaxQty is first looked at in checkGrant, after the duplicate check. A negative
         // IncludedQty would not do here, as checkGrantAmounts refuses it before the grants are
         // walked.
         in.grants = {grant(), grant()};
         in.grants[1].Grant.MaxQty = -1;
       },
       kInvalid + "resource core.disk granted twice", invalid},
  };
  for (const Case& c : cases) {
    Input in;
    c.set(in);
    auto got = publish(in);
    // Stops at the first case that is accepted, because its revision would stay in the shared plan
    // and spoil the counts below.
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().message(), c.want) << c.label;
    EXPECT_TRUE(Is(got.error(), c.sentinel)) << c.label;
  }
  // The other arguments are empty and valid, so only the plan id can be refused. The error comes
  // back unwrapped, hence the comparison by equality.
  auto missing = plans().PublishRevisionChecked(ctx_, "plan_missing", {}, {}, {}, {}, "alice");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), store::ErrNoSuchPlan);
  EXPECT_EQ(Count("SELECT count(*) FROM plan_revisions"), 0);
  EXPECT_EQ(cell("SELECT status FROM plans WHERE plan_id=" + Lit(plan_)), "draft");
  // The two cases with pricing are refused by checkGrantAmounts, before any tariff is made, so the
  // count is 0 and not merely small.
  EXPECT_EQ(tariffs(), 0);
}

// A negative amount is refused before anything is written, even after a
// priced grant whose tariff a later refusal would keep; each at 0 passes.
TEST_F(PublishTest, NegativeMoneyAndDaysStoreNothing) {
  // Each setter takes the value as an argument, so the same case serves twice: with -1 to be
  // refused and later with 0 and 100 to be accepted.
  struct Case {
    std::string label;
    std::function<void(Input&, int64_t)> set;  // the value to put in
    std::string want;                          // the refusal at -1
  };
  // Takes a pointer to a member, so one helper serves every int64_t field of the settings.
  auto setting = [](int64_t PlanSettings::*field) { return [field](Input& in, int64_t v) { in.settings.*field = v; }; };
  auto interval = [](int64_t PaymentInterval::*field) {
    return [field](Input& in, int64_t v) {
      // Two intervals with the second one changed: the message must say "interval 1", which fails
      // if the loop stops after the first or counts from 1.
      in.settings.Intervals = {PaymentInterval{"year", 1, 0, 0}, PaymentInterval{"month", 3, 0, 0}};
      in.settings.Intervals[1].*field = v;
    };
  };
  // Adds the bad value on a second grant. The first one is priced and good, so if the amounts were
  // checked only as each grant is handled, its tariff would already be stored when the second is
  // refused.
  auto second = [](std::function<void(GrantInput&, int64_t)> f) {
    return [f](Input& in, int64_t v) {
      GrantInput seat = grant("core.seat");
      f(seat, v);
      in.grants.push_back(seat);
    };
  };
  const Case cases[] = {
      {"setup fee", setting(&PlanSettings::SetupFeeMinor), kInvalid + "setup_fee_minor is negative"},
      {"recurrent fee", setting(&PlanSettings::RecurrentFeeMinor), kInvalid + "recurrent_fee_minor is negative"},
      {"suspend after", setting(&PlanSettings::SuspendAfterDays), kInvalid + "suspend_after_days is negative"},
      {"terminate after", setting(&PlanSettings::TerminateAfterDays), kInvalid + "terminate_after_days is negative"},
      {"period size", setting(&PlanSettings::PeriodSize), kInvalid + "period_size is negative"},
      {"recurrent discount", interval(&PaymentInterval::RecurrentDiscountPercent),
       kInvalid + "interval 1 recurrent_discount_percent is outside 0..100"},
      {"setup discount", interval(&PaymentInterval::SetupDiscountPercent),
       kInvalid + "interval 1 setup_discount_percent is outside 0..100"},
      {"flat price", second([](GrantInput& g, int64_t v) {
         g.Pricing = TariffPricing{v, 0};
       }),
       kInvalid + "resource core.seat has a negative price"},
      {"unit price", second([](GrantInput& g, int64_t v) {
         g.Pricing = TariffPricing{0, v};
       }),
       kInvalid + "resource core.seat has a negative price"},
      {"included quantity", second([](GrantInput& g, int64_t v) { g.Grant.IncludedQty = v; }),
       kInvalid + "resource core.seat has a negative quantity"},
  };
  // A valid input whose first grant would write a tariff. Each case starts from a fresh one, as
  // the setters change it.
  auto priced = [] {
    Input in;
    in.grants = {grant()};
    in.grants[0].Pricing = TariffPricing{500, 2};
    return in;
  };
  // Setting up the plan may have recorded events already, so the cases compare with this count and
  // not with 0.
  const int64_t events_before = Count("SELECT count(*) FROM events");
  for (const Case& c : cases) {
    Input in = priced();
    c.set(in, -1);
    auto got = publish(in);
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().message(), c.want) << c.label;
    EXPECT_TRUE(Is(got.error(), store::ErrInvalidPlanSpec)) << c.label;
    // This is the check that would catch a tariff written ahead of the refusal.
    EXPECT_EQ(tariffs(), 0) << c.label;
    EXPECT_EQ(Count("SELECT count(*) FROM plan_revisions"), 0) << c.label;
    EXPECT_EQ(Count("SELECT count(*) FROM events"), events_before) << c.label;
  }
  EXPECT_EQ(cell("SELECT status FROM plans WHERE plan_id=" + Lit(plan_)), "draft");

  // A discount beyond 100 is as wrong as one below 0.
  Input over = priced();
  const auto setup_discount = interval(&PaymentInterval::SetupDiscountPercent);
  // The first value past the upper end; 100 itself is accepted in the loop below.
  setup_discount(over, 101);
  EXPECT_EQ(publish(over).error().message(), kInvalid + "interval 1 setup_discount_percent is outside 0..100");

  // Counts accepted publishes. The first one must get revision 1, which also shows that the
  // refusals above used up no number.
  int64_t revision = 0;
  for (const Case& c : cases) {
    // 0 and 100 are the two ends of the discount range and plain valid amounts for the other
    // fields. Ten cases with two values each bring the plan to revision 20.
    for (int64_t v : {int64_t{0}, int64_t{100}}) {
      Input in = priced();
      c.set(in, v);
      auto got = publish(in);
      ASSERT_TRUE(got.ok()) << c.label << " at " << v << ": " << got.error().message();
      EXPECT_EQ(*got, ++revision) << c.label;
    }
  }
}

// Fees and prices are bounded where they enter: up to the ceiling a publish
// passes, above it nothing is stored.
TEST_F(PublishTest, MoneyAboveTheCeilingStoresNothing) {
  struct Case {
    std::string label;
    std::function<void(Input&, int64_t)> set;
    std::string want;  // the refusal above the ceiling
  };
  // The common end of each message; the cases put "is" or "has a price" in front, which is why it
  // starts with a blank.
  const std::string above = Format(" above the ceiling of %d minor units", kMaxMinorAmount);
  auto setting = [](int64_t PlanSettings::*field) { return [field](Input& in, int64_t v) { in.settings.*field = v; }; };
  const Case cases[] = {
      {"setup fee", setting(&PlanSettings::SetupFeeMinor), kInvalid + "setup_fee_minor is" + above},
      {"recurrent fee", setting(&PlanSettings::RecurrentFeeMinor), kInvalid + "recurrent_fee_minor is" + above},
      {"flat price", [](Input& in, int64_t v) { in.grants[0].Pricing = TariffPricing{v, 0}; },
       kInvalid + "resource core.disk has a price" + above},
      {"unit price", [](Input& in, int64_t v) { in.grants[0].Pricing = TariffPricing{0, v}; },
       kInvalid + "resource core.disk has a price" + above},
      {"feature price",
       [](Input& in, int64_t v) {
         // A priced feature needs a resource rated by its extension, so this case adds one at
         // index 1 and leaves the core grant at 0 alone.
         in.grants.push_back(extGrant());
         in.grants[1].Grant.Features = {feature("feat.a", v)};
       },
       kInvalid + "feature feat.a has a price" + above},
  };
  int64_t revision = 0;
  for (const Case& c : cases) {
    // Steps across the ceiling by one on either side, then to values where two of them added
    // together would overflow int64: twice 1 << 62 is already one more than its maximum.
    for (int64_t v : {int64_t{0}, int64_t{1}, kMaxMinorAmount, kMaxMinorAmount + 1, int64_t{1} << 62,
                      std::numeric_limits<int64_t>::max()}) {
      Input in;
      in.grants = {grant()};
      c.set(in, v);
      // Taken anew for each value, because the accepted prices leave tariffs behind and the total
      // grows through the loop.
      const int64_t tariffs_before = tariffs();
      auto got = publish(in);
      if (v <= kMaxMinorAmount) {
        ASSERT_TRUE(got.ok()) << c.label << " at " << v << ": " << got.error().message();
        EXPECT_EQ(*got, ++revision) << c.label;
        // Accepted values are done here; the checks below are for refusals alone.
        continue;
      }
      ASSERT_FALSE(got.ok()) << c.label << " at " << v;
      EXPECT_EQ(got.error().message(), c.want) << c.label << " at " << v;
      EXPECT_EQ(tariffs(), tariffs_before) << c.label << " at " << v;
    }
  }
  // Only accepted publishes raised the counter, so an extra row would have to come from a refused
  // one.
  EXPECT_EQ(Count("SELECT count(*) FROM plan_revisions"), revision);
}

// The counterpart to the refusals: the stored text is compared as a whole, so key order, omitted
// fields and filled-in defaults all count. A new field in the encoding will show up here.
TEST_F(PublishTest, WhatPassesAndHowItIsStored) {
  struct Case {
    std::string label;
    std::function<void(Input&)> set;
    std::string want;  // the stored spec
  };
  // Sized to the limit: 6 characters before the value, 16376 letters and 2 characters after it
  // make 16384 bytes, one less than the case refused above.
  const std::string config16k = "{\"k\":\"" + std::string(16376, 'x') + "\"}";
  // The longest name that passes; the refusal test uses 65.
  const std::string limit64(64, 'l');
  const Case cases[] = {
      {"settings only", [](Input&) {}, R"({"settings":{"billing_type":"paid"},"resources":[]})"},
      {"billing type kept, placement fields of no bound grant kept",
       [](Input& in) {
         // There are no grants, so nothing can be placed, and the server named at plan level still
         // has to come through.
         in.settings.BillingType = "without_billing";
         in.settings.LogicalServer = "ls_x";
       },
       R"({"settings":{"billing_type":"without_billing","logical_server":"ls_x"},"resources":[]})"},
      {"limits and features",
       [&](Input& in) {
         // The limits come out sorted by name, the row of l before "sites", because they are held
         // in a map. The features keep the order they were given in, "feat.b" first. A limit of 0
         // is stored like any other.
         in.limits = {{limit64, 3}, {"sites", 0}};
         in.features = {"feat.b", "feat.a"};
       },
       R"({"settings":{"billing_type":"paid"},"resources":[],"limits":{")" + limit64 +
           R"(":3,"sites":0},"features":["feat.b","feat.a"]})"},
      {"a grant with the registry's grain, rated by the engine, its tariff kept",
       [](Input& in) {
         // The first grant has no pricing, so its given tariff id stays. The second leaves its
         // grain empty and gets "org" from the registry. Its credential owner and meter unit are
         // free text, which is why "anyone" passes.
         in.grants = {grant(), grant("core.seat")};
         in.grants[0].Grant.Rating = "engine";
         in.grants[0].Grant.TariffID = "tariff_given";
         in.grants[1].Grant.CostOwner = "reseller";
         in.grants[1].Grant.InvoiceParty = "reseller";
         in.grants[1].Grant.Enforcement = "soft";
         in.grants[1].Grant.CredentialOwner = "anyone";
         in.grants[1].Grant.MeterUnit = "seat-hours";
       },
       R"({"settings":{"billing_type":"paid"},"resources":[)"
       R"({"resource_key":"core.disk","grain":"subscription","max_qty":10,"enforcement":"hard",)"
       R"("cost_owner":"platform","credential_owner":"","invoice_party":"platform","billing_model":"included",)"
       R"("meter_unit":"","included_qty":0,"tariff_id":"tariff_given","rating":"engine"},)"
       R"({"resource_key":"core.seat","grain":"org","max_qty":10,"enforcement":"soft","cost_owner":"reseller",)"
       R"("credential_owner":"anyone","invoice_party":"reseller","billing_model":"included",)"
       R"("meter_unit":"seat-hours","included_qty":0,"tariff_id":""}]})"},
      {"a core grant loses its placement; binding nothing, the plan level stays",
       [](Input& in) {
         // checkGrant carries the placement along unchanged, so its absence from the stored text
         // is the work of a later step. The zone in the settings is not touched.
         in.settings.DNSZoneID = "zone_x";
         in.grants = {grant()};
         in.grants[0].Grant.Placement = GrantPlacement();
         in.grants[0].Grant.Placement->LogicalServer = "ls_x";
       },
       R"({"settings":{"billing_type":"paid","dns_zone_id":"zone_x"},"resources":[)"
       R"({"resource_key":"core.disk","grain":"subscription","max_qty":10,"enforcement":"hard",)"
       R"("cost_owner":"platform","credential_owner":"","invoice_party":"platform","billing_model":"included",)"
       R"("meter_unit":"","included_qty":0,"tariff_id":""}]})"},
      {"config kept byte for byte, zero-priced features without extension rating",
       [](Input& in) {
         // The space after "b": and the order of the keys would be lost if the config were
         // re-encoded. The grant has no extension rating, which is fine while both features cost
         // 0.
         in.grants = {grant("ext.db")};
         in.grants[0].Grant.Config.text = R"({"b": 1,"a":2})";
         in.grants[0].Grant.Features = {feature("feat.a"), feature("feat.a2")};
       },
       R"({"settings":{"billing_type":"paid"},"resources":[)"
       R"({"resource_key":"ext.db","grain":"subscription","max_qty":10,"enforcement":"hard",)"
       R"("cost_owner":"platform","credential_owner":"","invoice_party":"platform","billing_model":"included",)"
       R"("meter_unit":"","included_qty":0,"tariff_id":"","config":{"b": 1,"a":2},)"
       R"("features":[{"key":"feat.a","price_minor":0},{"key":"feat.a2","price_minor":0}]}]})"},
      {"a config of JSON null is dropped",
       [](Input& in) {
         // The stored text has no config key at all, the same as for a grant that never had one.
         in.grants = {grant("ext.db")};
         in.grants[0].Grant.Config.text = "null";
       },
       R"({"settings":{"billing_type":"paid"},"resources":[)"
       R"({"resource_key":"ext.db","grain":"subscription","max_qty":10,"enforcement":"hard",)"
       R"("cost_owner":"platform","credential_owner":"","invoice_party":"platform","billing_model":"included",)"
       R"("meter_unit":"","included_qty":0,"tariff_id":""}]})"},
      {"a config of 16384 bytes is kept",
       [&](Input& in) {
         // Exactly at the size limit, and the text must come back whole.
         in.grants = {extGrant()};
         in.grants[0].Grant.Config.text = config16k;
       },
       R"({"settings":{"billing_type":"paid"},"resources":[)"
       R"({"resource_key":"ext.db","grain":"subscription","max_qty":10,"enforcement":"hard",)"
       R"("cost_owner":"platform","credential_owner":"","invoice_party":"platform","billing_model":"included",)"
       R"("meter_unit":"","included_qty":0,"tariff_id":"","rating":"extension","config":)" +
           config16k + "}]}"},
      {"priced features rated by the extension",
       [](Input& in) {
         // The same kind of price that is refused without extension rating passes here, because
         // extGrant sets it.
         in.grants = {extGrant()};
         in.grants[0].Grant.Features = {feature("feat.a", 250)};
       },
       R"({"settings":{"billing_type":"paid"},"resources":[)"
       R"({"resource_key":"ext.db","grain":"subscription","max_qty":10,"enforcement":"hard",)"
       R"("cost_owner":"platform","credential_owner":"","invoice_party":"platform","billing_model":"included",)"
       R"("meter_unit":"","included_qty":0,"tariff_id":"","rating":"extension",)"
       R"("features":[{"key":"feat.a","price_minor":250}]}]})"},
  };
  // The cases publish to one plan in turn, so a case's revision is its place in the table, counted
  // from 1.
  int64_t revision = 0;
  for (const Case& c : cases) {
    Input in;
    c.set(in);
    auto got = publish(in);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    EXPECT_EQ(*got, ++revision) << c.label;
    EXPECT_EQ(storedSpec(revision), c.want) << c.label;
    // Reads the revision into a PlanSpec and encodes it again, so a field that is written but not
    // read back would be noticed.
    auto read = revisionSpec(ctx_, conn(), plan_, revision);
    ASSERT_TRUE(read.ok() && read->has_value()) << c.label;
    EXPECT_EQ(json::Encode(**read), c.want) << c.label << ": the reader gives back what was stored";
  }
  // No case sets Pricing. A tariff id in the input alone must not create a row.
  EXPECT_EQ(tariffs(), 0);
}

// Follows priced grants into the tariff row, the event and the stored spec, then shows what is
// left when a later grant is refused.
TEST_F(PublishTest, PricingMakesATariffPerGrant) {
  Input in;
  in.grants = {grant(), grant("core.seat"), grant("ext.db")};
  // Both prices are 0 but the pricing is present, and presence is what counts: a tariff is still
  // made.
  in.grants[0].Pricing = TariffPricing{0, 0};
  in.grants[0].Grant.IncludedQty = 4;
  // Given together with pricing, so the id of the new tariff has to take its place.
  in.grants[0].Grant.TariffID = "tariff_replaced";
  in.grants[1].Grant.Enforcement = "soft";
  in.grants[1].Grant.CostOwner = "reseller";
  in.grants[1].Pricing = TariffPricing{1200, 35};
  // No pricing on this grant, so the id passes through although no such tariff was created here.
  in.grants[2].Grant.TariffID = "tariff_unchecked";
  // value_or turns a refusal into -1, so an error fails the comparison instead of being read as a
  // value.
  ASSERT_EQ(publish(in).value_or(-1), 1);

  PlanSpec spec = revisionSpec(ctx_, conn(), plan_, 1)->value();
  ASSERT_EQ(spec.Resources.size(), 3u);
  const std::string free_id = spec.Resources[0].TariffID;
  const std::string priced_id = spec.Resources[1].TariffID;
  // 7 characters of prefix and 20 hex digits make 27.
  EXPECT_TRUE(free_id.starts_with("tariff_") && free_id.size() == 27) << free_id;
  EXPECT_EQ(spec.Resources[2].TariffID, "tariff_unchecked");
  // The keys are in alphabetical order because CreateTariff gets them in a map. The 4 included
  // units come from the grant, not from its pricing.
  EXPECT_EQ(cell("SELECT spec FROM tariffs WHERE tariff_id=" + Lit(free_id)),
            R"({"flat":0,"included_qty":4,"unit_price":0})");
  EXPECT_EQ(cell("SELECT spec FROM tariffs WHERE tariff_id=" + Lit(priced_id)),
            R"({"flat":1200,"included_qty":0,"unit_price":35})");
  EXPECT_EQ(cell("SELECT tariff_type FROM tariffs WHERE tariff_id=" + Lit(priced_id)), "flat_linear_overage");
  EXPECT_EQ(cell("SELECT dedupe_key FROM events WHERE aggregate_id=" + Lit(priced_id)),
            "tariff:" + priced_id + ":created");
  // Parsed before comparing, so the spacing and key order of the stored event do not matter.
  EXPECT_EQ(nlohmann::json::parse(cell("SELECT data FROM events WHERE aggregate_id=" + Lit(priced_id))),
            nlohmann::json({{"tariff_type", "flat_linear_overage"}}));
  auto amounts = tariffSpec(ctx_, conn(), priced_id);
  ASSERT_TRUE(amounts.ok() && amounts->Found);
  EXPECT_EQ(amounts->Flat, 1200);
  EXPECT_EQ(amounts->UnitPrice, 35);
  // One event for each of the two grants with pricing; the third made neither tariff nor event.
  EXPECT_EQ(events("tariff.created"), 2);

  // A refusal at the third grant keeps the tariffs of the first two and
  // writes no revision.
  in.grants[2].Grant.ResourceKey = "core.old";
  in.grants[2].Pricing = TariffPricing{1, 1};
  auto refused = publish(in);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), store::ErrSKURetired));
  // Two from the first publish and two more from this refused one. A count of 5 would mean the
  // retired grant got a tariff before it was checked.
  EXPECT_EQ(tariffs(), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM plan_revisions"), 1);
  // The head must stay with the one revision that was stored.
  EXPECT_EQ(Count("SELECT head_revision FROM plans WHERE plan_id=" + Lit(plan_)), 1);
}

// Checks what a publish does to the plan row and which event it leaves, then that a second publish
// brings a retired plan back on sale.
TEST_F(PublishTest, EveryPublishListsThePlan) {
  // A fixed time in milliseconds, so the two timestamps below can be compared exactly. They are
  // the same because one reading of the clock is used for the whole attempt.
  clock_.Set(1700000000500);
  ASSERT_EQ(publish({}).value_or(-1), 1);
  EXPECT_EQ(cell("SELECT status FROM plans WHERE plan_id=" + Lit(plan_)), "active");
  EXPECT_EQ(Count("SELECT updated FROM plans WHERE plan_id=" + Lit(plan_)), 1700000000500);
  EXPECT_EQ(Count("SELECT effective_from FROM plan_revisions WHERE rev_key=" + Lit(plan_ + ":1")), 1700000000500);
  EXPECT_EQ(cell("SELECT dedupe_key FROM events WHERE event_type='plan.revision.published'"), "planrev:" + plan_ + ":1");
  EXPECT_EQ(nlohmann::json::parse(cell("SELECT data FROM events WHERE event_type='plan.revision.published'")),
            nlohmann::json({{"plan_id", plan_}, {"revision", 1}}));
  EXPECT_EQ(cell("SELECT actor FROM events WHERE event_type='plan.revision.published'"), "alice");

  // Set directly in the table. The next publish does not look at the old status; it writes
  // "active" over it.
  exec("UPDATE plans SET status='retired' WHERE plan_id=" + Lit(plan_));
  ASSERT_EQ(publish({}).value_or(-1), 2);
  EXPECT_EQ(cell("SELECT status FROM plans WHERE plan_id=" + Lit(plan_)), "active");
  // The reader must agree with the row: the second publish took number 2, so the retirement in
  // between did not disturb the count.
  auto head = planHead(ctx_, conn(), plan_);
  ASSERT_TRUE(head.ok() && head->Found);
  EXPECT_EQ(head->HeadRevision, 2);
  EXPECT_EQ(head->PlanID, plan_);
}

// Twelve threads publish to one plan at the same moment. However many get through, their numbers
// must run from 1 without a gap or a repeat.
TEST_F(PublishTest, ConcurrentPublishersGetConsecutiveRevisions) {
  // A second store beside the fixture's, so that publishers also race between stores and not just
  // within one.
  auto second = OpenStore(4, store::Store::Options{clock_});
  ASSERT_NE(second, nullptr);
  constexpr int kPublishers = 12;
  struct Outcome {
    int64_t revision = 0;
    Error err;
  };
  // Each thread writes to its own slot, and the slots are read only after the joins, so no lock is
  // needed.
  std::vector<Outcome> results(kPublishers);
  {
    // A starting line: each thread reports in and spins until all twelve have, so their first
    // attempts overlap as much as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPublishers; ++i) {
      threads.emplace_back([&, i] {
        // Even threads use the fixture's store and odd ones the second, six on each.
        PlanStore store = plansOn(i % 2 == 0 ? *st_ : *second);
        ready.fetch_add(1);
        while (ready.load() < kPublishers) std::this_thread::yield();
        // Calls the unchecked path with an empty spec, which leaves the numbering as the only
        // thing under test.
        auto got = store.PublishRevision(ctx_, plan_, "alice", PlanSpec{});
        results[i] = got.ok() ? Outcome{*got, Error()} : Outcome{0, got.error()};
      });
    }
    for (std::thread& t : threads) t.join();
  }
  std::vector<int64_t> won;
  for (const Outcome& r : results) {
    if (r.err) {
      // Running out of tries is the one failure allowed here; how many publishers it hits depends
      // on timing.
      EXPECT_EQ(r.err, store::ErrTooManyRaces) << r.err.message();
    } else {
      won.push_back(r.revision);
    }
  }
  ASSERT_FALSE(won.empty());
  std::sort(won.begin(), won.end());
  // With 10 winners the sorted numbers must be exactly 1 to 10. A repeat would mean two publishers
  // were told the same revision, and a gap would mean a number was lost.
  std::vector<int64_t> want(won.size());
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(won, want);
  const auto k = static_cast<int64_t>(won.size());
  // Rows, events and head must agree with the winners, so a publisher that gave up has left no
  // trace in any of them.
  EXPECT_EQ(Count("SELECT count(*) FROM plan_revisions"), k);
  EXPECT_EQ(events("plan.revision.published"), k);
  EXPECT_EQ(Count("SELECT head_revision FROM plans WHERE plan_id=" + Lit(plan_)), k);
}

// Makes one publisher lose each attempt on purpose, which the threaded test cannot promise, and
// checks that it stops after a fixed number of tries.
TEST_F(PublishTest, APublisherThatAlwaysLosesGivesUp) {
  // Passed by address before it has a target, so it can be filled in below and emptied again once
  // the publish is over.
  std::function<void(std::string_view)> hook;
  auto loser = HookedStore(&hook);
  ASSERT_NE(loser, nullptr);
  int batches = 0;
  hook = [&](std::string_view text) {
    // Lets other statements pass, such as the read of the head. The rival has to step in after
    // that read, when the number has been chosen but not yet written.
    if (!text.starts_with("ATOMIC")) return;
    ++batches;
    // Takes the very number that "alice" is about to write, which makes her head stale. It goes
    // through the fixture's own store, not the hooked one, so the hook does not call itself.
    ASSERT_TRUE(plans().PublishRevision(ctx_, plan_, "bob", PlanSpec{}).ok());
  };
  auto got = plansOn(*loser).PublishRevision(ctx_, plan_, "alice", PlanSpec{});
  hook = nullptr;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), store::ErrTooManyRaces);
  // One batch per try: the publisher neither gives up early nor sends another batch after its last
  // try.
  EXPECT_EQ(batches, store::kRaceTries);
  // Every stored revision is the rival's, one for each attempt that was beaten.
  EXPECT_EQ(Count("SELECT count(*) FROM plan_revisions"), store::kRaceTries);
  // The lost batches carried an event each, and none may remain, or listeners would hear of
  // revisions that do not exist.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type='plan.revision.published' AND actor='alice'"), 0);
}

}  // namespace
}  // namespace quarnel::plans
