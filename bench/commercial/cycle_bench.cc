// The billing cycle on a real dovrin-db: RunBillingCycle over active monthly
// subscriptions (100,000 of 10,000 organisations unless told otherwise),
// each billed through the same period end:
//  - a pass with nothing due;
//  - a pass with one period due each;
//  - the next period due, billed by two passes on two Stores at once;
//  - nothing due again, with the two invoices each (one of them overdue,
//    not long enough to hold).
// Wall time beside its aim, invoices per second and the statements sent per
// subscription, and the machine's load at each figure. Both Stores share one
// fake clock, so that every pass has the "now" the case needs.
#include "bench/commercial/cycle_bench.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/time_source.h"
#include "bench/commercial/seeder.h"
#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/testing_objects.h"
#include "plans/spec.h"
#include "store/store.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

constexpr int kAimedSubs = 100'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
constexpr const char* kPlan = "plan_cycle";
constexpr const char* kActor = "job:billing-cycle";
// 2025-01-10, 2025-02-10, 2025-03-10 and 2025-04-10, midnight UTC.
constexpr int64_t kStart = 1736467200000, kBilled = 1739145600000, kNext = 1741564800000, kAfter = 1744243200000;

std::string subID(int i) { return numbered("sub_c", i, 6); }
std::string orgID(int i) { return numbered("org_c", i, 5); }

// The organisations (unlimited credit), the monthly plan (held only after
// 60 days overdue, so that every pass settles every subscription) and the
// subscriptions, billed from kStart through kBilled.
Error Seed(store::Store& st, const Context& ctx, int subs) {
  Seeder b(st, ctx);
  const int orgs = std::max(1, subs / 10);
  for (int o = 0; o < orgs; ++o) {
    if (Error e = b.Add(Format("INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
                               "credit_limit_minor, credit_policy_set) VALUES (%s,%s,'customer','active',1,1,"
                               "'unlimited',0,1)",
                               Lit(orgID(o)), Lit(orgID(o))))) {
      return e;
    }
  }
  plans::PlanSpec spec;
  spec.Settings.BillingType = "paid";
  spec.Settings.RecurrentFeeMinor = 1'000;
  spec.Settings.PeriodUnit = "month";
  spec.Settings.PeriodSize = 1;
  spec.Settings.SuspendAfterDays = 60;
  if (Error e = b.Add(Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, "
                             "head_revision, created, updated, group_id) VALUES (%s,'','','Cycle',0,'active',1,1,1,"
                             "'pg_00')",
                             Lit(kPlan)))) {
    return e;
  }
  if (Error e = b.Add(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                             "VALUES (%s,%s,1,1,%s,1)",
                             Lit(std::string(kPlan) + ":1"), Lit(kPlan), Lit(json::Encode(spec))))) {
    return e;
  }
  for (int s = 0; s < subs; ++s) {
    const std::string owner = orgID(s % orgs);
    if (Error e = b.Add(Format(
            "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
            "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms, billed_from_ms, "
            "billing_anchor_ms) VALUES (%s,%s,%s,%s,1,'USD','active',1,0,%d,0,%d,%d,%d,%d,%d)",
            Lit(subID(s)), Lit(owner), Lit(owner), Lit(kPlan), kStart, kStart, kStart, kBilled, kStart, kStart))) {
      return e;
    }
  }
  return b.Flush();
}

// One pass, or two at once, on the stores' clock.
struct Passes {
  int64_t issued = 0;
  double seconds = 0;
  int64_t statements = 0;
  Error err;
};

class Bench {
 public:
  Bench(const Context& ctx, int subs) : ctx_(ctx), subs_(subs) {}

  Error Open(const config::Engine& eng) {
    store::Store::Options opts{clock_};
    opts.before_send = [this](std::string_view) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      return Error();
    };
    for (auto* slot : {&first_, &second_}) {
      Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, eng, opts);
      if (!st.ok()) return st.error();
      *slot = std::move(*st);
    }
    return Error();
  }
  store::Store& first() { return *first_; }

  Passes Run(int64_t now, bool both) {
    clock_.Set(now);
    const int64_t sent0 = sent_.load();
    const auto t0 = Steady::now();
    invoicing::CycleOutcome a, b;
    std::thread other;
    if (both) other = std::thread([&] { b = pass(*second_); });
    a = pass(*first_);
    if (other.joinable()) other.join();
    Passes out;
    out.seconds = Millis(Steady::now() - t0) / 1000;
    out.statements = sent_.load() - sent0;
    out.issued = a.Issued + b.Issued;
    out.err = a.Err ? a.Err : b.Err;
    return out;
  }

  void Report(const std::string& what, const Passes& p, double aim_s) const {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
    std::printf("%-58s %.1f s", Format("RunBillingCycle, %s, %d subs", what, subs_).c_str(), p.seconds);
    if (aim_s > 0) {
      std::printf(" (aim < %.0f s at %d", aim_s, kAimedSubs);
      if (subs_ != kAimedSubs) std::printf("; %.0f s pro rata", p.seconds * kAimedSubs / subs_);
      std::printf(")");
    }
    std::printf(", %lld invoice(s), %.1f invoices/s, %.1f statements/sub, load %.2f %.2f %.2f\n",
                static_cast<long long>(p.issued), p.seconds > 0 ? static_cast<double>(p.issued) / p.seconds : 0.0,
                static_cast<double>(p.statements) / subs_, load[0], load[1], load[2]);
    if (p.err) std::printf("  first error: %s\n", p.err.message().c_str());
  }

  Result<int64_t> Count(const std::string& query) {
    return first_->WithConn(ctx_, [&](dovrindb::Conn& c) -> Result<int64_t> {
      auto rs = c.Query(ctx_, query);
      if (!rs.ok()) return rs.error();
      if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
      return dovrindb::AsInt64(rs->Rows[0][0]);
    });
  }

 private:
  invoicing::CycleOutcome pass(store::Store& st) {
    const invoicing::testing::InvoicingObjects objects(st);
    return objects.cycle.RunBillingCycle(ctx_, kActor);
  }

  const Context& ctx_;
  const int subs_;
  FakeTimeSource clock_{kStart};
  std::atomic<int64_t> sent_{0};
  std::unique_ptr<store::Store> first_, second_;
};

// Every subscription billed through `through` with `invoices` invoices that
// are not void.
Error Check(Bench& b, int subs, int64_t through, int64_t invoices) {
  auto clocks = b.Count(Format("SELECT count(*) FROM subscriptions WHERE billed_through_ms=%d", through));
  if (!clocks.ok()) return clocks.error();
  auto billed = b.Count("SELECT count(*) FROM invoices WHERE status<>'void'");
  if (!billed.ok()) return billed.error();
  if (*clocks != subs || *billed != invoices) {
    return Errorf("%d of %d clocks at %d, %d invoices (want %d)", *clocks, subs, through, *billed, invoices);
  }
  return Error();
}

}  // namespace

int RunCycleBench(const config::Engine& eng, const Context& ctx, int subs) {
  Bench b(ctx, subs);
  if (Error e = b.Open(eng)) return Fail("open", e);
  const auto seed0 = Steady::now();
  if (Error e = Seed(b.first(), ctx, subs)) return Fail("seed", e);
  std::printf("cycle: %d subscriptions of %d organisations seeded in %.1f s\n", subs, std::max(1, subs / 10),
              Millis(Steady::now() - seed0) / 1000);

  b.Report("nothing due", b.Run(kBilled - kDay, false), 300);
  b.Report("one period due each", b.Run(kBilled + kHour, false), 1800);
  if (Error e = Check(b, subs, kNext, subs)) std::printf("  not all billed: %s\n", e.message().c_str());
  b.Report("one period due each, two Stores at once", b.Run(kNext + kHour, true), 1800);
  if (Error e = Check(b, subs, kAfter, 2 * int64_t{subs})) std::printf("  not all billed: %s\n", e.message().c_str());
  b.Report("nothing due, two invoices each", b.Run(kNext + kHour, false), 300);
  return 0;
}

}  // namespace quarnel::bench
