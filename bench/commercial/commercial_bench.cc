// The plan catalogue on a real dovrin-db with the engine's migrated schema:
//  - ListPlans over 2,000 plans in 50 groups, then over 10,000;
//  - OpenSignupPlans, the public catalogue, over the same 2,000 plans with a
//    head revision each (500 open to self-signup), then over 10,000 (2,500);
//  - PlanByID of a plan with 200 revisions of about 10 KiB naming 40 tariffs;
//  - the credit cases of credit_bench.cc;
//  - the subscription views of subscriptions_bench.cc, the payment cases of
//    payments_bench.cc, the organisation views of orgs_bench.cc and an
//    invoice draft (draft_bench.cc), and the organisation close preflight
//    and retention sweep (closure_bench.cc), and the signup moderation
//    queue (moderation_bench.cc), each on a database of its own;
//  - the sales of lifecycle_bench.cc, and the billing cycle of
//    cycle_bench.cc over SUBS subscriptions (default 100,000), each on a
//    database of its own.
//   bench_commercial [ROUNDS] [plans|credit|subscriptions|payments|orgs|draft|closure|moderation|sales|cycle] [SUBS]
//   (default: all)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/commercial/closure_bench.h"
#include "bench/commercial/credit_bench.h"
#include "bench/commercial/cycle_bench.h"
#include "bench/commercial/draft_bench.h"
#include "bench/commercial/lifecycle_bench.h"
#include "bench/commercial/moderation_bench.h"
#include "bench/commercial/orgs_bench.h"
#include "bench/commercial/payments_bench.h"
#include "bench/commercial/signup_bench.h"
#include "bench/commercial/subscriptions_bench.h"
#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "plans/testing_objects.h"
#include "testing/engine_db.h"

using namespace quarnel;
using dovrindb::Lit;

namespace {

// Labels are padded to 52 columns, the width that the credit and draft cases print with too, so
// the figures line up down the whole output.
void Report(const std::string& what, int n, bench::Figures f) {
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

// The batch goes through one Conn::Atomic call, on a connection the Store lends for the length of
// the lambda.
Error Atomic(store::Store& st, const Context& ctx, const std::vector<std::string>& batch) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

// Plans [from, to), spread over the 50 groups, in batches of 500.
Error SeedPlans(store::Store& st, const Context& ctx, int from, int to) {
  std::vector<std::string> batch;
  // Ids, names and times come from p alone, so RunPlans can grow one catalogue by calling again
  // with the next range: 0 to 2,000, then 2,000 to 10,000. Overlapping ranges would repeat plan
  // ids.
  for (int p = from; p < to; ++p) {
    // p % 50 gives each group 40 of the first 2,000 plans and 200 of the 10,000; plan 51, for
    // example, lands in pg_01. The group id has to be spelled as RunPlans spells it when it
    // inserts the groups.
    batch.push_back(
        Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, "
               "head_revision, created, updated, group_id) VALUES (%s,'','',%s,0,'active',3,%d,%d,%s)",
               Lit(Format("plan_%020d", p)), Lit(Format("Plan %d", p)), 1700000000000 + p, 1700000000000 + p,
               Lit(Format("pg_%02d", p % 50))));
    // The second test sends the last, possibly short, batch. An empty range never enters the loop
    // and sends nothing.
    if (batch.size() == 500 || p + 1 == to) {
      if (Error e = Atomic(st, ctx, batch)) return e;
      batch.clear();
    }
  }
  return Error();
}

// A revision of 40 grants, each naming one of the 40 tariffs: about 10 KiB,
// the least such a revision takes.
std::string Spec(int revision) {
  std::string grants;
  for (int g = 0; g < 40; ++g) {
    if (g > 0) grants += ",";
    // max_qty carries the revision number, so each of the 200 specs is a different text. The
    // tariff ids must match those RunPlans inserts, because the PlanByID case counts 40 of them.
    grants += Format(R"({"resource_key":"ext.r%d","grain":"subscription","max_qty":%d,"enforcement":"hard",)"
                     R"("cost_owner":"platform","credential_owner":"platform","invoice_party":"platform",)"
                     R"("billing_model":"metered","meter_unit":"gb","included_qty":1,"tariff_id":"tariff_%020d"})",
                     g, revision, g);
  }
  return Format(R"({"settings":{"billing_type":"paid","recurrent_fee_minor":1500,"period_unit":"month",)"
                R"("period_size":1},"resources":[%s],"limits":{"sites":5},"features":["ext.ssl"]})",
                grants);
}

// The plan catalogue's cases on st.
int RunPlans(store::Store& st, const Context& ctx, int rounds) {
  // catalogue is a reference taken from objects, so objects has to stay in scope for as long as
  // the cases use it.
  const plans::testing::CatalogueObjects objects(st);
  const plans::PlanCatalogue& catalogue = objects.catalogue;

  std::vector<std::string> groups;
  for (int g = 0; g < 50; ++g) {
    groups.push_back(Format("INSERT INTO plan_groups (group_id, name, sort, created, updated) VALUES (%s,%s,%d,1,1)",
                            Lit(Format("pg_%02d", g)), Lit(Format("Group %d", g)), g));
  }
  if (Error e = Atomic(st, ctx, groups)) return bench::Fail("groups", e);
  if (Error e = SeedPlans(st, ctx, 0, 2000)) return bench::Fail("plans", e);

  // A round counts as good only if the read succeeds and returns exactly 2,000 plans. The case
  // therefore has to run before the second SeedPlans call below.
  Report("ListPlans, 2,000 plans in 50 groups", rounds, bench::Time(rounds, [&] {
           auto list = catalogue.ListPlans(ctx);
           return list.ok() && list->size() == 2000;
         }));

  // Plan 0 takes its revisions from the detail case below.
  if (Error e = bench::SeedSignupRevisions(st, ctx, 1, 2000)) return bench::Fail("signup revisions", e);
  bench::TimeOpenSignupPlans(st, ctx, rounds, "OpenSignupPlans, 2,000 plans, 500 open", 500);

  std::vector<std::string> tariffs;
  for (int t = 0; t < 40; ++t) {
    tariffs.push_back(
        Format("INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES "
               "(%s,'flat_linear_overage','{\"flat\":100,\"included_qty\":1,\"unit_price\":%d}',1)",
               Lit(Format("tariff_%020d", t)), t));
  }
  if (Error e = Atomic(st, ctx, tariffs)) return bench::Fail("tariffs", e);
  const std::string plan_id = Format("plan_%020d", 0);
  size_t bytes = 0;
  // Ten batches of 20 revisions: r is 1, 21 and so on up to 181, and the last batch writes 181 to
  // 200. At about 10 KiB a spec, one batch carries some 200 KiB.
  for (int r = 1; r <= 200; r += 20) {
    std::vector<std::string> batch;
    for (int i = r; i < r + 20; ++i) {
      const std::string spec = Spec(i);
      bytes += spec.size();
      batch.push_back(
          Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                 "VALUES (%s,%s,%d,%d,%s,%d)",
                 Lit(plans::revisionKey(plan_id, i)), Lit(plan_id), i, i, Lit(spec), i));
    }
    if (Error e = Atomic(st, ctx, batch)) return bench::Fail("revisions", e);
  }
  std::printf("revisions: 200, %.1f KiB each on average\n", static_cast<double>(bytes) / 200 / 1024);

  // The result wraps an optional, so ok() and has_value() are both tested before the view is read.
  // The 200 revisions hold 8,000 grants between them, yet they name only 40 different tariffs, and
  // that is the count expected here.
  Report("PlanByID, 200 revisions naming 40 tariffs", rounds, bench::Time(rounds, [&] {
           auto view = catalogue.PlanByID(ctx, plan_id);
           return view.ok() && view->has_value() && (*view)->Revisions.size() == 200 && (*view)->Tariffs.size() == 40;
         }));

  // Adds the other 8,000 plans to the groups already there. It waits until now because the cases
  // above expect the counts of the smaller catalogue.
  if (Error e = SeedPlans(st, ctx, 2000, 10000)) return bench::Fail("plans", e);
  Report("ListPlans, 10,000 plans in 50 groups", rounds, bench::Time(rounds, [&] {
           auto list = catalogue.ListPlans(ctx);
           return list.ok() && list->size() == 10000;
         }));
  // Starts at 2,000 because plans 1 to 1,999 were given their revisions above and plan 0 has its
  // own 200.
  if (Error e = bench::SeedSignupRevisions(st, ctx, 2000, 10000)) return bench::Fail("signup revisions", e);
  // The larger catalogue is timed for 50 rounds at most: the default of 200 becomes 50, while a
  // request for 20 stays 20.
  bench::TimeOpenSignupPlans(st, ctx, std::min(rounds, 50), "OpenSignupPlans, 10,000 plans, 2,500 open", 2500);

  return 0;
}

// A fresh migrated database and a Store on it.
struct Database {
  // Members are destroyed in reverse order, so the Store goes before the database it is connected
  // to. Keep db declared first.
  std::unique_ptr<quarnel::testing::MigratedDb> db;
  std::unique_ptr<store::Store> st;
};

Error Start(const Context& ctx, Database& d) {
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return db.error();
  // Handed over before the Store is opened, so if the open fails the caller's Database still owns
  // the started database and releases it.
  d.db = std::move(*db);
  Result<std::unique_ptr<store::Store>> st =
      store::Open(ctx, d.db->EngineConfig(4), store::Store::Options{SystemTime()});
  if (!st.ok()) return st.error();
  d.st = std::move(*st);
  return Error();
}

// The plan catalogue's cases, then the credit cases, on one database.
int RunPlansAndCredit(const Context& ctx, int rounds, bool plans_part, bool credit_part) {
  Database d;
  if (Error e = Start(ctx, d)) return bench::Fail("database", e);
  if (plans_part) {
    if (int rc = RunPlans(*d.st, ctx, rounds)) return rc;
  }
  if (!credit_part) return 0;
  // A second Store on the same database, opened only when the credit cases run, since they let two
  // Stores compete for one payer. It is declared after d and so is destroyed before the database.
  Result<std::unique_ptr<store::Store>> second =
      store::Open(ctx, d.db->EngineConfig(4), store::Store::Options{SystemTime()});
  if (!second.ok()) return bench::Fail("open", second.error());
  return bench::RunCreditBench(*d.st, **second, ctx, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string part = argc > 2 ? argv[2] : "";
  // A new part needs its name here as well as a block of its own below. Unknown names end with
  // status 2 before any database is started.
  if (!part.empty() && part != "plans" && part != "credit" && part != "subscriptions" && part != "payments" &&
      part != "orgs" && part != "draft" && part != "closure" && part != "moderation" && part != "sales" &&
      part != "cycle") {
    std::fprintf(stderr,
                 "unknown part %s: plans, credit, subscriptions, payments, orgs, draft, closure, moderation, sales or "
                 "cycle\n",
                 part.c_str());
    return 2;
  }
  const int cycle_subs = argc > 3 ? std::atoi(argv[3]) : 100'000;
  // atoi gives 0 for text that is not a number, so this test refuses such input along with zero
  // and negative counts. An empty string as the second argument runs every part and still leaves
  // room for SUBS.
  if (cycle_subs < 1) {
    std::fprintf(stderr, "SUBS must be a positive count\n");
    return 2;
  }
  Context ctx = Context::Background();
  if (part.empty() || part == "plans" || part == "credit") {
    // The two flags are the parts not ruled out: with no part named both are true, with "plans"
    // only the first, with "credit" only the second.
    if (int rc = RunPlansAndCredit(ctx, rounds, part != "credit", part != "plans")) return rc;
  }
  if (part.empty() || part == "subscriptions") {
    // d lives only inside this block, so its Store and database are released before the next part
    // starts its own. The parts below follow the same pattern, and a non-zero status from one of
    // them ends the run.
    Database d;
    if (Error e = Start(ctx, d)) return bench::Fail("database", e);
    if (int rc = bench::RunSubscriptionBench(*d.st, ctx, rounds)) return rc;
  }
  if (part.empty() || part == "payments") {
    Database d;
    if (Error e = Start(ctx, d)) return bench::Fail("database", e);
    if (int rc = bench::RunPaymentsBench(*d.st, ctx, rounds)) return rc;
  }
  if (part.empty() || part == "orgs") {
    Database d;
    if (Error e = Start(ctx, d)) return bench::Fail("database", e);
    if (int rc = bench::RunOrgBench(*d.st, ctx, rounds)) return rc;
  }
  if (part.empty() || part == "draft") {
    Database d;
    if (Error e = Start(ctx, d)) return bench::Fail("database", e);
    // The draft case takes the engine configuration because it opens a Store of its own, with a
    // hook that counts statements.
    if (int rc = bench::RunDraftBench(d.db->EngineConfig(4), ctx, rounds)) return rc;
  }
  if (part.empty() || part == "closure") {
    Database d;
    if (Error e = Start(ctx, d)) return bench::Fail("database", e);
    if (int rc = bench::RunClosureBench(*d.st, ctx, rounds)) return rc;
  }
  if (part.empty() || part == "moderation") {
    Database d;
    if (Error e = Start(ctx, d)) return bench::Fail("database", e);
    if (int rc = bench::RunModerationBench(*d.st, ctx, rounds)) return rc;
  }
  if (part.empty() || part == "sales") {
    // No Store is opened here: the sales case receives only the configuration. db has to outlive
    // that call, which the block's scope ensures.
    Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
    if (!db.ok()) return bench::Fail("database", db.error());
    if (int rc = bench::RunLifecycleBench((*db)->EngineConfig(4), ctx)) return rc;
  }
  // Only a run of all parts or of "cycle" goes further. The cycle comes last, so its status
  // becomes that of the program.
  if (!part.empty() && part != "cycle") return 0;
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return bench::Fail("database", db.error());
  return bench::RunCycleBench((*db)->EngineConfig(4), ctx, cycle_subs);
}
