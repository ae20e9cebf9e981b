// Every signed-in request checks its user's row. SessionCache answers those
// checks from memory for a short while and forgets everything it holds
// whenever the users table changes: at once for this process's own writes
// (UserStore's, and any other writer that moves usersGeneration on), and
// from the database's change feed for anyone else's (another engine, the
// reset-password command). While the feed is not followed, every check
// reads the row as before. Safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/followed.h"
#include "users/store.h"

namespace quarnel::users {

class SessionCache : public store::FollowedCache<SessionRecord> {
 public:
  SessionCache(store::Store& st, const TimeSource& clock, std::chrono::milliseconds ttl = kDefaultTTL)
      : FollowedCache(st, clock, ttl, {"users", &usersGeneration(), "session cache"}), users_(st) {}

  // UserStore::SessionUser, from memory when it can be; Held(username)
  // gives the answer this would give from memory, without waiting.
  Result<SessionRecord> SessionUser(const Context& ctx, std::string_view username);

 private:
  const UserStore users_;
};

}  // namespace quarnel::users
