/*
 * Tests the group store against a test database: creation, name rules, listing, deletion, and
 * agreement with the backfill step. State is set up either through the store, which checks names
 * and writes events, or by plain SQL, which does neither and so can build cases the store would
 * refuse. The race tests give a second, hooked store the operation under test and let the
 * fixture's own store write between that operation's reads and its batch. Results are read back
 * from the rows and from the events table.
 */
#include <functional>

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "panel/reply.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/data_steps.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::plans {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// Shares one clock and one database between the store and the SQL helpers, so a test can act
// through one and check through the other.
class PlanGroupsTest : public quarnel::testing::StoreDbTest {
 protected:
  PlanGroupStore groups() { return PlanGroupStore(*st_); }

  // Creates a group through the store and returns its id, or an empty string after a recorded
  // failure. The clock then moves one millisecond, so whatever follows is stamped later than this
  // group.
  std::string Group(const std::string& name) {
    auto id = groups().CreatePlanGroup(ctx_, name, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    clock_.Advance(std::chrono::milliseconds(1));
    return id.ok() ? *id : "";
  }
  // A failed ASSERT leaves this helper but not the test that called it; the test goes on with the
  // failure recorded.
  void Exec(const std::string& stmt) { ASSERT_TRUE(conn().Exec(ctx_, stmt).ok()) << stmt; }
  // Bypasses the store: the caller picks id and sort, equal names are accepted, and no event is
  // written.
  void InsertGroup(const std::string& id, const std::string& name, int64_t sort) {
    Exec(Format("INSERT INTO plan_groups (group_id, name, sort, created, updated) VALUES (%s,%s,%d,1,1)", Lit(id),
                Lit(name), sort));
  }
  // Leaves the group row untouched and does not look whether the group exists, so it can also make
  // plans with an empty or unknown group id.
  void InsertPlan(const std::string& id, const std::string& group) {
    Exec(Format("INSERT INTO plans (plan_id, name, group_id) VALUES (%s,%s,%s)", Lit(id), Lit(id), Lit(group)));
  }
  std::vector<std::string> ListedNames() {
    std::vector<std::string> out;
    auto list = groups().ListPlanGroups(ctx_);
    EXPECT_TRUE(list.ok()) << list.error().message();
    for (const PlanGroup& g : list.value_or({})) out.push_back(g.Name);
    return out;
  }
  std::string Cell(const std::string& stmt) {
    auto col = Column(stmt);
    return col.empty() ? "<none>" : col.front();
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
};

// Covers the whole record of a creation, the row and its event, and then the choice of the next
// sort.
TEST_F(PlanGroupsTest, CreateTrimsAndSortsAfterTheHighest) {
  clock_.Set(1700000000000);
  auto first = groups().CreatePlanGroup(ctx_, "  Web hosting\t", "alice");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The prefix "pg_" is 3 characters and the random part 20 hex digits, 23 in all.
  EXPECT_TRUE(first->starts_with("pg_") && first->size() == 23) << *first;
  auto row = planGroupRow(ctx_, conn(), *first);
  ASSERT_TRUE(row.ok() && row->Found);
  EXPECT_EQ(row->Group.Name, "Web hosting");
  // The table was empty, so the position starts at 0.
  EXPECT_EQ(row->Group.Sort, 0);
  EXPECT_EQ(row->Group.Created, 1700000000000);
  EXPECT_EQ(row->Group.Updated, 1700000000000);
  EXPECT_EQ(row->Group.Plans, 0);
  EXPECT_FALSE(row->Xid.empty());
  EXPECT_EQ(Cell("SELECT dedupe_key FROM events WHERE event_type='plan_group.created'"),
            "plan_group:" + *first + ":created");
  EXPECT_EQ(Cell("SELECT actor FROM events WHERE event_type='plan_group.created'"), "alice");
  EXPECT_EQ(Cell("SELECT aggregate FROM events WHERE event_type='plan_group.created'"), "plan_group");
  EXPECT_EQ(Cell("SELECT org_id FROM events WHERE event_type='plan_group.created'"), "");
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='plan_group.created'")),
            nlohmann::json({{"name", "Web hosting"}}));

  InsertGroup("pg_one", "One", 1);
  InsertGroup("pg_five", "Five", 5);
  // The sorts present are 0, 1 and 5, so the new group goes to 5 + 1 = 6; the gap between 1 and 5
  // is not filled.
  const std::string next = Group("Next");
  EXPECT_EQ(planGroupRow(ctx_, conn(), next)->Group.Sort, 6);

  // An unknown id gives a successful result with Found unset, not an error.
  auto missing = planGroupRow(ctx_, conn(), "pg_gone");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Found);
}

// Refusals come first and must leave no trace; after them come the one allowed clash, a group with
// its own name, and the event that such a rename writes.
TEST_F(PlanGroupsTest, NamesAreUniqueIgnoringCase) {
  const std::string web = Group("Web");
  const std::string aerger = Group("\u00c4rger");
  const std::string invalid = "store: invalid plan spec: ";
  // One refused call: want is matched with Is, so a wrapped error passes, while message must match
  // exactly.
  struct Case {
    std::string name;
    std::function<Error()> act;
    Error want;
    std::string message;
  };
  // The names in the messages are trimmed but keep the case that was typed: " wEB " is reported as
  // "wEB". The pairs with an umlaut show that folding reaches beyond ASCII.
  const std::vector<Case> cases = {
      {"create blank", [&] { return groups().CreatePlanGroup(ctx_, " \t", "staff").error(); },
       store::ErrInvalidPlanSpec, invalid + "a plan group needs a name"},
      {"create other case", [&] { return groups().CreatePlanGroup(ctx_, " wEB ", "staff").error(); },
       store::ErrInvalidPlanSpec, invalid + "a plan group named \"wEB\" already exists"},
      {"create other case beyond ASCII", [&] { return groups().CreatePlanGroup(ctx_, "\u00c4RGER", "staff").error(); },
       store::ErrInvalidPlanSpec, invalid + "a plan group named \"\u00c4RGER\" already exists"},
      {"rename blank", [&] { return groups().RenamePlanGroup(ctx_, web, "", "staff"); }, store::ErrInvalidPlanSpec,
       invalid + "a plan group needs a name"},
      {"rename onto another", [&] { return groups().RenamePlanGroup(ctx_, web, "\u00e4rger", "staff"); },
       store::ErrInvalidPlanSpec, invalid + "a plan group named \"\u00e4rger\" already exists"},
      {"rename a missing group", [&] { return groups().RenamePlanGroup(ctx_, "pg_gone", "X", "staff"); },
       plans::ErrNoSuchPlanGroup, invalid + "no such plan group"},
  };
  // Counted after the two creations, whose events are already stored, so an equal count at the end
  // means the refused calls added none.
  const int64_t events = Count("SELECT count(*) FROM events");
  for (const Case& c : cases) {
    Error err = c.act();
    EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.message();
    EXPECT_EQ(err.message(), c.message) << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM plan_groups"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), events);

  auto taken = groups().groupNameTaken(ctx_, "WEB", "");
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(*taken);
  // With web's own id excepted its name is free; value_or(true) makes a failed read fail the check
  // too.
  EXPECT_FALSE(groups().groupNameTaken(ctx_, "WEB", web).value_or(true));

  // An Error tests true when something went wrong, so ASSERT_FALSE means the rename succeeded.
  // "WEB" folds to the group's present name "Web", which the check skips by id.
  ASSERT_FALSE(groups().RenamePlanGroup(ctx_, web, " WEB ", "bob"));
  EXPECT_EQ(planGroupRow(ctx_, conn(), web)->Group.Name, "WEB");
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='plan_group.renamed'")),
            nlohmann::json({{"name", "WEB"}, {"was", "Web"}}));
  EXPECT_EQ(Cell("SELECT actor FROM events WHERE event_type='plan_group.renamed'"), "bob");
  // RenamePlanGroup passes an empty dedupe key, yet the stored one is filled in and begins with
  // "r:".
  EXPECT_TRUE(Cell("SELECT dedupe_key FROM events WHERE event_type='plan_group.renamed'").starts_with("r:"));
}

// Alice's rename lands after bob's has read the group and before his batch. His x_rev is then
// stale, so the batch fails; rename does not retry, and "Mail" stays.
TEST_F(PlanGroupsTest, RenameIsOneGuardedAttempt) {
  const std::string web = Group("Web");
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  hook = AtFirstBatch([&] { ASSERT_FALSE(groups().RenamePlanGroup(ctx_, web, "Mail", "alice")); });
  Error err = PlanGroupStore(*other).RenamePlanGroup(ctx_, web, "Shop", "bob");
  EXPECT_TRUE(Is(err, dovrindb::ErrCASPrecondition)) << err.message();
  EXPECT_EQ(planGroupRow(ctx_, conn(), web)->Group.Name, "Mail");
  // Bob's event sat in the failed batch, so alice's is the only one.
  EXPECT_EQ(Events("plan_group.renamed"), 1);
}

// The rows go in out of order, so the expected list can come only from sorting: first by sort 0,
// 1, 2, then within sort 1 by alpha, alpha, beta and über.
TEST_F(PlanGroupsTest, ListCountsPlansAndOrdersBySortThenFoldedName) {
  InsertGroup("pg_b", "beta", 1);
  InsertGroup("pg_a2", "Alpha", 1);
  InsertGroup("pg_z", "Zulu", 0);
  InsertGroup("pg_a1", "ALPHA", 1);
  InsertGroup("pg_u", "\u00dcber", 1);
  InsertGroup("pg_late", "Aardvark", 2);
  InsertPlan("plan_1", "pg_b");
  InsertPlan("plan_2", "pg_b");
  InsertPlan("plan_3", "pg_z");
  // These two plans belong to no listed group, so they must not show in any count below.
  InsertPlan("plan_4", "");
  InsertPlan("plan_5", "pg_gone");

  auto list = groups().ListPlanGroups(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> ids;
  std::map<std::string, int64_t> plans;
  for (const PlanGroup& g : *list) {
    ids.push_back(g.GroupID);
    plans[g.GroupID] = g.Plans;
  }
  // Equal folded names keep the database's order (insertion, here).
  EXPECT_EQ(ids, (std::vector<std::string>{"pg_z", "pg_a2", "pg_a1", "pg_b", "pg_u", "pg_late"}));
  EXPECT_EQ(plans, (std::map<std::string, int64_t>{
                       {"pg_z", 1}, {"pg_a2", 0}, {"pg_a1", 0}, {"pg_b", 2}, {"pg_u", 0}, {"pg_late", 0}}));
  // The same group has two plans in the list, but planGroupRow does not count them.
  EXPECT_EQ(planGroupRow(ctx_, conn(), "pg_b")->Group.Plans, 0);

  auto names = groups().planGroupNames(ctx_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 6u);
  EXPECT_EQ(names->at("pg_u"), "\u00dcber");

  // Zulu leads the list because its sort is the lowest; the encoding is compared as text, so field
  // names and their order are fixed here as well.
  PlanGroup g = list->front();
  EXPECT_EQ(json::Encode(g), R"({"group_id":"pg_z","name":"Zulu","sort":0,"created":1,"updated":1,"plans":1})");
}

// Tries a group with a plan, an unknown group and an empty group, and checks that only the last
// delete writes an event.
TEST_F(PlanGroupsTest, DeleteNeedsAnEmptyGroup) {
  const std::string full = Group("Full");
  const std::string empty = Group("Empty");
  InsertPlan("plan_1", full);

  Error err = groups().DeletePlanGroup(ctx_, full, "staff");
  // The refusal matches both errors: ErrPlanGroupNotEmpty itself and ErrPlanHasSales, whose
  // message it starts with. The panel answers it with 409, an unknown group with 400.
  EXPECT_TRUE(Is(err, plans::ErrPlanHasSales)) << err.message();
  EXPECT_TRUE(Is(err, plans::ErrPlanGroupNotEmpty));
  EXPECT_TRUE(err.message().starts_with(plans::ErrPlanHasSales.message())) << err.message();
  EXPECT_TRUE(err.message().ends_with("plans still belong to this group \u2014 move or delete them first"))
      << err.message();
  EXPECT_EQ(panel::commercialStatus(err), 409);

  Error missing = groups().DeletePlanGroup(ctx_, "pg_gone", "staff");
  EXPECT_TRUE(Is(missing, plans::ErrNoSuchPlanGroup)) << missing.message();
  EXPECT_EQ(panel::commercialStatus(missing), 400);
  EXPECT_EQ(Events("plan_group.deleted"), 0);

  ASSERT_FALSE(groups().DeletePlanGroup(ctx_, empty, "carol"));
  EXPECT_FALSE(planGroupRow(ctx_, conn(), empty)->Found);
  EXPECT_TRUE(planGroupRow(ctx_, conn(), full)->Found);
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='plan_group.deleted'")),
            nlohmann::json({{"name", "Empty"}}));
  EXPECT_EQ(Cell("SELECT aggregate_id FROM events WHERE event_type='plan_group.deleted'"), empty);
  // Deleting the same group again reports it as missing rather than succeeding quietly.
  EXPECT_TRUE(Is(groups().DeletePlanGroup(ctx_, empty, "carol"), plans::ErrNoSuchPlanGroup));
}

// Unlike rename, delete retries a lost race, so its outcome depends on what the second read finds:
// here once a renamed group, once a group with a plan.
TEST_F(PlanGroupsTest, DeleteChecksAgainAfterTheGroupMoved) {
  const std::string renamed = Group("Old");
  const std::string joined = Group("Joined");
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);

  // A rename lands between the checks and the delete: the delete reads
  // again and goes ahead, naming the group as it now is.
  hook = AtFirstBatch([&] { ASSERT_FALSE(groups().RenamePlanGroup(ctx_, renamed, "New", "alice")); });
  // The first batch fails on the x_rev that alice's rename moved; the retry reads the new name and
  // revision and succeeds.
  ASSERT_FALSE(PlanGroupStore(*other).DeletePlanGroup(ctx_, renamed, "bob"));
  EXPECT_FALSE(planGroupRow(ctx_, conn(), renamed)->Found);
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='plan_group.deleted'")),
            nlohmann::json({{"name", "New"}}));

  // A plan created meanwhile touches the group row it joins: the delete
  // reads again and finds it.
  hook = AtFirstBatch([&] {
    auto row = planGroupRow(ctx_, conn(), joined);
    ASSERT_TRUE(row.ok() && row->Found);
    // The same pair of writes as in PlanStore::CreatePlan: without the guarded touch of the group
    // row the delete's x_rev would still match and the plan would lose its group.
    ASSERT_TRUE(
        conn()
            .Atomic(ctx_, {"INSERT INTO plans (plan_id, name, group_id) VALUES ('plan_new', 'N', " + Lit(joined) + ")",
                           Format("UPDATE plan_groups SET updated=%d WHERE xid=%s AND x_rev=%d", clock_.NowMillis(),
                                  Lit(row->Xid), row->Rev)})
            .ok());
  });
  Error err = PlanGroupStore(*other).DeletePlanGroup(ctx_, joined, "bob");
  EXPECT_TRUE(Is(err, plans::ErrPlanGroupNotEmpty)) << err.message();
  EXPECT_TRUE(planGroupRow(ctx_, conn(), joined)->Found);
  // The one event is from the first delete above; the refused one wrote none.
  EXPECT_EQ(Events("plan_group.deleted"), 1);
}

// The backfill step and the store must agree on what the group "Other" is, whichever of them made
// it first, or two such groups could exist.
TEST_F(PlanGroupsTest, TheBackfillsGroupIsTheFeaturesGroup) {
  InsertPlan("plan_old", "");
  auto moved = store::BackfillPlanGroups(ctx_, conn(), clock_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // The result is the number of plans given a group; here the one without any.
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"Other"}));
  EXPECT_TRUE(groups().groupNameTaken(ctx_, "OTHER", "").value_or(false));
  EXPECT_TRUE(Is(groups().CreatePlanGroup(ctx_, "other", "staff").error(), store::ErrInvalidPlanSpec));
  const std::string next = Group("Web");
  // The backfill's group holds sort 0, so the next one gets 1.
  EXPECT_EQ(planGroupRow(ctx_, conn(), next)->Group.Sort, 1);

  // The other way round: a group the feature made is the one the step uses.
  Exec("DELETE FROM plan_groups WHERE name='Other'");
  Exec("UPDATE plans SET group_id='' WHERE plan_id='plan_old'");
  // With "Other" gone, "Web" at sort 1 is the highest, so this group gets 2 and is listed after
  // it. The step must match it despite the capitals.
  const std::string made = Group("OTHER");
  EXPECT_EQ(store::BackfillPlanGroups(ctx_, conn(), clock_).value_or(-1), 1);
  EXPECT_EQ(Cell("SELECT group_id FROM plans WHERE plan_id='plan_old'"), made);
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"Web", "OTHER"}));
}

}  // namespace
}  // namespace quarnel::plans
