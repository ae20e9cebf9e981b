/*
 * Gives FollowedCache::Get the row read to fall back on when memory cannot answer.
 */
#include "users/session_cache.h"

namespace quarnel::users {

Result<SessionRecord> SessionCache::SessionUser(const Context& ctx, std::string_view username) {
  return Get(ctx, username, [&](const Context& c) { return users_.SessionUser(c, username); });
}

}  // namespace quarnel::users
