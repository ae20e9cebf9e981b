// Command delivery over the control API at fleet scale: N enrolled nodes,
// each with its own certificate, hold long polls over mTLS on loopback
// against a control Server on a real dovrin-db; commands are queued as the
// console queues them (CreateCommand, then Wake).
//
//   bench_control [--nodes N] [--latency K] [--burst B]
//
// Figures: latency from before the queue call (its commit is part of the
// wait) to the 200 at the node, p50/p99 over K commands for random nodes,
// one at a time, with the queue call's own share; the delivery rate for one
// command to each of B waiting nodes at once (queue, wake, claim and reply,
// end to end); the
// server's memory per waiting poll and its thread count. The polling
// clients run in a child process (this binary with --clients), so the
// server's figures are its own; both use CLOCK_MONOTONIC.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_limit.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "cmd/quarnel-engine/listener_caps.h"
#include "commands/store.h"
#include "config/config.h"
#include "control/control.h"
#include "control/testing_fleet.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;
using quarnel::Context;
using quarnel::Error;

// The parent subtracts its own readings from ones the child printed, so both processes must take
// their times here.
int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Mono::now().time_since_epoch()).count();
}

// Called from worker threads and handlers as well as the main thread. It ends the whole process,
// so code after a failed check may take the value as present.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_control: %s\n", what.c_str());
  std::exit(1);
}

// Both processes call this, because each holds one end of a socket per node. The parent also feeds
// the returned soft limit into the split that sets the listener's cap.
uint64_t raiseFileLimit() {
  auto limit = quarnel::RaiseFileLimit();
  if (!limit.ok()) die(std::string(limit.error().message()));
  return limit->soft;
}

// ---- the clients (child process) ----

struct Identity {
  // Plain pointers with no destructor: copies of an Identity share the two objects, and nothing
  // frees them before the client process ends.
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// One node's connection as a chain of callbacks: connect, handshake, then write, read head, read
// body, and write again. Each step is started from the handler of the one before, so a Poller has
// at most one operation outstanding and needs no strand, although two threads run the io_context.
// The shared_ptr captured by the handlers keeps the object alive between steps.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(net::io_context& io, ssl::context& tls, int idx, const Identity& id, tcp::endpoint ep,
         std::function<void(int)> connected)
      : stream_(io, tls), idx_(idx), id_(id), ep_(ep), connected_(std::move(connected)) {}

  void Start() {
    SSL* s = stream_.native_handle();
    // The identity goes on this connection and not on the context, which all the nodes share. It
    // has to be in place before the handshake starts.
    SSL_use_certificate(s, id_.cert);
    SSL_use_PrivateKey(s, id_.key);
    SSL_set1_host(s, "127.0.0.1");
    auto self = shared_from_this();
    // Each node from an address of its own, as a fleet is: the listener
    // bounds handshakes per address.
    boost::system::error_code ec;
    tcp::socket& sock = stream_.next_layer();
    sock.open(tcp::v4(), ec);
    if (!ec) {
      net::ip::address_v4::bytes_type b = {127, 1, static_cast<unsigned char>(idx_ / 250),
                                           static_cast<unsigned char>(idx_ % 250 + 1)};
      // Port 0 leaves the port to the kernel. The bind must precede the connect, which would
      // otherwise choose the source address itself.
      sock.bind(tcp::endpoint(net::ip::address_v4(b), 0), ec);
    }
    if (ec) die("bind: " + ec.message());
    sock.async_connect(ep_, [self](boost::system::error_code ec) {
      if (ec) die("connect: " + ec.message());
      self->stream_.async_handshake(ssl::stream_base::client, [self](boost::system::error_code ec) {
        if (ec) die("handshake: " + ec.message());
        self->Poll(true);
      });
    });
  }

 private:
  void Poll(bool first) {
    auto self = shared_from_this();
    net::async_write(stream_, net::buffer(kRequest), [self, first](boost::system::error_code ec, size_t) {
      if (ec) die("write: " + ec.message());
      // Reported once the first request is written, which does not yet mean that the server has
      // read it; the parent therefore pauses after the "ready" line.
      if (first) self->connected_(self->idx_);
      self->ReadHead();
    });
  }

  void ReadHead() {
    auto self = shared_from_this();
    // The read may run past the blank line, so buf_ can already hold some of the body. head counts
    // the bytes up to and including the blank line.
    net::async_read_until(stream_, net::dynamic_buffer(buf_), "\r\n\r\n",
                          [self](boost::system::error_code ec, size_t head) {
                            if (ec) die("read: " + ec.message());
                            self->ReadBody(head);
                          });
  }

  void ReadBody(size_t head) {
    // This view points into buf_, so it must not be used after the next read or erase; the lambda
    // below carries the parsed numbers instead.
    std::string_view h(buf_.data(), head);
    // In "HTTP/1.1 200 OK" the status digits start at offset 9.
    int status = std::atoi(std::string(h.substr(9, 3)).c_str());
    size_t length = 0;
    if (size_t at = h.find("Content-Length: "); at != std::string_view::npos) {
      // 16 is the length of "Content-Length: " with its space, and strtoul stops at the carriage
      // return. Without the header the length stays 0.
      length = std::strtoul(std::string(h.substr(at + 16, 12)).c_str(), nullptr, 10);
    }
    size_t total = head + length;
    auto done = [self = shared_from_this(), status, total] {
      // The time is taken in the node's own process, so the trip through the pipe does not count
      // as latency. A 204 prints nothing and simply leads to the next poll.
      if (status == 200) std::printf("got %d %lld\n", self->idx_, static_cast<long long>(monoNanos()));
      // Standard output is a pipe here and so fully buffered; without the flush the line would sit
      // in the child while the parent waits for it.
      if (status == 200) std::fflush(stdout);
      if (status != 200 && status != 204) die("poll answered " + self->buf_.substr(0, 200));
      self->buf_.erase(0, total);
      self->Poll(false);
    };
    if (buf_.size() >= total) return done();
    // With a head of 120 bytes and a length of 80 the total is 200; if 150 bytes are buffered,
    // exactly 50 more are read. Asking for more would stall, since the next request goes out only
    // after this one is done.
    net::async_read(stream_, net::dynamic_buffer(buf_), net::transfer_exactly(total - buf_.size()),
                    [done](boost::system::error_code ec, size_t) {
                      if (ec) die("read body: " + ec.message());
                      done();
                    });
  }

  static constexpr std::string_view kRequest = "GET /agent/commands HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ssl::stream<tcp::socket> stream_;
  int idx_;
  Identity id_;
  tcp::endpoint ep_;
  std::function<void(int)> connected_;
  std::string buf_;
};

// Ends in _Exit and never returns, so the locals that the handlers capture by reference outlive
// the threads using them.
int runClients(const std::string& addr, const std::string& certs_file, const std::string& ca_file) {
  raiseFileLimit();
  auto hp = quarnel::netaddr::SplitHostPort(addr);
  if (!hp.ok()) die("bad address");
  tcp::endpoint ep(net::ip::make_address(hp->host), static_cast<uint16_t>(std::atoi(hp->port.c_str())));

  std::vector<Identity> ids;
  BIO* bio = BIO_new_file(certs_file.c_str(), "r");
  if (bio == nullptr) die("cannot open " + certs_file);
  // The file alternates certificate and key in the parent's node order, so a position in ids is
  // the node index that the "got" lines carry back. A certificate read that yields nothing is
  // taken as the end of the list.
  for (;;) {
    Identity id;
    id.cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (id.cert == nullptr) break;
    id.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    if (id.key == nullptr) die("key missing");
    ids.push_back(id);
  }
  BIO_free(bio);

  net::io_context io;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  tls.load_verify_file(ca_file);
  tls.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);

  // At most kOpening handshakes at once, so the listener's backlog holds.
  constexpr int kOpening = 128;
  std::atomic<int> next{0}, ready{0};
  // Sized before the threads start: a handler writes just the slot it drew from next, so nothing
  // reallocates and no lock is needed.
  std::vector<std::shared_ptr<Poller>> pollers(ids.size());
  std::function<void(int)> connected;
  auto open_next = [&] {
    int i = next.fetch_add(1);
    if (i >= static_cast<int>(ids.size())) return;
    pollers[i] = std::make_shared<Poller>(io, tls, i, ids[i], ep, connected);
    pollers[i]->Start();
  };
  // A node that has sent its first request posts one more open_next, which keeps the number being
  // opened at 128 or below. fetch_add returns the old value, so with the + 1 exactly one caller
  // sees the full count. This must be assigned before the threads start, because the Pollers copy
  // it.
  connected = [&](int) {
    if (ready.fetch_add(1) + 1 == static_cast<int>(ids.size())) {
      std::printf("ready %zu\n", ids.size());
      std::fflush(stdout);
    }
    net::post(io, open_next);
  };
  for (int i = 0; i < kOpening; ++i) net::post(io, open_next);
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  // Until the parent closes our standard input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  // The two threads are still inside io.run(), and destroying a joinable std::thread would
  // terminate the program, so destructors are skipped.
  std::_Exit(0);
}

// ---- the server side (parent process) ----

struct ProcStatus {
  int64_t rss_kb = 0;
  int64_t threads = 0;
};

ProcStatus procStatus() {
  std::ifstream in("/proc/self/status");
  std::string line;
  ProcStatus s;
  while (std::getline(in, line)) {
    // 6 is the length of "VmRSS:"; atoll skips the blanks that follow and stops before the unit. A
    // field that is not found stays 0.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atoll(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoll(line.c_str() + 8);
  }
  return s;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The child's "got" lines: node index to the monotonic time of its 200.
class Arrivals {
 public:
  // Keeps a list per node instead of the latest time, so a 200 that arrives before anyone waits
  // for it is not lost.
  void Add(int idx, int64_t t) {
    std::lock_guard lock(mu_);
    got_[idx].push_back(t);
    cv_.notify_all();
  }
  void Ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  bool WaitReady(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ready_; });
  }
  // The time of the node's n-th 200 (1-based), or -1 after the timeout.
  int64_t Wait(int idx, size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate's got_[idx] creates an empty list for a node not heard from yet, which is why
    // even this look-up needs the lock.
    if (!cv_.wait_for(lock, timeout, [&] { return got_[idx].size() >= n; })) return -1;
    return got_[idx][n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::map<int, std::vector<int64_t>> got_;
};

// Nearest rank over a sorted copy, leaving the caller's order alone. For 200 samples p50 takes
// index 100, p99 takes 197 (0.99 * 199 + 0.5 = 197.51, cut down) and p100 takes 199.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Sets up database, fleet and listener, starts the client process, then measures in order: idle
// memory, memory with polls held, single commands, the burst. The order matters, as later figures
// build on the waiting polls and on the count of commands already delivered.
int runServer(int nodes, int latency_samples, int burst, const char* self_path) {
  const uint64_t file_limit = raiseFileLimit();
  // A write to a connection the peer has closed then returns an error instead of killing the
  // process. The setting survives exec, so the child has it too.
  signal(SIGPIPE, SIG_IGN);
  Context ctx = Context::Background();
  auto db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) die("dovrin-db: " + std::string(db.error().message()));
  quarnel::config::Engine eng = (*db)->EngineConfig(8);
  auto st = quarnel::store::Open(ctx, eng, {quarnel::SystemTime()});
  if (!st.ok()) die("store: " + std::string(st.error().message()));
  quarnel::store::Store& store = **st;

  auto fleet = quarnel::control::testing::TestFleet::Generate();
  if (!fleet.ok()) die("fleet");
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench-control-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << fleet->root().CertPEM;

  auto enrol_start = Mono::now();
  std::vector<quarnel::fleet::Node> fleet_nodes(nodes);
  std::vector<std::string> pems(nodes);
  {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        // Each index is drawn once, so the eight workers write to different slots of the two
        // vectors without a lock.
        for (int i = next++; i < nodes; i = next++) {
          quarnel::control::testing::NodeCert cert;
          auto n = fleet->Enroll(ctx, store, "bench-" + std::to_string(i), cert);
          if (!n.ok()) die("enrol: " + std::string(n.error().message()));
          fleet_nodes[i] = *n;
          pems[i] = cert.cert_pem + cert.key_pem;
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  {
    // The block closes the file, and so flushes it, before the child is started to read it.
    std::ofstream out(dir / "certs.pem");
    for (const std::string& p : pems) out << p;
  }
  std::fprintf(stderr, "enrolled %d nodes in %.1f s\n", nodes,
               std::chrono::duration<double>(Mono::now() - enrol_start).count());

  quarnel::commands::Notifier notify;
  quarnel::commands::SecretRelay relay(quarnel::SystemTime());
  quarnel::control::Options opts;
  // The options hold bare pointers to relay, store and notify, which are declared before the
  // server and so destroyed after it.
  opts.Relay = &relay;
  opts.Store = &store;
  opts.ServerCert = fleet->server_cert();
  opts.CAPool = fleet->pool();
  opts.CA = fleet->root();
  // Port 0 lets the kernel choose; the child gets the real address from listener.Addr().
  opts.Listen = "127.0.0.1:0";
  opts.Notify = &notify;
  // The cap the engine's start-up gives its control listener, from the
  // configuration's default.
  const quarnel::engine::ListenerCaps caps =
      quarnel::engine::SplitFileLimit(file_limit, static_cast<size_t>(quarnel::config::kDefaultControlMaxConnections));
  opts.MaxConnections = caps.control;
  std::fprintf(stderr, "open file limit %llu: control cap %zu, console cap %zu\n",
               static_cast<unsigned long long>(file_limit), caps.control, caps.console);
  quarnel::control::Server server(opts);
  auto http_opts = server.HTTPServer();
  if (!http_opts.ok()) die("listener");
  quarnel::http::Server listener(std::move(*http_opts));
  if (Error err = listener.Listen()) die("listen: " + std::string(err.message()));
  std::thread serving([&] { (void)listener.Serve(); });
  std::this_thread::sleep_for(500ms);
  // Taken with the listener already serving but before any client exists, so that enrolment and
  // start-up memory are not charged to the polls.
  const ProcStatus before = procStatus();

  // The clients, with a pipe each way.
  // Only async-signal-safe calls between fork and exec: the arguments are
  // made before.
  const std::string addr = listener.Addr(), certs = (dir / "certs.pem").string(), ca = (dir / "ca.pem").string();
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) die("pipe");
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // If the child kept this write end, its own standard input would never reach end of file and
    // it would not stop.
    close(to_child[1]);
    close(from_child[0]);
    execl(self_path, self_path, "--clients", addr.c_str(), certs.c_str(), ca.c_str(), nullptr);
    // Reached only if exec fails. _exit leaves the parent's copied stdio buffers and exit handlers
    // alone.
    _exit(127);
  }
  close(to_child[0]);
  // The reader sees end of file only when no write end is left, so the parent must give up its
  // copy.
  close(from_child[1]);
  Arrivals arrivals;
  std::thread reader([&] {
    FILE* in = fdopen(from_child[0], "r");
    char line[128];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      int idx;
      long long t;
      if (std::sscanf(line, "got %d %lld", &idx, &t) == 2) {
        arrivals.Add(idx, t);
      } else if (std::strncmp(line, "ready", 5) == 0) {
        arrivals.Ready();
      }
    }
  });

  auto open_start = Mono::now();
  if (!arrivals.WaitReady(std::chrono::seconds(600))) die("the clients did not connect");
  std::fprintf(stderr, "%d polls waiting after %.1f s\n", nodes,
               std::chrono::duration<double>(Mono::now() - open_start).count());
  std::this_thread::sleep_for(3s);
  const ProcStatus waiting = procStatus();
  const size_t held = server.PollsWaiting();

  // Commands already awaited per node. A node drawn twice is waited on first for its 1st and then
  // for its 2nd 200, and the burst waits for one more than this count.
  std::vector<size_t> delivered(nodes, 0);
  auto queue = [&](int i) {
    // The command is stored before the wake, so that it is there to claim when the poll is woken.
    auto cmd = quarnel::commands::CommandStore(store).CreateCommand(ctx, fleet_nodes[i].ID, fleet_nodes[i].Name,
                                                                    "reset", 0, "", "", "bench");
    if (!cmd.ok()) die("queue: " + std::string(cmd.error().message()));
    notify.Wake(fleet_nodes[i].ID);
  };

  // Latency, one command at a time.
  std::mt19937 rng(7);
  std::vector<double> lat_ms, queue_ms;
  for (int k = 0; k < latency_samples; ++k) {
    // The generator has a fixed seed, so runs with the same --nodes draw the same sequence of
    // nodes.
    int i = static_cast<int>(rng() % static_cast<unsigned>(nodes));
    int64_t asked = monoNanos();
    queue(i);
    int64_t returned = monoNanos();
    int64_t got = arrivals.Wait(i, ++delivered[i], std::chrono::seconds(60));
    if (got < 0) die("a command did not arrive");
    lat_ms.push_back(static_cast<double>(got - asked) / 1e6);
    // This span starts at the same moment as the latency above and is contained in it as a share,
    // not a separate phase: the 200 may even reach the node before the call returns.
    queue_ms.push_back(static_cast<double>(returned - asked) / 1e6);
    // Gives the node time to have its next poll waiting, in case it is drawn again.
    std::this_thread::sleep_for(10ms);
  }

  // Burst: one command to each of `burst` waiting nodes at once, queued from
  // four console-like threads.
  burst = std::min(burst, nodes);
  std::this_thread::sleep_for(1s);
  int64_t burst_start = monoNanos();
  {
    std::atomic<int> next{0};
    std::vector<std::thread> queuers;
    for (int w = 0; w < 4; ++w) {
      queuers.emplace_back([&] {
        for (int i = next++; i < burst; i = next++) queue(i);
      });
    }
    for (auto& t : queuers) t.join();
  }
  int64_t queued_all = monoNanos();
  int64_t last = 0;
  for (int i = 0; i < burst; ++i) {
    int64_t got = arrivals.Wait(i, delivered[i] + 1, std::chrono::seconds(120));
    if (got < 0) die("a burst command did not arrive");
    // Nodes are waited on by index, not by arrival, so the end of the burst is the largest time
    // and not the last one read.
    last = std::max(last, got);
  }
  const double burst_s = static_cast<double>(last - burst_start) / 1e9;

  std::printf("control long-poll delivery, %d enrolled nodes over mTLS on loopback\n", nodes);
  std::printf("  open file limit %llu; control listener cap %zu (the engine's default under it); %zu polls held\n",
              static_cast<unsigned long long>(file_limit), caps.control, held);
  std::printf("  load average at the end: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf(
      "  queue-to-200 latency over %d commands, from before the queue call: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      latency_samples, percentile(lat_ms, 0.5), percentile(lat_ms, 0.99), percentile(lat_ms, 1.0));
  std::printf("    of which the queue call (commit and wake): p50 %.2f ms, p99 %.2f ms\n", percentile(queue_ms, 0.5),
              percentile(queue_ms, 0.99));
  std::printf(
      "  burst of %d commands: all delivered in %.2f s, %.0f deliveries/s end to end (queue, wake, claim, reply); "
      "queuing took %.2f s\n",
      burst, burst_s, burst / burst_s, static_cast<double>(queued_all - burst_start) / 1e9);
  // Per poll the server held when memory was read: a node whose poll had
  // not arrived (or was refused over the cap) costs nothing there.
  std::printf("  server memory: %lld KiB before the polls, %lld KiB with %zu held: %.1f KiB per held poll\n",
              static_cast<long long>(before.rss_kb), static_cast<long long>(waiting.rss_kb), held,
              static_cast<double>(waiting.rss_kb - before.rss_kb) / static_cast<double>(std::max<size_t>(held, 1)));
  std::printf("  server threads: %lld before, %lld with %zu polls held\n", static_cast<long long>(before.threads),
              static_cast<long long>(waiting.threads), held);

  // Closing this pipe is what tells the child to stop, so it must precede waitpid, which would
  // otherwise block. The child's exit then ends the reader's input, and closing the listener lets
  // the serving thread finish.
  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);
  reader.join();
  listener.Close();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--clients") return runClients(argv[2], argv[3], argv[4]);
  int nodes = 10000, latency = 200, burst = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (flag == "--nodes") {
      nodes = v;
    } else if (flag == "--latency") {
      latency = v;
    } else if (flag == "--burst") {
      burst = v;
    } else {
      std::fprintf(stderr, "usage: %s [--nodes N] [--latency K] [--burst B]\n", argv[0]);
      return 2;
    }
  }
  // Nodes are drawn with a remainder by this number, so zero cannot be allowed; a value that atoi
  // cannot read becomes 0 and stops here too.
  if (nodes < 1) die("--nodes must be at least 1");
  // The link is resolved at exec inside the forked child, where it still names this same binary.
  return runServer(nodes, latency, burst, "/proc/self/exe");
}
