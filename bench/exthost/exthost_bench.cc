// The extension host's cost over the bare runtime: the C guest's JSON echo
// with one "log" host call through Host::Invoke and the broker, against the
// same call on the runtime alone; throughput at 1 to 16 callers (8 slots);
// how long a spinning guest takes to stop once its call is cancelled.
//   bench_exthost [CALLS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "bench/timing.h"
#include "exthost/broker.h"
#include "exthost/host.h"
#include "smtpclient/client.h"

using namespace quarnel;
using quarnel::bench::Figures;
using quarnel::bench::Millis;
using quarnel::bench::Steady;
using quarnel::bench::Time;

namespace {

std::string Guest(const std::string& name) {
  return ReadFile(std::string(QUARNEL_WASM_GUESTS) + "/" + name + ".wasm").value_or("");
}

// The "log" capability reads no grants.
class NoGrants : public exthost::InstalledGrants {
 public:
  Result<std::optional<exthost::Grants>> GrantsOf(const Context&, std::string_view) override {
    return std::optional<exthost::Grants>();
  }
};

void Must(const Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string payload = R"({"domain":"example.org","records":[{"type":"A","value":"192.0.2.7"}],"ttl":300})";
  const std::string guest = Guest("guest");

  auto made = exthost::Host::New(Context::Background());
  Must(made.error(), "host");
  exthost::Host& host = **made;
  Must(host.Compile("bench", guest), "compile");
  NoGrants grants;
  smtpclient::Client smtp;
  exthost::Broker broker(grants, smtp);
  wasm::HostCall bound = broker.brokerFor("bench");

  wasm::Runtime rt(exthost::Host::kMaxPages);
  auto module = rt.Compile(guest);
  Must(module.error(), "runtime compile");

  Figures bare =
      Time(calls, [&] { return rt.Invoke(Context::Background(), **module, "bench", payload, bound, "bench").ok(); });
  Figures hosted =
      Time(calls, [&] { return host.Invoke(Context::Background(), "bench", "bench", bound, payload).ok(); });
  std::printf("echo with one log call, runtime alone:   p50 %.3f ms  p99 %.3f ms\n", bare.p50, bare.p99);
  std::printf("echo with one log call, Host::Invoke:    p50 %.3f ms  p99 %.3f ms  (aim p99 < 1 ms)\n", hosted.p50,
              hosted.p99);
  std::printf("host overhead at p50:                    %.3f ms\n", hosted.p50 - bare.p50);

  for (int callers : {1, 2, 4, 8, 16}) {
    std::atomic<int> failed{0};
    int each = std::max(1, calls / callers);
    auto t0 = Steady::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          if (!host.Invoke(Context::Background(), "bench", "bench", bound, payload).ok()) ++failed;
        }
      });
    }
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("%2d callers: %8.0f calls/s%s\n", callers, each * callers / secs, failed ? "  (failures!)" : "");
  }

  Must(host.Compile("spin", Guest("spin_after_call")), "compile spin");
  std::vector<double> stops;
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> spinning{false};
    wasm::HostCall mark = [&](const Context&, std::string_view, std::string_view, std::string_view) {
      spinning = true;
      return Result<std::string>(std::string());
    };
    Steady::time_point cancelled;
    std::thread runner([&, ctx = ctx] { (void)host.Invoke(ctx, "spin", "v", mark, ""); });
    while (!spinning) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // well inside the loop
    cancelled = Steady::now();
    cancel();
    runner.join();
    stops.push_back(Millis(Steady::now() - cancelled));
  }
  std::sort(stops.begin(), stops.end());
  std::printf("spinning guest stopped after cancel:     median %.3f ms  max %.3f ms  (aim < 100 ms)\n",
              stops[stops.size() / 2], stops.back());
  return 0;
}
