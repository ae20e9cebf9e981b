// SMTP client figures: Send over STARTTLS with PLAIN to the test server on
// loopback from 1 and 8 threads (messages per second, p50 and p99 per
// message), and Compose of a 100 KiB HTML mail. Driven by run.sh; the server
// (aiosmtpd, one Python process) is part of what a Send costs here.
//   bench_smtp [SECONDS_PER_RUN]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/testing_tls.h"
#include "smtp/smtp_server.h"
#include "smtpclient/client.h"
#include "smtpclient/mime.h"

using namespace quarnel;
using Steady = std::chrono::steady_clock;

namespace {

// Measures mail sending against a local test server and the composing of a large message in
// memory. main creates a test authority, starts the server with a certificate from it and gives
// the client the same authority as its root. SendRun then loads one shared client from several
// threads, and ComposeRun works without the server. Failed sends are counted rather than ending a
// run, and their total decides the exit status.
double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and takes the nearest rank. With 200 values and p = 0.99 the index is 0.99 *
// 199 + 0.5 = 197.51, cut to 197. The empty check must come first, since size() - 1 would wrap
// around.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int SendRun(smtpclient::Client& client, const smtpclient::Request& r, int senders, double seconds) {
  // One list per thread, so latencies are recorded without a lock; they are merged only after the
  // join.
  std::vector<std::vector<double>> lat(senders);
  std::atomic<int> failures{0};
  // The cast is needed because a duration in fractional seconds does not convert implicitly to the
  // clock's integer ticks.
  auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; t++) {
    threads.emplace_back([&, t] {
      // The deadline is checked only between sends, so a run lasts until its last send returns;
      // the rate uses this real time.
      while (Steady::now() < end) {
        auto t0 = Steady::now();
        auto id = client.Send(Context::Background(), r);
        if (!id.ok()) {
          // The atomic increment returns 0 to exactly one thread, so only the first error of a run
          // is printed.
          if (failures++ == 0) std::fprintf(stderr, "send: %s\n", id.error().message().c_str());
          continue;
        }
        lat[t].push_back(Ms(Steady::now() - t0));
      }
    });
  }
  for (auto& th : threads) th.join();
  double took = std::chrono::duration<double>(Steady::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::printf("send starttls+PLAIN senders=%d messages=%zu failures=%d  %.1f msg/s  p50 %.1f ms  p99 %.1f ms\n",
              senders, all.size(), failures.load(), static_cast<double>(all.size()) / took, Percentile(all, 0.5),
              Percentile(all, 0.99));
  return failures.load();
}

void ComposeRun() {
  smtpclient::Request r;
  r.from = "alerts@example.com";
  r.from_name = "Quarnel Alerts";
  r.to = "ops@example.org";
  r.subject = "Monthly report — Übersicht";
  std::string row = "<tr><td>node-0042</td><td>disk &amp; memory</td><td>91 %</td></tr>\n";
  // Rows are added until the text reaches 102,400 bytes, so it ends a little above that.
  r.html = "<html><body><h1>Report</h1><table>";
  while (r.html.size() < 100 * 1024) r.html += row;
  r.html += "</table><p>Bye.</p></body></html>";
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < 200; i++) {
    auto t0 = Steady::now();
    std::string m = smtpclient::Compose("<id@example.com>", 1700000000000, r, SystemRandom());
    ms.push_back(Ms(Steady::now() - t0));
    bytes = m.size();
  }
  std::printf("compose html=%zu bytes message=%zu bytes  p50 %.3f ms  p99 %.3f ms\n", r.html.size(), bytes,
              Percentile(ms, 0.5), Percentile(ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  auto ca = http::testing::TestCA::Generate("SMTP Bench CA");
  // An error from the authority is carried over into `leaf`, so the single check below covers both
  // steps.
  auto leaf = ca.ok() ? ca->LocalServer() : Result<http::testing::KeyPair>(ca.error());
  if (!leaf.ok()) {
    std::fprintf(stderr, "certificates: %s\n", leaf.error().message().c_str());
    return 1;
  }
  testing::SmtpServerOptions so;
  so.mode = "starttls";
  so.cert_pem = leaf->cert_pem;
  so.key_pem = leaf->key_pem;
  so.flags = {"--auth-require-tls"};
  auto server = testing::SmtpServer::Start(so);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  smtpclient::ClientOptions co;
  co.roots = *http::CertPool::FromPEM(ca->cert_pem());
  smtpclient::Client client(co);
  smtpclient::Request r;
  r.host = "127.0.0.1";
  r.port = (*server)->port();
  r.security = "starttls";
  // Taken from the options the server was started with, so both sides use the same credentials.
  r.username = so.user;
  r.password = so.password;
  r.from = "alerts@example.com";
  r.to = "ops@example.org";
  r.subject = "Disk almost full";
  r.text = "The disk of node-0042 is at 91 %.\n";
  r.html = "<p>The disk of <b>node-0042</b> is at 91 %.</p>";
  // The runs do not overlap, but the language leaves open which operand is evaluated first; the
  // printed line names its number of senders.
  int failures = SendRun(client, r, 1, seconds) + SendRun(client, r, 8, seconds);
  ComposeRun();
  return failures == 0 ? 0 : 1;
}
