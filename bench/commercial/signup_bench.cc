/*
 * Seeds plan revisions of which one in four is open to self-signup, then times the store call that
 * lists the open plans. The two halves share their numbers: the spec gives each revision two
 * payment intervals, and the timed call passes only if the list has the caller's expected length
 * and its first plan shows two intervals. The revisions must therefore be written before the
 * timing starts, and a change to the spec or to the one-in-four rule must be carried into the
 * check.
 */
#include "bench/commercial/signup_bench.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "signup/store.h"
#include "signup/testing_objects.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

// A revision as a small storefront sells it: two grants on one zone, an
// edition with limits and two payment intervals.
std::string Spec(bool open) {
  // The %s stands after the intervals array, still inside settings, so the inserted fragment
  // brings its own leading comma. A closed plan gets an empty fragment and is otherwise the same.
  return Format(R"({"settings":{"billing_type":"paid","recurrent_fee_minor":1500,"setup_fee_minor":500,)"
                R"("period_unit":"month","period_size":1,"intervals":[{"unit":"year","size":1,)"
                R"("recurrent_discount_percent":10},{"unit":"month","size":3}]%s},"resources":[)"
                R"({"resource_key":"core.disk","grain":"subscription","max_qty":10,"enforcement":"hard",)"
                R"("cost_owner":"platform","credential_owner":"platform","invoice_party":"platform",)"
                R"("billing_model":"included","meter_unit":"","included_qty":0,"tariff_id":"",)"
                R"("config":{"edition":"pro","limits":{"sites":5,"db":2}},"placement":{"dns_zone_id":"zone_bench"}},)"
                R"({"resource_key":"core.cpu","grain":"subscription","max_qty":2,"enforcement":"hard",)"
                R"("cost_owner":"platform","credential_owner":"platform","invoice_party":"platform",)"
                R"("billing_model":"included","meter_unit":"","included_qty":0,"tariff_id":""}]})",
                open ? R"(,"self_signup":true)" : "");
}

Error Atomic(store::Store& st, const Context& ctx, const std::vector<std::string>& batch) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

}  // namespace

Error SeedSignupRevisions(store::Store& st, const Context& ctx, int from, int to) {
  std::vector<std::string> batch;
  // Each spec names this one zone in its placement. Only a range starting at 0 or 1 inserts it, so
  // a later range does not insert the same row again.
  if (from <= 1) {
    batch.push_back(
        "INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
        "offer_subdomains, product, created, updated) VALUES ('zone_bench','apps.example.com','ext.dns','','',"
        "'active',1,'',1,1)");
  }
  for (int p = from; p < to; ++p) {
    const std::string plan_id = Format("plan_%020d", p);
    // Openness counts from the start of the range, not from plan 0: from 1 to 11 opens plans 1, 5
    // and 9.
    batch.push_back(
        Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
               "VALUES (%s,%s,3,1,%s,1)",
               Lit(plans::revisionKey(plan_id, 3)), Lit(plan_id), Lit(Spec((p - from) % 4 == 0))));
    // The last plan sends whatever is left, so no tail is lost.
    if (batch.size() >= 500 || p + 1 == to) {
      if (Error e = Atomic(st, ctx, batch)) return e;
      batch.clear();
    }
  }
  return Error();
}

int TimeOpenSignupPlans(store::Store& st, const Context& ctx, int rounds, const char* what, size_t open) {
  const signup::testing::SignupObjects objects(st, nullptr);
  const signup::SignupStore& signups = objects.signup;
  Figures f = Time(rounds, [&] {
    auto list = signups.OpenSignupPlans(ctx);
    // open must be at least 1, since front() is read as soon as the size matches.
    return list.ok() && list->size() == open && list->front().Intervals.size() == 2;
  });
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what, rounds, f.p50, f.p99);
  return 0;
}

}  // namespace quarnel::bench
