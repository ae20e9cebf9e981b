/*
 * Tests the plan store and its readers: creating, renaming and duplicating plans, reading tariff
 * amounts, and the race between a plan's creation and its group's deletion. Most tests call a
 * store method and then read the plans and events tables back by SQL, so the stored row, the event
 * and the returned error are checked together. Refusals are followed by a count, to show that
 * nothing was written. States the store itself would not produce, such as a head without its
 * revision, are set up by direct SQL.
 */
#include <functional>

#include <nlohmann/json.hpp>

#include "dovrin-db-clients/errors.h"
#include "plans/testing_plans.h"
#include "store/store.h"

namespace quarnel::plans {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

class PlansTest : public testing::PlansDbTest {
 protected:
  // Looks up by type alone, so it suits a test with a single event of that type; Rename, which
  // writes two, selects the second by dedupe key.
  nlohmann::json eventData(const std::string& type) {
    return nlohmann::json::parse(cell("SELECT data FROM events WHERE event_type=" + Lit(type)));
  }
  // The column name goes into the statement unquoted, so pass a literal name; the plan id is
  // quoted.
  std::string column(const std::string& plan_id, const std::string& col) {
    return cell(Format("SELECT %s FROM plans WHERE plan_id=%s", col, Lit(plan_id)));
  }
  // Count runs the query and gives its one value as a number, so it serves for a plain column as
  // well.
  int64_t number(const std::string& plan_id, const std::string& col) {
    return Count(Format("SELECT %s FROM plans WHERE plan_id=%s", col, Lit(plan_id)));
  }
};

// Checks each stored column and the event of a new plan, then the two ways a group can be refused.
TEST_F(PlansTest, CreateMakesADraftInAnExistingGroup) {
  // A fixed time, so that created and updated can be compared exactly.
  clock_.Set(1700000000123);
  auto id = plans().CreatePlan(ctx_, "org_r", group_, "  Pro ", true, "alice");
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The prefix "plan_" is 5 characters and the random part 20 hex digits, 25 in all.
  EXPECT_TRUE(id->starts_with("plan_") && id->size() == 25) << *id;
  // Creation keeps the surrounding spaces, whereas RenamePlan trims them.
  EXPECT_EQ(column(*id, "name"), "  Pro ");
  EXPECT_EQ(column(*id, "status"), "draft");
  EXPECT_EQ(number(*id, "head_revision"), 0);
  EXPECT_EQ(number(*id, "is_base"), 1);
  EXPECT_EQ(column(*id, "owner_org"), "org_r");
  EXPECT_EQ(column(*id, "base_plan_id"), "");
  EXPECT_EQ(column(*id, "group_id"), group_);
  EXPECT_EQ(Count("SELECT created FROM plans WHERE plan_id=" + Lit(*id)), 1700000000123);
  EXPECT_EQ(Count("SELECT updated FROM plans WHERE plan_id=" + Lit(*id)), 1700000000123);
  EXPECT_EQ(cell("SELECT dedupe_key FROM events WHERE event_type='plan.created'"), "plan:" + *id + ":created");
  EXPECT_EQ(cell("SELECT aggregate FROM events WHERE event_type='plan.created'"), "plan");
  EXPECT_EQ(eventData("plan.created"),
            nlohmann::json({{"name", "  Pro "}, {"owner_org", "org_r"}, {"group_id", group_}}));
  EXPECT_EQ(planStatusOf(ctx_, conn(), *id).value_or("?"), "draft");

  // An empty group id and an unknown one are told apart by error and text, yet both are
  // ErrInvalidPlanSpec.
  struct Case {
    std::string group;
    Error want;
    std::string text;
  };
  for (const Case& c : {Case{"", ErrPlanNeedsGroup, "store: invalid plan spec: a plan needs a plan group"},
                        Case{"pg_gone", plans::ErrNoSuchPlanGroup, "store: invalid plan spec: no such plan group"}}) {
    auto refused = plans().CreatePlan(ctx_, "", c.group, "X", false, "alice");
    ASSERT_FALSE(refused.ok()) << c.group;
    EXPECT_EQ(refused.error(), c.want);
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_TRUE(Is(refused.error(), store::ErrInvalidPlanSpec));
  }
  // The one plan is the one created at the start; neither refusal left a row.
  EXPECT_EQ(Count("SELECT count(*) FROM plans"), 1);
}

// Goes through the readers with a row that exists and one that does not, as they differ in how
// they report the latter.
TEST_F(PlansTest, TheReaders) {
  const std::string id = draft();
  auto head = planHead(ctx_, conn(), id);
  ASSERT_TRUE(head.ok() && head->Found);
  EXPECT_EQ(head->HeadRevision, 0);
  EXPECT_FALSE(head->Xid.empty());
  EXPECT_GT(head->Rev, 0);
  auto none = planHead(ctx_, conn(), "plan_missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Found);

  auto status = planStatusOf(ctx_, conn(), "plan_missing");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "store: no such plan: no such plan");
  // A missing plan is an error here, and it wraps the store's general ErrNoSuchPlan.
  EXPECT_TRUE(Is(status.error(), store::ErrNoSuchPlan));

  // A draft has no revision 1: the read succeeds and the optional is empty.
  EXPECT_FALSE(revisionSpec(ctx_, conn(), id, 1)->has_value());
  // The text [1] is valid JSON but not a spec, so the row is found and decoding it fails. The key
  // is the plan id, a colon and the revision.
  exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec, created) VALUES (%s,%s,2,'[1]',1)",
              Lit(id + ":2"), Lit(id)));
  EXPECT_FALSE(revisionSpec(ctx_, conn(), id, 2).ok());

  registerFeature("feat.a", "ext_a", "deprecated");
  auto info = featureInfo(ctx_, conn(), "feat.a");
  ASSERT_TRUE(info.ok() && info->Found);
  EXPECT_EQ(info->Status, "deprecated");
  EXPECT_EQ(info->ExtID, "ext_a");
  EXPECT_EQ(featureStatus(ctx_, conn(), "feat.a")->Status, "deprecated");
  EXPECT_FALSE(featureStatus(ctx_, conn(), "feat.zz")->Found);
}

// Fixes how stored tariff numbers turn into int64, including odd kinds, fractions and values too
// large to fit.
TEST_F(PlansTest, TariffSpecReadsNumbersTruncated) {
  // The expected amounts are listed as flat, unit price, included quantity, found, out of range,
  // which is not the order of the fields in the JSON of the first case.
  struct Case {
    std::string label, spec;
    TariffAmounts want;
  };
  const Case cases[] = {
      {"integers", R"({"flat":100,"included_qty":5,"unit_price":7})", {100, 7, 5, true}},
      {"fractions truncated toward zero", R"({"flat":2.9,"unit_price":-2.9,"included_qty":1e2})", {2, -2, 100, true}},
      {"missing and not numbers read 0", R"({"flat":"100","unit_price":null})", {0, 0, 0, true}},
      {"beyond int64 held at its end", R"({"flat":1e30,"unit_price":-1e30})",
       {INT64_MAX, INT64_MIN, 0, true, true}},
      {"int64's own ends are in range", R"({"flat":-9223372036854775808})", {INT64_MIN, 0, 0, true}},
  };
  // Gives each case its own tariff row, tariff_1 onwards.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = Format("tariff_%d", ++n);
    exec(Format("INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES (%s,'flat_linear_overage',%s,1)",
                Lit(id), Lit(c.spec)));
    auto got = tariffSpec(ctx_, conn(), id);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->Flat, c.want.Flat) << c.label;
    EXPECT_EQ(got->UnitPrice, c.want.UnitPrice) << c.label;
    EXPECT_EQ(got->IncludedQty, c.want.IncludedQty) << c.label;
    EXPECT_TRUE(got->Found) << c.label;
    EXPECT_EQ(got->OutOfRange, c.want.OutOfRange) << c.label;
  }
  // No id and an unknown id both succeed without a tariff; for the empty one no query is made.
  for (const std::string& id : {std::string(), std::string("tariff_missing")}) {
    auto got = tariffSpec(ctx_, conn(), id);
    ASSERT_TRUE(got.ok()) << id;
    EXPECT_FALSE(got->Found) << id;
  }
  // The first parses but is not an object, the second does not parse at all; both must give the
  // same error.
  for (const char* spec : {"[]", "{"}) {
    exec(Format("INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES (%s,'flat_linear_overage',%s,1)",
                Lit(std::string("tariff_") + spec), Lit(spec)));
    auto got = tariffSpec(ctx_, conn(), std::string("tariff_") + spec);
    ASSERT_FALSE(got.ok()) << spec;
    EXPECT_TRUE(Is(got.error(), ErrTariffSpec)) << spec;
  }
}

// Follows one plan through a trimmed rename, a rename to its present name, a clash within one
// millisecond, and the refusals.
TEST_F(PlansTest, Rename) {
  const std::string id = draft("Basic");
  // The event's dedupe key ends in this time, so it has to be fixed before the rename.
  clock_.Set(1700000001000);
  ASSERT_FALSE(plans().RenamePlan(ctx_, id, "  Standard\t", "alice"));
  EXPECT_EQ(column(id, "name"), "Standard");
  EXPECT_EQ(cell("SELECT dedupe_key FROM events WHERE event_type='plan.renamed'"),
            "plan:" + id + ":renamed:1700000001000");
  EXPECT_EQ(eventData("plan.renamed"), nlohmann::json({{"from", "Basic"}, {"to", "Standard"}}));

  // The same name still writes; a second rename in the same millisecond
  // fails on its event's key and changes nothing.
  clock_.Set(1700000002000);
  ASSERT_FALSE(plans().RenamePlan(ctx_, id, "Standard", "alice"));
  EXPECT_EQ(nlohmann::json::parse(cell("SELECT data FROM events WHERE dedupe_key=" +
                                       Lit("plan:" + id + ":renamed:1700000002000"))),
            nlohmann::json({{"from", "Standard"}, {"to", "Standard"}}));
  // The clock has not moved since the last rename, so both events would have the key ending in
  // 1700000002000. The name was updated in the same batch, so it is undone with the event.
  Error again = plans().RenamePlan(ctx_, id, "Gold", "alice");
  EXPECT_TRUE(Is(again, dovrindb::ErrUniqueViolation)) << again.message();
  EXPECT_EQ(column(id, "name"), "Standard");
  EXPECT_EQ(events("plan.renamed"), 2);

  // The blank check comes before the lookup of the plan, hence ErrPlanNeedsName and no database
  // error.
  EXPECT_EQ(plans().RenamePlan(ctx_, id, " \t ", "alice"), ErrPlanNeedsName);
  EXPECT_EQ(plans().RenamePlan(ctx_, id, " \t ", "alice").message(), "store: invalid plan spec: a plan needs a name");
  EXPECT_EQ(plans().RenamePlan(ctx_, "plan_missing", "Gold", "alice"), store::ErrNoSuchPlan);
}

// Adds the resource and the feature that the copied plans grant, so that publishing accepts them.
class DuplicateTest : public PlansTest {
 protected:
  void SetUp() override {
    PlansTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // registrations would run on a broken fixture.
    if (HasFatalFailure()) return;
    registerResource("ext.db", "ext_a");
    registerFeature("feat.a", "ext_a");
  }
};

// Walks through the reasons a source cannot be copied: no head, no such plan, a head without a
// row, and a head that does not decode.
TEST_F(DuplicateTest, ANeverPublishedPlanIsNotCopied) {
  const std::string id = draft();
  auto copy = plans().DuplicatePlan(ctx_, id, "alice");
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error(), ErrNothingToCopy);
  EXPECT_EQ(copy.error().message(), "store: invalid plan spec: the plan has no published revision to copy");
  EXPECT_EQ(Count("SELECT count(*) FROM plans"), 1);
  EXPECT_EQ(plans().DuplicatePlan(ctx_, "plan_missing", "alice").error(), store::ErrNoSuchPlan);

  // A head whose row is gone, or does not read as a spec.
  exec("UPDATE plans SET head_revision=3 WHERE plan_id=" + Lit(id));
  // Revision 3 was set by hand and has no row yet.
  EXPECT_EQ(plans().DuplicatePlan(ctx_, id, "alice").error().message(),
            "store: invalid plan spec: head revision 3 is missing");
  // Now the row exists, but its text is cut short, so the error changes from missing to not
  // readable.
  exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec, created) VALUES (%s,%s,3,'{',1)",
              Lit(id + ":3"), Lit(id)));
  EXPECT_EQ(plans().DuplicatePlan(ctx_, id, "alice").error().message(),
            "store: invalid plan spec: head revision is not readable");
  // Each failure came before CreatePlan was called, so no copy was left.
  EXPECT_EQ(Count("SELECT count(*) FROM plans"), 1);
}

// Publishes a source with pricing, a grant feature, a limit and a config, and expects the copy's
// spec to differ in the two signup settings alone.
TEST_F(DuplicateTest, ACopyOfTheHead) {
  const std::string source = draft("Pro", true);
  PlanSettings settings;
  settings.SelfSignup = true;
  settings.SignupModeration = true;
  settings.RecurrentFeeMinor = 900;
  std::vector<GrantInput> grants = {grant(), grant("ext.db")};
  // Pricing makes publishing create a tariff; it is the one tariff this test expects to exist at
  // the end.
  grants[0].Pricing = TariffPricing{500, 10};
  grants[1].Grant.Features = {GrantFeature{"feat.a", 0}};
  grants[1].Grant.Config.text = R"({"v": 1})";
  ASSERT_EQ(plans()
                .PublishRevisionChecked(ctx_, source, settings, grants, {{"sites", 3}}, {"feat.a"}, "alice")
                .value_or(-1),
            1);
  // Gives the source an owner, so that the copy's empty owner below proves it was not carried
  // over.
  exec("UPDATE plans SET owner_org='org_r' WHERE plan_id=" + Lit(source));
  const PlanSpec published = revisionSpec(ctx_, conn(), source, 1)->value();

  auto copy = plans().DuplicatePlan(ctx_, source, "bob");
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(column(*copy, "name"), "Pro (copy)");
  EXPECT_EQ(column(*copy, "group_id"), group_);
  EXPECT_EQ(number(*copy, "is_base"), 1);
  EXPECT_EQ(column(*copy, "owner_org"), "");
  // The copy was published as well, so it is active at its own revision 1 and not a draft.
  EXPECT_EQ(column(*copy, "status"), "active");
  EXPECT_EQ(number(*copy, "head_revision"), 1);
  // Still one after two publishes: the copy's grants pass no pricing and point to the source's
  // tariff.
  EXPECT_EQ(tariffs(), 1);

  PlanSpec want = published;
  want.Settings.SelfSignup = false;
  want.Settings.SignupModeration = false;
  const PlanSpec got = revisionSpec(ctx_, conn(), *copy, 1)->value();
  // Compared as encoded text, which covers the whole spec without naming each field.
  EXPECT_EQ(json::Encode(got), json::Encode(want));
  EXPECT_EQ(got.Resources[0].TariffID, published.Resources[0].TariffID);
  EXPECT_FALSE(got.Resources[0].TariffID.empty());
}

// The feature is retired after the source was published. CreatePlan succeeds and the publish that
// follows is refused, so the copy remains as a draft.
TEST_F(DuplicateTest, ASourceWhoseFeatureRetiredLeavesTheDraft) {
  const std::string source = draft("Pro");
  ASSERT_TRUE(plans().PublishRevisionChecked(ctx_, source, {}, {}, {}, {"feat.a"}, "alice").ok());
  exec("UPDATE feature_registry SET status='retired' WHERE feat_key='feat.a'");

  auto copy = plans().DuplicatePlan(ctx_, source, "bob");
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().message(), "store: resource SKU is retired \u2014 no new sale: feature feat.a is retired");
  EXPECT_TRUE(Is(copy.error(), store::ErrSKURetired));
  // The row is found by name, since the failed call returned no id.
  EXPECT_EQ(Column("SELECT status FROM plans WHERE name='Pro (copy)'"), std::vector<std::string>{"draft"});
}

// A plan's creation and its group's deletion, each forced to write between
// the other's read and batch: one of them is refused, and no plan is left
// in a deleted group.
TEST_F(PlansTest, CreateRacesTheGroupsDelete) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);

  // The creation has read the group when the delete goes through. Its touch of the group row then
  // fails and takes the plan's insert with it; the retry finds no group.
  hook = AtFirstBatch([&] { ASSERT_FALSE(PlanGroupStore(*st_).DeletePlanGroup(ctx_, group_, "carol")); });
  auto refused = plansOn(*other).CreatePlan(ctx_, "", group_, "Late", false, "bob");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), plans::ErrNoSuchPlanGroup);
  EXPECT_EQ(Count("SELECT count(*) FROM plans"), 0);
  EXPECT_EQ(events("plan.created"), 0);

  // The first group is gone by now, so the opposite order needs one of its own.
  auto second = PlanGroupStore(*st_).CreatePlanGroup(ctx_, "Mail", "staff");
  ASSERT_TRUE(second.ok());
  std::string made;
  // Here the plan is created while the delete is between its check and its batch. The touch moved
  // the group's revision, so the delete's batch fails, and on the retry the plan query finds
  // "Early".
  hook = AtFirstBatch([&] {
    auto id = plans().CreatePlan(ctx_, "", *second, "Early", false, "bob");
    ASSERT_TRUE(id.ok()) << id.error().message();
    made = *id;
  });
  Error err = PlanGroupStore(*other).DeletePlanGroup(ctx_, *second, "carol");
  EXPECT_TRUE(Is(err, plans::ErrPlanGroupNotEmpty)) << err.message();
  EXPECT_TRUE(planGroupRow(ctx_, conn(), *second)->Found);
  // The group was kept, so the plan still points to a row that exists.
  EXPECT_EQ(column(made, "group_id"), *second);
}

}  // namespace
}  // namespace quarnel::plans
