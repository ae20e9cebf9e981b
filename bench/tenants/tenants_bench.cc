// Tenants on a real dovrin-db with the engine's migrated schema:
//  - sweepTenants over 5,000 active subscriptions on 50 plan revisions, each
//    with its active tenant: a pass with nothing to do, as every 20 s
//    "cloud-saga" pass runs it; beside it, the same steps each reading its
//    own tenant (advanceTenant);
//  - 1,000 node verbs dispatched to 100 nodes (10 each), through the real
//    command queue, relay and notifier: the time of one dispatch.
//   bench_tenants [ROUNDS]
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/book.h"
#include "bench/timing.h"
#include "commands/notifier.h"
#include "commands/relay.h"
#include "commands/store.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "marketplace/store.h"
#include "placement/fleet_reads.h"
#include "placement/node_verbs.h"
#include "placement/store.h"
#include "tenants/store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using bench::NoVerbs;
using bench::Seed;
using dovrindb::Lit;

namespace {

// Subscription s is sold plan s % 50, so each revision ends up with 100 of them, and each
// subscription gets one tenant of its own. The sweep's expected step count below relies on that
// one-to-one match.
constexpr int kSubscriptions = 5000;
constexpr int kRevisions = 50;
// The product, 1,000, is the number of timed dispatches; the dispatch loop derives both node and
// verb number from one counter, so changing either constant keeps the two in step.
constexpr int kNodes = 100;
constexpr int kVerbsPerNode = 10;

// Ends the process here, whatever the caller does with the int. That is why main can write "return
// Fail(...)" while the timed lambdas, which return bool or nothing useful on failure, call it
// bare.
int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

void Report(const std::string& what, int n, bench::Figures f) {
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}


}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return Fail("database", db.error());
  Context ctx = Context::Background();
  Result<std::unique_ptr<store::Store>> core =
      store::Open(ctx, (*db)->EngineConfig(4), store::Store::Options{SystemTime()});
  if (!core.ok()) return Fail("open", core.error());
  store::Store& st = **core;
  placement::FleetReads fleet(st);

  // The registry row ties the key pg.db to ext_pg with tenant fulfilment. The plan specs and
  // tenant rows seeded further down repeat that key and extension id, so all of them have to
  // change together.
  if (Error e = Seed(ctx, st,
                     {"INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, "
                      "installed_at, updated_at) VALUES ('ext_pg','Postgres','1','{\"implements\":\"role@1\"}',"
                      "'installed','{}',1,1)",
                      "INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, status, fulfillment) "
                      "VALUES ('sku_pg','pg.db','ext_pg','extension','active','tenant')"})) {
    return Fail("extension", e);
  }
  if (Error e = marketplace::ExtensionStore(st).PutExtensionWASM(ctx, "ext_pg", "wasm", "sha256:ab", "s")) {
    return Fail("module", e);
  }
  Result<std::string> ls = placement::LogicalServerStore(st, fleet).CreateLogicalServer(ctx, "db", "bench");
  if (!ls.ok()) return Fail("logical server", ls.error());

  // 100 enrolled nodes reporting the sandbox, each with the database role;
  // the first is the logical server's one member.
  fleet::NodeStore nodes(st, {});
  std::vector<std::string> node_ids;
  for (int n = 0; n < kNodes; ++n) {
    Result<fleet::Node> node = nodes.CreateNode(ctx, Format("db-%d", n), "", 0, 1, "", "", "bench");
    if (!node.ok()) return Fail("node", node.error());
    node_ids.push_back(node->ID);
    fleet::HealthReport h;
    h.NodeID = node->ID;
    h.Snapshot = R"({"delivery_capabilities":["ext-sandbox@1"]})";
    h.T = 100;
    if (Error e = fleet::TelemetryStore(st).ReportHealth(ctx, h)) return Fail("health", e);
    // Enrolment and the role are written straight to the tables. The assignment key is the node
    // id, a colon and the extension id, and it must stay distinct per node.
    if (Error e = Seed(ctx, st,
                       {Format("UPDATE nodes SET status='enrolled' WHERE xid=%s", Lit(node->ID)),
                        Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created, config) VALUES "
                               "(%s,%s,'ext_pg',1,'{}')",
                               Lit(node->ID + ":ext_pg"), Lit(node->ID))})) {
      return Fail("role", e);
    }
  }
  // Every tenant row below is placed on this same node, so the seeded placement agrees with the
  // logical server's membership.
  if (Error e = placement::LogicalServerStore(st, fleet).AddLSMember(ctx, *ls, node_ids[0], "bench")) {
    return Fail("member", e);
  }

  // Collects 50 revisions and 5,000 pairs of subscription and tenant, 10,050 statements in all,
  // which go to Seed in one call.
  std::vector<std::string> rows;
  for (int r = 0; r < kRevisions; ++r) {
    // The specs are identical from plan to plan: same logical server, same single resource. The
    // side-by-side run below depends on this when it applies the shape of p0 to every
    // subscription.
    rows.push_back(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec) VALUES (%s,%s,1,%s)",
                          Lit(Format("p%d:1", r)), Lit(Format("p%d", r)),
                          Lit(Format(R"({"settings":{"logical_server":"%s"},"resources":[{"resource_key":"pg.db"}]})",
                                     *ls))));
  }
  for (int s = 0; s < kSubscriptions; ++s) {
    const std::string sub = Format("sub_%d", s);
    // For example, sub_57 gets plan p7, since 57 % 50 is 7, at revision 1, the only revision
    // seeded.
    rows.push_back(Format("INSERT INTO subscriptions (sub_id, owner_org, plan_id, plan_revision, status) VALUES "
                          "(%s,'org_1',%s,1,'active')",
                          Lit(sub), Lit(Format("p%d", s % kRevisions))));
    // The tenant is seeded as already finished: active, provisioned, with its connection details
    // filled in and no command outstanding. Any other state could give the sweep work to do and
    // change what is measured.
    rows.push_back(Format("INSERT INTO tenants (tenant_id, sub_id, resource_key, node_id, ext_id, db_name, user_name, "
                          "host, port, tls, status, command_id, message, provisioned, created, updated) VALUES "
                          "(%s,%s,'pg.db',%s,'ext_pg','db','u','h',5432,0,'active','','',1,1,1)",
                          Lit(Format("tn_%d", s)), Lit(sub), Lit(node_ids[0])));
  }
  if (Error e = Seed(ctx, st, rows)) return Fail("book", e);

  // Answers every call with an error, so a pass that turns to the extension gets no usable result
  // from it.
  exthost::ScriptedInvoker never([](const Context&, const exthost::ExtensionCall&) -> Result<std::string> {
    return Error::New("the sweep asked an extension");
  });
  NoVerbs no_verbs;
  tenants::TenantStore book(st, fleet, &never, &no_verbs);
  // The summary has to match word for word. A pass that covers fewer than 5,000 tenants or counts
  // a failure makes the lambda return false, and bench::Time then ends the benchmark, so no figure
  // comes from a partial pass.
  const std::string want = Format("%d tenant step(s), 0 failed", kSubscriptions);
  Report(Format("sweepTenants, %d subscriptions, nothing to do", kSubscriptions), rounds, bench::Time(rounds, [&] {
           tenants::TenantStore::SweepOutcome pass = book.sweepTenants(ctx);
           if (pass.Err) Fail("sweep", pass.Err);
           return pass.Summary == want;
         }));

  // Side by side: the same pass with one read of the tenant per step, as
  // advanceTenant reads it.
  Result<std::vector<tenants::TenantShape>> shapes = book.tenantShapesOf(ctx, "p0", 1);
  // Exactly one shape is expected because the spec lists one resource; front() below is then the
  // right shape for each subscription.
  if (!shapes.ok() || shapes->size() != 1) return Fail("shapes", shapes.ok() ? Error::New("no shape") : shapes.error());
  // A fifth of the rounds, but at least one: 20 rounds give 4, and 3 rounds give 0, raised to 1.
  const int slow_rounds = std::max(1, rounds / 5);
  Report(Format("advanceTenant per subscription, %d of them", kSubscriptions), slow_rounds,
         bench::Time(slow_rounds, [&] {
           // One sample spans the whole loop, not a single advanceTenant call, so its milliseconds
           // compare directly with those of one sweep.
           for (int s = 0; s < kSubscriptions; ++s) {
             if (Error e = book.advanceTenant(ctx, Format("sub_%d", s), "active", shapes->front())) Fail("step", e);
           }
           return true;
         }));

  commands::CommandStore queue(st);
  commands::SecretRelay relay(SystemTime());
  commands::Notifier notify;
  placement::NodeVerbDispatch dispatch(st, queue, &relay, &notify);
  // Lives outside the lambda because bench::Time passes no index to the call it repeats.
  int i = 0;
  Report(Format("DispatchNodeVerb, %d verbs to %d nodes", kNodes * kVerbsPerNode, kNodes), kNodes * kVerbsPerNode,
         bench::Time(kNodes * kVerbsPerNode, [&] {
           // Goes round the nodes, returning to each after 100 calls: i = 257 gives node 57 and
           // verb 2, and the key tenant:tn_57_2:tenant_create. No pair repeats within the 1,000
           // calls, so no two dispatches share a key.
           const int n = i % kNodes, k = i / kNodes;
           ++i;
           Result<commands::NodeCommand> cmd =
               dispatch.DispatchNodeVerb(ctx, node_ids[n], "ext_pg", "pg_create", R"({"db":"db"})",
                                         Format("tenant:tn_%d_%d:tenant_create", n, k), "bench");
           if (!cmd.ok()) Fail("dispatch", cmd.error());
           // Only a freshly queued command counts as a good sample; another status ends the
           // benchmark.
           return cmd->Status == "pending";
         }));
  return 0;
}
