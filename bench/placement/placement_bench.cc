// Placement on a real dovrin-db with the engine's migrated schema:
//  - the references of a logical server and a refused delete over 10,000
//    plan revisions of about 4 KiB, once with no revision naming the server
//    and once with every revision's text holding its id (each decoded);
//  - bindPlacements of a 20-grant plan on a logical server of 200 members.
//   bench_placement [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"
#include "store/errors.h"
#include "testing/engine_db.h"

using namespace quarnel;
using dovrindb::Lit;

namespace {

// Seeds plans, revisions and a fleet through the stores and raw SQL, then times reference lookups,
// a refused delete and placement binding on that data. The logical servers are created first,
// because the revision texts must contain the id of one of them. The timed calls check their
// results against counts the seeding fixes, so a change to the seed loops must be matched there.
// Fail ends the process instead of returning, despite its int result, so it also works inside
// lambdas that return something else.
int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

void Report(const std::string& what, int n, bench::Figures f) {
  std::printf("%-44s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

// A revision of about 4 KiB: 20 grants with configuration, the last placed
// on `ls`.
std::string Spec(int i, const std::string& ls) {
  // `i` goes into each grant's configuration, so revisions differ in text. Grants 0 to 18 sit on
  // "ls_elsewhere" and only grant 19 uses `ls`, so a search for `ls` has to reach the last grant.
  std::string grants;
  for (int g = 0; g < 20; ++g) {
    if (g > 0) grants += ",";
    grants += Format(
        R"({"resource_key":"pool.r%d","rating":"flat","config":{"plan":%d,"note":"%s"},"placement":)"
        R"({"logical_server":"%s","ip_mode":"shared"}})",
        g, i, std::string(120, 'x'), g == 19 ? ls : std::string("ls_elsewhere"));
  }
  return Format(R"({"settings":{"billing_type":"recurring"},"resources":[%s],"limits":{"sites":1}})", grants);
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
  placement::LogicalServerStore servers(st, fleet);
  placement::ReferenceStore refs(st);

  // `quiet` appears in no revision and later receives the 200 members; `named` appears in all
  // revisions but is a placement in only some.
  Result<std::string> quiet = servers.CreateLogicalServer(ctx, "quiet", "bench");
  Result<std::string> named = servers.CreateLogicalServer(ctx, "named", "bench");
  if (!quiet.ok() || !named.ok()) return Fail("create", quiet.ok() ? named.error() : quiet.error());

  // 1,000 plans of 10 revisions; every revision's text holds `named`, one in
  // a hundred places a grant on it.
  size_t bytes = 0;
  for (int p = 0; p < 1000; ++p) {
    // The plan row comes first, followed by its ten revisions, and all eleven statements go to the
    // database in one Atomic call per plan.
    std::vector<std::string> batch{Format("INSERT INTO plans (plan_id, name, status, head_revision) VALUES (%s,%s,"
                                          "'active',10)",
                                          Lit(Format("p%d", p)), Lit(Format("Plan %d", p)))};
    for (int r = 1; r <= 10; ++r) {
      // p * 10 + r runs from 1 to 10,000 without gaps. It is a multiple of 100 only for r = 10 and
      // p = 9, 19, ... 999, so 100 different plans place a grant on `named`, each in its head
      // revision.
      std::string spec = Spec(p * 10 + r, (p * 10 + r) % 100 == 0 ? *named : "ls_named_not");
      // The id's text in every revision, so that each one is decoded.
      spec.insert(spec.size() - 1, Format(R"(,"note":"%s")", *named));
      bytes += spec.size();
      batch.push_back(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec) VALUES (%s,%s,%d,%s)",
                             Lit(Format("p%d:%d", p, r)), Lit(Format("p%d", p)), r, Lit(spec)));
    }
    if (Error e = st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); })) return Fail("seed", e);
  }
  std::printf("revisions: 10000, %.1f KiB each on average\n", static_cast<double>(bytes) / 10000 / 1024);

  // A round counts as good only if no reference at all is found.
  Report("LSReferences, no revision names it", rounds, bench::Time(rounds, [&] {
           Result<placement::PlacementRefs> r = refs.LSReferences(ctx, *quiet);
           return r.ok() && r->Total() == 0;
         }));
  // Finding the id in the text is not enough here: 10,000 revisions contain it, but the result
  // must list just the 100 plans with a real placement.
  Report("LSReferences, every revision decoded", rounds, bench::Time(rounds, [&] {
           Result<placement::PlacementRefs> r = refs.LSReferences(ctx, *named);
           return r.ok() && r->Plans.size() == 100;
         }));
  // The delete must fail with this very error. Because it is refused, the server is still there
  // and the next round repeats the same work.
  Report("refused DeleteLogicalServer, all decoded", rounds, bench::Time(rounds, [&] {
           return Is(servers.DeleteLogicalServer(ctx, *named, "bench"), placement::ErrLogicalServerReferenced);
         }));

  // A logical server of 200 members, each serving the 20 pool resources.
  if (Error e = st.WithConn(ctx, [&](dovrindb::Conn& c) {
        return c.Exec(ctx, "INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, "
                           "installed_at, updated_at) VALUES ('ext_pool','Pool','1','{}','installed','{}',1,1)");
      })) {
    return Fail("extension", e);
  }
  // The keys pool.r0 to pool.r19 have to agree with those in the capability rows and in the plan's
  // grants further down.
  for (int g = 0; g < 20; ++g) {
    std::string key = Format("pool.r%d", g);
    if (Error e = st.WithConn(ctx, [&](dovrindb::Conn& c) {
          return c.Exec(ctx, Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, status) "
                                    "VALUES (%s,%s,'ext_pool','extension','active')",
                                    Lit("sku_" + key), Lit(key)));
        })) {
      return Fail("registry", e);
    }
  }
  fleet::NodeStore nodes(st, {});
  for (int n = 0; n < 200; ++n) {
    Result<fleet::Node> node = nodes.CreateNode(ctx, Format("node-%d", n), "", 0, 1, "", "", "bench");
    if (!node.ok()) return Fail("node", node.error());
    // Membership uses the id CreateNode returned, so the node must exist first.
    if (Error e = servers.AddLSMember(ctx, *quiet, node->ID, "bench")) return Fail("member", e);
    std::vector<std::string> caps;
    for (int g = 0; g < 20; ++g) {
      // The key joins node, extension and resource, which keeps it distinct across the 200 × 20 =
      // 4,000 rows.
      caps.push_back(Format("INSERT INTO node_ext_caps (cap_key, node_id, ext_id, resource_key) VALUES "
                            "(%s,%s,'ext_pool',%s)",
                            Lit(Format("%s:ext_pool:pool.r%d", node->ID, g)), Lit(node->ID), Lit(Format("pool.r%d", g))));
    }
    if (Error e = st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, caps); })) return Fail("caps", e);
  }
  placement::PlacementStore rules(st, fleet);
  // The grants carry no placement of their own; the logical server is given once, in the plan's
  // settings.
  const std::string plan = [&] {
    std::string grants;
    for (int g = 0; g < 20; ++g) grants += Format(R"(%s{"resource_key":"pool.r%d"})", g > 0 ? "," : "", g);
    return Format(R"({"settings":{"logical_server":"%s"},"resources":[%s]})", *quiet, grants);
  }();
  Report("bindPlacements, 20 grants on 200 members", rounds, bench::Time(rounds, [&] {
           placement::PlanSpec spec;
           // Decoded anew in each round, so that no call receives a spec an earlier bindPlacements
           // has already handled. The decoding is therefore part of the measured time.
           if (json::Decode(plan, spec)) return false;
           Error e = rules.bindPlacements(ctx, spec);
           // Ends the program, so a failed binding never shows up as a fast sample.
           if (e) Fail("bind", e);
           return true;
         }));
  return 0;
}
