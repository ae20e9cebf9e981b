// The hosted-instance saga on a real dovrin-db with the engine's migrated
// schema: SweepCloud over 100,000 subscriptions on 200 plan revisions, of
// which 20 are hosted (10,000 subscriptions, each with its running
// instance, planned with the password way and nothing to deliver), and the
// tenants sweep it ends with. Side by side in the same run: the pass with
// the saga's own administrator and setup-link upkeep, the pass with those
// entries doing nothing, and the latter's statements replayed as plain
// statements on one connection (what the pass costs beyond its reads).
// Then the cost of one administrator verifier. The upkeep reads its rows
// once per pass, so that an instance with nothing to do adds no statement.
//   bench_cloud [ROUNDS]
// With "placement" after the rounds it times placeCloud instead
// (placement_bench.cc).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/book.h"
#include "bench/cloud/recording_store.h"
#include "bench/timing.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "hosting/admin.h"
#include "hosting/saga.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"
#include "tenants/store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using dovrindb::Lit;

namespace {

constexpr int kSubscriptions = 100'000;
constexpr int kRevisions = 200;
constexpr int kHostedRevisions = 20;  // every tenth: 10,000 hosted subscriptions

void Report(const std::string& what, int n, const bench::Spread& s) {
  std::printf("%s: n=%d p50=%.1fms p99=%.1fms max=%.1fms\n", what.c_str(), n, s.p50, s.p99, s.max);
}

}  // namespace

int placementBench(int rounds);

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (argc > 2 && std::string(argv[2]) == "placement") return placementBench(rounds);
  Context ctx = Context::Background();
  Result<std::unique_ptr<bench::RecordingStore>> rec = bench::OpenRecordingStore(ctx);
  if (!rec.ok()) return bench::Fail("database", rec.error());
  bool& recording = (*rec)->recording;
  std::vector<std::string>& sent = (*rec)->sent;
  store::Store& st = *(*rec)->st;
  placement::FleetReads fleet(st);

  Result<std::string> ls = placement::LogicalServerStore(st, fleet).CreateLogicalServer(ctx, "web", "bench");
  if (!ls.ok()) return bench::Fail("logical server", ls.error());
  std::vector<std::string> rows = {
      "INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, installed_at, updated_at) "
      "VALUES ('ext_prov','Installer','1','{\"implements\":\"provisioner@1\",\"provisions\":\"site.app\"}',"
      "'installed','{}',1,1)",
      "INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, status, fulfillment) VALUES "
      "('sku_site','site.app','ext_app','extension','active','licensed')",
  };
  const std::string hosted_spec = Format(
      R"({"settings":{"billing_type":"paid"},"resources":[{"resource_key":"site.app","placement":{"logical_server":"%s"}}],"limits":{"disk_gb":10}})",
      *ls);
  const std::string plain_spec = R"({"settings":{"billing_type":"paid"},"resources":[]})";
  for (int r = 0; r < kRevisions; ++r) {
    rows.push_back(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec) VALUES (%s,%s,1,%s)",
                          Lit(Format("p%d:1", r)), Lit(Format("p%d", r)),
                          Lit(r % (kRevisions / kHostedRevisions) == 0 ? hosted_spec : plain_spec)));
  }
  int hosted = 0;
  for (int s = 0; s < kSubscriptions; ++s) {
    const int r = s % kRevisions;
    const std::string sub = Format("sub_%d", s);
    rows.push_back(
        Format("INSERT INTO subscriptions (sub_id, owner_org, plan_id, plan_revision, status) VALUES "
               "(%s,'org_1',%s,1,'active')",
               Lit(sub), Lit(Format("p%d", r))));
    if (r % (kRevisions / kHostedRevisions) != 0) continue;
    ++hosted;
    rows.push_back(
        Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, zone_id, hostname, ip_mode, ip, "
               "ports, limits, status, message, created, updated) VALUES (%s,%s,'node_1','','','shared',"
               "'10.0.0.1','{}','{}','running','',1,1)",
               Lit(Format("ins_%d", s)), Lit(sub)));
    rows.push_back(
        Format("INSERT INTO cloud_instance_endpoints (inst_id, endpoints, setup, updated) VALUES (%s,'[]',"
               "'{\"mode\":\"verifier\"}',1)",
               Lit(Format("ins_%d", s))));
  }
  if (Error e = bench::Seed(ctx, st, rows)) return bench::Fail("book", e);

  exthost::ScriptedInvoker never([](const Context&, const exthost::ExtensionCall&) -> Result<std::string> {
    return Error::New("the sweep asked an extension");
  });
  bench::NoVerbs no_verbs;
  tenants::TenantStore book(st, fleet, &never, &no_verbs);
  int64_t upkept = 0;
  hosting::SagaSteps steps;
  steps.EnsureUsageOpen = [&](const Context&, std::string_view, std::string_view, int64_t, std::string_view) {
    ++upkept;
    return Error();
  };
  hosting::Saga real(st, &never, book, steps);
  hosting::SagaSteps absent_steps = steps;
  auto unchanged = [](const Context&, const hosting::CloudInstance&, const hosting::CloudShape&) -> Result<bool> {
    return false;
  };
  absent_steps.reconcileCloudAdmin = unchanged;
  absent_steps.reconcileSetupClaim = unchanged;
  absent_steps.ensureSetupLink = [](const Context&, const hosting::CloudInstance&, const hosting::CloudShape&) {
    return Error();
  };
  absent_steps.pollSetupClaim = [](const Context&, const hosting::CloudInstance&) { return Error(); };
  hosting::Saga absent(st, &never, book, absent_steps);

  // One recorded pass of each: its statements, and that every instance was upkept.
  auto recorded = [&](hosting::Saga& saga, const char* what) -> Result<std::vector<std::string>> {
    sent.clear();
    upkept = 0;
    recording = true;
    hosting::Saga::SweepOutcome first = saga.SweepCloud(ctx);
    recording = false;
    if (first.Err) return first.Err;
    if (upkept != hosted) return Error::New(Format("%s: %d of %d instances upkept", what, upkept, hosted));
    std::printf("%s: %zu statements per pass, %.2f per hosted instance (%s)\n", what, sent.size(),
                double(sent.size()) / hosted, first.Summary.c_str());
    return sent;
  };
  std::printf("%d subscriptions, %d revisions, %d hosted\n", kSubscriptions, kRevisions, hosted);
  Result<std::vector<std::string>> real_sent = recorded(real, "with the administrator and setup-link upkeep");
  if (!real_sent.ok()) return bench::Fail("sweep", real_sent.error());
  Result<std::vector<std::string>> replay = recorded(absent, "with those entries doing nothing");
  if (!replay.ok()) return bench::Fail("sweep", replay.error());
  std::printf("upkeep statements per hosted instance: %.2f\n",
              double(real_sent->size() - replay->size()) / hosted);

  // The sides take turns, so that the machine's load falls on all alike.
  std::vector<double> real_ms, absent_ms, replay_ms;
  Result<std::unique_ptr<dovrindb::Conn>> plain = store::dial(ctx, quarnel::testing::MigratedDb::kDB, st.engine());
  if (!plain.ok()) return bench::Fail("dial", plain.error());
  for (int i = 0; i < rounds; ++i) {
    real_ms.push_back(bench::Time(1, [&] { return !real.SweepCloud(ctx).Err; }).p50);
    absent_ms.push_back(bench::Time(1, [&] { return !absent.SweepCloud(ctx).Err; }).p50);
    replay_ms.push_back(bench::Time(1, [&] {
                          for (const std::string& stmt : *replay) {
                            if (!(*plain)->Query(ctx, stmt).ok()) return false;
                          }
                          return true;
                        }).p50);
  }
  bench::Spread with = bench::SpreadOf(real_ms), without = bench::SpreadOf(absent_ms),
                reads = bench::SpreadOf(replay_ms);
  Report("SweepCloud with the upkeep", rounds, with);
  Report("SweepCloud with those entries doing nothing", rounds, without);
  Report("the latter's statements replayed plainly", rounds, reads);
  std::printf("p99 ratio with/without %.2f; without/replay %.2f\n", with.p99 / without.p99, without.p99 / reads.p99);

  constexpr int kVerifiers = 50;
  bench::Figures verifier = bench::Time(kVerifiers, [] {
    return hosting::scramSHA256Verifier(SystemRandom(), "correct-horse-battery").ok();
  });
  std::printf("scramSHA256Verifier (4096 rounds): n=%d p50=%.2fms p99=%.2fms\n", kVerifiers, verifier.p50,
              verifier.p99);
  (*plain)->Close();
  return 0;
}
