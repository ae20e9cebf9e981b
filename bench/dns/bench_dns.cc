// DNS zones at scale on a real dovrin-db, each figure beside its baseline
// in the same run, measured in turns so that load falls on both alike:
//  - GET /api/dns/zones (1,000 zones, 100,000 ledger rows, a count per zone)
//    beside GET /api/nodes?limit=10 over 10,000 nodes; aim p99 < 200 ms;
//  - AddDNSRecord into a zone of 20,000 rows beside one into an empty zone;
//    aim a p50 ratio under 1.5;
//  - removeNodeDNS of a node with no platform record, over those zones and
//    nodes, beside the same over the nodes alone (a database without
//    zones); aim p99 < 500 ms;
//  - GET /api/providers/{ext}/accounts/{account}/references of the account
//    all zones and all nodes' origins are bound to, beside GET
//    /api/dns/zones; aim p99 < 1 s.
//   bench_dns [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "auth/password.h"
#include "base/format.h"
#include "bench/timing.h"
#include "compute/gateway.h"
#include "dns/store.h"
#include "dns/zones_api.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_api.h"
#include "fleet/origins_store.h"
#include "marketplace/store.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "providers/accounts_api.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"
#include "users/store.h"

using namespace quarnel;
using dovrindb::Lit;
using Mono = bench::Steady;

namespace {

// Together these fix the layout: 20,000 rows in the first zone leave 80,000 for the 998 zones
// between first and last, which makes 80 or 81 rows each.
constexpr int kZones = 1000;
constexpr int kRows = 100'000;
constexpr int kBigZoneRows = 20'000;
constexpr int kNodes = 10'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_dns: %s\n", what.c_str());
  std::exit(1);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Statements run 500 to a batch.
struct Seeder {
  store::Store& st;
  std::vector<std::string> batch;
  // Sends a batch as soon as it reaches 500 statements. What is left over stays in memory, so a
  // caller must finish with Flush; the zones with their rows and keys come to 201,000 statements,
  // or 402 batches.
  void Add(std::string stmt) {
    batch.push_back(std::move(stmt));
    if (batch.size() == 500) Flush();
  }
  void Flush() {
    if (batch.empty()) return;
    Context ctx = Context::Background();
    // The batch is cleared only after it succeeded; a failure ends the program, so no figure is
    // taken over half-seeded tables.
    if (Error e = st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); })) {
      die("seed: " + std::string(e.message()));
    }
    batch.clear();
  }
};

void seedNodes(store::Store& st) {
  Seeder s{st, {}};
  for (int i = 0; i < kNodes; ++i) {
    // No id is given here; seedOrigins reads the ids back from the table. Both times rise with i,
    // so node-9999 is the one seen last.
    s.Add(Format("INSERT INTO nodes (name, status, enroll_token_hash, enroll_expires, cert_fingerprint, cert_expires, "
                 "device_fp, public_url, last_seen, created, grp_id) VALUES (%s,'enrolled','',0,'',0,'','',%d,%d,'')",
                 Lit(Format("node-%d", i)), 1'700'000'000 + i, 1'600'000'000 + i));
  }
  s.Flush();
}

// Every node bound to a server of the zones' extension, bought with their
// account.
void seedOrigins(store::Store& st) {
  Context ctx = Context::Background();
  Result<dovrindb::ResultSet> ids =
      st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Query(ctx, "SELECT xid FROM nodes"); });
  if (!ids.ok()) die("nodes: " + std::string(ids.error().message()));
  Seeder s{st, {}};
  int n = 0;
  for (const dovrindb::Row& r : ids->Rows) {
    // The extension and account must match those in seedZones and in the references path that main
    // requests, or that reply would not name these nodes.
    s.Add(Format("INSERT INTO node_origins (node_id, ext_id, account, provider_ref, region, attrs, source, created, "
                 "updated) VALUES (%s,'ext.dns','acct',%s,'fra1','{}','declared',1,1)",
                 Lit(store::cellText(r[0])), Lit(Format("srv-%d", n++))));
  }
  s.Flush();
}

// kZones zones, the first holding kBigZoneRows ledger rows, the last none,
// and the rest of kRows spread over the others; every row with its key.
std::vector<std::string> seedZones(store::Store& st) {
  Seeder s{st, {}};
  std::vector<std::string> ids;
  for (int z = 0; z < kZones; ++z) {
    std::string digits = std::to_string(z);
    // Pads the number to 20 digits: 7 becomes zone_00000000000000000007. The row lambda below
    // relies on the five-character prefix when it cuts the digits out for a record id.
    const std::string id = "zone_" + std::string(20 - digits.size(), '0') + digits;
    ids.push_back(id);
    s.Add(Format("INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
                 "offer_subdomains, product, created, updated) VALUES (%s,%s,'ext.dns','acct','pz','active',1,'',%d,%d)",
                 Lit(id), Lit(Format("z%d.example.com", z)), 1'600'000'000'000 + z, 1'600'000'000'000 + z));
  }
  auto row = [&](const std::string& zone, int n) {
    const std::string rec = Format("rec_%s_%d", zone.substr(5), n);
    const std::string name = Format("host-%d", n);
    s.Add(Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, "
                 "created) VALUES (%s,%s,%s,'CNAME','n-abc.example.com.',300,'p','sub',%d)",
                 Lit(rec), Lit(zone), Lit(name), 1'600'000'000'000 + n));
    // The key comes from the store's own function instead of a format repeated here, so seeded
    // keys follow the same form.
    s.Add(Format("INSERT INTO dns_record_keys (rec_key, record_id) VALUES (%s,%s)",
                 Lit(dns::recordKey(zone, name, "CNAME")), Lit(rec)));
  };
  for (int n = 0; n < kBigZoneRows; ++n) row(ids[0], n);
  const int spread = kRows - kBigZoneRows;
  // The index runs from 1 to 998 and wraps: n = 0 and n = 998 both go to ids[1]. Neither the first
  // zone nor the last is touched.
  for (int n = 0; n < spread; ++n) row(ids[1 + n % (kZones - 2)], n);
  s.Flush();
  // Callers rely on the order: front() is the large zone and back() the empty one.
  return ids;
}

// A console in this process: its constructor creates a user, serves the four API groups over HTTP
// and signs in, and Get then sends timed requests with that session. Members are built in the
// order declared, and several take references to earlier ones, so the order must be kept; the
// server comes after the mux and is therefore destroyed before it.
struct Console {
  store::Store& st;
  panel::Sessions sessions{st, "bench session key", true, SystemTime()};
  panel::Frame frame{sessions, nullptr};
  panel::SignInAPI signin{st, sessions, SystemTime(), panel::SignInConfig{"1", nullptr, {}}};
  fleet::OriginStore origins{st, nullptr};
  marketplace::ExtensionStore extensions{st};
  compute::Gateway compute{origins, extensions, nullptr};
  fleet::NodesAPI nodes{st, SystemTime(), SystemRandom(), "https://cp.example", nullptr, compute};
  dns::ZonesAPI zones{st, nullptr};
  quarnel::testing::FakeProviders provider;  // lists no offers
  providers::AccountsAPI accounts{st, origins, &provider};
  http::Mux mux;
  std::unique_ptr<http::testing::RunningServer> server;
  std::string cookie;  // the Cookie header's value
  http::Client client;

  explicit Console(store::Store& s) : st(s) {
    Context ctx = Context::Background();
    Result<std::string> hash = auth::HashPassword("bench-password");
    // The || chain stops at a failed hash, so *hash is read only when there is one. CreateUser
    // yields an error, which counts as true.
    if (!hash.ok() || users::UserStore(st).CreateUser(ctx, "bench", "", "", "operator", *hash, "bench")) die("user");
    // The groups are installed in the frame before it registers on the mux, and the server starts
    // last, with the handler complete.
    for (panel::RouteGroup* g : std::vector<panel::RouteGroup*>{&signin, &nodes, &zones, &accounts}) {
      if (Error err = frame.Install(*g)) die("install: " + std::string(err.message()));
    }
    if (Error err = frame.Register(mux)) die("routes: " + std::string(err.message()));
    http::ServerOptions opts;
    opts.handler = mux.AsHandler();
    server = std::make_unique<http::testing::RunningServer>(opts);
    Result<http::ClientResponse> login = client.Post(ctx, server->url("/api/auth/login"), "application/json",
                                                     R"({"username":"bench","password":"bench-password"})");
    if (!login.ok() || login->status != 200) die("sign-in");
    // Keeps the part before the first semicolon: "a=b; Path=/" becomes "a=b". With no semicolon,
    // find gives npos and the whole value is kept.
    cookie = std::string(login->header.Get("Set-Cookie").substr(0, login->header.Get("Set-Cookie").find(';')));
  }

  // The time of one GET; `want` must be in the reply.
  double Get(const std::string& path, const std::string& want) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = server->url(path);
    req.header.Set("Cookie", cookie);
    // The clock covers just the exchange. Building the request and searching the body stay
    // outside, so a long reply does not add search time to its own figure.
    auto t = Mono::now();
    Result<http::ClientResponse> resp = client.Do(Context::Background(), req);
    const double took = bench::Millis(Mono::now() - t);
    if (!resp.ok() || resp->status != 200) die("GET " + path);
    // Without this check a reply that is short or empty would pass as a fast one.
    if (resp->body.find(want) == std::string::npos) die("GET " + path + ": no " + want);
    return took;
  }
};

// Runs a and b in turns, `rounds` times each after a few warming runs.
std::pair<bench::Spread, bench::Spread> sideBySide(int rounds, const std::function<double()>& a,
                                                   const std::function<double()>& b) {
  std::vector<double> ta, tb;
  // Three extra rounds come first and are thrown away: for 200 rounds each function runs 203
  // times. These runs still have their effects, such as rows added, which matters to later steps.
  for (int i = 0; i < rounds + 3; ++i) {
    const double x = a(), y = b();
    if (i >= 3) {
      ta.push_back(x);
      tb.push_back(y);
    }
  }
  return {bench::SpreadOf(ta), bench::SpreadOf(tb)};
}

double timed(const std::function<void()>& f) {
  auto t = Mono::now();
  f();
  return bench::Millis(Mono::now() - t);
}

void report(const char* what, bench::Spread s, const char* beside, bench::Spread b, const std::string& aim) {
  std::printf("  %-44s p50 %8.2f ms  p99 %8.2f ms\n    beside %-37s p50 %8.2f ms  p99 %8.2f ms   %s\n", what, s.p50,
              s.p99, beside, b.p50, b.p99, aim.c_str());
}

// The comparison is strict: 1.2 ms beside 1.0 ms gives 1.20 and "met", while a ratio of exactly
// 1.5 counts as missed.
std::string ratioAim(double ratio, double aim) {
  char text[96];
  std::snprintf(text, sizeof text, "ratio of p50s %.2f, aim < %.1f: %s", ratio, aim, ratio < aim ? "met" : "MISSED");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  Context ctx = Context::Background();
  auto db = quarnel::testing::MigratedDb::Start();
  // The second database gets the same nodes but no zones, and serves as the baseline for
  // removeNodeDNS.
  auto bare_db = quarnel::testing::MigratedDb::Start();
  if (!db.ok() || !bare_db.ok()) die("dovrin-db");
  auto opened = store::Open(ctx, (*db)->EngineConfig(8), {SystemTime()});
  auto bare_opened = store::Open(ctx, (*bare_db)->EngineConfig(4), {SystemTime()});
  if (!opened.ok() || !bare_opened.ok()) die("store");
  store::Store& st = **opened;
  store::Store& bare = **bare_opened;

  auto seed_start = Mono::now();
  seedNodes(st);
  seedNodes(bare);
  const std::vector<std::string> zones = seedZones(st);
  std::fprintf(stderr, "seeded in %.1f s\n", bench::Millis(Mono::now() - seed_start) / 1000);

  Console console(st);
  std::printf("DNS zones: %d zones, %d ledger rows (%d in one zone), %d nodes; %d rounds each (load %s)\n", kZones,
              kRows, kBigZoneRows, kNodes, rounds, loadAverage().c_str());

  // This has to run before the AddDNSRecord rounds. It looks for a count of exactly 20,000, and
  // those rounds add 203 rows to the same zone when the default is used.
  auto [list, nodes] = sideBySide(
      rounds, [&] { return console.Get("/api/dns/zones", R"("records":20000)"); },
      [&] { return console.Get("/api/nodes?limit=10", "\"nodes\""); });
  report("GET /api/dns/zones", list, "GET /api/nodes?limit=10", nodes,
         Format("aim p99 < 200 ms: %s", list.p99 < 200 ? "met" : "MISSED"));

  const dns::DNSStore ledger(st, nullptr);
  int n = 0;
  auto add = [&](const std::string& zone) {
    // One counter serves both zones, so no name comes up twice. The name is made before the clock
    // starts.
    const std::string name = Format("bench-%d", n++);
    return timed([&] {
      if (!ledger.AddDNSRecord(ctx, {zone, name, "CNAME", "", 300, "", "sub"}, "bench").ok()) die("add");
    });
  };
  auto [big, empty] = sideBySide(
      rounds, [&] { return add(zones.front()); }, [&] { return add(zones.back()); });
  // The floor of 0.001 ms keeps the division defined if the baseline's median is zero.
  report("AddDNSRecord, zone of 20,000 rows", big, "AddDNSRecord, empty zone", empty,
         ratioAim(big.p50 / std::max(empty.p50, 1e-3), 1.5));

  quarnel::testing::FakeProviders provider;
  const dns::DNSStore with_zones(st, &provider), without_zones(bare, &provider);
  auto removal = [&](const dns::DNSStore& s) {
    return timed([&] {
      // Nothing was seeded for this id, so the first round uses nothing up and later rounds meet
      // the same state.
      if (Error e = s.removeNodeDNS(ctx, "nobenchnode00000", "bench")) die("removeNodeDNS: " + e.message());
    });
  };
  // A tenth of the rounds, 20 for the default 200, and at least one when fewer than ten are asked
  // for.
  const int removal_rounds = std::max(1, rounds / 10);
  auto [cleanup, baseline] = sideBySide(
      removal_rounds, [&] { return removal(with_zones); }, [&] { return removal(without_zones); });
  report("removeNodeDNS, 1,000 zones", cleanup, "removeNodeDNS, no zones", baseline,
         Format("aim p99 < 500 ms: %s", cleanup.p99 < 500 ? "met" : "MISSED"));

  // Added only now, so the figures above were taken without origin rows.
  seedOrigins(st);
  auto [refs, listed] = sideBySide(
      removal_rounds,
      [&] { return console.Get("/api/providers/ext.dns/accounts/acct/references", R"("name":"node-9999")"); },
      [&] { return console.Get("/api/dns/zones", R"("zone":"z999.example.com")"); });
  report("GET account references, 10,000 nodes", refs, "GET /api/dns/zones", listed,
         Format("aim p99 < 1 s: %s", refs.p99 < 1000 ? "met" : "MISSED"));
  std::printf("  load at the end %s\n", loadAverage().c_str());
  return 0;
}
