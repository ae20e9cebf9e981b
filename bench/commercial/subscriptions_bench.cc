// The subscription views on a real dovrin-db: 100,000 subscriptions over
// 10,000 organisations (one owner of 250, one of 20, a fifth paid by one of
// 100 resellers), 50 plans;
//  - ListSubscriptions: the first and the last page of 25 unfiltered, with a
//    status, with a creation window, and one owner of 20;
//  - SubscriptionSummary of all;
//  - SubscriptionByID of a subscription with 50 invoices;
//  - PortalOverview of the owner of 250.
// The whole-table cases run at most 50 times; each list case shows its
// first call on its own.
#include "bench/commercial/subscriptions_bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/commercial/seeder.h"
#include "bench/timing.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "subscriptions/store.h"
#include "subscriptions/testing_objects.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

constexpr int kOrgs = 10'000;
constexpr int kSubs = 100'000;
constexpr int kPlans = 50;
// In milliseconds; every creation time and invoice period below is an offset from it.
constexpr int64_t kEpoch = 1'700'000'000'000;
constexpr int kWholeTableRounds = 50;

// Indexed by s % 8. "active" stands twice, so it covers a quarter of the subscriptions, and each
// other status an eighth; the expected counts below rest on this.
constexpr const char* kStatuses[] = {
    "signup", "trialing", "active", "active", "past_due", "suspended", "cancellation_scheduled", "terminated"};

std::string orgID(int i) { return numbered("org_", i, 5); }
std::string subID(int i) { return numbered("sub_", i, 6); }
std::string planID(int i) { return numbered("plan_", i, 2); }

// Organisation 0 owns 250 subscriptions, organisation 1 owns 20; the rest
// go round the others. Every fifth is paid by one of the resellers 2..101.
std::string ownerOf(int s) {
  // The first two organisations get nothing beyond their fixed blocks, because the last line
  // starts at organisation 2. Subscription 10,000 goes to 2 + 10,000 % 9,998 = organisation 4.
  if (s < 250) return orgID(0);
  if (s < 270) return orgID(1);
  return orgID(2 + s % (kOrgs - 2));
}

// Fills the tables through one Seeder, in a fixed order. An error can surface later than the
// statement that caused it, since Add only sends when a batch is full.
Error Seed(store::Store& st, const Context& ctx, const std::string& detailed) {
  Seeder seed(st, ctx);
  for (int i = 0; i < kOrgs; ++i) {
    const bool reseller = i >= 2 && i < 102;
    if (Error e = seed.Add(Format("INSERT INTO organizations (org_id, name, kind, status, created, updated) "
                                  "VALUES (%s,%s,%s,'active',1,1)",
                                  Lit(orgID(i)), Lit(Format("Organisation %d", i)),
                                  Lit(reseller ? "reseller" : "customer")))) {
      return e;
    }
  }
  for (int p = 0; p < kPlans; ++p) {
    if (Error e = seed.Add(Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, "
                                  "head_revision, created, updated) VALUES (%s,'','',%s,0,'active',1,1,1)",
                                  Lit(planID(p)), Lit(Format("Plan %d", p))))) {
      return e;
    }
    // Money-back days run 0, 7, 14 and round again.
    const std::string spec = Format(R"({"settings":{"billing_type":"paid","money_back_days":%d}})", p % 3 * 7);
    if (Error e = seed.Add(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, "
                                  "created) VALUES (%s,%s,1,1,%s,1)",
                                  Lit(planID(p) + ":1"), Lit(planID(p)), Lit(spec)))) {
      return e;
    }
  }
  for (int s = 0; s < kSubs; ++s) {
    const std::string owner = ownerOf(s);
    // Subscription 10 belongs to organisation 0 and is paid by organisation 12; subscription 11 is
    // paid by its owner.
    const std::string payer = s % 5 == 0 ? orgID(2 + s % 100) : owner;
    // One minute apart, so no two creation times are equal and newest-first order is simply the
    // highest number first. The expected first rows of every list case depend on that.
    const int64_t created = kEpoch + static_cast<int64_t>(s) * 60'000;
    if (Error e = seed.Add(
            Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                   "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms) "
                   "VALUES (%s,%s,%s,%s,1,'USD',%s,1,0,%d,%d,%d,%d,%d)",
                   Lit(subID(s)), Lit(owner), Lit(payer), Lit(planID(s % kPlans)), Lit(kStatuses[s % 8]), created,
                   created + 2'592'000'000, created, created, created + 2'592'000'000))) {
      return e;
    }
  }
  // Fifty consecutive 30-day periods of 1,500 minor units, each with a charge in the ledger that
  // carries the invoice's ID. The balance checked later is their sum, 50 * 1,500 = 75,000.
  for (int i = 0; i < 50; ++i) {
    const int64_t start = kEpoch + static_cast<int64_t>(i) * 2'592'000'000;
    billing::RowInsert inv = billing::invoiceInsert(detailed, "USD", start, start + 2'592'000'000, 1500, start);
    if (Error e = seed.Add(inv.Statement)) return e;
    // ownerOf(0) is also the owner of the detailed subscription, number 7, as both lie in the
    // first block of 250.
    if (Error e = seed.Add(
            billing::ledgerInsert({detailed, "charge", inv.ID, 1500, "USD", ownerOf(0), std::nullopt}, st.Time()))) {
      return e;
    }
  }
  // The 110,200 statements make 55 full batches and leave 200, among them all the invoices, which
  // only this call sends.
  return seed.Flush();
}

void Report(const std::string& what, int n, Figures f) {
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

}  // namespace

// Seeds, then runs each view against exact expected totals, so the database must hold no other
// subscriptions. A seeding error is returned through Fail, while a wrong first list answer ends
// the process.
int RunSubscriptionBench(store::Store& st, const Context& ctx, int rounds) {
  const std::string detailed = subID(7);
  const auto seed0 = Steady::now();
  if (Error e = Seed(st, ctx, detailed)) return Fail("seed", e);
  std::printf("subscriptions: %d over %d organisations seeded in %.1f s\n", kSubs, kOrgs,
              Millis(Steady::now() - seed0) / 1000);

  const subscriptions::testing::SubscriptionObjects objects(st);
  const subscriptions::SubscriptionViews& views = objects.views;
  // A smaller rounds wins over the cap.
  const int whole = std::min(rounds, kWholeTableRounds);
  auto list = [&](const char* what, int n, const subscriptions::SubscriptionQuery& q, int64_t total,
                  const std::string& first) {
    // True only for the right total and the right first row with its plan name filled in; the
    // empty test must come before Items[0].
    auto once = [&] {
      auto page = views.ListSubscriptions(ctx, q);
      return page.ok() && page->Total == total && !page->Items.empty() && page->Items[0].SubID == first &&
             !page->Items[0].PlanName.empty();
    };
    // The server makes an index for a new filter after answering it; the
    // first call shows that cost, the rounds what follows.
    const auto t0 = Steady::now();
    // A wrong answer stops the run here, before any figure is printed for the case.
    if (!once()) std::exit(1);
    std::printf("%-52s first call %.2fms\n", what, Millis(Steady::now() - t0));
    Report(what, n, Time(n, once));
  };
  list("ListSubscriptions, first page of 100,000", whole, {.Limit = 25}, kSubs, subID(kSubs - 1));
  // Offset 99,975 in newest-first order lands on 99,999 - 99,975 = 24, and the page runs down to
  // subscription 0.
  list("ListSubscriptions, last page of 100,000", whole, {.Limit = 25, .Offset = kSubs - 25}, kSubs, subID(24));
  // The highest number with s % 8 equal to 2 or 3 is 99,995, which gives 3.
  list("ListSubscriptions, status \"active\" (25,000)", whole, {.Limit = 25, .Status = "active"}, kSubs / 4,
       subID(kSubs - 5));
  // Covers minutes 40,000 to 49,999. The expected 10,000 holds only with the upper bound left out;
  // counting it in would give 10,001.
  const int64_t from = kEpoch + 40'000LL * 60'000;
  list("ListSubscriptions, window of 10,000", whole,
       {.Limit = 25, .CreatedFrom = from, .CreatedTo = from + 10'000LL * 60'000}, 10'000, subID(49'999));
  // Organisation 1 owns 250 to 269 and pays for nobody else.
  list("ListSubscriptions, one owner of 20", rounds, {.Limit = 25, .OwnerOrg = orgID(1)}, 20, subID(269));

  // A quarter are active, 25,000, and one status in eight is a scheduled cancellation, 12,500.
  Report("SubscriptionSummary of 100,000", whole, Time(whole, [&] {
           auto sum = views.SubscriptionSummary(ctx, "", 0, 0);
           return sum.ok() && sum->Total == kSubs && sum->Active == kSubs / 4 && sum->Cancelling == kSubs / 8;
         }));
  Report("SubscriptionByID, 50 invoices", rounds, Time(rounds, [&] {
           auto d = views.SubscriptionByID(ctx, detailed);
           return d.ok() && d->has_value() && (*d)->Invoices.size() == 50 && (*d)->BalanceMinor == 75'000;
         }));
  // The check expects 200 rows although the owner has 250, with the newest, 249, in front.
  Report("PortalOverview, owner of 250", rounds, Time(rounds, [&] {
           auto o = views.PortalOverview(ctx, orgID(0));
           return o.ok() && o->size() == 200 && o->front().SubID == subID(249);
         }));
  return 0;
}

}  // namespace quarnel::bench
