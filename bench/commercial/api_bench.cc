// The plans and organisations console routes on a real dovrin-db, served on
// loopback with an operator signed in, beside the store calls they make:
//  - GET /api/organizations over 10,000 organisations, beside
//    OrgViews::ListOrganizations;
//  - GET /api/plans over 2,000 plans in 50 groups, beside
//    PlanCatalogue::ListPlans;
//  - POST /api/plans/{id}/revisions of 20 virtual-server grants, each priced
//    from its provider's offers and checked by the owning extension (an
//    in-process extension that answers at once), beside
//    PlanStore::PublishRevisionChecked of the same grants priced already.
// Each pair runs in turns, request then store call, so that the machine's
// load falls on both alike; the route's figures include the HTTP exchange.
//   bench_commercial_api [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/password.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/commercial/seeder.h"
#include "bench/timing.h"
#include "commercial/orgs_api.h"
#include "commercial/plans_api.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "invoicing/payments_store.h"
#include "marketplace/store.h"
#include "orgs/testing_objects.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"
#include "plans/store.h"
#include "testing/engine_db.h"
#include "users/store.h"

using namespace quarnel;
using dovrindb::Lit;

namespace {

// Seed fills a fresh database with this many rows; main then starts the console over it, signs in,
// and times a request and the matching store call in turns. Seeding and the list checks both read
// these sizes, so a change here reaches both, but the figures in the printed labels, such as
// "10,000 organisations", are plain text to be edited by hand. The order in main matters: the
// rows, then the extension and the user, then the routes, then the server, and the login before
// any timed request.
constexpr int kOrgs = 10'000;
constexpr int kPlans = 2'000;
constexpr int kGroups = 50;
// The registered resources, the grants in the request body and the grants of the store call all
// run over this count and build their keys from the same index, r00 to r19.
constexpr int kGrants = 20;
// Spelled out again as a literal in RevisionBody and in the manifest that main installs, so the
// three must change together.
constexpr const char* kProvider = "bench.compute";

// As this never returns, callers read a result straight after its ok() check with no else branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_commercial_api: %s\n", what.c_str());
  std::exit(1);
}

// n is the number of samples kept, without the dropped warm-up rounds. The label is padded to 60
// columns to line up with the percentages that pair prints itself.
void Report(const std::string& what, int n, bench::Figures f) {
  std::printf("%-60s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

// The rows go through one Seeder in a fixed order, groups before the plans that name them, and the
// first error ends the work. Flush comes last and its error is returned as Seed's own, so success
// is reported only once it too has succeeded.
Error Seed(store::Store& st, const Context& ctx) {
  bench::Seeder seed(st, ctx);
  for (int i = 0; i < kOrgs; ++i) {
    // created is 1 + i, so no two organisations share a creation time: organisation 0 gets 1 and
    // organisation 9,999 gets 10,000.
    if (Error e = seed.Add(Format("INSERT INTO organizations (org_id, name, kind, tax_identity, status, created, "
                                  "updated, credit_mode, credit_limit_minor, credit_policy_set) "
                                  "VALUES (%s,%s,'customer','','active',%d,1,'prepaid',0,0)",
                                  Lit(bench::numbered("org_", i, 5)), Lit(Format("Organisation %d", i)), 1 + i))) {
      return e;
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    if (Error e = seed.Add(Format("INSERT INTO plan_groups (group_id, name, sort, created, updated) "
                                  "VALUES (%s,%s,%d,1,1)",
                                  Lit(Format("pg_%02d", g)), Lit(Format("Group %d", g)), g))) {
      return e;
    }
  }
  for (int p = 0; p < kPlans; ++p) {
    // The remainder spreads the plans evenly, 2,000 / 50 = 40 to a group: plans 0 and 50 both land
    // in pg_00, plan 123 in pg_23. The two-digit format must match the one used for the groups
    // above.
    if (Error e = seed.Add(Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, "
                                  "head_revision, created, updated, group_id) VALUES (%s,'','',%s,0,'active',3,%d,%d,%s)",
                                  Lit(bench::numbered("plan_", p, 20)), Lit(Format("Plan %d", p)), 1 + p, 1 + p,
                                  Lit(Format("pg_%02d", p % kGroups))))) {
      return e;
    }
  }
  // The grants' resources: the provider's, delivered without placement.
  for (int r = 0; r < kGrants; ++r) {
    // The key ties this registry row to the grant of the same index, so RevisionBody and the
    // priced list in main use the same format; r = 7 gives r07.vps_count.
    const std::string key = Format("r%02d.vps_count", r);
    if (Error e = seed.Add(Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, label, unit, "
                                  "scope, enforcement_default, status, created, updated, fulfillment) VALUES "
                                  "(%s,%s,%s,'extension',%s,'count','subscription','hard','active',1,1,'licensed')",
                                  Lit("sku_" + key), Lit(key), Lit(kProvider), Lit(key)))) {
      return e;
    }
  }
  return seed.Flush();
}

// The revision body: kGrants grants, each on the provider's offer "small".
std::string RevisionBody() {
  std::string grants;
  for (int r = 0; r < kGrants; ++r) {
    // A comma goes before every element but the first, which keeps the array valid JSON with no
    // trailing comma.
    if (r > 0) grants += ",";
    // config carries no price: the route has to get it from the offer named in placement, which is
    // part of what is measured. The store call's grants in main have the price merged in already,
    // and their other fields must stay equal to these for the comparison to hold.
    grants += Format(R"({"resource_key":"r%02d.vps_count","max_qty":1,"enforcement":"hard",)"
                     R"("cost_owner":"platform","invoice_party":"platform","billing_model":"included",)"
                     R"("config":{"cpu":2},"placement":{"provider_ext":"bench.compute","offer":"small"}})",
                     r);
  }
  // The fee of 500 is set again in the PlanSettings of the store call; the two publishes differ in
  // content if only one is changed.
  return R"({"settings":{"recurrent_fee_minor":500},"resources":[)" + grants + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  // The list pairs run three rounds more than this number, and the publish loop caps it at 50.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const Context ctx = Context::Background();
  auto started = quarnel::testing::MigratedDb::Start();
  if (!started.ok()) die("dovrin-db: " + std::string(started.error().message()));
  // Declared before the store that is opened on it, so that on a normal return the store object is
  // destroyed first, while the database object still exists.
  std::unique_ptr<quarnel::testing::MigratedDb> db = std::move(*started);
  auto opened = store::Open(ctx, db->EngineConfig(8), {SystemTime()});
  if (!opened.ok()) die("store: " + std::string(opened.error().message()));
  store::Store& st = **opened;
  const auto seed0 = bench::Steady::now();
  if (Error e = Seed(st, ctx)) die("seed: " + std::string(e.message()));
  std::printf("organisations %d, plans %d in %d groups seeded in %.1f s\n", kOrgs, kPlans, kGroups,
              bench::Millis(bench::Steady::now() - seed0) / 1000);

  // The objects as start-up builds them.
  orgs::testing::OrgObjects orgs(st);
  invoicing::PaymentStore payments(st, orgs.subs.credit, orgs.subs.lifecycle);
  marketplace::ExtensionStore extensions(st);
  // The manifest's id has to equal kProvider, because that is the name the grants give as their
  // provider_ext.
  if (extensions.InstallExtension(ctx, kProvider, "Bench compute", "1.0.0",
                                  R"({"id":"bench.compute","name":"Bench compute","version":"1.0.0",)"
                                  R"("publisher":"bench","category":"platform","implements":"compute-provider@1"})",
                                  "{}", "bench")) {
    die("install");
  }
  placement::FleetReads fleet(st);
  placement::PlacementStore placement(st, fleet);
  const plans::PlanCatalogue& catalogue = orgs.subs.plans.catalogue;
  plans::PlanStore plan_store(st, placement, extensions);
  // An extension that answers at once: what is measured is the route's own
  // work and its store calls, not a guest's.
  exthost::ScriptedInvoker invoker([](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
    // The one offer has the key "small", which the grants ask for, at 1234 per hour; the priced
    // list in main merges the same two values. A call with another verb gets a plain ok.
    if (call.Verb == "offers") return std::string(R"({"offers":[{"key":"small","price_usd_minor":1234,"price_period":"hour"}]})");
    return std::string(R"({"ok":true})");
  });
  commercial::PlansAPI plans_api(plan_store, orgs.subs.plans.groups, catalogue, extensions, &invoker);
  commercial::OrganizationsAPI orgs_api(commercial::OrganizationsDeps{.store = st,
                                                                       .organizations = orgs.accounts,
                                                                       .logins = orgs.logins,
                                                                       .views = orgs.views,
                                                                       .closure = orgs.closure,
                                                                       .credit = orgs.subs.credit,
                                                                       .payments = payments});

  Result<std::string> hash = auth::HashPassword("bench-password");
  // The || stops at the first true operand, so *hash is read only when hashing succeeded. The name
  // and password must match the login body below.
  if (!hash.ok() || users::UserStore(st).CreateUser(ctx, "bench", "", "", "operator", *hash, "bench")) die("user");
  panel::Sessions sessions(st, "bench session key", true, SystemTime());
  panel::Frame frame(sessions, nullptr);
  panel::SignInAPI signin(st, sessions, SystemTime(), panel::SignInConfig{"1", nullptr, {}});
  // Sign-in is installed beside the two measured groups because the session cookie is fetched over
  // HTTP. Groups go into the frame before Register puts their routes on the mux.
  for (panel::RouteGroup* g : std::vector<panel::RouteGroup*>{&signin, &plans_api, &orgs_api}) {
    if (Error err = frame.Install(*g)) die("install: " + std::string(err.message()));
  }
  http::Mux mux;
  if (Error err = frame.Register(mux)) die("routes: " + std::string(err.message()));
  http::ServerOptions opts;
  // Both options are taken from the mux after registration. The mux is declared before the server
  // and so outlives it.
  opts.handler = mux.AsHandler();
  opts.runs_inline = mux.InlineRoutes();
  http::testing::RunningServer server(opts);

  http::Client client;
  http::ClientRequest login;
  login.method = "POST";
  login.url = server.url("/api/auth/login");
  login.body = R"({"username":"bench","password":"bench-password"})";
  login.header.Set("Content-Type", "application/json");
  Result<http::ClientResponse> signed_in = client.Do(ctx, login);
  if (!signed_in.ok() || signed_in->status != 200) die("login");
  std::string cookie;
  std::string prefix(panel::kSessionCookie);
  // With the '=' in the prefix, a cookie whose name merely begins with the session cookie's name
  // does not match.
  prefix.push_back('=');
  for (std::string_view sc : signed_in->header.Values("Set-Cookie")) {
    // For a prefix "sid=" and the header "sid=abc; Path=/", find gives 7 and the length is 7 - 4 =
    // 3, which leaves "abc". With no ';' the length is huge and substr stops at the end of the
    // text.
    if (sc.starts_with(prefix)) cookie = std::string(sc.substr(prefix.size(), sc.find(';') - prefix.size()));
  }
  if (cookie.empty()) die("no session cookie");
  // A missing reply or a status other than 200 ends the run, so a quick error can't pass into the
  // figures as a fast request.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    http::ClientRequest req;
    req.method = method;
    req.url = server.url(path);
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.header.Set("Cookie", std::string(panel::kSessionCookie) + "=" + cookie);
    Result<http::ClientResponse> resp = client.Do(ctx, req);
    if (!resp.ok() || resp->status != 200) die(method + " " + path + ": " + (resp.ok() ? resp->body : "no reply"));
    return resp->body;
  };

  std::printf("load: %s\n", bench::LoadAverage().c_str());
  // One pair in turns: the route's request, then the bare call.
  auto pair = [&](const std::string& route, const std::function<void()>& request, const std::string& bare,
                  const std::function<bool()>& store_call) {
    std::vector<double> via_route, via_store;
    // With the default of 200 rounds, 203 pairs run and 200 are kept.
    for (int i = 0; i < rounds + 3; ++i) {
      auto t0 = bench::Steady::now();
      request();
      const double r = bench::Millis(bench::Steady::now() - t0);
      t0 = bench::Steady::now();
      // The check of the result falls within the timed span, just as the check of the reply's size
      // falls within the request's.
      if (!store_call()) die(bare);
      const double s = bench::Millis(bench::Steady::now() - t0);
      if (i < 3) continue;  // the first few warm the connections
      via_route.push_back(r);
      via_store.push_back(s);
    }
    bench::Spread a = bench::SpreadOf(via_route), b = bench::SpreadOf(via_store);
    Report(route, rounds, {a.p50, a.p99});
    Report(bare, rounds, {b.p50, b.p99});
    // A ratio turned into extra cost: 3.0 ms by the route against 2.0 ms by the store prints
    // +50.0%, and a route quicker than the store prints a minus sign.
    std::printf("%-60s p50 %+.1f%% p99 %+.1f%%\n", "  the route over the store", 100 * (a.p50 / b.p50 - 1),
                100 * (a.p99 / b.p99 - 1));
  };

  pair(
      "GET /api/organizations, 10,000 organisations",
      [&] {
        // At least 100 bytes an organisation, 1,000,000 in all, shows that the list was not cut
        // short without parsing the JSON inside the timed span.
        if (call("GET", "/api/organizations", "").size() < 100 * kOrgs) die("short organisation list");
      },
      "OrgViews::ListOrganizations",
      [&] {
        auto list = orgs.views.ListOrganizations(ctx);
        // An exact match, so the database must hold no organisation besides the seeded ones.
        return list.ok() && list->size() == kOrgs;
      });
  // Of the route's own share, what writing the reply's JSON takes.
  Result<std::vector<accounts::Organization>> all = orgs.views.ListOrganizations(ctx);
  if (!all.ok()) die("organisations");
  // The list was fetched once above, so these rounds hold encoding alone and no store work.
  Report("  of which: the reply's JSON, 10,000 organisations", rounds, bench::Time(rounds, [&] {
           return json::Encode(*all).size() > 100 * kOrgs;
         }));
  pair(
      "GET /api/plans, 2,000 plans in 50 groups",
      [&] {
        if (call("GET", "/api/plans", "").size() < 100 * kPlans) die("short plan list");
      },
      "PlanCatalogue::ListPlans",
      [&] {
        auto list = catalogue.ListPlans(ctx);
        // Publishing comes after this pair, so the plans are listed as they were seeded.
        return list.ok() && list->size() == kPlans;
      });

  // The publish: a new revision of one plan per round, each priced and
  // checked grant by grant; beside it the store's publish of the grants as
  // the route hands them on.
  const std::string plan = bench::numbered("plan_", 0, 20);
  const std::string body = RevisionBody();
  plans::PlanSettings settings;
  settings.RecurrentFeeMinor = 500;
  // These grants repeat RevisionBody field by field, with the price as the one addition.
  std::vector<plans::GrantInput> priced;
  for (int r = 0; r < kGrants; ++r) {
    plans::GrantInput g;
    g.Grant.ResourceKey = Format("r%02d.vps_count", r);
    g.Grant.MaxQty = 1;
    g.Grant.Enforcement = "hard";
    g.Grant.CostOwner = "platform";
    g.Grant.InvoiceParty = "platform";
    g.Grant.BillingModel = "included";
    // 1234 and "hour" are what the scripted extension offers for "small"; other values here would
    // make the store write a different grant from the route's.
    g.Grant.Config = commercial::mergePriceIntoConfig(json::Raw{R"({"cpu":2})"}, 1234, "hour");
    plans::GrantPlacement placed;
    placed.ProviderExt = kProvider;
    placed.Offer = "small";
    g.Grant.Placement = placed;
    priced.push_back(std::move(g));
  }
  // No warm-up rounds are dropped here. Each round publishes to the same plan twice, once by each
  // way, so the plan's history grows alike for both.
  const int publishes = std::min(rounds, 50);
  std::vector<double> via_route, via_store;
  for (int i = 0; i < publishes; ++i) {
    auto t0 = bench::Steady::now();
    // The reply is not looked at, since call has already ended the run on anything but a 200.
    call("POST", "/api/plans/" + plan + "/revisions", body);
    via_route.push_back(bench::Millis(bench::Steady::now() - t0));
    t0 = bench::Steady::now();
    Result<int64_t> rev = plan_store.PublishRevisionChecked(ctx, plan, settings, priced, {}, {}, "bench");
    if (!rev.ok()) die("publish: " + std::string(rev.error().message()));
    via_store.push_back(bench::Millis(bench::Steady::now() - t0));
  }
  bench::Spread a = bench::SpreadOf(via_route), b = bench::SpreadOf(via_store);
  Report("POST /api/plans/{id}/revisions, 20 priced grants", publishes, {a.p50, a.p99});
  Report("PlanStore::PublishRevisionChecked, the same grants", publishes, {b.p50, b.p99});
  (*opened)->Close();
  return 0;
}
