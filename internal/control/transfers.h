// Data transfers of migrations through the engine's disk: the control API's
// four transfer routes (chunks written once by the source node, a seal
// checked against them, chunks and the seal read by the target node) and the
// removal of staged transfers that no migration holds. One per engine, built
// at start-up beside the Server whose node authentication and store it uses;
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "control/control.h"
#include "hosting/store.h"
#include "http/server.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::control {

// Chunk n of an archive holds its bytes from n × kTransferChunk on.
inline constexpr int64_t kTransferChunk = 1048576;
// Free space new chunks must leave on the transfer root's file system.
inline constexpr uint64_t kTransferSpareBytes = 268435456;
// One transfer request may take this long (a 1 MiB chunk on a slow link).
inline constexpr std::chrono::minutes kTransferDeadline{30};
// How long a staged transfer no live migration holds stays on disk.
inline constexpr std::chrono::hours kTransferReapAge{6};
// The summary of the "transfer-gc" job, with the count removed.
inline constexpr std::string_view kTransferGCSummary = "reaped %d orphaned migration archive(s)";

// What a reap removed; on an error, the directories removed before it.
struct ReapResult {
  int Removed = 0;
  Error Err;
};

// Test-only: run at fixed points of a request, where a race is hard to
// arrange from outside.
struct TransferTestHooks {
  // Under the chunk lock, after the free-space check, before the new chunk
  // is written.
  std::function<void(const std::string& chunk_path)> BeforeChunkWrite;
  // After the chunks are checked and flushed, before the seal is recorded.
  std::function<void()> BeforeSealRecord;
};

class Transfers {
 public:
  // server must outlive this; its Options give the store and TransferDir.
  Transfers(const Server& server, const TimeSource& time);
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // The handler of the four transfer routes.
  void Serve(http::ResponseWriter& w, http::Request& r);

  // Removes every directory under the transfer root whose name is a
  // transfer id outside keep and which has not changed for min_age; stops at
  // the first one it cannot remove. A missing root removes nothing. In the
  // directories it keeps it removes what unfinished chunk writes left.
  ReapResult ReapOrphanTransfers(const std::set<std::string>& keep, std::chrono::milliseconds min_age) const;

  // Before the listener starts.
  void SetTestHooks(TransferTestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  void putChunk(http::ResponseWriter& w, http::Request& r, const std::string& dir, int64_t index,
                const hosting::MigrationTransferAccess& access);
  // Holds a short chunk apart until the seal tells whether it is the last.
  void putTail(http::ResponseWriter& w, const std::string& dir, int64_t index, const std::string& body)
      QUARNEL_REQUIRES(chunk_mu_);
  void getChunk(http::ResponseWriter& w, http::Request& r, const std::string& path, int64_t index,
                const hosting::MigrationTransferRecord& migration);
  void seal(http::ResponseWriter& w, http::Request& r, const std::string& dir,
            const hosting::MigrationTransferAccess& access);
  void manifest(http::ResponseWriter& w, const hosting::MigrationTransferRecord& migration);

  // What the rule that only the last chunk may be short needs of a transfer
  // directory: its highest chunk (-1 with none) and whether that is short,
  // with the directory's identity and modification time when they were
  // true.
  struct ChunkTop {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    int64_t index = -1;
    bool short_chunk = false;
  };
  // The directory's ChunkTop; nothing when it cannot be read.
  std::optional<ChunkTop> chunkTop(const std::string& dir) QUARNEL_REQUIRES(chunk_mu_);
  // After chunk index of size bytes was linked into dir, whose top was top.
  void chunkStored(const std::string& dir, const ChunkTop& top, int64_t index, size_t size)
      QUARNEL_REQUIRES(chunk_mu_);

  const Server& server_;
  const TimeSource& time_;
  const std::string root_;
  TransferTestHooks hooks_;
  // Serialises the storing of new chunks across all transfers, so the free
  // space read before a write is not spent by another write meanwhile, and
  // the chunks a write checks against do not change under it; held while
  // stale temporary files are removed, so none of them is being written.
  mutable Mutex chunk_mu_;
  // The ChunkTop of each directory a chunk was stored in, so that a new
  // chunk is checked without listing a directory of thousands; an entry
  // counts only while the directory is the same one, unchanged since. Only
  // chunks of transfers still open.
  mutable std::map<std::string, ChunkTop> tops_ QUARNEL_GUARDED_BY(chunk_mu_);
};

// Gives the Server's transfer routes to transfers; before HTTPServer.
Error HandleTransfers(Server& server, Transfers& transfers);

// The reap of the "transfer-gc" job: spares every live migration's
// transfer, and transfers changed within kTransferReapAge. A failure to
// read the live migrations reaps nothing.
ReapResult ReapInactiveTransfers(const Context& ctx, store::Store& st, const Transfers& transfers);

}  // namespace quarnel::control
