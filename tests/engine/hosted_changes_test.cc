// The engine as start-up builds it, in process on a real dovrin-db: its plan
// changes hold the hosted-instance saga, so that a subscription with a
// hosted instance is refused the ordinary plan change.
#include <gtest/gtest.h>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "planchange/attempt.h"
#include "planchange/operations.h"
#include "store/store.h"
#include "tests/commercial/engine.h"

namespace quarnel {
namespace {

using commercial::testing::InProcessEngine;
using dovrindb::Lit;

// Seeds one organization, two plans and two active subscriptions into a running engine, then asks
// for the same plan change on both subscriptions. The two subscription rows differ only in their
// id, and one of them also has a row in cloud_instances, so the opposite outcomes can be put down
// to that row. All rows go in as one atomic batch before the first change is requested.
constexpr int64_t kT0 = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

TEST(EngineHostedInstances, APlanChangeOfASubscriptionWithAnInstanceIsRefused) {
  Result<std::unique_ptr<InProcessEngine>> started = InProcessEngine::Start(kT0);
  ASSERT_TRUE(started.ok()) << started.error().message();
  InProcessEngine& e = **started;
  ASSERT_NE(e.built().saga, nullptr);
  const Context ctx = Context::Background();
  // Both plans get this spec, so plan_a and plan_b differ only in id and name, and neither brings
  // resources into the change.
  const std::string free_spec = R"({"settings":{"billing_type":"without_billing"},"resources":[]})";
  std::vector<std::string> rows = {
      "INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, credit_limit_minor, "
      "credit_policy_set) VALUES ('org_1','Org','customer','active',1,1,'unlimited',0,1)",
  };
  for (const char* plan : {"plan_a", "plan_b"}) {
    rows.push_back(
        Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, "
               "created, updated, group_id) VALUES (%s,'','',%s,0,'active',1,1,1,'')",
               Lit(plan), Lit(plan)));
    // The key joins plan id and revision number, for example plan_a:1. Revision 1 has to agree
    // with head_revision in the plan row and with plan_revision in the subscriptions.
    rows.push_back(
        Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
               "VALUES (%s,%s,1,1,%s,1)",
               Lit(std::string(plan) + ":1"), Lit(plan), Lit(free_spec)));
  }
  for (const char* sub : {"sub_hosted", "sub_plain"}) {
    rows.push_back(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, "
               "status, billed, period_start, created, updated, billed_through_ms) VALUES (%s,'org_1',"
               "'org_1','plan_a',1,'USD','active',0,%d,%d,%d,%d)",
               Lit(sub), kT0, kT0, kT0, kT0));
  }
  // The one difference under test: sub_plain gets no such row.
  rows.push_back(
      "INSERT INTO cloud_instances (inst_id, sub_id, node_id, ports, limits, status, message, created, "
      "updated) VALUES ('ins_1','sub_hosted','node_1','{}','{}','running','',1,1)");
  Error seeded = e.store().WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, rows); });
  ASSERT_FALSE(seeded) << seeded.message();

  const planchange::OperationStore& changes = *e.built().commercial.plan_changes;
  planchange::ChangeOutcome hosted = changes.ChangeSubscriptionPlan(ctx, "sub_hosted", "plan_b", "staff", "pc1", false);
  EXPECT_TRUE(Is(hosted.Err, planchange::ErrHostedPlanChange)) << hosted.Err.message();
  // The control case. Without it, an engine that refused every plan change would pass the check
  // above as well.
  planchange::ChangeOutcome plain = changes.ChangeSubscriptionPlan(ctx, "sub_plain", "plan_b", "staff", "pc2", false);
  EXPECT_FALSE(plain.Err) << plain.Err.message();
}

}  // namespace
}  // namespace quarnel
