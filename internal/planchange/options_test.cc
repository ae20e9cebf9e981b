/*
 * Runs PlanChangeOptions against a real database seeded by the fixture with plan_1, plan_2 and
 * plan_3 in group pg_1. Each test adds the plans and the subscription it needs, then compares the
 * offered plan IDs, in order, and the group returned with them. The last test covers the errors
 * that replace the whole result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planchange/operations.h"
#include "planchange/testing_planchange.h"
#include "plans/store.h"
#include "store/errors.h"

namespace quarnel::planchange {
namespace {

using testing::Monthly;
using testing::PlanChangeDbTest;

class OptionsTest : public PlanChangeDbTest {
 protected:
  // Reduces a result to its plan IDs. The EXPECT does not stop the test, so the second check keeps
  // a failed result from being dereferenced; callers that go on to read the group assert ok()
  // themselves.
  std::vector<std::string> Offered(const Result<ChangeOptions>& got) {
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> ids;
    if (got.ok()) {
      for (const signup::OpenSignupPlan& p : got->Plans) ids.push_back(p.PlanID);
    }
    return ids;
  }
};

TEST_F(OptionsTest, TheOnlyPlanOfItsGroupHasNoOptions) {
  Exec("INSERT INTO plan_groups (group_id, name, sort, created, updated) VALUES ('pg_solo','Solo',3,11,12)");
  Plan("plan_s", Monthly(500), "pg_solo");
  NewSub("sub_s", "plan_s");
  // Staff and self-service calls must agree here: the group comes back in full even when no plan
  // is left to offer. Sort, Created and Updated are filled only from the full group record, so
  // they show that it was read.
  for (bool self_serve : {false, true}) {
    auto got = ops().PlanChangeOptions(ctx_, "sub_s", self_serve);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->Plans.empty());
    EXPECT_EQ(got->Group.GroupID, "pg_solo");
    EXPECT_EQ(got->Group.Name, "Solo");
    EXPECT_EQ(got->Group.Sort, 3);
    EXPECT_EQ(got->Group.Created, 11);
    EXPECT_EQ(got->Group.Updated, 12);
  }
}

TEST_F(OptionsTest, TheOtherSellablePlansOfTheGroupInListOrder) {
  plans::PlanSpec open = Monthly(2500);
  open.Settings.SelfSignup = true;
  Plan("plan_open", open);
  plans::PlanSpec capped = open;
  capped.Settings.TrialCostCapMinor = 100;
  Plan("plan_capped", capped);
  Plan("plan_draft", Monthly(100), "pg_1", 0);  // set active, never published
  Plan("plan_retired", Monthly(100), "pg_1", 1, "retired");
  Plan("plan_elsewhere", Monthly(100), "pg_2");
  Plan("plan_nospec", Monthly(100), "pg_1", 2, "active", false);  // its head's spec is missing
  plans::PlanSpec hosted = Monthly(100);
  hosted.Limits = {{"sites", 3}};  // the hosted guard refuses it
  Plan("plan_hosted", hosted);
  NewSub("sub_1");

  auto all = ops().PlanChangeOptions(ctx_, "sub_1", false);
  // plan_1 is missing because the subscription is already on it. The rest follow the order in
  // which they were inserted, so plan_open precedes plan_capped.
  EXPECT_EQ(Offered(all), (std::vector<std::string>{"plan_2", "plan_3", "plan_open", "plan_capped"}));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Group.GroupID, "pg_1");
  EXPECT_EQ(all->Group.Name, "Web");
  EXPECT_EQ(all->Group.Sort, 7);
  ASSERT_FALSE(all->Plans.empty());
  const signup::OpenSignupPlan& p = all->Plans.front();
  EXPECT_EQ(p.Name, "Plan plan_2");
  EXPECT_EQ(p.RecurrentFeeMinor, 2000);
  EXPECT_EQ(p.GroupID, "pg_1");
  EXPECT_EQ(p.Group, "Web");

  // Self-service only offers what is open to self-signup without a cap.
  EXPECT_EQ(Offered(ops().PlanChangeOptions(ctx_, "sub_1", true)), (std::vector<std::string>{"plan_open"}));
}

// The fixture's three plans sit in pg_1, so plan_y is the only other plan with an empty group ID.
TEST_F(OptionsTest, APlanWithoutGroupListsTheOtherPlansWithoutGroup) {
  Plan("plan_x", Monthly(100), "");
  Plan("plan_y", Monthly(200), "");
  NewSub("sub_x", "plan_x");
  auto got = ops().PlanChangeOptions(ctx_, "sub_x", false);
  EXPECT_EQ(Offered(got), (std::vector<std::string>{"plan_y"}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Group.GroupID, "");
  EXPECT_EQ(got->Group.Name, "");
}

// No plan_groups row exists for pg_gone, so the full record is not found and the ID from the plan
// list stays, with an empty name.
TEST_F(OptionsTest, AGroupThatIsGoneKeepsTheListedID) {
  Plan("plan_g", Monthly(100), "pg_gone");
  NewSub("sub_g", "plan_g");
  auto got = ops().PlanChangeOptions(ctx_, "sub_g", false);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->Plans.empty());
  EXPECT_EQ(got->Group.GroupID, "pg_gone");
  EXPECT_EQ(got->Group.Name, "");
}

TEST_F(OptionsTest, FailuresReturnNoOptions) {
  NewSub("sub_1");
  auto unknown = ops().PlanChangeOptions(ctx_, "sub_none", false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error() == store::ErrNoSuchSubscription) << unknown.error().message();

  // Only revision 1 of plan_1 has a spec row, so pointing the subscription at revision 9 makes its
  // current spec missing.
  Exec("UPDATE subscriptions SET plan_revision=9 WHERE sub_id='sub_1'");
  auto missing = ops().PlanChangeOptions(ctx_, "sub_1", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), store::ErrInvalidPlanSpec));
  EXPECT_EQ(missing.error().message(), "store: invalid plan spec: current plan revision is missing");
  // Put back so that the next call gets past the current revision and reaches the candidates.
  Exec("UPDATE subscriptions SET plan_revision=1 WHERE sub_id='sub_1'");

  // A candidate's spec that cannot be read fails the whole call.
  std::vector<std::string> sent;
  // The text is plan_3's revision key, so the read of plan_1's own spec is left alone and the
  // error comes from the candidate loop, after plan_2.
  auto st = RecordingStore(&sent, "rev_key='plan_3:1'");
  testing::Changes changes(*st, nullptr);
  auto failed = changes.ops.PlanChangeOptions(ctx_, "sub_1", false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "refused by the test");
}

}  // namespace
}  // namespace quarnel::planchange
