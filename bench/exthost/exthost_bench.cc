// The extension host's cost over the bare runtime: the C guest's JSON echo
// with one "log" host call through Host::Invoke and the broker, against the
// same call on the runtime alone; the test extension reading one "data@1"
// key on a real dovrin-db through InvokeExtension; throughput of both at 1
// to 16 callers (8 slots); how long a spinning guest takes to stop once its
// call is cancelled.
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
#include "exthost/host_invoker.h"
#include "marketplace/store.h"
#include "smtpclient/client.h"
#include "testing/engine_db.h"

using namespace quarnel;
using quarnel::bench::Figures;
using quarnel::bench::Millis;
using quarnel::bench::Steady;
using quarnel::bench::Time;

namespace {

std::string Guest(const std::string& name) {
  return ReadFile(std::string(QUARNEL_WASM_GUESTS) + "/" + name + ".wasm").value_or("");
}

// Calls per second of `call` from each number of callers at once.
void Throughput(const char* what, int calls, const std::function<bool()>& call) {
  for (int callers : {1, 2, 4, 8, 16}) {
    std::atomic<int> failed{0};
    int each = std::max(1, calls / callers);
    auto t0 = Steady::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          if (!call()) ++failed;
        }
      });
    }
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("%s, %2d callers: %8.0f calls/s%s\n", what, callers, each * callers / secs,
                failed ? "  (failures!)" : "");
  }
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

  auto db = quarnel::testing::MigratedDb::Start();
  Must(db.error(), "database");
  const Context ctx = Context::Background();
  // The engine's default pool.
  auto core = store::Open(ctx, (*db)->EngineConfig(8), store::Store::Options{SystemTime()});
  Must(core.error(), "store");
  marketplace::ExtensionStore extensions(**core);

  auto made = exthost::Host::New(ctx);
  Must(made.error(), "host");
  exthost::Host& host = **made;
  Must(host.Compile("bench", guest), "compile");
  NoGrants grants;
  smtpclient::Client smtp;
  exthost::Broker broker(extensions, grants, smtp);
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

  Throughput("echo + log, Host::Invoke", calls,
             [&] { return host.Invoke(ctx, "bench", "bench", bound, payload).ok(); });

  // The test extension reads its one key through the broker's data@1.
  Must(host.Compile("bench_data", ReadFile(QUARNEL_TESTEXT_WASM).value_or("")), "compile test extension");
  Must(extensions.ExtDataPut(ctx, "bench_data", "k", payload), "seed");
  exthost::HostInvoker invoker(&host, broker);
  const std::string get = R"({"calls":[{"ns":"data@1","op":"get","payload":{"key":"k"}}]})";
  const std::string want = R"({"replies":[{"found":true,"value":)" + payload + "}]}";
  auto data_get = [&] {
    auto r = invoker.InvokeExtension(ctx, "bench_data", "call", get);
    return r.ok() && *r == want;
  };
  Must(data_get() ? Error() : Error::New("unexpected reply"), "data@1 get");
  Figures data = Time(calls, data_get);
  std::printf("data@1 get, InvokeExtension:             p50 %.3f ms  p99 %.3f ms\n", data.p50, data.p99);
  Throughput("data@1 get, InvokeExtension", calls, data_get);

  Must(host.Compile("spin", Guest("spin_after_call")), "compile spin");
  std::vector<double> stops;
  for (int i = 0; i < 20; ++i) {
    auto [spin_ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> spinning{false};
    wasm::HostCall mark = [&](const Context&, std::string_view, std::string_view, std::string_view) {
      spinning = true;
      return Result<std::string>(std::string());
    };
    Steady::time_point cancelled;
    std::thread runner([&, call = spin_ctx] { (void)host.Invoke(call, "spin", "v", mark, ""); });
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
