// The extension storage on a real dovrin-db with the engine's migrated
// schema: storing and reading modules of 5 and 32 MiB (each travels as a
// bytes literal of twice its size), and the prefix list that every console
// GET consults, over 50 rows.
//   bench_extstore [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "marketplace/store.h"
#include "testing/engine_db.h"

using namespace quarnel;

namespace {

// main returns this value to stop the run. The timed lambdas drop it and use the call only for its
// message, passing their own false on to Time.
int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

// The name is padded to 28 columns so that the figures line up from row to row.
void Report(const std::string& what, int n, bench::Figures f) {
  std::printf("%-28s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return Fail("database", db.error());
  Context ctx = Context::Background();
  Result<std::unique_ptr<store::Store>> core =
      store::Open(ctx, (*db)->EngineConfig(4), store::Store::Options{SystemTime()});
  if (!core.ok()) return Fail("open", core.error());
  marketplace::ExtensionStore st(**core);

  for (size_t mib : {5, 32}) {
    std::string module(mib << 20, '\0');
    // 251 is prime, so the bytes run through all the values 0 to 250 before repeating, starting 0,
    // 131, 11. The period of 251 does not line up with power-of-two blocks, so a shifted or
    // swapped block would fail the comparison below.
    for (size_t i = 0; i < module.size(); ++i) module[i] = static_cast<char>(i * 131 % 251);
    const std::string size = std::to_string(mib) + " MiB";
    Report("PutExtensionWASM " + size, rounds, bench::Time(rounds, [&] {
             // Each round puts under the same id, and the read below expects the latest module
             // there, also when the 32 MiB one follows the 5 MiB one.
             Error e = st.PutExtensionWASM(ctx, "ext.bench", module, "sha256:x", "sig");
             if (e) Fail("put", e);
             return !e;
           }));
    Report("GetExtensionWASM " + size, rounds, bench::Time(rounds, [&] {
             Result<std::optional<marketplace::ExtensionModule>> m = st.GetExtensionWASM(ctx, "ext.bench");
             if (!m.ok()) Fail("get", m.error());
             // Compares the whole module inside the timed call, so the read figures include one
             // pass over its bytes.
             return m.ok() && *m && (*m)->WASM == module;
           }));
  }

  std::vector<std::string> prefixes;
  for (int i = 0; i < 50; ++i) prefixes.push_back("/p" + std::to_string(i) + "/");
  if (Error e = st.SetExtensionHTTP(ctx, "ext.bench", prefixes)) return Fail("prefixes", e);
  // Runs a hundred lists per round, 1000 by default. A result counts as good only with exactly the
  // 50 prefixes set above, one row each.
  Report("ListExtensionHTTP 50 rows", rounds * 100, bench::Time(rounds * 100, [&] {
           Result<std::vector<marketplace::HTTPContribution>> rows = st.ListExtensionHTTP(ctx);
           if (!rows.ok()) Fail("list", rows.error());
           return rows.ok() && rows->size() == 50;
         }));
  return 0;
}
