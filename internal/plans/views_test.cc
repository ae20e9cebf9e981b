/*
 * Checks what the catalogue shows of plans stored in a real database. One test sets up drafts,
 * published revisions and hand-written rows once, then runs a table of checks that read them
 * through PlanByID and ListPlans; another makes a tariff unreadable, and the last calls scanPlan
 * on rows built in memory. Several checks compare encoded JSON, which pins key names, key order
 * and omitted fields along with the values.
 */
#include <functional>

#include "plans/testing_plans.h"
#include "store/store.h"

namespace quarnel::plans {
namespace {

using dovrindb::Lit;

class PlanViewsTest : public testing::PlansDbTest {
 protected:
  PlanCatalogue catalogue() { return catalogueOn(*st_); }

  // Publishes `grants` to the plan; the new revision's spec as stored.
  PlanSpec publish(const std::string& plan_id, const std::vector<GrantInput>& grants) {
    auto rev = plans().PublishRevisionChecked(ctx_, plan_id, PlanSettings{}, grants, {}, {}, "staff");
    EXPECT_TRUE(rev.ok()) << rev.error().message();
    // Read back from the database, because the caller needs the tariff id that publishing a priced
    // grant puts there.
    auto spec = revisionSpec(ctx_, conn(), plan_id, rev.value_or(0));
    EXPECT_TRUE(spec.ok() && spec->has_value());
    return spec.ok() ? spec->value_or(PlanSpec{}) : PlanSpec{};
  }
  PlanDetailView detail(const std::string& plan_id) {
    auto got = catalogue().PlanByID(ctx_, plan_id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got.ok() && got->has_value()) << plan_id;
    // After a failed check the test goes on with an empty view rather than dereferencing a missing
    // one.
    return got.ok() ? got->value_or(PlanDetailView{}) : PlanDetailView{};
  }
  Plan listed(const std::string& plan_id) {
    auto list = catalogue().ListPlans(ctx_);
    EXPECT_TRUE(list.ok()) << list.error().message();
    for (const Plan& p : list.value_or({})) {
      if (p.PlanID == plan_id) return p;
    }
    ADD_FAILURE() << plan_id << " is not listed";
    return Plan{};
  }
  // Carries pricing and no tariff id, so publishing makes the tariff; naming() is the reverse and
  // points at an id as given.
  static GrantInput priced(int64_t flat, int64_t unit_price) {
    GrantInput g = grant();
    g.Grant.IncludedQty = 3;
    g.Pricing = TariffPricing{flat, unit_price};
    return g;
  }
  static GrantInput naming(const std::string& tariff_id) {
    GrantInput g = grant();
    g.Grant.TariffID = tariff_id;
    return g;
  }
};

TEST_F(PlanViewsTest, TheCataloguesEdgeCases) {
  // Set before the first draft, as the expected JSON holds this time as the plan's created.
  clock_.Set(1700000000000);
  const std::string draft_id = draft("Starter", true);

  // This plan's revision goes in by hand, since publishing would store well-formed JSON.
  const std::string broken = draft("Broken");
  exec(
      Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) VALUES "
             "(%s,%s,1,1700000000001,'{not json',1)",
             Lit(broken + ":1"), Lit(broken)));

  const std::string shared = draft("Shared");
  // Three revisions: the first makes the tariff with 1200 flat, 35 a unit and 3 included, the
  // second names the same one, the third an id with no row, which publishing accepts.
  const std::string tariff = publish(shared, {priced(1200, 35)}).Resources.at(0).TariffID;
  publish(shared, {naming(tariff)});
  publish(shared, {naming("tariff_missing")});

  // Its group_id has no group behind it, so groupNameOf finds nothing and gives an empty name.
  exec(
      "INSERT INTO plans (plan_id, name, status, head_revision, created, group_id) VALUES "
      "('plan_orphan','Orphan','active',0,5,'pg_gone')");
  exec(
      "INSERT INTO plans (plan_id, name, status, head_revision, created) VALUES "
      "('plan_old','Old','active',0,6)");

  struct Case {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a draft has no revisions and no tariffs",
       [&] {
         // Empty revisions and tariffs are still written, as [] and {}, while group_name appears
         // only when it has text, as the orphan's JSON below shows.
         EXPECT_EQ(json::Encode(detail(draft_id)),
                   Format(R"({"plan":{"plan_id":"%s","owner_org":"","base_plan_id":"","name":"Starter","is_base":1,)"
                          R"("status":"draft","head_revision":0,"created":1700000000000,"group_id":"%s",)"
                          R"("group_name":"Web"},"revisions":[],"tariffs":{}})",
                          draft_id, group_));
       }},
      {"a spec that is not JSON shows its number and time and nothing else",
       [&] {
         PlanDetailView v = detail(broken);
         ASSERT_EQ(v.Revisions.size(), 1u);
         // billing_type is "paid" though nothing was decoded, because revisionView fills an empty
         // one.
         EXPECT_EQ(json::Encode(v.Revisions[0]),
                   R"({"revision":1,"effective_from":1700000000001,"settings":{"billing_type":"paid"},)"
                   R"("resources":[],"features":[],"limits":{}})");
       }},
      {"a tariff read once for two revisions, a missing one left out",
       [&] {
         std::function<void(std::string_view)> hook;
         auto counted = HookedStore(&hook);
         ASSERT_NE(counted, nullptr);
         int tariff_reads = 0;
         // Set only after the store exists and cleared after the call, so the count covers
         // PlanByID's statements alone.
         hook = [&](std::string_view text) { tariff_reads += text.find("FROM tariffs") != std::string_view::npos; };
         auto got = catalogueOn(*counted).PlanByID(ctx_, shared);
         hook = nullptr;
         ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "not found" : got.error().message());
         const PlanDetailView& v = **got;
         EXPECT_EQ(tariff_reads, 2) << "the shared tariff and the missing one, each once";
         ASSERT_EQ(v.Revisions.size(), 3u);
         EXPECT_EQ(v.Revisions[2].Resources.at(0).TariffID, "tariff_missing");
         EXPECT_EQ(json::Encode(v.Tariffs),
                   Format(R"({"%s":{"flat_minor":1200,"unit_price_minor":35,"included_qty":3}})", tariff));
       }},
      {"a plan of a deleted group is listed without a group name",
       [&] {
         Plan p = listed("plan_orphan");
         EXPECT_EQ(p.GroupID, "pg_gone");
         EXPECT_EQ(p.GroupName, "");
         EXPECT_EQ(json::Encode(p),
                   R"({"plan_id":"plan_orphan","owner_org":"","base_plan_id":"","name":"Orphan",)"
                   R"("is_base":0,"status":"active","head_revision":0,"created":5,"group_id":"pg_gone"})");
         EXPECT_EQ(detail("plan_orphan").Plan.GroupName, "");
       }},
      {"a plan row without a group is listed",
       [&] {
         Plan p = listed("plan_old");
         EXPECT_EQ(p.Name, "Old");
         EXPECT_EQ(p.Created, 6);
         EXPECT_EQ(p.GroupID, "");
         EXPECT_EQ(p.GroupName, "");
       }},
      {"a listed plan carries its group's name",
       [&] {
         Plan p = listed(shared);
         EXPECT_EQ(p.GroupName, "Web");
         // One for each publish; publishing also turned the draft active.
         EXPECT_EQ(p.HeadRevision, 3);
         EXPECT_EQ(p.Status, "active");
       }},
      {"an unknown plan is not found, without an error",
       [&] {
         auto got = catalogue().PlanByID(ctx_, "plan_missing");
         ASSERT_TRUE(got.ok()) << got.error().message();
         EXPECT_FALSE(got->has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
  auto list = catalogue().ListPlans(ctx_);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const Plan& p : *list) ids.push_back(p.PlanID);
  // Here that is the order of insertion, as ListPlans asks for none.
  EXPECT_EQ(ids, (std::vector<std::string>{draft_id, broken, shared, "plan_orphan", "plan_old"}))
      << "the database's order";
}

TEST_F(PlanViewsTest, ATariffThatCannotBeReadFailsTheDetail) {
  const std::string id = draft();
  // Published before the row exists, so the id is accepted as that of a missing tariff; the row
  // then gets valid JSON that is an array and not an object.
  publish(id, {naming("tariff_bad")});
  exec(
      "INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES "
      "('tariff_bad','flat_linear_overage','[1]',1)");
  // Unlike a missing tariff, one that cannot be read must fail the whole detail.
  auto got = catalogue().PlanByID(ctx_, id);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrTariffSpec)) << got.error().message();
}

TEST(ScanPlanTest, ReadsTheCellsInOrder) {
  // Built cell by cell: a braced list of variants trips a false warning.
  dovrindb::Row eight;
  for (const char* text : {"plan_a", "org_1", "", "A"}) eight.emplace_back(std::string(text));
  eight.emplace_back(int64_t{1});
  eight.emplace_back(std::string("active"));
  // A number held as text reads the same as an integer: head_revision is 4 below.
  eight.emplace_back(std::string("4"));
  eight.emplace_back(int64_t{99});
  Plan p = scanPlan(eight);
  EXPECT_EQ(json::Encode(p), R"({"plan_id":"plan_a","owner_org":"org_1","base_plan_id":"","name":"A","is_base":1,)"
                             R"("status":"active","head_revision":4,"created":99,"group_id":""})");
  dovrindb::Row nine = eight;
  nine.emplace_back(std::string("pg_1"));
  nine[3] = int64_t{7};  // a text cell that holds no text reads empty
  p = scanPlan(nine);
  EXPECT_EQ(p.GroupID, "pg_1");
  EXPECT_EQ(p.Name, "");
  // scanPlan does not set it; the catalogue fills it from the group names.
  EXPECT_EQ(p.GroupName, "");
}

}  // namespace
}  // namespace quarnel::plans
