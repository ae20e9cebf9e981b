// The organisation views on a real dovrin-db: 10,000 organisations and
// 100,000 subscriptions; organisation 0 is a reseller with 10 customers, 5
// logins and 3 contact members, and owns 1,000 subscriptions over 5
// revisions of one plan with 20 ledger rows each;
//  - OrganizationByID of organisation 0 (its relationships make it read
//    the whole organisation list too);
//  - ListOrganizations of all 10,000.
// Each case runs at most 50 times.
#include "bench/commercial/orgs_bench.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/commercial/seeder.h"
#include "bench/timing.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/store.h"
#include "orgs/testing_objects.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

// Builds one organisation far heavier than the others and times the two organisation views against
// it. Seed writes organisations, relationships, logins, members, the plan with its revisions,
// subscriptions and ledger rows through a single Seeder; RunOrgBench then calls the views through
// OrgObjects. The lambdas it times compare what comes back with the same constants Seed used, so a
// change to the seeded shape has to keep both in step. The database must hold no other
// organisations, or the list check fails.
constexpr int kOrgs = 10'000;
constexpr int kSubs = 100'000;
constexpr int kOwned = 1'000;
constexpr int kRevisions = 5;
constexpr int kLedgerPerSub = 20;
constexpr int kCustomers = 10;
constexpr int kMaxRounds = 50;

std::string orgID(int i) { return numbered("org_", i, 5); }
std::string subID(int i) { return numbered("sub_", i, 6); }

Error Seed(store::Store& st, const Context& ctx) {
  Seeder seed(st, ctx);
  for (int i = 0; i < kOrgs; ++i) {
    if (Error e =
            seed.Add(Format("INSERT INTO organizations (org_id, name, kind, tax_identity, status, created, "
                            "updated, credit_mode, credit_limit_minor, credit_policy_set) "
                            "VALUES (%s,%s,%s,'','active',1,1,'limited',100000,1)",
                            Lit(orgID(i)), Lit(Format("Organisation %d", i)), Lit(i == 0 ? "reseller" : "customer")))) {
      return e;
    }
  }
  // Starts at 1 because organisation 0 is the provider; customers 1 to 10 are ordinary rows of the
  // loop above.
  for (int c = 1; c <= kCustomers; ++c) {
    if (Error e = seed.Add(Format("INSERT INTO org_relationship (rel_id, provider_org, customer_org, rel_type, grants, "
                                  "status, created, updated) VALUES (%s,%s,%s,'reseller','','active',1,1)",
                                  Lit(numbered("rel_", c, 3)), Lit(orgID(0)), Lit(orgID(c))))) {
      return e;
    }
  }
  for (int l = 0; l < 5; ++l) {
    const std::string user = Format("login%d@org0.test", l);
    if (Error e = seed.Add(Format("INSERT INTO users (username, email, name, role, password_hash) "
                                  "VALUES (%s,%s,%s,'customer','')",
                                  Lit(user), Lit(user), Lit(Format("Login %d", l))))) {
      return e;
    }
    // Login 0 is the owner and the other four are members, so the organisation has exactly one
    // owner.
    if (Error e = seed.Add(Format("INSERT INTO org_membership (org_id, username, role, created) VALUES (%s,%s,%s,1)",
                                  Lit(orgID(0)), Lit(user), Lit(l == 0 ? "owner" : "member")))) {
      return e;
    }
  }
  for (int m = 0; m < 3; ++m) {
    // mem_key joins the organisation id and the email with a colon, the same email as in the row,
    // so it differs for each of the three.
    if (Error e = seed.Add(Format("INSERT INTO org_members (member_id, org_id, email, name, member_role, status, "
                                  "mem_key, created, updated) VALUES (%s,%s,%s,'M','member','active',%s,1,1)",
                                  Lit(numbered("mem_", m, 3)), Lit(orgID(0)), Lit(Format("m%d@org0.test", m)),
                                  Lit(Format("%s:m%d@org0.test", orgID(0), m))))) {
      return e;
    }
  }
  // head_revision is written as 5 and has to follow kRevisions, or the plan's head would not be
  // the last revision seeded below.
  if (Error e = seed.Add("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, "
                         "created, updated) VALUES ('plan_00','','','Plan',0,'active',5,1,1)")) {
    return e;
  }
  for (int r = 1; r <= kRevisions; ++r) {
    // The credit limit tells the revisions apart: 1,000 for revision 1 up to 5,000 for revision 5.
    // None is zero, which the CreditLimitMinor check in RunOrgBench relies on.
    const std::string spec =
        Format(R"({"settings":{"billing_type":"paid","credit_limit_minor":%d},"resources":[]})", r * 1000);
    if (Error e = seed.Add(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, "
                                  "created) VALUES (%s,'plan_00',%d,1,%s,1)",
                                  Lit(Format("plan_00:%d", r)), r, Lit(spec)))) {
      return e;
    }
  }
  for (int s = 0; s < kSubs; ++s) {
    // The remainder is taken over 9,999 and moved up by one, so organisation 0 gets nothing beyond
    // its first 1,000: s = 1,000 goes to organisation 1,001 and s = 9,999 to organisation 1. The
    // others end up with 9 or 10 each.
    const std::string owner = s < kOwned ? orgID(0) : orgID(1 + s % (kOrgs - 1));
    // 1 + s % 5 cycles through revisions 1 to 5, which puts 200 of organisation 0's subscriptions
    // on each. The creation times rise with s, so no two are equal.
    if (Error e = seed.Add(
            Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                   "billed, trial_ends_at, period_start, period_end, created, updated) "
                   "VALUES (%s,%s,%s,'plan_00',%d,'USD','active',1,0,0,0,%d,%d)",
                   Lit(subID(s)), Lit(owner), Lit(owner), 1 + s % kRevisions, 1000 + s, 1000 + s))) {
      return e;
    }
  }
  // Only organisation 0's subscriptions get ledger rows, 20,000 in all. Each has charges of 100 to
  // 119, together 2,190, and no payment, so each owes a positive balance.
  for (int s = 0; s < kOwned; ++s) {
    for (int l = 0; l < kLedgerPerSub; ++l) {
      // The reference carries both s and l, so no two charges share one.
      if (Error e = seed.Add(billing::ledgerInsert(
              {subID(s), "charge", Format("inv_%d_%d", s, l), 100 + l, "USD", orgID(0), std::nullopt}, st.Time()))) {
        return e;
      }
    }
  }
  // Ends the seeding; its error is passed on like those of Add.
  return seed.Flush();
}

// Pads the name to 52 columns so that the figures line up; a longer name shifts them and is not
// cut.
void Report(const std::string& what, int n, Figures f) {
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

}  // namespace

int RunOrgBench(store::Store& st, const Context& ctx, int rounds) {
  const auto seed0 = Steady::now();
  if (Error e = Seed(st, ctx)) return Fail("seed", e);
  std::printf("organisations: %d, subscriptions %d, ledger rows %d seeded in %.1f s\n", kOrgs, kSubs,
              kOwned * kLedgerPerSub, Millis(Steady::now() - seed0) / 1000);

  const orgs::testing::OrgObjects objects(st);
  const orgs::OrgViews& views = objects.views;
  // Lowers large requests only: 200 rounds become 50, while 10 stay 10.
  const int n = std::min(rounds, kMaxRounds);
  // Tests the call, then that an organisation was found, then the sizes, so back() is never called
  // on an empty list. Whichever subscription comes last, its balance and limit should be positive,
  // since Seed gave all 1,000 of them charges and a revision with a limit.
  Report("OrganizationByID, 1,000 owned over 5 revisions", n, Time(n, [&] {
           auto v = views.OrganizationByID(ctx, orgID(0));
           return v.ok() && *v && (*v)->Subscriptions.size() == kOwned && (*v)->Customers.size() == kCustomers &&
                  (*v)->Subscriptions.back().BalanceMinor > 0 && (*v)->Subscriptions.back().CreditLimitMinor > 0;
         }));
  // Only the length is checked, so the round is spent on the view itself.
  Report("ListOrganizations, 10,000 organisations", n, Time(n, [&] {
           auto list = views.ListOrganizations(ctx);
           return list.ok() && list->size() == kOrgs;
         }));
  return 0;
}

}  // namespace quarnel::bench
