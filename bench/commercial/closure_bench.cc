// Closing and purging organisations on a real dovrin-db: 10,000
// organisations and 100,000 subscriptions; organisation 0 is a reseller that
// owns 1,000 subscriptions of 24 invoices each (22 paid, one voided, one
// issued and paid in full, so that each subscription costs one payments
// sum), 48 ledger rows per subscription, 100 of them with a hosted instance;
// the last 100 organisations were closed 31 days ago, each with two logins,
// one contact member and a subscription with an instance administrator;
//  - OrgClosePreflight of organisation 0 (at most 20 rounds);
//  - SweepOrgPurge at 30 days of retention (the 100 due), then again with
//    nothing due.
#include "bench/commercial/closure_bench.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "bench/commercial/seeder.h"
#include "bench/timing.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/close.h"
#include "orgs/testing_objects.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

// RunClosureBench queues all rows through one Seeder, flushes it, and then measures the preflight
// and two sweeps on the same data. The sweeps come last because the first one changes what it
// finds: the second expects nothing due only because the first has handled the closed
// organisations. The seeding functions share nothing but the Seeder and the index rules below,
// which tie the last organisations to the last subscriptions.
constexpr int kOrgs = 10'000;
constexpr int kSubs = 100'000;
constexpr int kOwned = 1'000;
constexpr int kInvoicesPerSub = 24;
constexpr int kInstances = 100;
// Counts both the last organisations and the last subscriptions, which are paired one to one.
constexpr int kDue = 100;
constexpr int kMaxRounds = 20;
constexpr int64_t kDayMs = 86'400'000;

std::string orgID(int i) { return numbered("org_", i, 5); }
std::string subID(int i) { return numbered("sub_", i, 6); }

// now is the store's own time, from which the closing dates are counted back.
Error SeedOrganizations(Seeder& seed, int64_t now) {
  for (int i = 0; i < kOrgs; ++i) {
    // True for organisations 9,900 to 9,999.
    const bool due = i >= kOrgs - kDue;
    // Closed 31 days ago is one day past the 30 days of retention set later. The zero in closed_ms
    // marks the open ones, and purged_ms starts at zero for all.
    if (Error e =
            seed.Add(Format("INSERT INTO organizations (org_id, name, kind, tax_identity, status, created, "
                            "updated, credit_mode, credit_limit_minor, credit_policy_set, closed_ms, purged_ms) "
                            "VALUES (%s,%s,%s,'',%s,1,1,'prepaid',0,1,%d,0)",
                            Lit(orgID(i)), Lit(Format("Organisation %d", i)), Lit(i == 0 ? "reseller" : "customer"),
                            Lit(due ? "closed" : "active"), due ? now - 31 * kDayMs : 0))) {
      return e;
    }
  }
  return Error();
}

// The due organisations' logins, members and instance administrators; their
// subscriptions are the last kDue of the table.
Error SeedDue(Seeder& seed) {
  for (int i = kOrgs - kDue; i < kOrgs; ++i) {
    for (int l = 0; l < 2; ++l) {
      const std::string user = Format("login%d@org%d.test", l, i);
      if (Error e = seed.Add(Format("INSERT INTO users (username, email, name, role, password_hash) "
                                    "VALUES (%s,%s,'L','customer','')",
                                    Lit(user), Lit(user)))) {
        return e;
      }
      if (Error e = seed.Add(Format("INSERT INTO org_membership (org_id, username, role, created) "
                                    "VALUES (%s,%s,'owner',1)",
                                    Lit(orgID(i)), Lit(user)))) {
        return e;
      }
    }
    // mem_key joins the organisation's id and the member's address with a colon.
    if (Error e = seed.Add(Format("INSERT INTO org_members (member_id, org_id, email, name, member_role, status, "
                                  "mem_key, created, updated) VALUES (%s,%s,%s,'M','member','active',%s,1,1)",
                                  Lit(numbered("mem_", i, 5)), Lit(orgID(i)), Lit(Format("m@org%d.test", i)),
                                  Lit(Format("%s:m@org%d.test", orgID(i), i))))) {
      return e;
    }
    // The reverse of the owner rule in SeedSubscriptions: organisation 9,900 gives subscription
    // 100,000 - 10,000 + 9,900 = 99,900, and 9,999 gives 99,999.
    const int sub = kSubs - kOrgs + i;
    if (Error e = seed.Add(Format("INSERT INTO cloud_admins (sub_id, admin_user, scram, updated, delivered) "
                                  "VALUES (%s,'admin','v',1,1)",
                                  Lit(subID(sub))))) {
      return e;
    }
  }
  return Error();
}

// Subscriptions 0 to 999 go to organisation 0 and the last 100 to the due organisations, 99,900 to
// 9,900 and so on. Those between take 1 + s % 9,899, which stays within 1 to 9,899. They therefore
// never add to organisation 0's count, which the preflight checks exactly, nor give a due
// organisation an active subscription.
Error SeedSubscriptions(Seeder& seed) {
  for (int s = 0; s < kSubs; ++s) {
    // The due organisations own the last kDue subscriptions; the rest go
    // round the open ones.
    const int owner = s < kOwned ? 0 : s >= kSubs - kDue ? kOrgs - kSubs + s : 1 + s % (kOrgs - kDue - 1);
    // The owner is also the payer. Only the due organisations' subscriptions are terminated; the
    // others are active.
    if (Error e = seed.Add(
            Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                   "billed, trial_ends_at, period_start, period_end, created, updated) "
                   "VALUES (%s,%s,%s,'plan_00',1,'USD',%s,1,0,0,0,%d,%d)",
                   Lit(subID(s)), Lit(orgID(owner)), Lit(orgID(owner)),
                   Lit(s >= kSubs - kDue ? "terminated" : "active"), 1000 + s, 1000 + s))) {
      return e;
    }
  }
  return Error();
}

// Organisation 0's invoices, payments, ledger and instances.
Error SeedOwned(Seeder& seed, const TimeSource& clock) {
  for (int s = 0; s < kOwned; ++s) {
    for (int n = 0; n < kInvoicesPerSub; ++n) {
      // The returned ID is needed as well as the statement, since the status update, the payment
      // and the ledger rows below all refer to it.
      billing::RowInsert inv = billing::invoiceInsert(subID(s), "USD", n, n + 1, 1500, 1);
      if (Error e = seed.Add(inv.Statement)) return e;
      // n = 0 is voided, 1 to 22 are paid and 23 is left issued.
      const char* status = n == kInvoicesPerSub - 1 ? "issued" : n == 0 ? "voided" : "paid";
      // The status is set by an update after the insert, so the two must stay in this order.
      if (Error e = seed.Add(Format("UPDATE invoices SET status='%s' WHERE invoice_id=%s", status, Lit(inv.ID)))) {
        return e;
      }
      // The payment of 1500 covers the issued invoice in full. The preflight must therefore add up
      // its payments to find nothing open, as the check on OpenInvoices expects.
      if (n == kInvoicesPerSub - 1) {
        if (Error e = seed.Add(Format("INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, "
                                      "created) VALUES (%s,%s,%s,1500,'card',1)",
                                      Lit("pay_" + inv.ID), Lit(subID(s)), Lit(inv.ID)))) {
          return e;
        }
      }
      // A charge and an equal payment cancel out, so the ledger of organisation 0 sums to zero.
      // Two rows for each of 24 invoices make the 48 per subscription.
      for (int64_t amount : {int64_t{1500}, int64_t{-1500}}) {
        if (Error e = seed.Add(billing::ledgerInsert(
                {subID(s), amount > 0 ? "charge" : "payment", inv.ID, amount, "USD", orgID(0), std::nullopt}, clock))) {
          return e;
        }
      }
    }
    // Subscriptions 0 to 99 get one running instance each, the number the preflight must report as
    // live.
    if (s < kInstances) {
      if (Error e = seed.Add(Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, hostname, status) "
                                    "VALUES (%s,%s,'n1','h','running')",
                                    Lit(numbered("inst_", s, 4)), Lit(subID(s))))) {
        return e;
      }
    }
  }
  return Error();
}

void Report(const std::string& what, int n, Figures f) {
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

}  // namespace

// Seeds the given store and prints the figures. A seeding or retention error returns through Fail
// with the name of the step; otherwise the result is 0. The store must not already hold rows with
// these ids, nor other closed organisations that are due, or the sweep's count would differ.
int RunClosureBench(store::Store& st, const Context& ctx, int rounds) {
  const auto seed0 = Steady::now();
  Seeder seed(st, ctx);
  if (Error e = SeedOrganizations(seed, st.NowMillis())) return Fail("organisations", e);
  if (Error e = SeedSubscriptions(seed)) return Fail("subscriptions", e);
  if (Error e = SeedOwned(seed, st.Time())) return Fail("invoices", e);
  if (Error e = SeedDue(seed)) return Fail("logins", e);
  // Has to succeed before anything is measured, as the checks below count the seeded rows exactly.
  if (Error e = seed.Flush()) return Fail("seed", e);
  std::printf("organisations: %d, subscriptions %d, invoices %d seeded in %.1f s\n", kOrgs, kSubs,
              kOwned * kInvoicesPerSub, Millis(Steady::now() - seed0) / 1000);

  const orgs::testing::OrgObjects objects(st);
  const orgs::ClosureStore& closure = objects.closure;
  // Caps the preflight alone; the sweeps run once whatever rounds is.
  const int n = std::min(rounds, kMaxRounds);
  Report("OrgClosePreflight, 1,000 subscriptions x 24 invoices", n, Time(n, [&] {
           auto v = closure.OrgClosePreflight(ctx, orgID(0));
           // The open subscriptions and live instances must be found in full and must make the
           // organisation not closable, while the fully paid invoices don't count as open.
           return v.ok() && v->OpenSubscriptions.size() == kOwned && v->OpenInvoices.empty() &&
                  v->LiveInstances.size() == kInstances && !v->Closable;
         }));
  std::printf("  aim: p99 < 2000 ms\n");

  // Must come before the sweeps, whose expected summaries name the 30 days.
  if (Error e = closure.SetOrgPurgeDays(ctx, 30)) return Fail("retention", e);
  const std::string want = Format("anonymized %d closed organization(s) past 30 days (0 failed)", kDue);
  // One round only, because a repeat would find nothing left to anonymize and would time a
  // different case.
  Report("SweepOrgPurge, 10,000 organisations, 100 due", 1, Time(1, [&] {
           auto s = closure.SweepOrgPurge(ctx);
           // Prints the summary that came back when it isn't the expected one, since the figures
           // alone would not tell what the sweep did.
           if (s.ok() && *s != want) std::fprintf(stderr, "summary: %s\n", s->c_str());
           return s.ok() && *s == want;
         }));
  std::printf("  aim: < 60000 ms\n");
  // Expects zero because the sweep before it dealt with all 100; what is timed is the search for
  // due organisations with none to purge.
  Report("SweepOrgPurge, 10,000 organisations, none due", 1, Time(1, [&] {
           auto s = closure.SweepOrgPurge(ctx);
           return s.ok() && *s == "anonymized 0 closed organization(s) past 30 days (0 failed)";
         }));
  return 0;
}

}  // namespace quarnel::bench
