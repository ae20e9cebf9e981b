// Sales on a real dovrin-db over 100,000 existing subscriptions:
// CreateSubscription from 1, 4 and 8 tasks, half of them on a second Store,
// all for one payer (its credit fence serialises the batches) and spread
// over 8 payers; sales per second, the latency of a sale (p50, p99) and the
// share of sales that lost all 8 races. Each case runs twice, side by side:
// on two Stores whose lost races are retried at once, then on two that
// pause between tries.
#include "bench/commercial/lifecycle_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time_source.h"
#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "plans/spec.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "subscriptions/testing_objects.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

constexpr int kExisting = 100'000;
constexpr int kExistingOrgs = 1'000;
constexpr int kBatch = 2'000;
constexpr int kSalesPerTask = 100;
constexpr const char* kPlan = "plan_lifecycle";

Error Atomic(store::Store& st, const Context& ctx, const std::vector<std::string>& batch) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

std::string payerID(int i) { return Format("org_payer_%d", i); }

// The payers, the owners of the existing subscriptions, the plan sold (a
// monthly fee, so that every sale reserves credit) and the subscriptions
// with a held reservation each.
Error Seed(store::Store& st, const Context& ctx) {
  std::vector<std::string> batch;
  auto org = [&](const std::string& id) {
    batch.push_back(Format("INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
                           "credit_limit_minor, credit_policy_set) VALUES (%s,%s,'customer','active',1,1,'limited',"
                           "%d,1)",
                           Lit(id), Lit(id), int64_t{1} << 40));
  };
  for (int i = 0; i < 8; ++i) org(payerID(i));
  for (int i = 0; i < kExistingOrgs; ++i) org(Format("org_owner_%d", i));
  plans::PlanSpec spec;
  spec.Settings.BillingType = "paid";
  spec.Settings.RecurrentFeeMinor = 1'500;
  spec.Settings.PeriodUnit = "month";
  spec.Settings.PeriodSize = 1;
  batch.push_back(Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, "
                         "created, updated, group_id) VALUES (%s,'','','Sold',0,'active',1,1,1,'pg_00')",
                         Lit(kPlan)));
  batch.push_back(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                         "VALUES (%s,%s,1,1,%s,1)",
                         Lit(std::string(kPlan) + ":1"), Lit(kPlan), Lit(json::Encode(spec))));
  if (Error e = Atomic(st, ctx, batch)) return e;
  batch.clear();
  for (int s = 0; s < kExisting; ++s) {
    const std::string sub = Format("sub_seed_%06d", s), owner = Format("org_owner_%d", s % kExistingOrgs);
    batch.push_back(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, "
                           "status, billed, trial_ends_at, period_start, period_end, created, updated) VALUES "
                           "(%s,%s,%s,%s,1,'USD','active',1,0,1,0,1,1)",
                           Lit(sub), Lit(owner), Lit(owner), Lit(kPlan)));
    batch.push_back(Format("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, "
                           "quote_minor, state, created) VALUES (%s,%s,%s,1500,1500,'held',1)",
                           Lit("signup:" + sub), Lit(owner), Lit(sub)));
    if (batch.size() >= kBatch || s + 1 == kExisting) {
      if (Error e = Atomic(st, ctx, batch)) return e;
      batch.clear();
    }
  }
  return Error();
}

// `tasks` tasks of kSalesPerTask sales each, task t on stores[t % size]
// (a Store stands for an engine process) and selling for payer t % payers.
Error Run(const std::vector<store::Store*>& stores, const Context& ctx, int tasks, int payers, const char* how) {
  std::vector<std::vector<double>> ms(tasks);
  std::atomic<int64_t> gave_up{0};
  std::vector<Error> errs(tasks);
  // One lifecycle per Store, shared by that Store's tasks as by one
  // engine's sellers.
  std::vector<std::unique_ptr<subscriptions::testing::SubscriptionObjects>> objects;
  for (store::Store* st : stores) objects.push_back(std::make_unique<subscriptions::testing::SubscriptionObjects>(*st));
  std::vector<std::thread> threads;
  const auto t0 = Steady::now();
  for (int t = 0; t < tasks; ++t) {
    threads.emplace_back([&, t] {
      const subscriptions::LifecycleStore& life = objects[t % stores.size()]->lifecycle;
      const std::string payer = payerID(t % payers);
      for (int i = 0; i < kSalesPerTask; ++i) {
        const auto s0 = Steady::now();
        auto id = life.CreateSubscription(ctx, payer, "", kPlan, 0, "", true, "bench");
        ms[t].push_back(Millis(Steady::now() - s0));
        if (id.ok()) continue;
        if (id.error() == store::ErrTooManyRaces) {
          gave_up.fetch_add(1);
        } else {
          errs[t] = id.error();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double s = Millis(Steady::now() - t0) / 1000;
  for (const Error& e : errs) {
    if (e) return e;
  }
  std::vector<double> all;
  for (const auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  const Spread spread = SpreadOf(all);
  const int n = tasks * kSalesPerTask;
  const int64_t sold = n - gave_up.load();
  std::printf("%-64s n=%d sold %.0f/s p50=%.2fms p99=%.2fms, lost every race %.1f%%\n",
              Format("CreateSubscription, %d task(s), %d payer(s), %s", tasks, std::min(tasks, payers), how).c_str(),
              n, static_cast<double>(sold) / s, spread.p50, spread.p99,
              100.0 * static_cast<double>(gave_up.load()) / n);
  return Error();
}

}  // namespace

int RunLifecycleBench(const config::Engine& eng, const Context& ctx) {
  // [0], [1]: retried at once; [2] on: paced. Within one Store the sales of
  // a payer take turns, so "a Store per task" is what as many engine
  // processes would see and "two Stores" what two engines serving the load
  // would see.
  constexpr int kStores = 10;
  std::unique_ptr<store::Store> stores[kStores];
  for (int i = 0; i < kStores; ++i) {
    store::Store::Options opts{SystemTime()};
    if (i < 2) opts.race_pause = std::chrono::milliseconds(0);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx, eng, opts);
    if (!st.ok()) return Fail("open", st.error());
    stores[i] = std::move(*st);
  }
  const auto seed0 = Steady::now();
  if (Error e = Seed(*stores[0], ctx)) return Fail("seed", e);
  std::printf("sales: %d subscriptions with a held reservation each seeded in %.1f s\n", kExisting,
              Millis(Steady::now() - seed0) / 1000);
  const std::vector<store::Store*> at_once{stores[0].get(), stores[1].get()};
  const std::vector<store::Store*> paced{stores[2].get(), stores[3].get()};
  for (int payers : {1, 8}) {
    for (int tasks : {1, 4, 8}) {
      std::vector<store::Store*> own;
      for (int t = 0; t < tasks; ++t) own.push_back(stores[2 + t].get());
      if (Error e = Run(at_once, ctx, tasks, payers, "2 Stores, retried at once")) return Fail("sales", e);
      if (Error e = Run(paced, ctx, tasks, payers, "2 Stores, paced")) return Fail("sales", e);
      if (tasks > 2) {
        if (Error e = Run(own, ctx, tasks, payers, "a Store per task, paced")) return Fail("sales", e);
      }
    }
  }
  return 0;
}

}  // namespace quarnel::bench
