#include "users/session_cache.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/feed.h"
#include "dovrin-db-clients/literal.h"
#include "store/store.h"

namespace quarnel::users {

namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 500;
// Entries expire after the TTL anyway; the feed is read again after a quiet
// wait in case a notification was lost.
constexpr auto kNotifyWait = 20s;
constexpr auto kFirstDelay = 1s;
constexpr auto kLongestDelay = 30s;

Result<dovrindb::Feed> openAtTip(const Context& ctx, dovrindb::Conn& c) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT max(x_rev) FROM users");
  if (!rs.ok()) return rs.error();
  int64_t tip = 0;
  if (!rs->Rows.empty() && !rs->Rows[0].empty()) tip = dovrindb::AsInt64(rs->Rows[0][0]);
  return c.OpenFeed(ctx, "users", 0, tip, std::vector<std::string>{"username"});
}

}  // namespace

const SessionCache::Entry* SessionCache::freshLocked(const std::string& key, uint64_t generation) {
  if (!following_) return nullptr;
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != generation ||
      clock_.NowMillis() - it->second.read_ms >= ttl_ms_) {
    return nullptr;
  }
  ++hits_;
  return &it->second;
}

std::optional<SessionRecord> SessionCache::Held(std::string_view username) {
  const std::string key(username);
  const uint64_t generation = usersGeneration();
  MutexLock lock(mu_);
  if (const Entry* e = freshLocked(key, generation)) return e->rec;
  return std::nullopt;
}

Result<SessionRecord> SessionCache::SessionUser(const Context& ctx, std::string_view username) {
  const std::string key(username);
  const uint64_t generation = usersGeneration();
  {
    MutexLock lock(mu_);
    if (const Entry* e = freshLocked(key, generation)) return e->rec;
  }
  const int64_t read_ms = clock_.NowMillis();
  Result<SessionRecord> rec = users_.SessionUser(ctx, username);
  if (!rec.ok()) return rec;
  MutexLock lock(mu_);
  if (following_) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = Entry{*rec, generation, read_ms};
  }
  return rec;
}

void SessionCache::setFollowing(bool on) {
  // Whatever was kept before the feed was (or while it was not) followed
  // may have missed a change.
  noteUsersChanged();
  MutexLock lock(mu_);
  following_ = on;
  entries_.clear();
  cv_.NotifyAll();
}

Error SessionCache::follow(const Context& ctx) {
  const config::Engine eng = st_.engine();
  Result<std::unique_ptr<dovrindb::Conn>> dialed = store::dial(ctx, eng.DB, eng);
  if (!dialed.ok()) return Errorf("connect: %w", dialed.error());
  dovrindb::Conn& conn = **dialed;
  // Listening before the tip is read: a write after the tip wakes the wait.
  if (Error err = conn.Listen(ctx, "x_data")) return Errorf("listen: %w", err);
  Result<dovrindb::Feed> feed = openAtTip(ctx, conn);
  if (!feed.ok()) return Errorf("open feed: %w", feed.error());
  setFollowing(true);
  while (!ctx.Done()) {
    Result<std::vector<dovrindb::Row>> rows = feed->Next(ctx, kBatch);
    if (!rows.ok()) {
      if (ctx.Done()) break;
      if (!Is(rows.error(), dovrindb::ErrCursorRefused)) return Errorf("feed: %w", rows.error());
      feed = openAtTip(ctx, conn);
      if (!feed.ok()) return Errorf("reopen feed: %w", feed.error());
      noteUsersChanged();
      continue;
    }
    if (!rows->empty()) {
      noteUsersChanged();
      MutexLock lock(mu_);
      entries_.clear();
      feed_changes_ += rows->size();
      cv_.NotifyAll();
      continue;
    }
    Result<bool> woke = conn.WaitNotification(ctx, kNotifyWait);
    if (!woke.ok()) {
      if (ctx.Done()) break;
      return Errorf("wait: %w", woke.error());
    }
  }
  return ctx.Err();
}

void SessionCache::Run(const Context& ctx) {
  std::chrono::milliseconds delay = kFirstDelay;
  while (!ctx.Done()) {
    Error err = follow(ctx);
    setFollowing(false);
    if (ctx.Done()) return;
    log::Warn("session cache: not following the users table; every check reads it",
              {{"err", err}, {"retry_in", delay}});
    if (clock_.Sleep(ctx, delay)) return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, kLongestDelay);
  }
}

bool SessionCache::WaitFollowing(std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  MutexLock lock(mu_);
  while (!following_) {
    if (!cv_.WaitUntil(mu_, deadline)) return following_;
  }
  return true;
}

bool SessionCache::WaitFeedChanges(uint64_t n, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  MutexLock lock(mu_);
  while (feed_changes_ < n) {
    if (!cv_.WaitUntil(mu_, deadline)) return feed_changes_ >= n;
  }
  return true;
}

uint64_t SessionCache::Hits() const {
  MutexLock lock(mu_);
  return hits_;
}

}  // namespace quarnel::users
