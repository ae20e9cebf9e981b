// Values read from one rows table, kept in memory by key for a short while
// and forgotten whenever the table changes: at once for this process's own
// writes (each moves the table's Generation on), and from the database's
// change feed for anyone else's (another engine, a command-line tool).
// While the feed is not followed nothing is kept and every lookup reads the
// table. A feature owns its table's Generation and its cache; both are safe
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quarnel::store {

class Store;

// Moves on after every write to a table that this process makes (committed
// or not: an unknown outcome may have committed) and whenever a follower's
// feed sees one by anyone else. A copy of a row read while the count stood
// lower may be stale.
class Generation {
 public:
  uint64_t Now() const { return n_.load(std::memory_order_acquire); }
  void Note() { n_.fetch_add(1, std::memory_order_acq_rel); }

  // Declared first in a write, so the count moves once the write is over.
  class Write {
   public:
    explicit Write(Generation& g) : g_(g) {}
    ~Write() { g_.Note(); }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

   private:
    Generation& g_;
  };

 private:
  std::atomic<uint64_t> n_{0};
};

// The feed and the rules; FollowedCache holds the values.
class FollowedTable {
 public:
  static constexpr std::chrono::milliseconds kDefaultTTL{2000};

  struct Spec {
    std::string table;       // a rows table
    Generation* generation;  // the table's, moved on by its writers
    std::string what;        // the cache's name in the log
  };

  virtual ~FollowedTable() = default;
  FollowedTable(const FollowedTable&) = delete;
  FollowedTable& operator=(const FollowedTable&) = delete;

  // Follows the table until ctx ends, reconnecting after a failure.
  void Run(const Context& ctx);

  // Whether the feed is followed, waiting up to `within` for it.
  bool WaitFollowing(std::chrono::milliseconds within) const;
  // Waits until the feed has reported at least `n` changes of the table.
  bool WaitFeedChanges(uint64_t n, std::chrono::milliseconds within) const;
  // How many lookups were answered from memory.
  uint64_t Hits() const;

 protected:
  FollowedTable(Store& st, const TimeSource& clock, std::chrono::milliseconds ttl, Spec spec)
      : st_(st), clock_(clock), ttl_ms_(ttl.count()), spec_(std::move(spec)) {}

  uint64_t generation() const { return spec_.generation->Now(); }
  int64_t nowMillis() const { return clock_.NowMillis(); }
  // Whether a value read at read_ms under `read_at` may still be given out
  // while the table stands at `now`; counts the hit when it may.
  bool freshLocked(uint64_t read_at, int64_t read_ms, uint64_t now) QUARNEL_REQUIRES(mu_);
  bool followingLocked() const QUARNEL_REQUIRES(mu_) { return following_; }
  virtual void forgetLocked() QUARNEL_REQUIRES(mu_) = 0;

  mutable Mutex mu_;

 private:
  Error follow(const Context& ctx);
  void setFollowing(bool on);
  void forgetAll(uint64_t changes);

  Store& st_;
  const TimeSource& clock_;
  const int64_t ttl_ms_;
  const Spec spec_;
  mutable CondVar cv_;
  bool following_ QUARNEL_GUARDED_BY(mu_) = false;
  uint64_t feed_changes_ QUARNEL_GUARDED_BY(mu_) = 0;
  uint64_t hits_ QUARNEL_GUARDED_BY(mu_) = 0;
};

template <class V>
class FollowedCache : public FollowedTable {
 public:
  static constexpr size_t kMaxEntries = 10000;

  FollowedCache(Store& st, const TimeSource& clock, std::chrono::milliseconds ttl, Spec spec)
      : FollowedTable(st, clock, ttl, std::move(spec)) {}

  // The value Get would give from memory; nullopt when it would read the
  // table (nothing held, expired, a change since, the feed not followed).
  // Never waits.
  std::optional<V> Held(std::string_view key) {
    const std::string k(key);
    const uint64_t now = generation();
    MutexLock lock(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end() || !freshLocked(it->second.generation, it->second.read_ms, now)) return std::nullopt;
    return it->second.value;
  }

  // The held value, or read(ctx) kept when it succeeds.
  template <class Read>
  Result<V> Get(const Context& ctx, std::string_view key, const Read& read) {
    if (std::optional<V> held = Held(key)) return std::move(*held);
    const uint64_t read_at = generation();
    const int64_t read_ms = nowMillis();
    Result<V> value = read(ctx);
    if (!value.ok()) return value;
    MutexLock lock(mu_);
    if (followingLocked()) {
      if (entries_.size() >= kMaxEntries) entries_.clear();
      entries_.insert_or_assign(std::string(key), Entry{*value, read_at, read_ms});
    }
    return value;
  }

 private:
  struct Entry {
    V value;
    uint64_t generation = 0;  // the table's before the value was read
    int64_t read_ms = 0;
  };
  void forgetLocked() override QUARNEL_REQUIRES(mu_) { entries_.clear(); }

  std::unordered_map<std::string, Entry> entries_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::store
