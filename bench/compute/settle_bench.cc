// The provider-operation ledger at scale, on a real dovrin-db:
//   bench_compute_settle [--settled N] [--open M] [--passes P] [--requests R]
// N settled operations and M running ones whose provider (answering at
// once from memory) still says "pending". P settler passes over them beside
// the read of the open operations alone, so that the figures part the
// pass's own work (node names, provider calls) from the read; then R turns
// of a node's newest page, for a node of 10,000 operations beside one of
// 10. p50, p99 and the largest of each after a first call of each (timed
// apart: it makes the database's indexes), and the aims checked.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/timing.h"
#include "compute/gateway.h"
#include "compute/operations.h"
#include "compute/settler.h"
#include "compute/store.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "marketplace/store.h"
#include "store/store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using bench::Millis;
using bench::Steady;

namespace {

constexpr double kPassAimMs = 3000;
// Held against the large node's pages only.
constexpr double kListAimMs = 50;
constexpr size_t kBatch = 500;
constexpr int kNodes = 200;
// Numbers of operations, not node indexes; the nodes themselves are the first two listed.
constexpr int kBigNode = 10'000, kSmallNode = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_compute_settle: %s\n", what.c_str());
  std::exit(1);
}

// A provider still busy with every operation it was given.
class BusyProvider : public exthost::Invoker {
 public:
  Result<std::string> Invoke(const Context&, const exthost::ExtensionCall& call) override {
    // Since the answer is "pending" each time, no operation gets settled and every pass meets the
    // same open set. The count check in the pass loop relies on this.
    if (call.Verb != "poll") return Error::New("not used");
    return std::string(R"({"status":"pending"})");
  }
  Result<std::string> Rate(const Context&, const std::string&, const std::string&) override {
    return Error::New("not used");
  }
};

// Collects statements and sends them in atomic batches of kBatch; a failed batch ends the program,
// so callers have no error to check. Nothing is sent on destruction, so flush must be called
// before the rows are read.
class Seeder {
 public:
  Seeder(const Context& ctx, dovrindb::Conn& c) : ctx_(ctx), c_(c) {}
  void add(std::string stmt) {
    batch_.push_back(std::move(stmt));
    if (batch_.size() == kBatch) flush();
  }
  void flush() {
    if (batch_.empty()) return;
    if (Error err = c_.Atomic(ctx_, batch_)) die("seed: " + std::string(err.message()));
    batch_.clear();
  }

 private:
  const Context& ctx_;
  dovrindb::Conn& c_;
  std::vector<std::string> batch_;
};

// Adds one operation. i goes into the operation ID, the provider reference and the operation
// reference, so it must differ between calls. The ID is 16 hex digits padded with zeros and so
// sorts by number: 255 becomes pop_00000000000000ff. `at` serves as both the request and the
// update time.
void op(Seeder& s, int64_t i, const std::string& node, std::string_view status, int64_t at) {
  s.add(
      Format("INSERT INTO provider_ops (op_id, node, ext_id, account, kind, provider_ref, op_ref, status, "
             "requested_by, requested_at, updated, result) VALUES (%s,%s,'cloud','acct','power.reboot',%s,%s,%s,"
             "'bench',%d,%d,'')",
             dovrindb::Lit(Format("pop_%016x", i)), dovrindb::Lit(node), dovrindb::Lit(Format("srv-%d", i)),
             dovrindb::Lit(Format("op-%d", i)), dovrindb::Lit(status), at, at));
}

}  // namespace

int main(int argc, char** argv) {
  int settled = 200'000, open = 2'000, passes = 5, requests = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--settled") {
      settled = v;
    } else if (flag == "--open") {
      open = v;
    } else if (flag == "--passes") {
      passes = v;
    } else if (flag == "--requests") {
      requests = v;
    } else {
      die("unknown flag " + flag);
    }
  }
  // --settled includes the 10,010 operations of the two listed nodes, so a smaller number could
  // not be met.
  if (settled < kBigNode + kSmallNode) die("fewer settled operations than the two listed nodes hold");
  const Context ctx = Context::Background();
  auto db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) die("dovrin-db: " + std::string(db.error().message()));
  const config::Engine eng = (*db)->EngineConfig(8);
  auto opened = store::Open(ctx, eng, {SystemTime()});
  if (!opened.ok()) die("store: " + std::string(opened.error().message()));
  store::Store& st = **opened;
  auto conn = dovrindb::Connect(ctx, quarnel::testing::AdminLogin((*db)->server(), eng.DB));
  if (!conn.ok()) die("connect");

  const auto seeding = Steady::now();
  Seeder seed(ctx, **conn);
  for (int i = 0; i < kNodes; ++i) {
    seed.add(
        Format("INSERT INTO nodes (name, status, enroll_token_hash, enroll_expires, cert_fingerprint, "
               "cert_expires, device_fp, public_url, last_seen, created, grp_id, hostname) VALUES "
               "(%s,'enrolled','',0,'',0,'','',0,%d,'','')",
               dovrindb::Lit(Format("node-%d", i)), 1'600'000'000 + i));
  }
  // The 200 nodes do not fill a batch of 500, so without this flush the list below would come back
  // empty.
  seed.flush();
  fleet::NodeStore nodes(st, {});
  // The inserts carry no ID, so the nodes are read back for the IDs that the operations refer to.
  Result<std::vector<fleet::Node>> all = nodes.ListNodesPage(ctx, "", 0, 0);
  if (!all.ok() || static_cast<int>(all->size()) != kNodes) die("seeded nodes");
  if (Error err = (*conn)->Exec(ctx,
                                "INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, "
                                "params) VALUES ('cloud','Cloud','1.0.0','{\"implements\":\"compute-provider@1\"}',"
                                "'installed','{}')")) {
    die("provider: " + std::string(err.message()));
  }
  // Positions 0 and 1 are set aside; the loops below spread the other operations over positions 2
  // to 199.
  const std::string big = (*all)[0].ID, small = (*all)[1].ID;
  const int64_t now = SystemTime().NowMillis();
  // Runs on through all four loops, which keeps the operation IDs distinct.
  int64_t n = 0;
  // One millisecond apart, starting an hour ago, so the node's history has a clear newest end.
  for (int i = 0; i < kBigNode; ++i, ++n) op(seed, n, big, "done", now - 3'600'000 + i);
  for (int i = 0; i < kSmallNode; ++i, ++n) op(seed, n, small, "done", now - 3'600'000 + i);
  for (int i = kBigNode + kSmallNode; i < settled; ++i, ++n) {
    // One in seven is "failed". The first, i = 10,010, divides by 7 and so is "failed", on the
    // node at position 2 + 10,010 % 198 = 112.
    op(seed, n, (*all)[2 + i % (kNodes - 2)].ID, i % 7 ? "done" : "failed", now - 7'200'000 + i);
  }
  // All fall within the last second and none in the future: i = 1,500 gets now - 500. The two
  // listed nodes receive none, so their totals stay at exactly 10,000 and 10.
  for (int i = 0; i < open; ++i, ++n) op(seed, n, (*all)[2 + i % (kNodes - 2)].ID, "running", now - 1000 + i % 1000);
  // Sends the last partial batch; the open count checked below would otherwise fall short.
  seed.flush();
  std::fprintf(stderr, "seeded %d settled and %d running operations in %.1f s\n", settled, open,
               Millis(Steady::now() - seeding) / 1000);

  BusyProvider provider;
  fleet::OriginStore origins(st, &provider);
  marketplace::ExtensionStore extensions(st);
  compute::Gateway gateway(origins, extensions, &provider);
  compute::ProviderOpStore ops(st);
  compute::ProviderOperations steps(ops, gateway, SystemTime());
  // The callback makes any line the settler reports fatal, so a pass that ran into trouble cannot
  // end up as a figure.
  compute::ProviderOpSettler settler(ops, steps, gateway, nodes, SystemTime(),
                                     [](const std::string& line) { die(line); });

  // The database makes the indexes these reads want on their first use;
  // the first call of each is timed apart.
  auto once = [](auto&& f) {
    // Returns the milliseconds of a single call of f.
    const auto t0 = Steady::now();
    f();
    return Millis(Steady::now() - t0);
  };
  // These three calls must stay ahead of the loops, or the cost of making indexes would land in
  // the first measured round.
  const double first_read = once([&] {
    if (!ops.OpenProviderOps(ctx).ok()) die("open operations");
  });
  const double first_big = once([&] {
    if (!ops.NodeProviderOps(ctx, big, 0).ok()) die("the big node's page");
  });
  const double first_small = once([&] {
    if (!ops.NodeProviderOps(ctx, small, 0).ok()) die("the small node's page");
  });

  std::vector<double> pass, read;
  // The read is timed first, then the pass over the same open operations, so the two series can be
  // compared turn by turn.
  for (int p = 0; p < passes; ++p) {
    auto t0 = Steady::now();
    Result<std::vector<compute::ProviderOp>> listed = ops.OpenProviderOps(ctx);
    read.push_back(Millis(Steady::now() - t0));
    // Also checks the pass before it: had that one closed an operation, the count would no longer
    // equal `open`.
    if (!listed.ok() || static_cast<int>(listed->size()) != open) die("open operations");
    t0 = Steady::now();
    if (Error err = settler.settleOpenProviderOps(ctx)) die("pass: " + std::string(err.message()));
    pass.push_back(Millis(Steady::now() - t0));
  }
  std::vector<double> big_page, small_page;
  for (int r = 0; r < requests; ++r) {
    auto t0 = Steady::now();
    Result<compute::ProviderOpPage> b = ops.NodeProviderOps(ctx, big, 0);
    big_page.push_back(Millis(Steady::now() - t0));
    // Total counts the whole history while Ops holds one page of 10. The small node fills exactly
    // one page as well, so both cases return the same number of rows and differ only in the
    // history behind them.
    if (!b.ok() || b->Total != kBigNode || b->Ops.size() != 10) die("the big node's page");
    t0 = Steady::now();
    Result<compute::ProviderOpPage> s = ops.NodeProviderOps(ctx, small, 0);
    small_page.push_back(Millis(Steady::now() - t0));
    if (!s.ok() || s->Total != kSmallNode || s->Ops.size() != 10) die("the small node's page");
  }

  // Pages of both nodes are summed up apart, so the effect of the longer history can be read off
  // directly.
  const bench::Spread ps = bench::SpreadOf(pass), rs = bench::SpreadOf(read), bs = bench::SpreadOf(big_page),
                      ss = bench::SpreadOf(small_page);
  auto line = [](const std::string& what, size_t count, const bench::Spread& s) {
    std::printf("%-62s n=%zu p50=%.1fms p99=%.1fms max=%.1fms\n", what.c_str(), count, s.p50, s.p99, s.max);
  };
  std::printf("load average: %s\n", bench::LoadAverage().c_str());
  std::printf("first calls (the database makes its indexes): open %.1fms, node of %d %.1fms, node of %d %.1fms\n",
              first_read, kSmallNode, first_small, kBigNode, first_big);
  line(Format("OpenProviderOps alone (%d running among %d)", open, settled + open), read.size(), rs);
  line(Format("settler pass over %d running (provider: pending)", open), pass.size(), ps);
  line(Format("NodeProviderOps, node of %d operations", kSmallNode), small_page.size(), ss);
  line(Format("NodeProviderOps, node of %d operations", kBigNode), big_page.size(), bs);
  // The pass is judged by its slowest run and the list by its p99. Either result is only printed,
  // and the exit status is 0 in both cases.
  std::printf("aim pass < %.0f ms: %s\n", kPassAimMs, ps.max < kPassAimMs ? "met" : "MISSED");
  std::printf("aim list p99 < %.0f ms: %s\n", kListAimMs, bs.p99 < kListAimMs ? "met" : "MISSED");
  return 0;
}
