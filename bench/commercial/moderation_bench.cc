// The signup moderation queue on a real dovrin-db: 10,000 organisations
// with one login each, 100,000 subscriptions over 20 plans, ten per
// organisation, of which 1,000 (of 1,000 organisations) wait in "signup",
// created out of order;
//  - PendingSignups, names and first logins included;
//  - beside it, the same four columns of every subscription, what a queue
//    filtered in the engine would read.
// Each case runs at most 50 times.
#include "bench/commercial/moderation_bench.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "bench/commercial/seeder.h"
#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "signup/store.h"
#include "signup/testing_objects.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

// Fills an empty database with plans, organisations, logins and subscriptions, then times the
// signup store's queue read beside a plain SELECT over the same table. Seed writes through one
// Seeder and ends with its Flush, and RunModerationBench starts the clock on the cases only once
// that has succeeded. The sizes below tie the two halves together: Seed spreads its rows by them
// and the timed lambdas compare result sizes with them, so subscriptions left from an earlier run
// would upset the checks.
constexpr int kOrgs = 10'000;
constexpr int kSubs = 100'000;
constexpr int kSubsPerOrg = kSubs / kOrgs;
constexpr int kWaitingEvery = 100;  // one subscription in this many waits
// 100,000 / 100 = 1,000. The count is exact only while kWaitingEvery divides kSubs and stays above
// 7, the remainder Seed picks.
constexpr int kWaiting = kSubs / kWaitingEvery;
constexpr int kPlans = 20;
constexpr int kMaxRounds = 50;

std::string orgID(int i) { return numbered("org_", i, 5); }
std::string subID(int i) { return numbered("sub_", i, 6); }
std::string planID(int i) { return numbered("plan_", i, 2); }

Error Seed(store::Store& st, const Context& ctx) {
  Seeder seed(st, ctx);
  for (int p = 0; p < kPlans; ++p) {
    if (Error e = seed.Add(Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, "
                                  "head_revision, created, updated, group_id) VALUES (%s,'','',%s,0,'active',1,1,1,'')",
                                  Lit(planID(p)), Lit(Format("Plan %d", p))))) {
      return e;
    }
  }
  for (int i = 0; i < kOrgs; ++i) {
    const std::string user = Format("owner%d@example.test", i);
    // Taken by value because the elements of an initializer list are const: the copy is what can
    // be moved into the Seeder.
    for (std::string stmt :
         {Format("INSERT INTO organizations (org_id, name, kind, tax_identity, status, created, updated, credit_mode, "
                 "credit_limit_minor, credit_policy_set) VALUES (%s,%s,'customer','','active',1,1,'limited',0,1)",
                 Lit(orgID(i)), Lit(Format("Organisation %d", i))),
          Format("INSERT INTO users (username, email, name, role, password_hash) VALUES (%s,%s,'Owner','customer','')",
                 Lit(user), Lit(user)),
          Format("INSERT INTO org_membership (org_id, username, role, created) VALUES (%s,%s,'owner',1)",
                 Lit(orgID(i)), Lit(user))}) {
      if (Error e = seed.Add(std::move(stmt))) return e;
    }
  }
  for (int s = 0; s < kSubs; ++s) {
    // Blocks of ten: subscriptions 0 to 9 go to organisation 0, and 99,999 to organisation 9,999.
    const std::string owner = orgID(s / kSubsPerOrg);
    // A permutation of the creation times, so that the queue is sorted.
    const int64_t created = 1700000000000 + (static_cast<int64_t>(s) * 7919) % kSubs;
    // Remainder 7 of 100 picks s = 7, 107, 207 and so on, owned by organisations 0, 10, 20: never
    // two of one owner. As 20 divides 100, they are all on plan 7.
    if (Error e = seed.Add(
            Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                   "billed, trial_ends_at, period_start, period_end, created, updated) "
                   "VALUES (%s,%s,%s,%s,1,'USD',%s,1,0,0,0,%d,%d)",
                   Lit(subID(s)), Lit(owner), Lit(owner), Lit(planID(s % kPlans)),
                   Lit(s % kWaitingEvery == 7 ? "signup" : "active"), created, created))) {
      return e;
    }
  }
  // The result of the last write is the result of Seed, so a failure there stops the bench as one
  // from Add does.
  return seed.Flush();
}

void Report(const std::string& what, int n, Figures f) {
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

}  // namespace

int RunModerationBench(store::Store& st, const Context& ctx, int rounds) {
  const auto seed0 = Steady::now();
  if (Error e = Seed(st, ctx)) return Fail("seed", e);
  std::printf("organisations: %d with a login each, subscriptions %d, %d waiting, seeded in %.1f s\n", kOrgs, kSubs,
              kWaiting, Millis(Steady::now() - seed0) / 1000);

  // Must outlive `signups`, which refers to a member of it.
  const signup::testing::SignupObjects objects(st, nullptr);
  const signup::SignupStore& signups = objects.signup;
  const int n = std::min(rounds, kMaxRounds);
  // The size is compared first, so front() and back() are reached only on a list with rows.
  // Comparing the creation times of the two ends is a cheap sign of the order, not a check of each
  // neighbour.
  Report("PendingSignups, 1,000 waiting of 100,000", n, Time(n, [&] {
           auto list = signups.PendingSignups(ctx);
           return list.ok() && list->size() == kWaiting && !list->front().Email.empty() &&
                  !list->back().OrgName.empty() && !list->back().PlanName.empty() &&
                  list->front().Created <= list->back().Created;
         }));
  // Goes straight to the connection, past the signup store, and checks the row count alone.
  Report("  beside it: every subscription's four columns", n, Time(n, [&] {
           auto rs = st.WithConn(ctx, [&](dovrindb::Conn& c) {
             return c.Query(ctx, "SELECT sub_id, owner_org, plan_id, created FROM subscriptions");
           });
           return rs.ok() && rs->Rows.size() == kSubs;
         }));
  return 0;
}

}  // namespace quarnel::bench
