/*
 * Checks when a session check is answered from memory and when it reads the users row again. The
 * fixture creates one user, ada, and a cache on a clock the tests advance by hand; a Follower
 * switches the change feed on and off. The hit counter tells memory from a row read, and the
 * password hash or role that comes back tells stale from fresh.
 */
#include "users/session_cache.h"

#include <optional>

#include "dovrin-db-clients/literal.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "store/testing_follower.h"

namespace quarnel::users {
namespace {

using namespace std::chrono_literals;

class SessionCacheTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(UserStore(*st_).CreateUser(ctx_, "ada", "", "", "admin", "hash-1", "test"));
    cache_ = std::make_unique<SessionCache>(*st_, clock_);
  }
  void TearDown() override {
    // The follower was built on the cache and the cache on the store, so they go in that order,
    // before the base fixture's own teardown.
    StopFollowing();
    cache_.reset();
    StoreDbTest::TearDown();
  }
  void StartFollowing() {
    follower_.emplace(*cache_);
    ASSERT_TRUE(follower_->following());
  }
  void StopFollowing() { follower_.reset(); }
  std::string Hash() {
    Result<SessionRecord> r = cache_->SessionUser(ctx_, "ada");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->PasswordHash : "";
  }
  // A write as another engine or the reset-password command makes it: not
  // through this process's UserStore.
  void WriteElsewhere(const std::string& stmt) {
    // No CountedWrite is declared here, so the write itself does not move usersGeneration and the
    // cache has to learn of it from the feed.
    Error err = st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, {stmt}); });
    ASSERT_FALSE(err) << err.message();
  }

  std::unique_ptr<SessionCache> cache_;
  std::optional<store::testing::Follower> follower_;
};

TEST_F(SessionCacheTest, AnswersFromMemoryOnlyWhileTheFeedIsFollowed) {
  EXPECT_EQ(Hash(), "hash-1");
  EXPECT_EQ(Hash(), "hash-1");
  EXPECT_EQ(cache_->Hits(), 0u) << "not following: every check reads the row";

  StartFollowing();
  EXPECT_EQ(Hash(), "hash-1");
  EXPECT_EQ(Hash(), "hash-1");
  // The first check after the feed starts fills the memory and the second is answered from it,
  // hence one hit.
  EXPECT_EQ(cache_->Hits(), 1u);

  StopFollowing();
  EXPECT_EQ(Hash(), "hash-1");
  EXPECT_EQ(cache_->Hits(), 1u) << "the feed stopped: nothing more from memory";
}

TEST_F(SessionCacheTest, AChangeByAnotherWriterArrivesThroughTheFeed) {
  StartFollowing();
  EXPECT_EQ(Hash(), "hash-1");
  WriteElsewhere("UPDATE users SET password_hash = 'hash-2' WHERE username = 'ada'");
  // The number is a running total, so the delete below waits for 2. Without the wait the next
  // check could still answer from memory.
  ASSERT_TRUE(cache_->WaitFeedChanges(1, 30s));
  EXPECT_EQ(Hash(), "hash-2");

  WriteElsewhere("DELETE FROM users WHERE username = 'ada'");
  ASSERT_TRUE(cache_->WaitFeedChanges(2, 30s));
  Result<SessionRecord> gone = cache_->SessionUser(ctx_, "ada");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Is(gone.error(), ErrNoSuchUser));
}

TEST_F(SessionCacheTest, ThisProcesssOwnWritesAreSeenAtOnce) {
  StartFollowing();
  const UserStore users(*st_);
  EXPECT_EQ(Hash(), "hash-1");
  // No wait on the feed: the next check after the write must not be stale.
  ASSERT_FALSE(users.SetPassword(ctx_, "ada", "hash-2", "test"));
  EXPECT_EQ(Hash(), "hash-2");
  Result<User> ada = users.UserByUsername(ctx_, "ada");
  ASSERT_TRUE(ada.ok());
  // ada is the only administrator so far. Without bob, keepAnotherAdmin would refuse both her
  // demotion and the test with ErrLastAdmin.
  ASSERT_FALSE(users.CreateUser(ctx_, "bob", "", "", "admin", "hash-b", "test"));
  ASSERT_FALSE(users.UpdateUser(ctx_, ada->ID, UserUpdate{.Email = std::nullopt, .Name = std::nullopt, .Role = "operator"}, "test"));
  Result<SessionRecord> after = cache_->SessionUser(ctx_, "ada");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->user.Role, "operator");
  ASSERT_FALSE(users.DeleteUser(ctx_, "test", ada->ID));
  EXPECT_FALSE(cache_->SessionUser(ctx_, "ada").ok());
}

TEST_F(SessionCacheTest, AnEntryIsReadAgainAfterItsTimeToLive) {
  StartFollowing();
  EXPECT_EQ(Hash(), "hash-1");
  clock_.Advance(SessionCache::kDefaultTTL - 1ms);
  EXPECT_EQ(Hash(), "hash-1");
  EXPECT_EQ(cache_->Hits(), 1u);
  // The limit is exclusive: one millisecond short of the time to live is still a hit, the full
  // time is not.
  clock_.Advance(1ms);
  EXPECT_EQ(Hash(), "hash-1");
  EXPECT_EQ(cache_->Hits(), 1u) << "expired: read again";
  // The read after expiry stored a fresh entry, so this check is the second hit.
  EXPECT_EQ(Hash(), "hash-1");
  EXPECT_EQ(cache_->Hits(), 2u);
}

}  // namespace
}  // namespace quarnel::users
