// The console's fleet endpoints at scale, on a real dovrin-db behind the real
// console frame, each run side by side with its baseline:
//   bench_fleet list   [--nodes N] [--requests R]
//     The sorted pages (sort=created, sort=name half way in, sort=name
//     descending, sort=last_seen, within one group, and by group name) over
//     N nodes in 10 groups that all reported a snapshot, each beside GET /api/nodes?limit=10 (a page the
//     database cuts) in the same turn; p50 and p99 of R sequential requests
//     each, the ratio to the baseline, and each aim checked.
//   bench_fleet fanout [--streams S] [--events E]
//     S open GET /api/stream connections fed by the real event tail; for each
//     of E committed events, the time from the commit's return until every
//     stream has received it (p50, p99), and the engine's resident memory per
//     idle stream. Run it with --streams 1 beside the full count.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "auth/password.h"
#include "base/format.h"
#include "base/log.h"
#include "compute/gateway.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "events/feed.h"
#include "events/tail.h"
#include "fleet/groups_store.h"
#include "fleet/nodes_api.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "fleet/streams.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "marketplace/store.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "store/events.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "users/store.h"

using namespace quarnel;
using Mono = std::chrono::steady_clock;

namespace {

// Leaves through std::exit, which does not run the destructors of objects on the stack, so nothing
// in Engine is torn down in order on this path.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_fleet: %s\n", what.c_str());
  std::exit(1);
}

// Lifts the soft limit on open files to the hard limit. Server and clients share this process, so
// each stream takes two descriptors: 1000 streams need at least 2000. A refused change is ignored,
// and the run goes on with the old limit.
void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Reads this process's resident size in KiB. The label "VmRSS:" is 6 characters long, and atoll
// skips the blanks after it and stops at the unit. Gives 0 when the line is not found.
int64_t rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Returns the first three fields of /proc/loadavg, the averages over 1, 5 and 15 minutes, to show
// beside the figures how busy the machine was.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Takes the vector by value because it sorts it, and the callers go on using theirs. The index is
// rounded to the nearest sample: for 200 samples, 0.99 gives 0.99 * 199 + 0.5 = 197.51, so index
// 197. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double msSince(Mono::time_point t) { return std::chrono::duration<double, std::milli>(Mono::now() - t).count(); }

// A migrated database, the store on it, and the console frame with the
// node and stream routes, served on loopback with an operator signed in.
struct Engine {
  // Member order matters: members are destroyed in reverse, so the server goes before the mux and
  // the APIs it calls into, and the database goes last. A new member belongs after whatever it
  // points to.
  std::unique_ptr<quarnel::testing::MigratedDb> db;
  config::Engine eng;
  std::unique_ptr<store::Store> st;
  // The feed and the hub exist from construction on, since Start hands their raw pointers to the
  // streams API.
  std::unique_ptr<events::Feed> feed = events::NewFeed();
  std::unique_ptr<events::Hub> hub = events::NewHub();
  std::unique_ptr<panel::Sessions> sessions;
  std::unique_ptr<panel::Frame> frame;
  std::unique_ptr<panel::SignInAPI> signin;
  std::unique_ptr<fleet::OriginStore> origins;
  std::unique_ptr<marketplace::ExtensionStore> extensions;
  std::unique_ptr<compute::Gateway> compute;
  std::unique_ptr<fleet::NodesAPI> nodes;
  std::unique_ptr<fleet::StreamsAPI> streams;
  http::Mux mux;
  std::unique_ptr<http::testing::RunningServer> server;
  std::string cookie;

  // Builds the layers from the database upwards, then signs in over HTTP like a console user and
  // keeps the session cookie for the requests of both modes. Any failed step ends the program. It
  // is meant to be called once per Engine, before the other members are used.
  void Start(size_t max_connections) {
    Context ctx = Context::Background();
    auto started = quarnel::testing::MigratedDb::Start();
    if (!started.ok()) die("dovrin-db: " + std::string(started.error().message()));
    db = std::move(*started);
    eng = db->EngineConfig(8);
    auto opened = store::Open(ctx, eng, {SystemTime()});
    if (!opened.ok()) die("store: " + std::string(opened.error().message()));
    st = std::move(*opened);
    Result<std::string> hash = auth::HashPassword("bench-password");
    // The order of the tests matters: *hash may be read only after hash.ok(). CreateUser returns
    // an Error, which is true on failure.
    if (!hash.ok() || users::UserStore(*st).CreateUser(ctx, "bench", "", "", "operator", *hash, "bench")) die("user");

    sessions = std::make_unique<panel::Sessions>(*st, "bench session key", true, SystemTime());
    frame = std::make_unique<panel::Frame>(*sessions, nullptr);
    signin = std::make_unique<panel::SignInAPI>(*st, *sessions, SystemTime(), panel::SignInConfig{"1", nullptr, {}});
    origins = std::make_unique<fleet::OriginStore>(*st, nullptr);
    extensions = std::make_unique<marketplace::ExtensionStore>(*st);
    compute = std::make_unique<compute::Gateway>(*origins, *extensions, nullptr);
    nodes =
        std::make_unique<fleet::NodesAPI>(*st, SystemTime(), SystemRandom(), "https://cp.example", nullptr, *compute);
    streams = std::make_unique<fleet::StreamsAPI>(*st, fleet::StreamOptions{.hub = hub.get(), .feed = feed.get()});
    // All route groups are installed before the frame is registered on the mux, and the mux
    // becomes the server's handler only after that.
    for (panel::RouteGroup* g : std::vector<panel::RouteGroup*>{signin.get(), nodes.get(), streams.get()}) {
      if (Error err = frame->Install(*g)) die("install: " + std::string(err.message()));
    }
    if (Error err = frame->Register(mux)) die("routes: " + std::string(err.message()));
    http::ServerOptions opts;
    opts.handler = mux.AsHandler();
    opts.max_connections = max_connections;
    server = std::make_unique<http::testing::RunningServer>(opts);

    http::Client client;
    http::ClientRequest login;
    login.method = "POST";
    login.url = server->url("/api/auth/login");
    // Must match the name and password given to CreateUser above.
    login.body = R"({"username":"bench","password":"bench-password"})";
    login.header.Set("Content-Type", "application/json");
    Result<http::ClientResponse> resp = client.Do(ctx, login);
    if (!resp.ok() || resp->status != 200) die("login");
    // The "=" is part of the prefix so that a cookie whose name merely begins with the same
    // letters is not taken.
    std::string prefix(panel::kSessionCookie);
    prefix.push_back('=');
    for (std::string_view sc : resp->header.Values("Set-Cookie")) {
      // Cuts out the value between the "=" and the first ";". With a prefix of 4 characters and
      // the ";" at position 14, it takes 10 characters. Without a ";" the count becomes huge and
      // substr stops at the end of the string.
      if (sc.starts_with(prefix)) cookie = std::string(sc.substr(prefix.size(), sc.find(';') - prefix.size()));
    }
    if (cookie.empty()) die("no session cookie");
  }
};

// Seeds groups, nodes and one snapshot per node, then times each sorted page against the baseline
// page. Missed aims are only printed: the result is 0 once all cases have run.
int runList(int n, int requests) {
  Engine e;
  e.Start(256);
  Context ctx = Context::Background();
  auto seed_start = Mono::now();
  // Ten groups, every node in one of them, so that pages read groups as a
  // fleet's do and one group filter selects a tenth of the nodes.
  std::vector<std::string> groups;
  for (int g = 0; g < 10; ++g) {
    Result<fleet::Group> made =
        fleet::GroupStore(*e.st).CreateGroup(ctx, "group-" + std::to_string(g), "#112233", 1'600'000'000, "bench");
    if (!made.ok()) die("seed groups: " + std::string(made.error().message()));
    groups.push_back(made->ID);
  }
  // Rows written as CreateNode and a report write them, 500 to a batch.
  auto conn = dovrindb::Connect(ctx, quarnel::testing::AdminLogin(e.db->server(), e.eng.DB));
  if (!conn.ok()) die("connect");
  std::vector<std::string> batch;
  for (int i = 0; i < n; ++i) {
    // last_seen rises with the insertion order, while created is scattered: with 10000 nodes the
    // offsets run 0, 7919, 5838. As 7919 is prime, they are all different unless n is a multiple
    // of it. Groups are dealt out in turn, so node i lands in group i % 10.
    batch.push_back(
        Format("INSERT INTO nodes (name, status, enroll_token_hash, enroll_expires, cert_fingerprint, cert_expires, "
               "device_fp, public_url, last_seen, created, grp_id) VALUES (%s,'enrolled','',0,'',0,'','',%d,%d,%s)",
               dovrindb::Lit("node-" + std::to_string(i)), 1'700'000'000 + i, 1'600'000'000 + (i * 7919) % n,
               dovrindb::Lit(groups[static_cast<size_t>(i) % groups.size()])));
    // The second condition writes the last, shorter batch when n is not a multiple of 500.
    if (batch.size() == 500 || i == n - 1) {
      if (Error err = (*conn)->Atomic(ctx, batch)) die("seed nodes: " + std::string(err.message()));
      batch.clear();
    }
  }
  // The inserts name no ID, so the nodes are read back to get the IDs that node_health needs. The
  // count check relies on a limit of 0 returning every node.
  Result<std::vector<fleet::Node>> all = fleet::NodeStore(*e.st, {}).ListNodesPage(ctx, "", 0, 0);
  if (!all.ok() || static_cast<int>(all->size()) != n) die("seeded nodes");
  // All nodes share this one snapshot: 4 of 16 GiB of memory and 50 of 200 GiB of disk in use.
  const std::string snapshot = dovrindb::Lit(
      R"({"cpu_count":8,"mem_total":17179869184,"mem_used":4294967296,"disk_total":214748364800,"disk_used":)"
      R"(53687091200,"hostname":"bench","delivery_capabilities":["a","b"],"processes":[]})");
  for (size_t i = 0; i < all->size(); ++i) {
    // The last flush of the node loop left the batch empty, so it is reused here with the same
    // limit of 500.
    batch.push_back(Format("INSERT INTO node_health (node, snapshot, updated) VALUES (%s, %s, %d)",
                           dovrindb::Lit((*all)[i].ID), snapshot, 1'700'000'000));
    if (batch.size() == 500 || i + 1 == all->size()) {
      if (Error err = (*conn)->Atomic(ctx, batch)) die("seed snapshots: " + std::string(err.message()));
      batch.clear();
    }
  }
  std::fprintf(stderr, "seeded %d nodes with snapshots in %.1f s\n", n, msSince(seed_start) / 1000);

  http::Client client;
  // Sends the requests one after another through one shared client and returns the times in
  // milliseconds, leaving out the first five. Those five are still checked like the rest.
  auto measure = [&](const std::string& path) {
    std::vector<double> ms;
    for (int i = 0; i < requests + 5; ++i) {
      http::ClientRequest req;
      req.method = "GET";
      req.url = e.server->url(path);
      req.header.Set("Cookie", std::string(panel::kSessionCookie) + "=" + e.cookie);
      auto t = Mono::now();
      Result<http::ClientResponse> resp = client.Do(ctx, req);
      // Stops the clock before the checks, so that searching the body does not count towards the
      // latency.
      double took = msSince(t);
      if (!resp.ok() || resp->status != 200) die("GET " + path);
      // Keeps a page that answers 200 without this key from being timed as if it were a full
      // result.
      if (resp->body.find("\"capacity\"") == std::string::npos) die("no capacity in " + path);
      if (i >= 5) ms.push_back(took);  // the first few warm the connections
    }
    return ms;
  };
  // The sorted cases with their aims (0: none set), each beside the page the
  // database cuts, measured in turns so that load falls on both alike.
  struct Case {
    std::string path;
    double aim_p99;    // ms; 0: none set
    double aim_ratio;  // p50 beside the baseline's; 0: none set
  };
  const std::string baseline = "/api/nodes?limit=10";
  // Half way into the name order, so that a small fleet has a page there too.
  const std::string deep = std::to_string(n / 2);
  // Group 3 holds the nodes with i % 10 == 3, so 1000 of 10000. The last two cases have no aims
  // and are reported for information only.
  const Case cases[] = {
      {"/api/nodes?sort=created&limit=10", 30, 4},
      {"/api/nodes?sort=name&offset=" + deep + "&limit=50", 30, 4},
      {"/api/nodes?sort=name&dir=desc&limit=10", 30, 4},
      {"/api/nodes?sort=last_seen&offset=" + deep + "&limit=10", 30, 4},
      {"/api/nodes?group=" + groups[3] + "&sort=created&limit=10", 30, 4},
      {"/api/nodes?group=" + groups[3] + "&limit=10", 0, 0},
      {"/api/nodes?sort=group&limit=10", 0, 0},
  };
  std::printf("console node list, %d nodes with snapshots in 10 groups, %d sequential requests each (load %s)\n", n,
              requests, loadAverage().c_str());
  bool all_met = true;
  for (const Case& c : cases) {
    // Measures the baseline afresh right before each case, so the ratio compares two runs made
    // under much the same load.
    std::vector<double> base = measure(baseline);
    std::vector<double> ms = measure(c.path);
    const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
    // The floor of 0.001 ms keeps the division from blowing up on a baseline near zero. A p50 of 8
    // ms beside 2 ms gives 4.0, which still meets an aim of 4.
    const double ratio = p50 / std::max(percentile(base, 0.5), 1e-3);
    char aim[96] = "";
    if (c.aim_p99 > 0) {
      const bool met = p99 < c.aim_p99 && ratio <= c.aim_ratio;
      all_met = all_met && met;
      std::snprintf(aim, sizeof aim, "aim p99 < %.0f ms, <= %.0fx: %s", c.aim_p99, c.aim_ratio, met ? "met" : "MISSED");
    }
    std::printf("  %s\n    p50 %7.2f ms  p99 %7.2f ms   beside %s: p50 %.2f ms (%.1fx)   %s\n", c.path.c_str(), p50,
                p99, baseline.c_str(), percentile(base, 0.5), ratio, aim);
  }
  std::printf("  load at the end %s; aims %s\n", loadAverage().c_str(), all_met ? "all met" : "not all met");
  return 0;
}

// Opens a plain blocking socket and sends the stream request without reading any reply;
// runFanout's pump does that. Only the port is taken from addr, and the host is fixed to loopback.
// The caller owns the returned descriptor and closes it.
int dialStream(const std::string& addr, const std::string& cookie) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str())));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect stream");
  std::string req =
      "GET /api/stream?aggregates=bench HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(panel::kSessionCookie) +
      "=" + cookie + "\r\n\r\n";
  // Expects the short request to go out in a single send and treats a partial write as a failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) die("send");
  return fd;
}

// Starts the engine and the tail, opens all streams, then appends one event at a time and waits
// until every stream has shown it before appending the next. A single thread reads all streams
// through epoll.
int runFanout(int streams, int events) {
  // Has to come before the first stream is opened, as the default soft limit may be lower than the
  // descriptors needed.
  raiseFileLimit();
  Engine e;
  // The 64 connections beyond the streams leave room for others, such as the login in Start.
  e.Start(static_cast<size_t>(streams) + 64);
  Context ctx = Context::Background();
  auto [tail_ctx, stop_tail] = WithCancel(ctx);
  std::atomic<bool> following{false};
  config::Engine eng = e.eng;
  events::Feed* feed = e.feed.get();
  std::thread tail([&, tail_ctx = tail_ctx] {
    events::runEventTail(
        tail_ctx, [&eng](const Context& c) { return store::dial(c, eng.DB, eng); },
        [feed](const events::Change& c) { feed->Publish(c); },
        [&](const std::string& line) {
          // The loop below waits for this phrase, so it must match the tail's log line. Other
          // lines are dropped.
          if (line.find("following the log") != std::string::npos) following = true;
        },
        SystemTime());
  });
  while (!following) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Taken once the tail is following, so that the memory of the tail's startup is not charged to
  // the streams.
  const int64_t rss_before = rssKB();
  std::vector<int> fds;
  std::vector<std::string> seen(static_cast<size_t>(streams));
  int ep = ::epoll_create1(0);
  for (int i = 0; i < streams; ++i) {
    int fd = dialStream(e.server->addr(), e.cookie);
    fds.push_back(fd);
    epoll_event ev{};
    // Without EPOLLET the events are level-triggered, so data beyond one 8192-byte read is
    // reported again by the next wait.
    ev.events = EPOLLIN;
    // Stores the stream's index rather than its descriptor, because pump needs it to reach fds,
    // seen and got alike.
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  // Reads what arrived; counts the streams whose text now holds `want`.
  std::vector<bool> got(static_cast<size_t>(streams), false);
  int have = 0;
  // Handles at most 256 ready streams per call, with one read each; the rest turn up in the next
  // call. The callers reset got and have before they look for a new text.
  auto pump = [&](const std::string& want, int timeout_ms) {
    epoll_event evs[256];
    int n = ::epoll_wait(ep, evs, 256, timeout_ms);
    char buf[8192];
    for (int k = 0; k < n; ++k) {
      size_t i = evs[k].data.u32;
      ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
      if (r <= 0) die("a stream closed");
      std::string& s = seen[i];
      s.append(buf, static_cast<size_t>(r));
      // Searches the kept text and not just the new bytes, so a match split over two reads is
      // still found. The got flag keeps a stream from being counted twice. The 256 bytes kept
      // after trimming must stay longer than any text searched for.
      if (!got[i] && s.find(want) != std::string::npos) {
        got[i] = true;
        ++have;
      }
      // Only the tail can hold the start of the next match.
      if (s.size() > 512) s.erase(0, s.size() - 256);
    }
  };
  auto waitAll = [&](const std::string& want) {
    std::fill(got.begin(), got.end(), false);
    have = 0;
    // Looks through text already read first, because pump checks only streams with new data and
    // would miss a match that came in earlier.
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].find(want) != std::string::npos) {
        got[i] = true;
        ++have;
      }
    }
    auto deadline = Mono::now() + std::chrono::seconds(30);
    while (have < streams) {
      if (Mono::now() > deadline) die("not every stream got " + want);
      pump(want, 100);
    }
  };
  // Every stream must be connected before the first append, or an event could be published before
  // a late stream is listening, and the wait for it would run into the deadline.
  waitAll(": connected");
  // Let the engine settle its per-connection buffers before reading memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t rss_open = rssKB();

  std::vector<double> all_ms, first_ms;
  for (int k = 0; k < events; ++k) {
    const std::string agg = "bench-" + std::to_string(k);
    Mono::time_point committed;
    if (Error err = store::AppendEvent(*e.st, ctx, {"bench.tick", "bench", agg, "bench", "", "", {}})) {
      die("append: " + std::string(err.message()));
    }
    // Starts the clock when the append has returned, so the cost of the commit itself is left out.
    committed = Mono::now();
    // The closing quote is part of the text, so that "bench-1" does not match "bench-10".
    const std::string want = "\"aggregate_id\":\"" + agg + "\"";
    // No scan of earlier text is needed here, unlike in waitAll: nothing has been read since the
    // append, and no earlier event carries this id.
    std::fill(got.begin(), got.end(), false);
    have = 0;
    double first = -1;
    auto deadline = committed + std::chrono::seconds(30);
    while (have < streams) {
      if (Mono::now() > deadline) die("event " + agg + " did not reach every stream");
      pump(want, 100);
      // Taken after the pump that saw the first match, so it includes the handling of the other
      // streams in that batch.
      if (first < 0 && have > 0) first = msSince(committed);
    }
    all_ms.push_back(msSince(committed));
    first_ms.push_back(first);
  }
  // Ends the tail while feed, eng and the engine it uses are still alive, since its lambdas refer
  // to them.
  stop_tail();
  tail.join();
  // The client side's own buffers in this process: one short string each.
  std::printf("change-stream fan-out, %d open GET /api/stream, %d committed events (load %s)\n", streams, events,
              loadAverage().c_str());
  std::printf("  commit to the last stream   p50 %7.2f ms  p99 %7.2f ms\n", percentile(all_ms, 0.5),
              percentile(all_ms, 0.99));
  std::printf("  commit to the first stream  p50 %7.2f ms  p99 %7.2f ms\n", percentile(first_ms, 0.5),
              percentile(first_ms, 0.99));
  // Growth in resident size divided by the streams: 40000 KiB over 1000 streams prints 40.0.
  std::printf("  resident memory per idle stream %.1f KiB (RSS %lld -> %lld KiB)\n",
              static_cast<double>(rss_open - rss_before) / streams, static_cast<long long>(rss_before),
              static_cast<long long>(rss_open));
  for (int fd : fds) ::close(fd);
  ::close(ep);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The server's sockets live in this process too, so a write to a closed connection should return
  // an error rather than end the program.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) die("usage: bench_fleet list|fanout [flags]");
  const std::string mode = argv[1];
  int nodes = 10000, requests = 200, streams = 1000, events = 200;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // Text that is not a number becomes 0, which the lower bounds below raise to 1.
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--nodes") {
      nodes = v;
    } else if (flag == "--requests") {
      requests = v;
    } else if (flag == "--streams") {
      streams = v;
    } else if (flag == "--events") {
      events = v;
    } else {
      die("unknown flag " + flag);
    }
  }
  // At least one node and one request are needed: the seeding takes a remainder by n, and the
  // fan-out report divides by the number of streams.
  if (mode == "list") return runList(std::max(nodes, 1), std::max(requests, 1));
  if (mode == "fanout") return runFanout(std::max(streams, 1), std::max(events, 1));
  die("unknown mode " + mode);
}
