// Side by side: the C guest's JSON echo with one host call, end to end
// (instantiate, alloc, write, handle, copy out), and the same envelope parsed
// and written natively; compile and instantiate of a 1 MiB module; the
// interpreter's speed with the usual slice and with (almost) none.
//   bench_wasm [CALLS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/timing.h"
#include "wasm/runtime.h"

using namespace quarnel;
using quarnel::bench::Figures;
using quarnel::bench::Millis;
using quarnel::bench::Steady;
using quarnel::bench::Time;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<const wasm::Module> MustCompile(const wasm::Runtime& rt, const std::string& path) {
  auto m = rt.Compile(ReadFile(path));
  if (!m.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), m.error().message().c_str());
    std::exit(1);
  }
  return *m;
}

// The instructions inside the first loop of the module's last function
// body, counted from its bytes (the loop's own "end" left out): what one
// turn runs. 0 when the body holds an instruction this small decoder does
// not know.
int LoopInstructions(const std::string& module) {
  size_t at = 8;  // magic and version
  auto byte = [&]() -> uint8_t { return at < module.size() ? static_cast<uint8_t>(module[at++]) : 0; };
  auto leb = [&]() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = byte();
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  size_t code_end = 0, last_body = 0;
  while (at < module.size()) {
    uint8_t id = byte();
    size_t size = leb(), start = at;
    if (id == 10) {  // code
      for (uint64_t n = leb(); n > 0; --n) {
        size_t body = leb();
        last_body = at;  // just past the body's size
        at += body;
      }
      code_end = start + size;
    }
    at = start + size;
  }
  if (code_end == 0) return 0;
  at = last_body;
  for (uint64_t groups = leb(); groups > 0; --groups) {  // locals
    leb();
    byte();
  }
  int depth = 0, count = 0;
  while (at < code_end) {
    uint8_t op = byte();
    if (depth > 0 && !(op == 0x0b && depth == 1)) ++count;
    switch (op) {
      case 0x02: case 0x03: case 0x04:  // block, loop, if: a block type
        byte();
        if (op == 0x03 || depth > 0) ++depth;
        break;
      case 0x0b:  // end
        if (depth > 0 && --depth == 0) return count;
        break;
      case 0x0c: case 0x0d: case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x41: case 0x42:
        leb();
        break;
      default:
        if (op < 0x45 || op > 0xc4) return 0;  // numeric instructions have no immediate
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  wasm::Runtime rt(2048);
  const std::string payload = R"({"domain":"example.org","records":[{"type":"A","value":"192.0.2.7"}],"ttl":300})";
  wasm::HostCall broker = [](const Context&, std::string_view, std::string_view, std::string_view) {
    return Result<std::string>(std::string("null"));
  };

  auto guest = MustCompile(rt, std::string(QUARNEL_WASM_GUESTS) + "/guest.wasm");
  Figures call =
      Time(calls, [&] { return rt.Invoke(Context::Background(), *guest, "bench", payload, broker, "bench").ok(); });
  Figures native = Time(calls, [&] {
    std::string env;
    json::Writer w(env);
    w.BeginObject();
    w.Key("verb");
    w.String("bench");
    w.Key("payload");
    w.RawValue(payload);
    w.EndObject();
    auto parsed = json::Parse(env);
    return parsed.ok() && broker(Context::Background(), "log", "bench", env).ok();
  });
  std::printf("C guest call, end to end     p50 %.3f ms  p99 %.3f ms  (%d calls)\n", call.p50, call.p99, calls);
  std::printf("native envelope, in process  p50 %.4f ms  p99 %.4f ms\n", native.p50, native.p99);

  const std::string big_path = std::string(BENCH_WASM_GUESTS) + "/big.wasm";
  std::string big = ReadFile(big_path);
  Figures compile = Time(10, [&] { return rt.Compile(big).ok(); });
  auto big_module = MustCompile(rt, big_path);
  Figures instantiate =
      Time(200, [&] { return rt.Invoke(Context::Background(), *big_module, "v", "", nullptr, "bench").ok(); });
  std::printf("module of %.2f MiB: compile  p50 %.1f ms; call (instantiate + echo) p50 %.2f ms  p99 %.2f ms\n",
              big.size() / 1048576.0, compile.p50, instantiate.p50, instantiate.p99);

  // 20 million turns of the loop.
  const std::string loop_path = std::string(BENCH_WASM_GUESTS) + "/loop.wasm";
  const int per_turn = LoopInstructions(ReadFile(loop_path));
  if (per_turn == 0) {
    std::fprintf(stderr, "%s: the loop's instructions cannot be counted\n", loop_path.c_str());
    return 1;
  }
  std::printf("loop: %d instructions a turn, counted from its module\n", per_turn);
  const double instructions = 20e6 * per_turn;
  for (int slice : {10000, 1 << 30}) {
    wasm::Runtime sliced(2048, slice);
    auto loop = MustCompile(sliced, loop_path);
    Figures spin = Time(3, [&] { return sliced.Invoke(Context::Background(), *loop, "v", "", nullptr, "bench").ok(); });
    std::printf("interpreter, slice %10d: %.0f M instructions/s (median of 3: %.0f ms)\n", slice,
                instructions / (spin.p50 / 1000) / 1e6, spin.p50);
  }
  return 0;
}
