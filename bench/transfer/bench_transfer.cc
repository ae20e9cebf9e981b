// Migration data transfers through the engine's disk, side by side with a
// plain copy of the same bytes on the same disk: K transfers at once, each an
// archive of N chunks of 1 MiB, uploaded over mTLS on loopback to a control
// Server on a real dovrin-db, sealed (the engine hashes every chunk), then
// downloaded by the target node; against two plain copies of the same bytes
// by K writers at once: `dd if=archive of=copy bs=1M conv=fsync` (one fsync
// at the end) and N files of 1 MiB each written and fsynced one by one, the
// directory flushed once (the relay's own durability). Both copies run just
// before and just after each round of transfers, and their mean is the
// baseline, so that a change of load falls on both sides.
//
//   bench_transfer [--chunks N] [--concurrency K,...] [--rounds R] [--dir DIR]
//
// Figures per K and round: aggregate MB/s (10^6 bytes) of upload, seal,
// download and both copies, the upload's ratio to each and to the round's
// first K, and the latency of GET /agent/config probes sent every 50 ms
// while the uploads run (what a busy chunk lock and blocked body reads cost
// other agents).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/openssl.h"
#include "control/control.h"
#include "control/testing_fleet.h"
#include "control/transfers.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "http/client.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace {

namespace fs = std::filesystem;
using Mono = std::chrono::steady_clock;
using quarnel::Context;
using quarnel::Error;
using quarnel::Format;

// One size serves the uploaded chunks, the plain files and, as bs=1M, dd. The archive is a whole
// multiple of it, so there is no short last chunk to handle.
constexpr size_t kChunk = 1048576;

// Also called from worker threads: exit ends the whole process, so a failed request or write never
// leads to a line of figures.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_transfer: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Mono::time_point since) { return std::chrono::duration<double>(Mono::now() - since).count(); }

// Decimal megabytes, while the archive is sized in MiB: 1,024 chunks are 1,073.7 MB, which in 2
// seconds makes 536.9 MB/s.
double mbps(double bytes, double secs) { return bytes / 1e6 / secs; }

// Keeps the text before the third space: "0.50 0.40 0.30 1/200 999" becomes "0.50 0.40 0.30". A
// file that can't be opened or read gives an empty string.
std::string loadAverage() {
  char buf[64] = "";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  for (int spaces = 0, i = 0; i < static_cast<int>(s.size()); ++i) {
    if (s[static_cast<size_t>(i)] == ' ' && ++spaces == 3) return s.substr(0, static_cast<size_t>(i));
  }
  return s;
}

// Both halves come from one enrolment and belong together: the id goes into the migration's
// detail, and the certificate is what the client presents when it acts as that node.
struct Node {
  quarnel::fleet::Node node;
  quarnel::control::testing::NodeCert cert;
};

// Holds the server, both nodes and the archive for the length of the program. Start must come
// first and Stop last, with Run called any number of times between them, one call at a time. The
// worker threads share the archive without a lock because nothing writes to it after Start.
class Bench {
 public:
  Bench(int chunks, fs::path dir) : chunks_(chunks), dir_(std::move(dir)) {}

  // Builds from the bottom up: database, store, nodes, control server, listener, and last the
  // archive. Each step uses what the ones before it made, and any failure ends the program.
  void Start() {
    Context ctx = Context::Background();
    auto db = quarnel::testing::MigratedDb::Start();
    if (!db.ok()) die("dovrin-db: " + std::string(db.error().message()));
    db_ = std::move(*db);
    eng_ = db_->EngineConfig(16);
    auto st = quarnel::store::Open(ctx, eng_, {quarnel::SystemTime()});
    if (!st.ok()) die("store: " + std::string(st.error().message()));
    store_ = std::move(*st);
    // A connection beside the store's own, with which Run writes migration rows and changes their
    // state directly. Only Run's calling thread uses it, never the workers.
    auto conn = quarnel::dovrindb::Connect(ctx, quarnel::testing::AdminLogin(db_->server(), eng_.DB));
    if (!conn.ok()) die("connect: " + std::string(conn.error().message()));
    conn_ = std::move(*conn);

    auto fleet = quarnel::control::testing::TestFleet::Generate();
    if (!fleet.ok()) die("fleet");
    fleet_ = std::move(*fleet);
    for (Node* n : {&source_, &target_}) {
      auto enrolled = fleet_.Enroll(ctx, *store_, n == &source_ ? "source" : "target", n->cert);
      if (!enrolled.ok()) die("enrol: " + std::string(enrolled.error().message()));
      n->node = *enrolled;
    }

    quarnel::control::Options opts;
    opts.Store = store_.get();
    opts.ServerCert = fleet_.server_cert();
    opts.CAPool = fleet_.pool();
    opts.CA = fleet_.root();
    // Port 0 lets the system choose a free port, so the address is known only after Listen
    // succeeds; base_ is therefore set further down.
    opts.Listen = "127.0.0.1:0";
    // Puts the transfers under the same directory as the plain copies, so that both sides write to
    // the same place. Run deletes each transfer's subdirectory here by its id.
    opts.TransferDir = (dir_ / "transfers").string();
    server_ = std::make_unique<quarnel::control::Server>(opts);
    transfers_ = std::make_unique<quarnel::control::Transfers>(*server_, quarnel::SystemTime());
    // The transfer routes are in place before the listener opens, so no request can arrive ahead
    // of them.
    if (Error err = quarnel::control::HandleTransfers(*server_, *transfers_)) die(std::string(err.message()));
    auto http_opts = server_->HTTPServer();
    if (!http_opts.ok()) die("listener: " + std::string(http_opts.error().message()));
    listener_ = std::make_unique<quarnel::http::Server>(std::move(*http_opts));
    if (Error err = listener_->Listen()) die("listen: " + std::string(err.message()));
    // Serve keeps this thread until Stop closes the listener and joins it.
    serving_ = std::thread([this] { (void)listener_->Serve(); });
    base_ = "https://" + listener_->Addr();

    archive_.resize(static_cast<size_t>(chunks_) * kChunk);
    // The fixed seed gives the same bytes in every run of the same size, and random data leaves
    // nothing for compression to gain. Steps of 8 bytes fill the archive exactly, since its size
    // is a multiple of 1 MiB.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= archive_.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&archive_[i], &v, 8);
    }
    // Worked out once, outside any timed section; every transfer's seal request sends this same
    // hash.
    sha_ = quarnel::ossl::Sha256Hex(archive_);
    archive_file_ = (dir_ / "archive.bin").string();
    // dd needs the archive as a file. It is flushed here so that its own write-back doesn't run on
    // into the timed copies. A short write counts as a failure.
    int fd = ::open(archive_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, archive_.data(), archive_.size()) != static_cast<ssize_t>(archive_.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0) {
      die("write archive file");
    }
  }

  // Takes things down in the reverse order of Start. Close has to come before join, or the join
  // would wait on a server still serving, and the transfers go before the server they were built
  // on.
  void Stop() {
    listener_->Close();
    serving_.join();
    listener_.reset();
    transfers_.reset();
    server_.reset();
    store_->Close();
  }

  // Seconds for k writers at once to copy the archive with dd and one fsync.
  double ddCopy(int k) {
    // The clock runs from before the first thread starts until the last one is joined, so the
    // slowest copy sets the time, and starting the dd processes is part of it.
    auto t0 = Mono::now();
    std::vector<std::thread> copies;
    for (int i = 0; i < k; ++i) {
      copies.emplace_back([&, i] {
        // conv=fsync makes dd flush the copy before it exits; without it the time could show
        // little more than a copy into memory.
        const std::string cmd = Format("dd if=%s of=%s bs=1M conv=fsync status=none", archive_file_,
                                       (dir_ / Format("copy-%d", static_cast<int64_t>(i))).string());
        if (std::system(cmd.c_str()) != 0) die("dd failed");
      });
    }
    for (auto& t : copies) t.join();
    const double took = seconds(t0);
    std::error_code ignored;
    // Deleting comes after the time is taken, so it isn't counted; a failed removal is ignored.
    for (int i = 0; i < k; ++i) fs::remove(dir_ / Format("copy-%d", static_cast<int64_t>(i)), ignored);
    return took;
  }

  // Seconds for k writers at once to write the archive as 1 MiB files, each
  // flushed, then flush their directory once.
  double fileCopy(int k) {
    auto t0 = Mono::now();
    std::vector<std::thread> writers;
    for (int i = 0; i < k; ++i) {
      // Each writer has a directory of its own, so equal chunk names don't collide and each
      // directory is flushed by its one writer.
      writers.emplace_back([&, i] {
        const fs::path into = dir_ / Format("files-%d", static_cast<int64_t>(i));
        fs::create_directories(into);
        for (int n = 0; n < chunks_; ++n) {
          const std::string path = (into / Format("%d.chunk", static_cast<int64_t>(n))).string();
          int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          // Chunk n starts n MiB into the shared archive, so chunk 3 begins at byte 3,145,728.
          if (fd < 0 || ::write(fd, archive_.data() + static_cast<size_t>(n) * kChunk, kChunk) != kChunk ||
              ::fsync(fd) != 0 || ::close(fd) != 0) {
            die("write " + path);
          }
        }
        // Flushing a file doesn't by itself make its name in the directory durable, so the
        // directory is flushed too, once all its files are written.
        int dfd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0 || ::close(dfd) != 0) die("flush " + into.string());
      });
    }
    for (auto& t : writers) t.join();
    const double took = seconds(t0);
    std::error_code ignored;
    for (int i = 0; i < k; ++i) fs::remove_all(dir_ / Format("files-%d", static_cast<int64_t>(i)), ignored);
    return took;
  }

  // The aggregate upload MB/s.
  double Run(int k, int round) {
    Context ctx = Context::Background();
    // First half of the baseline; the second half is measured at the end of Run, after the
    // transfers are deleted.
    const double dd_before = ddCopy(k);
    const double files_before = fileCopy(k);
    std::vector<std::string> ids;
    // One migration per transfer, with its own id: 8 transfers in round 2 of the fourth call start
    // with mig_k8_r2_3_0. The ids reappear in the URLs and as directory names.
    for (int i = 0; i < k; ++i) {
      // The run's own number keeps a concurrency named twice in a round apart.
      ids.push_back(Format("mig_k%d_r%d_%d_%d", static_cast<int64_t>(k), static_cast<int64_t>(round),
                           static_cast<int64_t>(runs_), static_cast<int64_t>(i)));
      // Names the node that will upload and the one that will download, with the exact archive
      // size as the byte limit. The row starts as 'exporting' and is moved to 'importing' only
      // after the seal.
      const std::string detail = Format(R"({"source":{"node_id":"%s"},"target":{"node_id":"%s"},"max_bytes":%d})",
                                        source_.node.ID, target_.node.ID, static_cast<int64_t>(archive_.size()));
      if (Error err =
              conn_->Exec(ctx, Format("INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) "
                                      "VALUES (%s, %s, 'exporting', %s)",
                                      quarnel::dovrindb::Lit(ids.back()), quarnel::dovrindb::Lit("sub_" + ids.back()),
                                      quarnel::dovrindb::Lit(detail)))) {
        die("insert migration: " + std::string(err.message()));
      }
    }
    ++runs_;
    // Counts the bytes of all k transfers together, so the rates printed are for the whole group:
    // 8 transfers of 1,024 chunks are about 8,590 MB.
    const double total = static_cast<double>(archive_.size()) * k;

    // Upload, with probes of another route meanwhile.
    std::atomic<bool> uploading{true};
    // Needs no lock: only the probe thread adds to it, and Run reads it after joining that thread.
    std::vector<double> probe_ms;
    std::thread probe([&] {
      auto client = clientFor(source_);
      // The flag is checked before each probe, and the pause starts once the answer is in, so a
      // slow answer also spaces the probes out. An upload that ends before the first check leaves
      // no samples.
      while (uploading) {
        auto t0 = Mono::now();
        auto res = call(*client, "GET", "/agent/config", "");
        if (res.status != 200) die("probe answered " + std::to_string(res.status));
        probe_ms.push_back(seconds(t0) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Each worker builds its client after this point, so connecting is part of the upload time, as
    // it is in the seal and download phases.
    auto t0 = Mono::now();
    parallel(
        ids,
        [&](const std::string& id, quarnel::http::Client& c) {
          // One transfer sends its chunks in order, waiting for each answer, so all the
          // concurrency comes from the number of transfers.
          for (int n = 0; n < chunks_; ++n) {
            auto res = call(c, "PUT", Format("/agent/transfers/%s/chunks/%d", id, static_cast<int64_t>(n)),
                            archive_.substr(static_cast<size_t>(n) * kChunk, kChunk));
            if (res.status != 200) die("PUT answered " + std::to_string(res.status) + " " + res.body);
          }
        },
        source_);
    // Read before the probe is stopped; otherwise its last request and 50 ms pause would count as
    // upload time.
    const double upload = seconds(t0);
    uploading = false;
    probe.join();

    t0 = Mono::now();
    parallel(
        ids,
        [&](const std::string& id, quarnel::http::Client& c) {
          // The source closes its upload by stating the hash and size of the whole archive, which
          // is possible only once every chunk has been accepted.
          auto res = call(c, "POST", Format("/agent/transfers/%s/complete", id),
                          Format(R"({"sha256":"%s","size":%d})", sha_, static_cast<int64_t>(archive_.size())));
          if (res.status != 200) die("seal answered " + std::to_string(res.status) + " " + res.body);
        },
        source_);
    const double seal = seconds(t0);

    // Opens the download phase, between the two timed sections so that these updates aren't
    // measured. Exec returns an Error, which tests true on failure.
    for (const std::string& id : ids) {
      if (conn_->Exec(ctx, Format("UPDATE cloud_migrations SET state='importing' WHERE migration_id=%s",
                                  quarnel::dovrindb::Lit(id)))) {
        die("set importing");
      }
    }
    t0 = Mono::now();
    parallel(
        ids,
        [&](const std::string& id, quarnel::http::Client& c) {
          // Downloads as the target node, in chunk order; an answer that isn't exactly 1 MiB long
          // ends the run.
          for (int n = 0; n < chunks_; ++n) {
            auto res = call(c, "GET", Format("/agent/transfers/%s/chunks/%d", id, static_cast<int64_t>(n)), "");
            if (res.status != 200 || res.body.size() != kChunk) die("GET answered " + std::to_string(res.status));
          }
        },
        target_);
    const double download = seconds(t0);
    std::error_code ignored;
    // Frees the disk before the second pair of plain copies and before the next Run, outside all
    // timings.
    for (const std::string& id : ids) fs::remove_all(dir_ / "transfers" / id, ignored);

    // Averages seconds, not rates: 4 seconds before and 6 after make a baseline of 5.
    const double dd = (dd_before + ddCopy(k)) / 2;
    const double files = (files_before + fileCopy(k)) / 2;

    // Sorted for the median and the largest. With an even count the median is the upper middle
    // value, so of 4 samples it is the third. No samples give 0 for both.
    std::sort(probe_ms.begin(), probe_ms.end());
    const double p50 = probe_ms.empty() ? 0 : probe_ms[probe_ms.size() / 2];
    const double pmax = probe_ms.empty() ? 0 : probe_ms.back();
    // Both sides move the same number of bytes, so the ratio of rates is the inverse ratio of
    // times: dd in 5 seconds against an upload in 10 gives 0.50, half of dd's speed.
    std::printf(
        "transfers=%d round=%d archive_MiB=%d upload_MBps=%.1f seal_MBps=%.1f download_MBps=%.1f "
        "dd_fsync_MBps=%.1f files_fsync_MBps=%.1f upload_vs_dd=%.2f upload_vs_files=%.2f probe_p50_ms=%.1f "
        "probe_max_ms=%.1f probes=%zu load=%s\n",
        k, round, chunks_, mbps(total, upload), mbps(total, seal), mbps(total, download), mbps(total, dd),
        mbps(total, files), dd / upload, files / upload, p50, pmax, probe_ms.size(), loadAverage().c_str());
    // Shows the line at once even when output goes to a file or pipe, since the next run may take
    // long.
    std::fflush(stdout);
    return mbps(total, upload);
  }

 private:
  // The certificate decides which node the server sees, so uploads use the source's and downloads
  // the target's. The long timeout leaves room for the seal, which hashes a whole archive within
  // one request.
  std::unique_ptr<quarnel::http::Client> clientFor(const Node& n) {
    quarnel::http::ClientOptions co;
    auto tls = quarnel::control::testing::ClientFor(fleet_.pool(), n.cert);
    if (!tls.ok()) die("client tls");
    co.tls = *tls;
    co.timeout = std::chrono::minutes(5);
    return std::make_unique<quarnel::http::Client>(std::move(co));
  }

  // Ends the program only when no answer arrives; an HTTP error status is returned, and each
  // caller checks it.
  quarnel::http::ClientResponse call(quarnel::http::Client& c, const std::string& method, const std::string& path,
                                     std::string body) {
    quarnel::http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = std::move(body);
    auto res = c.Do(Context::Background(), req);
    if (!res.ok()) die(method + " " + path + ": " + std::string(res.error().message()));
    return std::move(*res);
  }

  // Runs one thread with its own client per id and returns when all have finished. That wait is
  // what lets the threads use the caller's function and node by reference.
  template <typename F>
  void parallel(const std::vector<std::string>& ids, F&& each, const Node& as) {
    std::vector<std::thread> threads;
    for (const std::string& id : ids) {
      threads.emplace_back([&, id] {
        auto client = clientFor(as);
        each(id, *client);
      });
    }
    for (auto& t : threads) t.join();
  }

  const int chunks_;
  const fs::path dir_;
  // Goes up once per Run and is never reset, which keeps migration ids distinct over the whole
  // program.
  int runs_ = 0;
  std::unique_ptr<quarnel::testing::MigratedDb> db_;
  quarnel::config::Engine eng_;
  std::unique_ptr<quarnel::store::Store> store_;
  std::unique_ptr<quarnel::dovrindb::Conn> conn_;
  quarnel::control::testing::TestFleet fleet_;
  Node source_, target_;
  // Declared before the transfers built on it, so that even without Stop it would be destroyed
  // after them.
  std::unique_ptr<quarnel::control::Server> server_;
  std::unique_ptr<quarnel::control::Transfers> transfers_;
  std::unique_ptr<quarnel::http::Server> listener_;
  // Must be joined before the object is destroyed, since destroying a joinable std::thread
  // terminates the program; Stop does this.
  std::thread serving_;
  std::string base_;
  std::string archive_;
  std::string sha_;
  std::string archive_file_;
};

}  // namespace

int main(int argc, char** argv) {
  int chunks = 1024, rounds = 1;
  std::vector<int> concurrency{1, 8};
  fs::path dir;
  // Takes arguments in pairs of flag and value, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--chunks") {
      chunks = std::atoi(argv[i + 1]);
    } else if (flag == "--concurrency") {
      concurrency.clear();
      // Cuts one number off the front each time: "1,8" adds 1 and leaves "8"; with no comma left,
      // the rest is added whole and the empty view ends the loop.
      for (std::string_view list = argv[i + 1]; !list.empty();) {
        size_t comma = list.find(',');
        concurrency.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    } else {
      die("unknown flag " + flag);
    }
  }
  if (chunks < 1) die("--chunks must be at least 1");
  if (rounds < 1) die("--rounds must be at least 1");
  // The process id in the name keeps two benchmarks started at once out of each other's files.
  if (dir.empty()) dir = fs::temp_directory_path() / ("bench-transfer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Bench bench(chunks, dir);
  bench.Start();
  for (int round = 1; round <= rounds; ++round) {
    // Each concurrency's upload against the round's first one (1 transfer
    // when the list starts with 1): what running transfers at once gains.
    double first = 0;
    for (int k : concurrency) {
      const double up = bench.Run(k, round);
      // The first entry sets the reference before anything is divided by it: with "1,8", 500 MB/s
      // and then 900 MB/s print 1.80.
      if (k == concurrency.front()) {
        first = up;
      } else {
        std::printf("round=%d transfers=%d upload_vs_transfers_%d=%.2f\n", round, k, concurrency.front(),
                    up / first);
      }
    }
  }
  bench.Stop();
  // Comes after Stop, when the server no longer writes here, and removes the whole tree,
  // archive.bin included.
  fs::remove_all(dir);
  return 0;
}
