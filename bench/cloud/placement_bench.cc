// placeCloud over a logical server of 200 enrolled members, each with the
// provisioner assigned, a shared address, a health report and 50 running
// instances; beside it, in the same run, the statements one placement sent
// replayed as plain statements on one connection. Run as
//   bench_cloud ROUNDS placement
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/book.h"
#include "bench/cloud/recording_store.h"
#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "fleet/nodes_store.h"
#include "hosting/saga.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"
#include "tenants/store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using dovrindb::Lit;

namespace {

// With kPerMember this makes a book of 200 * 50 = 10,000 running instances. The member number also
// becomes the third octet of an address below, so a count above 256 would produce invalid
// addresses.
constexpr int kMembers = 200;
constexpr int kPerMember = 50;

// Has internal linkage, since cloud_bench.cc defines a function of the same name and signature in
// the same program. n is only printed, so callers must pass the number of samples behind s.
void Report(const std::string& what, int n, const bench::Spread& s) {
  std::printf("%s: n=%d p50=%.1fms p99=%.1fms max=%.1fms\n", what.c_str(), n, s.p50, s.p99, s.max);
}

}  // namespace

// Builds the fleet, records one placement to learn its statements, then times further placements
// against replays of that recording. Setup errors return through bench::Fail before any timing
// starts.
int placementBench(int rounds) {
  Context ctx = Context::Background();
  Result<std::unique_ptr<bench::RecordingStore>> rec = bench::OpenRecordingStore(ctx);
  if (!rec.ok()) return bench::Fail("database", rec.error());
  // These are references into *rec, the same fields the store's before_send hook reads and fills,
  // so rec has to outlive every use of the store.
  bool& recording = (*rec)->recording;
  std::vector<std::string>& sent = (*rec)->sent;
  store::Store& st = *(*rec)->st;
  placement::FleetReads fleet(st);
  placement::LogicalServerStore servers(st, fleet);
  Result<std::string> ls = servers.CreateLogicalServer(ctx, "web", "bench");
  if (!ls.ok()) return bench::Fail("logical server", ls.error());
  if (Error e = bench::Seed(ctx, st,
                            {"INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, "
                             "installed_at, updated_at) VALUES ('ext_prov','Installer','1',"
                             "'{\"implements\":\"provisioner@1\"}','installed','{}',1,1)"})) {
    return bench::Fail("provisioner", e);
  }
  fleet::NodeStore nodes(st, {});
  placement::RoleStore roles(st, fleet);
  // Nodes, memberships and roles go through their stores one at a time, while the bulk is gathered
  // here as plain statements. Each member adds 3 + 50 rows, so Seed gets 200 * 53 = 10,600
  // statements and sends them in 22 batches.
  std::vector<std::string> rows;
  // Leaves room on every member: its 50 instances at 500 millicores each take 25 of the 64
  // processors.
  const std::string snapshot = R"({"cpu_count":64,"mem_total":274877906944,"disk_total":10995116277760,"disk_used":0})";
  for (int n = 0; n < kMembers; ++n) {
    Result<fleet::Node> node = nodes.CreateNode(ctx, Format("node-%03d", n), "", 0, 1, "", "", "bench");
    if (!node.ok()) return bench::Fail("node", node.error());
    if (Error e = servers.AddLSMember(ctx, *ls, node->ID, "bench")) return bench::Fail("member", e);
    if (Error e = roles.AssignNodeExtension(ctx, node->ID, "ext_prov", "bench", {})) return bench::Fail("role", e);
    rows.push_back(Format("UPDATE nodes SET status='enrolled' WHERE xid=%s", Lit(node->ID)));
    rows.push_back(
        Format("INSERT INTO node_ips (node_id, ip, role, assigned_sub, created, updated) VALUES "
               "(%s,%s,'shared','',1,1)",
               Lit(node->ID), Lit(Format("10.0.%d.1", n))));
    rows.push_back(
        Format("INSERT INTO node_health (node, snapshot, updated) VALUES (%s,%s,1)", Lit(node->ID), Lit(snapshot)));
    for (int i = 0; i < kPerMember; ++i) {
      // Port pairs step by two so that they never overlap within a node: i = 0 gives 16000 and
      // 16001, i = 49 gives 16098 and 16099. Every node repeats the same range.
      rows.push_back(Format(
          "INSERT INTO cloud_instances (inst_id, sub_id, node_id, zone_id, hostname, ip_mode, ip, ports, limits, "
          "status, message, created, updated) VALUES (%s,%s,%s,'','','shared','',%s,%s,'running','',1,1)",
          Lit(Format("ins_%d_%d", n, i)), Lit(Format("sub_%d_%d", n, i)), Lit(node->ID),
          Lit(Format(R"({"pg":%d,"http":%d})", 16000 + 2 * i, 16001 + 2 * i)),
          Lit(R"({"cpu_millicores":500,"mem_mb":512,"disk_gb":10})")));
    }
  }
  if (Error e = bench::Seed(ctx, st, rows)) return bench::Fail("book", e);

  exthost::ScriptedInvoker never([](const Context&, const exthost::ExtensionCall&) -> Result<std::string> {
    return Error::New("placement asked an extension");
  });
  bench::NoVerbs no_verbs;
  tenants::TenantStore book(st, fleet, &never, &no_verbs);
  hosting::Saga saga(st, &never, book, hosting::SagaSteps{});
  // The request has the same limits as each seeded instance and names the provisioner that every
  // member was assigned.
  hosting::CloudShape shape;
  shape.mode = std::string(hosting::kModeShared);
  shape.extID = "ext_prov";
  shape.placement.LogicalServer = *ls;
  shape.spec.Limits = {{"cpu_millicores", 500}, {"mem_mb", 512}, {"disk_gb", 10}};

  // Recording is on for this one call only, so sent holds neither the seeding above nor the timed
  // rounds below.
  recording = true;
  Result<hosting::Saga::PlacedNode> placed = saga.placeCloud(ctx, "sub_new", shape);
  recording = false;
  if (!placed.ok()) return bench::Fail("place", placed.error());
  const std::vector<std::string> replay = sent;
  std::printf("%d members, %d instances each: %zu statements per placement\n", kMembers, kPerMember, replay.size());

  // Dialled once, ahead of the rounds, so that no replay sample includes the cost of connecting.
  Result<std::unique_ptr<dovrindb::Conn>> plain = store::dial(ctx, quarnel::testing::MigratedDb::kDB, st.engine());
  if (!plain.ok()) return bench::Fail("dial", plain.error());
  // The two sides take turns, so that the machine's load falls on both alike.
  std::vector<double> place_ms, replay_ms;
  for (int i = 0; i < rounds; ++i) {
    // Each Time runs a single call, so its p50 is simply that call's duration; the spread over
    // rounds is worked out afterwards.
    place_ms.push_back(bench::Time(1, [&] { return saga.placeCloud(ctx, "sub_new", shape).ok(); }).p50);
    replay_ms.push_back(bench::Time(1, [&] {
                          for (const std::string& stmt : replay) {
                            // Statements run one by one in the order they were sent, and the first
                            // failure ends the replay and marks the sample as failed.
                            if (!(*plain)->Query(ctx, stmt).ok()) return false;
                          }
                          return true;
                        }).p50);
  }
  bench::Spread place = bench::SpreadOf(place_ms), reads = bench::SpreadOf(replay_ms);
  Report("placeCloud", rounds, place);
  Report("the same placement's statements replayed plainly", rounds, reads);
  // Divides one side's p99 by the other's, not round by round; the part above 1 is what placeCloud
  // costs beyond its statements.
  std::printf("p99 ratio %.2f\n", place.p99 / reads.p99);
  (*plain)->Close();
  return 0;
}
