// ensureCloudDNS of shared instances on a real dovrin-db with the engine's
// migrated schema and an in-memory DNS provider, in a zone of 20,000 ledger
// rows beside one of 100, in turns so that load falls on both alike:
//  - nothing to change (an instance whose records are in place);
//  - one record to publish (a new instance on a node whose record is in
//    place: one upsert and one ledger insert).
// Aim: p99 at 20,000 rows within 1.5x of p99 at 100 rows, and under 20 ms.
//   bench_cloud_dns [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/book.h"
#include "bench/timing.h"
#include "dns/store.h"
#include "dovrin-db-clients/literal.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"

using namespace quarnel;
using dovrindb::Lit;

namespace {

constexpr int kSmallRows = 100;
constexpr int kBigRows = 20'000;
constexpr int kWarmUp = 5;
constexpr const char* kNode = "abcdefghijklmnopqrstuvwxyz";
constexpr const char* kIP = "192.0.2.10";

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A verified zone with `rows` ledger rows of other subscriptions, each
// with its key.
std::vector<std::string> zoneRows(const std::string& id, const std::string& zone, int rows) {
  std::vector<std::string> out = {
      Format("INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
             "offer_subdomains, product, created, updated) VALUES (%s,%s,'ext.dns','acct',%s,'active',1,'',1,1)",
             Lit(id), Lit(zone), Lit("pz-" + id))};
  for (int n = 0; n < rows; ++n) {
    const std::string rec = Format("rec_%s_%d", id, n);
    const std::string name = Format("host-%d", n);
    out.push_back(
        Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, "
               "created) VALUES (%s,%s,%s,'CNAME','n-other.example.com.',300,'p',%s,%d)",
               Lit(rec), Lit(id), Lit(name), Lit(Format("sub_f%d", n)), 1'600'000'000'000 + n));
    out.push_back(Format("INSERT INTO dns_record_keys (rec_key, record_id) VALUES (%s,%s)",
                         Lit(dns::recordKey(id, name, "CNAME")), Lit(rec)));
  }
  return out;
}

void Report(const std::string& what, const bench::Spread& s) {
  std::printf("%-44s p50=%.2fms p99=%.2fms max=%.2fms\n", what.c_str(), s.p50, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return bench::Fail("database", db.error());
  Context ctx = Context::Background();
  Result<std::unique_ptr<store::Store>> core = store::Open(ctx, (*db)->EngineConfig(4), {SystemTime()});
  if (!core.ok()) return bench::Fail("open", core.error());
  store::Store& st = **core;

  struct Zone {
    std::string id, name;
    int rows;
    std::vector<double> steady_ms, publish_ms;
  };
  std::vector<Zone> zones = {{"zone_small", "small.example.com", kSmallRows, {}, {}},
                             {"zone_big", "big.example.com", kBigRows, {}, {}}};
  quarnel::testing::FakeProviders provider;
  for (const Zone& z : zones) {
    provider.AddDNSZone("ext.dns", "acct", "pz-" + z.id, "example.com");
    if (Error e = bench::Seed(ctx, st, zoneRows(z.id, z.name, z.rows))) return bench::Fail("seed", e);
  }
  const dns::DNSStore records(st, &provider);
  auto instance = [&](const Zone& z, const std::string& sub, const std::string& label) {
    return dns::InstanceDNS{sub, z.id, label + "." + z.name, "shared", kIP, kNode};
  };
  // The steady instance, and with it the node's record, in place.
  for (const Zone& z : zones) {
    if (Error e = records.ensureCloudDNS(ctx, instance(z, "sub_steady", "steady"))) return bench::Fail("ensure", e);
  }

  int fresh = 0;
  for (int i = -kWarmUp; i < rounds; ++i) {
    for (Zone& z : zones) {
      bench::Figures steady =
          bench::Time(1, [&] { return !records.ensureCloudDNS(ctx, instance(z, "sub_steady", "steady")); });
      ++fresh;
      bench::Figures publish = bench::Time(1, [&] {
        return !records.ensureCloudDNS(ctx, instance(z, Format("sub_new%d", fresh), Format("new%d", fresh)));
      });
      if (i < 0) continue;
      z.steady_ms.push_back(steady.p50);
      z.publish_ms.push_back(publish.p50);
    }
  }
  const size_t upserts = provider.Requests("ext.dns", "upsert_record").size();
  // Two node records and two steady ones, then one per publication.
  if (upserts != static_cast<size_t>(4 + fresh)) {
    return bench::Fail("publish", Error::New(Format("%d upserts for %d publications", upserts, fresh)));
  }

  std::printf("load average %s; %d rounds, zones of %d and %d rows\n", loadAverage().c_str(), rounds, kSmallRows,
              kBigRows);
  const bench::Spread small_steady = bench::SpreadOf(zones[0].steady_ms), big_steady = bench::SpreadOf(zones[1].steady_ms);
  const bench::Spread small_publish = bench::SpreadOf(zones[0].publish_ms),
                      big_publish = bench::SpreadOf(zones[1].publish_ms);
  Report("nothing to change, 100 rows", small_steady);
  Report("nothing to change, 20,000 rows", big_steady);
  Report("one record to publish, 100 rows", small_publish);
  Report("one record to publish, 20,000 rows", big_publish);
  std::printf("p99 ratio 20,000/100: nothing to change %.2f, one record %.2f\n", big_steady.p99 / small_steady.p99,
              big_publish.p99 / small_publish.p99);
  return 0;
}
