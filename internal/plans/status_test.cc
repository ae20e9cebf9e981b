/*
 * Exercises plan status changes and deletion against a test database, checking the returned error,
 * the plan and revision rows and the events written. Plans are set up through the fixture's own
 * store and then changed through the catalogue. The race tests open a second store whose hook
 * makes a competing write through the first one, between the catalogue's reads and its batch. They
 * pin a deliberate difference: SetPlanStatus gives up after a lost race, while DeletePlan runs its
 * checks again. The clock is set by hand wherever a test compares times or dedupe keys.
 */
#include <functional>

#include <nlohmann/json.hpp>

#include "dovrin-db-clients/errors.h"
#include "panel/reply.h"
#include "plans/testing_plans.h"
#include "store/store.h"

namespace quarnel::plans {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

class PlanStatusTest : public testing::PlansDbTest {
 protected:
  PlanCatalogue catalogue() { return catalogueOn(*st_); }

  // Leaves the plan active with one revision and, because the grant is priced, a tariff of its
  // own. The check is an EXPECT since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::string publishedPlan(const std::string& name = "Basic") {
    const std::string id = draft(name);
    GrantInput g = grant();
    g.Pricing = TariffPricing{100, 1};
    EXPECT_TRUE(plans().PublishRevisionChecked(ctx_, id, PlanSettings{}, {g}, {}, {}, "staff").ok());
    return id;
  }
  std::string column(const std::string& plan_id, const std::string& col) {
    return cell(Format("SELECT %s FROM plans WHERE plan_id=%s", col, Lit(plan_id)));
  }
  // The row revision that status changes and deletions guard on; an unchanged value shows that the
  // plan row was not written.
  int64_t rowRev(const std::string& plan_id) { return Count("SELECT x_rev FROM plans WHERE plan_id=" + Lit(plan_id)); }
  int64_t revisions(const std::string& plan_id) {
    return Count("SELECT count(*) FROM plan_revisions WHERE plan_id=" + Lit(plan_id));
  }
  // Inserts the row directly, so a test can pick any status, including one a new sale would not
  // start in.
  void subscribe(const std::string& sub_id, const std::string& plan_id, const std::string& status) {
    exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
               "created, updated) VALUES (%s,'org_1','org_1',%s,1,'USD',%s,1,1)",
               Lit(sub_id), Lit(plan_id), Lit(status)));
  }
};

TEST_F(PlanStatusTest, SetPlanStatus) {
  clock_.Set(1700000000000);
  const std::string id = draft();

  struct Refusal {
    std::string plan_id, status;
    Error want;
    std::string text;
  };
  // "Active" is refused because the comparison is exact about case. The missing plan needs a valid
  // status here, since the status is checked before the plan is looked up.
  for (const Refusal& c :
       {Refusal{id, "draft", store::ErrInvalidPlanSpec, "store: invalid plan spec: status must be active or retired"},
        Refusal{id, "Active", store::ErrInvalidPlanSpec, "store: invalid plan spec: status must be active or retired"},
        Refusal{"plan_missing", "retired", store::ErrNoSuchPlan, "store: no such plan: no such plan"}}) {
    Error err = catalogue().SetPlanStatus(ctx_, c.plan_id, c.status, "alice");
    EXPECT_TRUE(Is(err, c.want)) << c.status << ": " << err.message();
    EXPECT_EQ(err.message(), c.text);
  }
  EXPECT_EQ(panel::commercialStatus(catalogue().SetPlanStatus(ctx_, id, "x", "alice")), 400);
  EXPECT_EQ(column(id, "status"), "draft");

  // A draft goes on sale without a revision.
  clock_.Set(1700000000500);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(catalogue().SetPlanStatus(ctx_, id, "active", "alice"));
  EXPECT_EQ(column(id, "status"), "active");
  EXPECT_EQ(Count("SELECT updated FROM plans WHERE plan_id=" + Lit(id)), 1700000000500);
  auto listed = catalogue().ListPlans(ctx_);
  ASSERT_TRUE(listed.ok() && listed->size() == 1);
  EXPECT_EQ(listed->front().Status, "active");
  EXPECT_EQ(listed->front().HeadRevision, 0);
  // The key ends in the clock's milliseconds, so relisting the same plan at a later time gets a
  // different key.
  EXPECT_EQ(cell("SELECT dedupe_key FROM events WHERE event_type='plan.relisted'"),
            Format("plan:%s:active:1700000000500", id));
  EXPECT_EQ(cell("SELECT aggregate_id FROM events WHERE event_type='plan.relisted'"), id);
  EXPECT_EQ(cell("SELECT aggregate FROM events WHERE event_type='plan.relisted'"), "plan");
  EXPECT_EQ(cell("SELECT actor FROM events WHERE event_type='plan.relisted'"), "alice");
  EXPECT_EQ(cell("SELECT data FROM events WHERE event_type='plan.relisted'"), "{}");

  // The same status again writes nothing.
  const int64_t rev = rowRev(id);
  const int64_t all_events = Count("SELECT count(*) FROM events");
  // The clock moves on so that an event written by mistake would carry a new dedupe key and show
  // up in the count.
  clock_.Set(1700000000900);
  ASSERT_FALSE(catalogue().SetPlanStatus(ctx_, id, "active", "bob"));
  EXPECT_EQ(rowRev(id), rev);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), all_events);

  ASSERT_FALSE(catalogue().SetPlanStatus(ctx_, id, "retired", "bob"));
  EXPECT_EQ(column(id, "status"), "retired");
  EXPECT_EQ(cell("SELECT dedupe_key FROM events WHERE event_type='plan.retired'"),
            Format("plan:%s:retired:1700000000900", id));
  EXPECT_EQ(events("plan.relisted"), 1);
}

// The rename lands after SetPlanStatus has read x_rev but before its batch runs, so the guarded
// update no longer matches. The call is not wrapped in retryRaces, so the conflict reaches the
// caller, and the event is lost with the rest of the batch.
TEST_F(PlanStatusTest, SetPlanStatusIsOneGuardedAttempt) {
  const std::string id = publishedPlan();
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  // The hook is filled in only after the store is open, so nothing run while opening it can use up
  // the first-batch trigger.
  hook = AtFirstBatch([&] { ASSERT_FALSE(plans().RenamePlan(ctx_, id, "Renamed", "alice")); });
  Error err = catalogueOn(*other).SetPlanStatus(ctx_, id, "retired", "bob");
  EXPECT_TRUE(Is(err, dovrindb::ErrCASPrecondition)) << err.message();
  EXPECT_EQ(column(id, "status"), "active");
  EXPECT_EQ(column(id, "name"), "Renamed");
  EXPECT_EQ(events("plan.retired"), 0);
}

TEST_F(PlanStatusTest, DeletePlanRefusesWhatIsReferenced) {
  const std::string sold = publishedPlan("Sold");
  // Even an ended subscription blocks deletion, because the check's query does not filter on
  // status.
  subscribe("sub_1", sold, "terminated");
  const std::string base = publishedPlan("Base");
  exec(
      Format("INSERT INTO plans (plan_id, name, status, base_plan_id, group_id) VALUES ('plan_child','Child',"
             "'draft',%s,%s)",
             Lit(base), Lit(group_)));

  struct Case {
    std::string plan_id;
    Error want;
    std::string text;
    int status;
  };
  // The two refusals differ in kind: sales history is a conflict (409), while a derived plan wraps
  // the invalid-spec error (400).
  for (const Case& c :
       {Case{sold, plans::ErrPlanHasSales, plans::ErrPlanHasSales.message(), 409},
        Case{base, store::ErrInvalidPlanSpec,
             "store: invalid plan spec: other plans derive from this one \u2014 delete or rebase them first", 400},
        Case{"plan_missing", store::ErrNoSuchPlan, "store: no such plan: no such plan", 404}}) {
    Error err = catalogue().DeletePlan(ctx_, c.plan_id, "alice");
    EXPECT_TRUE(Is(err, c.want)) << c.plan_id << ": " << err.message();
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(panel::commercialStatus(err), c.status) << c.plan_id;
  }
  EXPECT_EQ(revisions(sold), 1);
  EXPECT_EQ(revisions(base), 1);
  // Three rows: the sold plan, the base and the child inserted by hand.
  EXPECT_EQ(Count("SELECT count(*) FROM plans"), 3);
  EXPECT_EQ(events("plan.deleted"), 0);
}

TEST_F(PlanStatusTest, DeletePlanTakesItsRevisionsAndLeavesItsTariffs) {
  clock_.Set(1700000000000);
  const std::string id = publishedPlan();
  for (int i = 0; i < 2; ++i) {
    GrantInput g = grant();
    g.Pricing = TariffPricing{200, 2};
    ASSERT_TRUE(plans().PublishRevisionChecked(ctx_, id, PlanSettings{}, {g}, {}, {}, "staff").ok());
  }
  // A second plan with its own revision shows that the delete is limited to the one plan id.
  const std::string other = publishedPlan("Other");
  ASSERT_EQ(revisions(id), 3);
  // Counted after the last publish, since each priced grant published adds a tariff.
  const int64_t tariffs_before = tariffs();

  clock_.Set(1700000000777);
  ASSERT_FALSE(catalogue().DeletePlan(ctx_, id, "carol"));
  EXPECT_EQ(revisions(id), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM plans WHERE plan_id=" + Lit(id)), 0);
  EXPECT_EQ(revisions(other), 1);
  EXPECT_EQ(tariffs(), tariffs_before);
  EXPECT_EQ(events("plan.deleted"), 1);
  EXPECT_EQ(cell("SELECT dedupe_key FROM events WHERE event_type='plan.deleted'"),
            Format("plan:%s:deleted:1700000000777", id));
  EXPECT_EQ(cell("SELECT actor FROM events WHERE event_type='plan.deleted'"), "carol");
  EXPECT_EQ(cell("SELECT data FROM events WHERE event_type='plan.deleted'"), "{}");
  // Deleting again is an error, not a silent success: the head read finds no row.
  EXPECT_TRUE(Is(catalogue().DeletePlan(ctx_, id, "carol"), store::ErrNoSuchPlan));
}

TEST_F(PlanStatusTest, DeletePlanChecksAgainAfterALostRace) {
  struct Case {
    std::string name;
    bool sells;  // a subscription starts along with the rename
  };
  for (const Case& c : {Case{"a rename only", false}, Case{"a rename and a sale", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = publishedPlan(c.name);
    std::function<void(std::string_view)> hook;
    auto other = HookedStore(&hook);
    ASSERT_NE(other, nullptr);
    int batches = 0;
    // Both writes go through the fixture's store, so they are not counted in batches. The rename
    // is what makes the first batch fail; a sale alone does not touch the plan row and would go
    // unnoticed.
    auto race = AtFirstBatch([&] {
      ASSERT_FALSE(plans().RenamePlan(ctx_, id, c.name + " renamed", "alice"));
      if (c.sells) subscribe("sub_" + id, id, "active");
    });
    // Counts every batch the deletion sends, while race acts on the first one only, leaving a
    // second attempt undisturbed.
    hook = [&](std::string_view text) {
      batches += text.starts_with("ATOMIC");
      race(text);
    };
    Error err = catalogueOn(*other).DeletePlan(ctx_, id, "bob");
    // Cleared because the lambda refers to batches and race, which are destroyed before other and
    // hook are.
    hook = nullptr;
    if (c.sells) {
      EXPECT_EQ(err, plans::ErrPlanHasSales) << err.message();
      // The first batch fails on the rename, then the repeated checks find the subscription and
      // return before a second batch is sent.
      EXPECT_EQ(batches, 1);
      EXPECT_EQ(column(id, "name"), c.name + " renamed");
      EXPECT_EQ(revisions(id), 1) << "the plan stays whole";
    } else {
      EXPECT_FALSE(err) << err.message();
      // One batch lost to the rename, then one that succeeds with the row revision read afresh.
      EXPECT_EQ(batches, 2);
      EXPECT_EQ(Count("SELECT count(*) FROM plans WHERE plan_id=" + Lit(id)), 0);
      EXPECT_EQ(revisions(id), 0);
    }
  }
  // Covers both cases together: only the plan without a sale was deleted, and its failed first
  // batch left no event.
  EXPECT_EQ(events("plan.deleted"), 1);
}

}  // namespace
}  // namespace quarnel::plans
