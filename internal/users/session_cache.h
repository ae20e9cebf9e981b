// Every signed-in request checks its user's row. SessionCache answers those
// checks from memory for a short while and forgets everything it holds
// whenever the users table changes: at once for this process's own writes
// (UserStore's), and from the database's change feed for anyone else's
// (another engine, the reset-password command). While the feed is not
// followed, every check reads the row as before. Safe from any thread.
#pragma once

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
#include "users/store.h"

namespace quarnel::users {

class SessionCache {
 public:
  static constexpr std::chrono::milliseconds kDefaultTTL{2000};
  static constexpr size_t kMaxEntries = 10000;

  SessionCache(store::Store& st, const TimeSource& clock, std::chrono::milliseconds ttl = kDefaultTTL)
      : st_(st), users_(st), clock_(clock), ttl_ms_(ttl.count()) {}

  // UserStore::SessionUser, from memory when it can be.
  Result<SessionRecord> SessionUser(const Context& ctx, std::string_view username);
  // The answer SessionUser would give from memory; nullopt when it would
  // read the row (nothing held, expired, a change since, the feed not
  // followed). Never waits.
  std::optional<SessionRecord> Held(std::string_view username);

  // Follows the users table until ctx ends, reconnecting after a failure.
  void Run(const Context& ctx);

  // Whether the feed is followed, waiting up to `within` for it.
  bool WaitFollowing(std::chrono::milliseconds within) const;
  // Waits until the feed has reported at least `n` changes of the table.
  bool WaitFeedChanges(uint64_t n, std::chrono::milliseconds within) const;
  // How many checks were answered from memory.
  uint64_t Hits() const;

 private:
  struct Entry {
    SessionRecord rec;
    uint64_t generation = 0;  // usersGeneration() before the row was read
    int64_t read_ms = 0;
  };
  const Entry* freshLocked(const std::string& key, uint64_t generation) QUARNEL_REQUIRES(mu_);
  Error follow(const Context& ctx);
  void setFollowing(bool on);

  store::Store& st_;
  const UserStore users_;
  const TimeSource& clock_;
  const int64_t ttl_ms_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::unordered_map<std::string, Entry> entries_ QUARNEL_GUARDED_BY(mu_);
  bool following_ QUARNEL_GUARDED_BY(mu_) = false;
  uint64_t feed_changes_ QUARNEL_GUARDED_BY(mu_) = 0;
  uint64_t hits_ QUARNEL_GUARDED_BY(mu_) = 0;
};

}  // namespace quarnel::users
