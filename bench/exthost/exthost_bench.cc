// The extension host's cost over the bare runtime: the C guest's JSON echo
// with one "log" host call through Host::Invoke and the broker, against the
// same call on the runtime alone; what running bulk-memory instructions in
// bounded steps costs that echo and one that clears and copies its input
// with them (the runtime both ways, interleaved so both see one load); the
// test extension reading one "data@1" key on a real dovrin-db through
// InvokeExtension; throughput of both at 1 to 16 callers (8 slots); how long
// a spinning guest, and guests busy in bulk instructions or WASI calls over
// 128 MiB, take to stop once their call is cancelled.
//   bench_exthost [CALLS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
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

  // Bulk instructions whole (as the interpreter has them, unbounded work
  // between stop checks) against in bounded steps, in alternating rounds.
  wasm::Runtime whole(exthost::Host::kMaxPages, 10000, false);
  wasm::Runtime stepped(exthost::Host::kMaxPages);
  const std::string echo_bulk = ReadFile(QUARNEL_ECHO_BULK_WASM).value_or("");
  for (const auto& [name, wasm] : {std::pair<const char*, std::string>{"C guest", guest}, {"bulk echo", echo_bulk}}) {
    auto a = whole.Compile(wasm);
    auto b = stepped.Compile(wasm);
    Must(a.error(), "compile whole");
    Must(b.error(), "compile stepped");
    std::vector<double> ms_whole, ms_stepped;
    auto run = [&](wasm::Runtime& rt, const wasm::Module& m, std::vector<double>& into) {
      for (int i = 0; i < std::max(1, calls / 10); ++i) {
        auto t0 = Steady::now();
        auto r = rt.Invoke(Context::Background(), m, "bench", payload, bound, "bench");
        into.push_back(Millis(Steady::now() - t0));
        if (!r.ok() || !r->starts_with(R"({"verb":"bench")")) Must(Error::New("bad echo"), name);
      }
    };
    for (int round = 0; round < 10; ++round) {
      run(whole, **a, ms_whole);
      run(stepped, **b, ms_stepped);
    }
    auto w = quarnel::bench::SpreadOf(ms_whole);
    auto st = quarnel::bench::SpreadOf(ms_stepped);
    std::printf("echo (%-9s), bulk ops whole:      p50 %.3f ms  p99 %.3f ms\n", name, w.p50, w.p99);
    std::printf(
        "echo (%-9s), bulk ops in steps:   p50 %.3f ms  p99 %.3f ms  (%+.1f %% p50, %+.1f %% p99; aim <= +10 %%)\n",
        name, st.p50, st.p99, 100 * (st.p50 / w.p50 - 1), 100 * (st.p99 / w.p99 - 1));
  }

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

  // Each guest tells its host call when it is busy; the cancel comes a
  // little later, well inside the work.
  auto stop_after_cancel = [&](const std::string& ext_id, const std::string& verb, const std::string& input) {
    std::vector<double> stops;
    for (int i = 0; i < 10; ++i) {
      auto [busy_ctx, cancel] = WithCancel(Context::Background());
      std::atomic<bool> busy{false};
      wasm::HostCall mark = [&](const Context&, std::string_view, std::string_view, std::string_view) {
        busy = true;
        return Result<std::string>(std::string());
      };
      bool stopped = false;
      std::thread runner([&, call = busy_ctx] { stopped = !host.Invoke(call, ext_id, verb, mark, input).ok(); });
      while (!busy) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Steady::time_point cancelled = Steady::now();
      cancel();
      runner.join();
      stops.push_back(Millis(Steady::now() - cancelled));
      if (!stopped) Must(Error::New("the call ended on its own"), ext_id.c_str());
    }
    return quarnel::bench::SpreadOf(stops);
  };
  Must(host.Compile("spin", Guest("spin_after_call")), "compile spin");
  auto spin = stop_after_cancel("spin", "v", "");
  std::printf("spinning guest stopped after cancel:     median %.3f ms  max %.3f ms  (aim < 100 ms)\n", spin.p50,
              spin.max);
  Must(host.Compile("bulk", Guest("bulk")), "compile bulk");
  for (const auto& [verb, what] : std::vector<std::pair<std::string, std::string>>{
           {"s", "br spin"}, {"f", "memory.fill"}, {"c", "memory.copy"}, {"r", "random_get"}, {"w", "fd_write"}}) {
    auto st = stop_after_cancel("bulk", verb, "134217728");
    std::printf("%-12s over 128 MiB, stopped after cancel: median %.3f ms  max %.3f ms  (aim < 100 ms)\n", what.c_str(),
                st.p50, st.max);
  }
  return 0;
}
