/*
 * Follows a table's change feed in the background and drops the kept values as soon as a change
 * shows up. Run calls follow again and again; follow dials its own connection, listens, opens the
 * feed at the table's newest revision and reads batches until the context ends or a step fails.
 * following_ tells lookups whether kept values may be used. It shares mu_ with hits_ and
 * feed_changes_, and cv_ wakes the Wait methods.
 */
#include "store/followed.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/feed.h"
#include "dovrin-db-clients/literal.h"
#include "store/store.h"

namespace quarnel::store {

namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 500;
// Values expire after their life anyway; the feed is read again after a
// quiet wait in case a notification was lost.
constexpr auto kNotifyWait = 20s;
constexpr auto kFirstDelay = 1s;
constexpr auto kLongestDelay = 30s;

// Starts from the largest x_rev, as only changes after this point can outdate a value read later.
Result<dovrindb::Feed> openAtTip(const Context& ctx, dovrindb::Conn& c, const std::string& table) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT max(x_rev) FROM " + table);
  if (!rs.ok()) return rs.error();
  int64_t tip = 0;
  if (!rs->Rows.empty() && !rs->Rows[0].empty()) tip = dovrindb::AsInt64(rs->Rows[0][0]);
  return c.OpenFeed(ctx, table, 0, tip, std::vector<std::string>{});
}

}  // namespace

// Call with mu_ held, since a yes is also counted as a hit. Age must stay below the limit: with
// ttl_ms_ 5000, a value read at 1000 is good until 5999.
bool FollowedTable::freshLocked(uint64_t read_at, int64_t read_ms, uint64_t now) {
  if (!following_ || read_at != now || clock_.NowMillis() - read_ms >= ttl_ms_) return false;
  ++hits_;
  return true;
}

void FollowedTable::setFollowing(bool on) {
  // Whatever was kept before the feed was (or while it was not) followed
  // may have missed a change.
  spec_.generation->Note();
  MutexLock lock(mu_);
  following_ = on;
  forgetLocked();
  cv_.NotifyAll();
}

void FollowedTable::forgetAll(uint64_t changes) {
  // Noted before the values are dropped, so one read earlier but kept later fails the read_at
  // test.
  spec_.generation->Note();
  MutexLock lock(mu_);
  forgetLocked();
  feed_changes_ += changes;
  cv_.NotifyAll();
}

Error FollowedTable::follow(const Context& ctx) {
  const config::Engine eng = st_.engine();
  Result<std::unique_ptr<dovrindb::Conn>> dialed = dial(ctx, eng.DB, eng);
  if (!dialed.ok()) return Errorf("connect: %w", dialed.error());
  dovrindb::Conn& conn = **dialed;
  // Listening before the tip is read: a write after the tip wakes the wait.
  if (Error err = conn.Listen(ctx, "x_data")) return Errorf("listen: %w", err);
  Result<dovrindb::Feed> feed = openAtTip(ctx, conn, spec_.table);
  if (!feed.ok()) return Errorf("open feed: %w", feed.error());
  setFollowing(true);
  while (!ctx.Done()) {
    Result<std::vector<dovrindb::Row>> rows = feed->Next(ctx, kBatch);
    if (!rows.ok()) {
      if (ctx.Done()) break;
      if (!Is(rows.error(), dovrindb::ErrCursorRefused)) return Errorf("feed: %w", rows.error());
      // Whatever the gap held is unknown: forget everything.
      feed = openAtTip(ctx, conn, spec_.table);
      if (!feed.ok()) return Errorf("reopen feed: %w", feed.error());
      // Comes after the reopening, so a write before the new tip is covered by this drop and a
      // later one by the feed. The number missed is unknown, hence 0.
      forgetAll(0);
      continue;
    }
    if (!rows->empty()) {
      forgetAll(rows->size());
      // Reads on until a batch comes back empty, and only then waits.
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

void FollowedTable::Run(const Context& ctx) {
  std::chrono::milliseconds delay = kFirstDelay;
  while (!ctx.Done()) {
    Error err = follow(ctx);
    // Lookups must go back to the table before the wait, as changes now pass unseen.
    setFollowing(false);
    if (ctx.Done()) return;
    log::Warn(spec_.what + ": not following the " + spec_.table + " table; every lookup reads it",
              {{"err", err}, {"retry_in", delay}});
    if (clock_.Sleep(ctx, delay)) return;
    // Waits 1, 2, 4, 8 and 16 s, then 30 s, as 32 is over the limit.
    delay = std::min<std::chrono::milliseconds>(delay * 2, kLongestDelay);
  }
}

bool FollowedTable::WaitFollowing(std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  MutexLock lock(mu_);
  while (!following_) {
    // At the deadline the flag decides, as it may have been set just then.
    if (!cv_.WaitUntil(mu_, deadline)) return following_;
  }
  return true;
}

bool FollowedTable::WaitFeedChanges(uint64_t n, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  MutexLock lock(mu_);
  while (feed_changes_ < n) {
    if (!cv_.WaitUntil(mu_, deadline)) return feed_changes_ >= n;
  }
  return true;
}

uint64_t FollowedTable::Hits() const {
  MutexLock lock(mu_);
  return hits_;
}

}  // namespace quarnel::store
