// Server discovery at fleet scale, on a real dovrin-db behind the real
// console frame:
//   bench_compute [--nodes N] [--servers S] [--requests R]
// N nodes that each reported three addresses (a private one in a /24 of its
// own, a public one and an IPv6 one) and a host name; a provider, answering
// at once from memory, that lists S servers, each with the /24 range of one
// node and that node's host name. R turns of POST /api/compute/{ext}/discover
// beside the same "servers" call through the gateway alone, so that the
// figures part the engine's own work from the provider's reply; p50 and p99
// of each, and the aim checked.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "bench/timing.h"
#include "compute/gateway.h"
#include "compute/gateway_api.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "marketplace/store.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "users/store.h"

using namespace quarnel;
using bench::Millis;
using bench::Steady;

namespace {

// Applies to the whole discover request, not to its difference from the gateway call.
constexpr double kAimMs = 1000;
constexpr size_t kBatch = 500;

// Being noreturn, it can end a function that returns a value, as signIn does.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_compute: %s\n", what.c_str());
  std::exit(1);
}

// Node i's private /24 is 10.(i % 250).(i / 250).0.
std::string privateNet(int i) { return Format("10.%d.%d", i % 250, i / 250); }

// The provider's inventory, built once: it answers "servers" at once.
class InstantProvider : public exthost::Invoker {
 public:
  // Server j takes its name and its address range from node j, so each server has a node to be
  // matched with. The whole reply is built here, which leaves Invoke with no more than a string
  // copy inside the timed calls.
  explicit InstantProvider(int servers) {
    std::string list;
    for (int j = 0; j < servers; ++j) {
      if (j > 0) list += ",";
      list += Format(R"({"provider_ref":"srv-%d","name":"host-%d.example","status":"running",)"
                     R"("addresses":["%s.0/24"],"location":"fsn1","server_type":"cx22","managed":true})",
                     j, j, privateNet(j));
    }
    reply_ = R"({"servers":[)" + list + "]}";
  }
  Result<std::string> Invoke(const Context&, const exthost::ExtensionCall& call) override {
    // Any other verb fails, so a call the bench did not plan for shows up as an error rather than
    // as a quick answer.
    if (call.Verb != "servers") return Error::New("not used");
    return reply_;
  }
  Result<std::string> Rate(const Context&, const std::string&, const std::string&) override {
    return Error::New("not used");
  }

 private:
  std::string reply_;
};

// Writes the node rows without an ID; main reads the IDs back before the snapshots can refer to
// them.
void seed(const Context& ctx, dovrindb::Conn& c, int nodes) {
  std::vector<std::string> batch;
  auto flush = [&](bool last) {
    // Sends a full batch, or a shorter one after the last node: 1,200 nodes go out as 500, 500 and
    // 200.
    if (batch.size() < kBatch && !(last && !batch.empty())) return;
    if (Error err = c.Atomic(ctx, batch)) die("seed: " + std::string(err.message()));
    batch.clear();
  };
  for (int i = 0; i < nodes; ++i) {
    batch.push_back(Format(
        "INSERT INTO nodes (name, status, enroll_token_hash, enroll_expires, cert_fingerprint, cert_expires, "
        "device_fp, public_url, last_seen, created, grp_id, hostname) VALUES (%s,'enrolled','',0,'',0,'','',%d,%d,"
        "'',%s)",
        dovrindb::Lit(Format("node-%d", i)), 1'700'000'000, 1'600'000'000 + i,
        dovrindb::Lit(Format("host-%d.example", i))));
    flush(i + 1 == nodes);
  }
}

// Gives each listed node one health row. The address numbers come from the position in `nodes`,
// while the host name written by seed comes from the insertion number, so the two point at the
// same node only where the list keeps insertion order.
void seedSnapshots(const Context& ctx, dovrindb::Conn& c, const std::vector<fleet::Node>& nodes) {
  std::vector<std::string> batch;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const int n = static_cast<int>(i);
    const std::string snapshot = Format(
        R"({"cpu_count":8,"mem_total":17179869184,"mem_used":4294967296,"disk_total":214748364800,)"
        R"("disk_used":53687091200,"network":[{"name":"lo","mac":"","addrs":["127.0.0.1/8","::1/128"],"up":true},)"
        R"({"name":"eth0","mac":"96:00:00:00:00:01","addrs":["%s.7/24","fe80::1/64"],"up":true},)"
        R"({"name":"eth1","mac":"96:00:00:00:00:02","addrs":["198.51.%d.%d/32","2001:db8::%x/64"],"up":true}],)"
        R"("delivery_capabilities":["release@1","directory@1"],"processes":[]})",
        privateNet(n), n / 256 % 256, n % 256, n + 1);
    batch.push_back(Format("INSERT INTO node_health (node, snapshot, updated) VALUES (%s, %s, %d)",
                           dovrindb::Lit(nodes[i].ID), dovrindb::Lit(snapshot), 1'700'000'000));
    if (batch.size() == kBatch || i + 1 == nodes.size()) {
      if (Error err = c.Atomic(ctx, batch)) die("seed snapshots: " + std::string(err.message()));
      batch.clear();
    }
  }
}

// The session cookie of the bench's operator.
std::string signIn(const Context& ctx, http::Client& client, const std::string& url) {
  http::ClientRequest login;
  login.method = "POST";
  login.url = url;
  login.body = R"({"username":"bench","password":"bench-password"})";
  login.header.Set("Content-Type", "application/json");
  Result<http::ClientResponse> resp = client.Do(ctx, login);
  if (!resp.ok() || resp->status != 200) die("login");
  // With the "=" included, a cookie whose name merely starts the same way is not taken.
  std::string prefix(panel::kSessionCookie);
  prefix.push_back('=');
  for (std::string_view sc : resp->header.Values("Set-Cookie")) {
    // Takes the value up to the first ";". Without one, find gives npos, the count stays huge and
    // substr stops at the end of the text, so a cookie without attributes works too.
    if (sc.starts_with(prefix)) return std::string(sc.substr(prefix.size(), sc.find(';') - prefix.size()));
  }
  die("no session cookie");
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 10'000, servers = 2'000, requests = 30;
  // Flags and values are read in pairs, so a last word without a partner is not looked at, and
  // atoi turns a value that is no number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--nodes") {
      nodes = v;
    } else if (flag == "--servers") {
      servers = v;
    } else if (flag == "--requests") {
      requests = v;
    } else {
      die("unknown flag " + flag);
    }
  }
  // Server j describes node j, so a server beyond the last node would have nothing to match.
  if (servers > nodes) die("more servers than nodes");
  const Context ctx = Context::Background();
  auto db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) die("dovrin-db: " + std::string(db.error().message()));
  const config::Engine eng = (*db)->EngineConfig(8);
  auto opened = store::Open(ctx, eng, {SystemTime()});
  if (!opened.ok()) die("store: " + std::string(opened.error().message()));
  store::Store& st = **opened;

  // The seeding writes its rows over a connection of its own, with the admin login, beside the
  // store that the code under test uses.
  auto conn = dovrindb::Connect(ctx, quarnel::testing::AdminLogin((*db)->server(), eng.DB));
  if (!conn.ok()) die("connect");
  const auto seeding = Steady::now();
  seed(ctx, **conn, nodes);
  // Fetches the IDs that the health rows need; the count check also shows that the page was not
  // cut short.
  Result<std::vector<fleet::Node>> all = fleet::NodeStore(st, {}).ListNodesPage(ctx, "", 0, 0);
  if (!all.ok() || static_cast<int>(all->size()) != nodes) die("seeded nodes");
  seedSnapshots(ctx, **conn, *all);
  // The id "cloud" must agree with the discover URL and with the direct gateway call below.
  if (Error err = (*conn)->Exec(ctx, "INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, "
                                     "params) VALUES ('cloud','Cloud','1.0.0','{\"implements\":\"compute-provider@1\"}',"
                                     "'installed','{}')")) {
    die("provider: " + std::string(err.message()));
  }
  std::fprintf(stderr, "seeded %d nodes with snapshots in %.1f s\n", nodes, Millis(Steady::now() - seeding) / 1000);

  // The origin store and the gateway both receive a pointer to this one provider, so it is
  // declared before them and outlives them.
  InstantProvider provider(servers);
  fleet::OriginStore origins(st, &provider);
  marketplace::ExtensionStore extensions(st);
  compute::Gateway gateway(origins, extensions, &provider);
  compute::GatewayAPI api(st, gateway);
  panel::Sessions sessions(st, "bench session key", true, SystemTime());
  panel::Frame frame(sessions, nullptr);
  panel::SignInAPI signin(st, sessions, SystemTime(), panel::SignInConfig{"1", nullptr, {}});
  http::Mux mux;
  // Each call returns an error that tests true on failure, and the || stops at the first. Both
  // APIs are installed in the frame before the frame registers on the mux.
  if (frame.Install(signin) || frame.Install(api) || frame.Register(mux)) die("routes");
  http::ServerOptions opts;
  opts.handler = mux.AsHandler();
  // Declared after the objects its handlers reach, so it is destroyed before them.
  http::testing::RunningServer server(opts);
  Result<std::string> hash = auth::HashPassword("bench-password");
  // Name and password must equal those in signIn's request body, and the user must exist before
  // signIn runs.
  if (!hash.ok() || users::UserStore(st).CreateUser(ctx, "bench", "", "", "operator", *hash, "bench")) die("user");
  http::Client client;
  // Signing in once, ahead of the loop, keeps its cost out of the figures.
  const std::string cookie = signIn(ctx, client, server.url("/api/auth/login"));
  http::ClientRequest discover_req;
  discover_req.method = "POST";
  discover_req.url = server.url("/api/compute/cloud/discover");
  discover_req.body = "{}";
  discover_req.header.Set("Content-Type", "application/json");
  discover_req.header.Set("Cookie", std::string(panel::kSessionCookie) + "=" + cookie);

  std::vector<double> discover, alone;
  size_t matched = 0;
  // Each turn times the gateway call and then the full request, so both series see the same state
  // of the machine.
  for (int r = 0; r < requests; ++r) {
    auto t0 = Steady::now();
    Result<std::string> listed = gateway.invokeCompute(ctx, "cloud", "servers", R"({"account":"","scope":"managed"})");
    alone.push_back(Millis(Steady::now() - t0));
    if (!listed.ok()) die("servers: " + std::string(listed.error().message()));
    t0 = Steady::now();
    Result<http::ClientResponse> got = client.Do(ctx, discover_req);
    // The clock is read before the answer is checked and parsed, so the bench's own JSON work is
    // not counted.
    discover.push_back(Millis(Steady::now() - t0));
    if (!got.ok() || got->status != 200) die("discover: " + (got.ok() ? got->body.substr(0, 200) : got.error().message()));
    const nlohmann::json body = nlohmann::json::parse(got->body);
    // A quick but incomplete answer must not count as a good figure.
    if (body["servers"].size() != static_cast<size_t>(servers)) die("discover: servers missing");
    // Reset on each turn: the printed number is that of the last request, not a sum over all.
    matched = 0;
    // A server without a "matches" field counts as 0.
    for (const auto& s : body["servers"]) matched += s.value("matches", nlohmann::json::array()).size();
  }
  const bench::Spread d = bench::SpreadOf(discover), a = bench::SpreadOf(alone);
  std::printf("load average: %s\n", bench::LoadAverage().c_str());
  std::printf("%-58s n=%d p50=%.1fms p99=%.1fms\n", Format("servers through the gateway alone (%d servers)", servers).c_str(),
              requests, a.p50, a.p99);
  std::printf("%-58s n=%d p50=%.1fms p99=%.1fms matches=%zu\n",
              Format("POST discover over %d nodes, %d servers", nodes, servers).c_str(), requests, d.p50, d.p99,
              matched);
  // A missed aim is only printed. The exit status stays 0, which says that the run completed.
  std::printf("aim p99 < %.0f ms: %s\n", kAimMs, d.p99 < kAimMs ? "met" : "MISSED");
  return 0;
}
