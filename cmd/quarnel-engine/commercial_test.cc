/*
 * Races eight sales for one payer through two entry points, the portal's and the staff's, and
 * checks that they queue instead of colliding. The test seeds a payer, a plan group and a paid
 * plan, builds the commercial objects over the fixture's store and fake clock, then releases all
 * sellers at once. Afterwards it reads the database for the rows each sale left and the clock for
 * any wait.
 */
#include "commercial.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "built.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "placement/fleet_reads.h"
#include "plans/spec.h"
#include "plans/store.h"
#include "services.h"
#include "signup/store.h"
#include "startup.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "testing/engine_db.h"

namespace quarnel::engine {
namespace {

using dovrindb::Lit;

class CommercialTest : public quarnel::testing::StoreDbTest {
 protected:
  // A failed assertion leaves only this helper; the test body carries on with the failure
  // recorded.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_FALSE(err) << err.message() << "\n" << stmt;
  }
};

// Signup's portal sale and the staff sale hold the one lifecycle the phase
// builds, so one payer's sales take turns inside this engine. A seller with
// a lifecycle of its own would race the others at the database, and each
// lost race waits on the store's clock before trying again.
TEST_F(CommercialTest, SellersShareTheOneSaleLock) {
  // Eight fees of 1000 come to 8000, far below the limit of 1000000, so credit does not decide the
  // outcome.
  Exec(
      "INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, credit_limit_minor, "
      "credit_policy_set) VALUES ('org_payer','Payer','customer','active',1,1,'limited',1000000,1)");
  Exec("INSERT INTO plan_groups (group_id, name, sort, created, updated) VALUES ('pg_web','Web',1,1,1)");
  plans::PlanSpec spec;
  spec.Settings.BillingType = "paid";
  spec.Settings.RecurrentFeeMinor = 1000;
  spec.Settings.SelfSignup = true;
  Exec(
      "INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, updated, "
      "group_id) VALUES ('plan_paid','','','Paid',0,'active',1,1,1,'pg_web')");
  // Revision 1 matches the plan row's head_revision.
  Exec(
      Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) VALUES "
             "(%s,'plan_paid',1,1,%s,1)",
             Lit(plans::revisionKey("plan_paid", 1)), Lit(json::Encode(spec))));

  const int64_t start = clock_.NowMillis();
  marketplace::ExtensionStore extensions(*st_);
  placement::FleetReads fleet(*st_);
  // Built borrows the locals above, which are declared before the services and so outlive them.
  Built built;
  built.store = st_.get();
  built.extension_store = &extensions;
  built.fleet_view = &fleet;
  Startup s;
  s.time = &clock_;
  EngineServices services(Context::Background());
  buildCommercialObjects(services, s, built);
  const Commercial& c = built.commercial;

  constexpr int kSales = 8;
  // Holds every thread until the eighth arrives, so that the sales overlap.
  std::barrier all_ready(kSales);
  // Sized up front: each thread writes only its own element, so the vector needs no lock.
  std::vector<Result<std::string>> subs(kSales, Result<std::string>(std::string()));
  std::vector<std::thread> sellers;
  for (int i = 0; i < kSales; ++i) {
    sellers.emplace_back([&, i] {
      all_ready.arrive_and_wait();
      // Even indexes (0, 2, 4, 6) sell through the portal, odd ones as staff, four each.
      if (i % 2 == 0) {
        auto r = c.signup->PortalSubscribe(ctx_, "org_payer", "plan_paid", {"", "", "portal:org_payer", {}});
        subs[i] = r.ok() ? Result<std::string>(r->SubID) : Result<std::string>(r.error());
      } else {
        subs[i] = c.lifecycle->CreateSubscription(ctx_, "org_payer", "", "plan_paid", 0, "", true, "staff");
      }
    });
  }
  for (std::thread& t : sellers) t.join();

  std::set<std::string> distinct;
  for (const Result<std::string>& sub : subs) {
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    distinct.insert(*sub);
    // Staff sales are looked up under the same "signup:" key as portal sales.
    EXPECT_EQ(Count("SELECT count(*) FROM credit_reservations WHERE reservation_key=" + Lit("signup:" + *sub)), 1)
        << *sub;
  }
  // The set drops repeats, so a size of eight proves no two sales returned the same subscription.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kSales));
  EXPECT_EQ(Count("SELECT count(*) FROM subscriptions WHERE payer_org='org_payer'"), kSales);
  // No sale lost a race: none waited, so the clock never moved.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::milliseconds>{});
  EXPECT_EQ(clock_.NowMillis(), start);
  services.Stop();
}

}  // namespace
}  // namespace quarnel::engine
