// Change feeds and notifications against a real dovrin-db server.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/feed.h"
#include "dovrin-db-clients/notify.h"
#include "dovrin-db-clients/show.h"
#include "dovrin-db-clients/test_db.h"

namespace quarnel::dovrindb {
namespace {

using namespace std::chrono_literals;

// Gives each test one connection, c_, and two empty tables: items, a rows table followed by x_rev,
// and samples, a table with sync on followed by x_seq. ASSERT_FALSE on an Error passes when there
// is none, because an Error converts to true when it holds a failure.
class FeedTest : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one must stop
    // itself before connecting.
    if (HasFatalFailure()) return;
    c_ = MustConnect(AppConfig());
    ASSERT_FALSE(c_->Exec(ctx(), "CREATE ROWS TABLE items (name TEXT, qty INT)"));
    ASSERT_FALSE(c_->Exec(ctx(), "CREATE TABLE samples (cpu INT) WITH (RETENTION 30 d)"));
  }
  // The ASSERT ends only this helper; the calling test carries on with the failure recorded.
  void Insert(const std::string& name) {
    ASSERT_FALSE(c_->Exec(ctx(), "INSERT INTO items (name, qty) VALUES (" + Lit(name) + ", 1)"));
  }
  void Sample(const std::string& entity, int cpu) {
    ASSERT_FALSE(c_->Exec(
        ctx(), Format("INSERT INTO samples (entity, ts, cpu) VALUES (%s, %d, %d)", Lit(entity), NowMillis(), cpu)));
  }
  std::unique_ptr<Conn> c_;
};

// Three inserts are read as a batch of two and a batch of one, which shows that Next moves the
// cursor itself. The feed then sees a delete as one more row.
TEST_F(FeedTest, RowsModeFollowsRevisionsAndTombstones) {
  Insert("a");
  Insert("b");
  Insert("c");
  auto f = c_->OpenFeed(ctx(), "items", 0, 0);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->Mode, "rows");
  EXPECT_EQ(f->Columns, (std::vector<std::string>{"name", "qty"}));

  auto first = f->Next(ctx(), 2);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].size(), 5u) << "xid, name, qty, x_deleted, x_rev";
  EXPECT_EQ((*first)[0][1], Cell(std::string("a")));
  auto rest = f->Next(ctx(), 0);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0][1], Cell(std::string("c")));
  // The x_rev of "c", kept to compare with the tombstone's and to reopen from.
  int64_t last = AsInt64(rest->back().back());
  EXPECT_TRUE(f->Next(ctx(), 0)->empty()) << "nothing after the cursor";

  ASSERT_FALSE(c_->Exec(ctx(), "DELETE FROM items WHERE name = 'a'"));
  auto gone = f->Next(ctx(), 0);
  ASSERT_TRUE(gone.ok());
  ASSERT_EQ(gone->size(), 1u);
  // Cell 3 is x_deleted and cell 4 is x_rev in the five-cell row.
  EXPECT_TRUE(AsBool((*gone)[0][3])) << "a delete shows as a tombstone";
  EXPECT_GT(AsInt64((*gone)[0][4]), last);

  // A saved cursor resumes after it.
  auto resumed = c_->OpenFeed(ctx(), "items", 0, last);
  // Only the tombstone is newer than last, so the reopened feed gives one row.
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->Next(ctx(), 0)->size(), 1u);
}

TEST_F(FeedTest, ColumnChoices) {
  Insert("a");
  // An empty list differs from leaving the argument out: no own columns are selected, and the
  // system columns remain.
  auto none = c_->OpenFeed(ctx(), "items", 0, 0, std::vector<std::string>{});
  ASSERT_TRUE(none.ok());
  auto rows = none->Next(ctx(), 0);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].size(), 3u) << "xid, x_deleted, x_rev only";

  auto upper = c_->OpenFeed(ctx(), "Items", 0, 0);
  EXPECT_EQ(upper.error().message(), "dovrindb: invalid table name \"Items\"");
  auto hyphen = c_->OpenFeed(ctx(), "items", 0, 0, std::vector<std::string>{"name", "q-ty"});
  EXPECT_EQ(hyphen.error().message(), "dovrindb: invalid column name \"q-ty\"");
  // A well-formed name passes the identifier check, so this failure comes from looking the table
  // up.
  auto missing = c_->OpenFeed(ctx(), "nosuch", 0, 0);
  EXPECT_FALSE(missing.ok());
}

// After an epoch bump, a cursor saved under the old epoch must be refused, while the new epoch
// opens normally.
TEST_F(FeedTest, TsModeFollowsOneEpochAndRefusesAReplacedOne) {
  Sample("n1", 5);
  Sample("n2", 6);
  auto f = c_->OpenFeed(ctx(), "samples", 0, 0);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->Mode, "ts");
  auto sync = c_->Sync(ctx(), "samples");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(f->Epoch, sync->Epoch) << "epoch 0 adopts the current one";
  auto rows = f->Next(ctx(), 0);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].size(), 4u) << "entity, ts, cpu, x_seq";
  EXPECT_EQ((*rows)[0][0], Cell(std::string("n1")));
  Sample("n1", 7);
  auto more = f->Next(ctx(), 0);
  ASSERT_TRUE(more.ok());
  ASSERT_EQ(more->size(), 1u);
  EXPECT_EQ(AsInt64((*more)[0][2]), 7);

  auto admin = MustConnect(AdminConfig());
  Error bump = admin->Exec(ctx(), "DOVRIN BUMP EPOCH samples");
  ASSERT_TRUE(bump.ok()) << bump.message();
  auto now = c_->Sync(ctx(), "samples");
  ASSERT_TRUE(now.ok());
  ASSERT_NE(now->Epoch, f->Epoch);
  // The mismatch in epoch refuses this open; the cursor value 3 is not looked at before that.
  auto stale = c_->OpenFeed(ctx(), "samples", f->Epoch, 3);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), ErrCursorRefused));
  EXPECT_EQ(stale.error().message(), Format("dovrindb: \"samples\" sync epoch is %d, cursor holds %d: %s", now->Epoch,
                                            f->Epoch, ErrCursorRefused.message()));
  auto fresh = c_->OpenFeed(ctx(), "samples", now->Epoch, 0);
  EXPECT_TRUE(fresh.ok()) << fresh.error().message();

  ASSERT_FALSE(c_->Exec(ctx(), "ALTER TABLE samples SET SYNC OFF"));
  auto off = c_->OpenFeed(ctx(), "samples", 0, 0);
  EXPECT_EQ(off.error().message(), "dovrindb: \"samples\" has sync off — ALTER TABLE samples SET SYNC first");
}

// The wait ends in different ways: a timeout is a success holding false, while a cancelled context
// and a closed connection are errors.
TEST_F(FeedTest, WaitNotificationTimesOutOrEndsWithTheContext) {
  auto listener = MustConnect(AppConfig());
  ASSERT_FALSE(listener->Listen(ctx(), "x_data"));
  auto quiet = listener->WaitNotification(ctx(), 50ms);
  ASSERT_TRUE(quiet.ok()) << quiet.error().message();
  EXPECT_FALSE(*quiet);

  auto [cctx, cancel] = WithCancel(Context::Background());
  // The 30 s limit is far beyond the 50 ms cancel, so it is the cancel that ends the wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto cancelled = listener->WaitNotification(cctx, 30s);
  // Joined before the checks, since destroying a joinable std::thread ends the process.
  canceller.join();
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().message();

  EXPECT_EQ(listener->Listen(ctx(), "X-data").message(), "dovrindb: invalid channel name \"X-data\"");
  listener->Close();
  EXPECT_TRUE(Is(listener->WaitNotification(ctx(), 10ms).error(), ErrNoLiveConn));
}

TEST_F(FeedTest, ACommitWakesAWaitingListener) {
  auto listener = MustConnect(AppConfig());
  ASSERT_FALSE(listener->Listen(ctx(), "x_data"));
  // The insert runs on c_ and the wait on listener, so the two threads use separate connections.
  // The sleep gives the wait time to begin first.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    Insert("wake");
  });
  auto got = listener->WaitNotification(ctx(), 30s);
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got);
}

TEST_F(FeedTest, ANotificationThatArrivedDuringAStatementIsKept) {
  auto listener = MustConnect(AppConfig());
  ASSERT_FALSE(listener->Listen(ctx(), "x_data"));
  auto f = listener->OpenFeed(ctx(), "items", 0, 0);
  ASSERT_TRUE(f.ok());
  Insert("during");
  // Give the notification time to reach the listener's socket, then read it
  // in with a statement of the listener's own.
  std::this_thread::sleep_for(100ms);
  auto rows = f->Next(ctx(), 0);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
  // With a zero timeout this relies on the notification that Next already read in.
  auto kept = listener->WaitNotification(ctx(), 0ms);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_TRUE(*kept) << "the notification read during Next was lost";
  auto after = listener->WaitNotification(ctx(), 0ms);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after) << "one commit, one notification";
}

}  // namespace
}  // namespace quarnel::dovrindb
