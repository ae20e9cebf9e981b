// Ensure's fast path, as the hosted-TLS sweep calls it for every running
// instance on every pass, beside a baseline that does the least any
// implementation must (open and lock the lock file, read the state file,
// parse its certificate) on the same files:
//  - one host, CALLS calls;
//  - HOSTS hosts with one state file each in one directory, every host once
//    from 1 thread and from 8 threads.
//   bench_certificates [HOSTS] [CALLS]
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/openssl.h"
#include "bench/timing.h"
#include "certificates/manager.h"
#include "certificates/request.h"
#include "certificates/state.h"
#include "http/testing_tls.h"

using namespace quarnel;
using certificates::Manager;

namespace {

constexpr char kScope[] = "sub_bench";

std::string HostName(int i) { return Format("h%05d.bench.example", i); }

// One state file per host holding a current 90-day certificate for a key
// and request the manager makes, written directly: issuing through the
// manager would time synced writes, not the fast path.
Error Seed(const std::string& dir, const http::testing::TestCA& ca, int hosts) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < hosts; ++i) {
    Result<certificates::KeyRequest> req = certificates::NewKeyRequest(HostName(i));
    if (!req.ok()) return req.error();
    http::testing::LeafOptions o;
    o.dns_names = {HostName(i)};
    o.valid_for = 90 * 24 * 3600;
    Result<std::string> cert = ca.SignRequest(req->CSR, o);
    if (!cert.ok()) return cert.error();
    certificates::State st{HostName(i), kScope};
    st.Current = certificates::Material{"bench", "order", *cert, req->KeyPEM};
    std::ofstream(dir + "/" + certificates::StateFileName(kScope, HostName(i))) << certificates::EncodeState(st);
  }
  return Error();
}

// The file work of a fast-path call without the manager.
bool Baseline(const std::string& dir, const std::string& host) {
  const std::string path = dir + "/" + certificates::StateFileName(kScope, host);
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
  Result<std::string> text = ReadFile(path);
  bool ok = false;
  if (text.ok()) {
    Result<json::Value> v = json::Parse(*text);
    const json::Value* current = v.ok() ? v->Find("current") : nullptr;
    const json::Value* pem = current != nullptr ? current->Find("cert_pem") : nullptr;
    if (pem != nullptr) {
      ossl::Ptr<BIO> bio(BIO_new_mem_buf(pem->text().data(), static_cast<int>(pem->text().size())));
      ossl::Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      ok = cert != nullptr;
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

using Call = std::function<bool(const std::string& host)>;

// This thread's processor time: on a loaded machine the wall time of a call
// also holds the time it waited for a processor.
double ThreadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// `calls` calls of host(i) from `threads` threads; each call's wall and
// processor milliseconds and the whole run's wall time.
struct Pass {
  bench::Spread wall, cpu;
  double total_ms = 0;
};

Pass RunPass(const Call& call, int calls, int threads, const std::function<std::string(int)>& host) {
  std::vector<std::vector<double>> wall(threads), cpu(threads);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = bench::Steady::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i; (i = next.fetch_add(1)) < calls;) {
        const std::string name = host(i);
        const auto w0 = bench::Steady::now();
        const double c0 = ThreadCPUMillis();
        if (!call(name)) failed = true;
        cpu[t].push_back(ThreadCPUMillis() - c0);
        wall[t].push_back(bench::Millis(bench::Steady::now() - w0));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double total = bench::Millis(bench::Steady::now() - t0);
  if (failed) {
    std::fprintf(stderr, "call failed\n");
    std::exit(1);
  }
  auto merged = [](std::vector<std::vector<double>>& parts) {
    std::vector<double> all;
    for (auto& v : parts) all.insert(all.end(), v.begin(), v.end());
    return bench::SpreadOf(std::move(all));
  };
  return {merged(wall), merged(cpu), total};
}

void Report(const std::string& what, const Pass& p) {
  std::printf("%-36s wall p50=%.3fms p99=%.3fms | cpu p50=%.3fms p99=%.3fms | total=%.0fms\n", what.c_str(), p.wall.p50,
              p.wall.p99, p.cpu.p50, p.cpu.p99, p.total_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-certificates-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return bench::Fail("temporary directory", Error::New("mkdtemp"));
  const std::string dir = tmpl + "/hosted";
  Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
  if (!ca.ok()) return bench::Fail("authority", ca.error());
  if (Error err = Seed(dir, *ca, hosts)) return bench::Fail("seed", err);

  Manager m;
  m.Dir = dir;
  m.Scope = kScope;
  // The fast path never reaches the issuer; one that answers nothing would
  // show if it did.
  struct NoIssuer : certificates::Provider {
    Result<certificates::Order> Begin(const Context&, std::string_view, std::string_view) override {
      return Error::New("bench: issuer called");
    }
    Result<std::string> Finish(const Context&, const certificates::Order&, std::string_view) override {
      return Error::New("bench: issuer called");
    }
    Error Revoke(const Context&, const certificates::Material&) override { return Error(); }
  } issuer;
  struct NoDNS : certificates::DNS {
    Error Present(const Context&, const certificates::Challenge&) override { return Error::New("bench: dns"); }
    Result<bool> Ready(const Context&, const certificates::Challenge&) override { return Error::New("bench: dns"); }
    Error Remove(const Context&, const certificates::Challenge&) override { return Error::New("bench: dns"); }
  } dns;
  m.Provider = &issuer;
  const Context ctx = Context::Background();
  const Call manager = [&](const std::string& host) { return !m.Ensure(ctx, host, &dns).error; };
  const Call baseline = [&](const std::string& host) { return Baseline(dir, host); };

  std::printf("hosts=%d calls=%d\n", hosts, calls);
  const auto one = [](int) { return HostName(0); };
  const auto each = [](int i) { return HostName(i); };
  for (int warm = 0; warm < 2; ++warm) {
    RunPass(manager, hosts, 1, each);
    RunPass(baseline, hosts, 1, each);
  }
  Report("one host: baseline", RunPass(baseline, calls, 1, one));
  Report("one host: Ensure", RunPass(manager, calls, 1, one));
  for (int threads : {1, 8}) {
    Report(Format("%d hosts, %d thread(s): baseline", hosts, threads), RunPass(baseline, hosts, threads, each));
    Report(Format("%d hosts, %d thread(s): Ensure", hosts, threads), RunPass(manager, hosts, threads, each));
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
