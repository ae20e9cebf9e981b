// Migrate and the inspection statements against a real dovrin-db server.
#include <gtest/gtest.h>

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/migrate.h"
#include "dovrin-db-clients/show.h"
#include "dovrin-db-clients/test_db.h"

namespace quarnel::dovrindb {
namespace {

// A revision made of statements. With baseline set, Migrate may record it without running it, as
// BaselineAdoptsOnlyWhereTablesExist shows.
Migration Schema(int64_t rev, std::string script, std::vector<std::string> stmts, bool baseline = false) {
  Migration m;
  m.Revision = rev;
  m.Script = std::move(script);
  m.Stmts = std::move(stmts);
  m.Baseline = baseline;
  return m;
}

// A revision made of a function; Stmts stays empty, because Migrate refuses an entry that has
// both.
Migration DataStep(int64_t rev, std::string script, std::function<Error(const Context&, Conn&)> fn) {
  Migration m;
  m.Revision = rev;
  m.Script = std::move(script);
  m.Data = std::move(fn);
  return m;
}

// Reduces a done list to its revision numbers, so that one comparison covers both which migrations
// were done and in what order.
std::vector<int64_t> Revisions(const std::vector<Migration>& ms) {
  std::vector<int64_t> out;
  for (const Migration& m : ms) out.push_back(m.Revision);
  return out;
}

class JournalTest : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    if (HasFatalFailure()) return;
    c_ = MustConnect(AppConfig());
  }
  std::unique_ptr<Conn> c_;
};

// The first run must sort, apply and record; the second, given the same list, must find both
// revisions recorded and change nothing.
TEST_F(JournalTest, AppliesInRevisionOrderOnceAndRecordsEach) {
  auto before = c_->SchemaRevision(ctx());
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(*before, 0) << "a database without a journal is revision 0";
  // Given out of order: 2 needs the table of 1.
  std::vector<Migration> list = {
      Schema(2, "seed", {"INSERT INTO log (k) VALUES ('two')"}),
      Schema(1, "log", {"CREATE ROWS TABLE log (k TEXT)", "INSERT INTO log (k) VALUES ('one')"}),
  };
  std::vector<Migration> done;
  ASSERT_FALSE(c_->Migrate(ctx(), list, &done));
  EXPECT_EQ(Revisions(done), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(list[0].Revision, 2) << "the caller's list keeps its order";
  EXPECT_EQ(*c_->SchemaRevision(ctx()), 2);
  EXPECT_EQ(Count(*c_, "log"), 2);

  auto journal = c_->Query(ctx(), "SHOW REVISIONS");
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->Rows.size(), 2u);
  EXPECT_EQ(journal->Rows[0][1], Cell(std::string("log")));
  // Row 0 is revision 1, which is list[1] because the list was given in reverse.
  EXPECT_EQ(journal->Rows[0][2], Cell(hash(list[1])));

  ASSERT_FALSE(c_->Migrate(ctx(), list, &done));
  // done still held 1 and 2 from the first run: Migrate empties it and reports only what the
  // current call applied.
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(Count(*c_, "log"), 2);
}

// Marking a revision down takes away its record, not what it did. The seed row from the first run
// stays, so the second run brings the count to 2.
TEST_F(JournalTest, ARevisionMarkedDownIsAppliedAgain) {
  std::vector<Migration> list = {Schema(1, "log", {"CREATE ROWS TABLE log (k TEXT)"}),
                                 Schema(2, "seed", {"INSERT INTO log (k) VALUES ('two')"})};
  ASSERT_FALSE(c_->Migrate(ctx(), list));
  auto admin = MustConnect(AdminConfig());
  Error down = admin->Exec(ctx(), "DOVRIN MARK REVISION 2 DOWN");
  ASSERT_TRUE(down.ok()) << down.message();
  EXPECT_EQ(*c_->SchemaRevision(ctx()), 1);
  std::vector<Migration> done;
  ASSERT_FALSE(c_->Migrate(ctx(), list, &done));
  EXPECT_EQ(Revisions(done), (std::vector<int64_t>{2}));
  EXPECT_EQ(Count(*c_, "log"), 2);
  EXPECT_EQ(*c_->SchemaRevision(ctx()), 2);
}

// A baseline describes tables that a database may already have. It runs in an empty database and
// is only recorded in one that has tables and no journal.
TEST_F(JournalTest, BaselineAdoptsOnlyWhereTablesExist) {
  Migration base = Schema(1, "base", {"CREATE ROWS TABLE users (name TEXT)"}, true);
  // Empty database: the baseline runs.
  std::vector<Migration> done;
  ASSERT_FALSE(c_->Migrate(ctx(), {base}, &done));
  EXPECT_EQ(done.size(), 1u);
  EXPECT_EQ(*c_->Columns(ctx(), "users"), (std::vector<std::string>{"name"}));

  // A database that has tables but no journal entry: recorded, not run
  // (running it would fail, the table exists).
  auto admin = MustConnect(AdminConfig(db().admin_user()));
  ASSERT_FALSE(admin->Exec(ctx(), "CREATE DATABASE legacy"));
  auto legacy = MustConnect(AdminConfig("legacy"));
  ASSERT_FALSE(legacy->Exec(ctx(), "CREATE ROWS TABLE users (name TEXT, email TEXT)"));
  // An adopted baseline counts as done although its statement did not run.
  ASSERT_FALSE(legacy->Migrate(ctx(), {base}, &done));
  EXPECT_EQ(Revisions(done), (std::vector<int64_t>{1}));
  EXPECT_EQ(*legacy->SchemaRevision(ctx()), 1);
  // The extra email column shows the existing table was left as it was.
  EXPECT_EQ(*legacy->Columns(ctx(), "users"), (std::vector<std::string>{"name", "email"}));
}

// A data step runs once and is then recorded; one that fails is not recorded, so the revision
// stays at 2.
TEST_F(JournalTest, DataStepsRunBeforeTheirRecordAndStopOnFailure) {
  int runs = 0;
  std::vector<Migration> list = {
      Schema(1, "log", {"CREATE ROWS TABLE log (k TEXT)"}),
      DataStep(2, "fill",
               [&](const Context& ctx, Conn& c) {
                 runs++;
                 return c.Exec(ctx, "INSERT INTO log (k) VALUES ('data')");
               }),
  };
  std::vector<Migration> done;
  ASSERT_FALSE(c_->Migrate(ctx(), list, &done));
  EXPECT_EQ(Revisions(done), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(c_->Migrate(ctx(), list));
  EXPECT_EQ(runs, 1) << "a recorded data step does not run again";

  const Error boom = Error::New("boom");
  list.push_back(DataStep(3, "broken", [&](const Context&, Conn&) { return boom; }));
  Error err = c_->Migrate(ctx(), list, &done);
  EXPECT_EQ(err.message(), "dovrindb: migration 3/broken (data): boom");
  EXPECT_TRUE(Is(err, boom));
  // Revisions 1 and 2 were recorded by earlier calls, so this call applied nothing.
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(*c_->SchemaRevision(ctx()), 2);
}

// Entries are checked one at a time as the sorted loop gets to them, not all up front. Revision 0
// sorts ahead of 1 and stops everything; a blank script at revision 3 is met after 1 has been
// applied, and 1 stays.
TEST_F(JournalTest, MalformedEntriesStopWhenTheLoopReachesThem) {
  struct Case {
    std::string name;
    std::vector<Migration> list;
    std::string want;
    int64_t revision_after;  // what stays applied
  };
  Migration mixed = DataStep(2, "mixed", [](const Context&, Conn&) { return Error(); });
  mixed.Stmts = {"CREATE ROWS TABLE t2 (a TEXT)"};
  std::vector<Case> cases = {
      {"revision 0 sorts first",
       {Schema(1, "one", {"CREATE ROWS TABLE t1 (a TEXT)"}), Schema(0, "zero", {"CREATE ROWS TABLE t0 (a TEXT)"})},
       "dovrindb: migration needs a positive revision and a script name",
       0},
      {"blank script after applied ones",
       {Schema(1, "one", {"CREATE ROWS TABLE t1 (a TEXT)"}), Schema(3, "   ", {"CREATE ROWS TABLE t3 (a TEXT)"})},
       "dovrindb: migration needs a positive revision and a script name",
       1},
      {"data step with statements, even when applied",
       {Schema(1, "one", {"CREATE ROWS TABLE t1 (a TEXT)"}), mixed},
       "dovrindb: migration 2/mixed: a Data migration carries no Stmts — split the schema change into its own revision",
       1},
  };
  for (const Case& c : cases) {
    auto admin = MustConnect(AdminConfig(db().admin_user()));
    // The distance from the first element is the case index, giving m0, m1 and m2; c must be a
    // reference for this to hold. A database per case keeps one case's journal out of the next.
    std::string name = Format("m%d", &c - &cases[0]);
    ASSERT_FALSE(admin->Exec(ctx(), "CREATE DATABASE " + name));
    auto conn = MustConnect(AdminConfig(name));
    std::vector<Migration> done;
    Error err = conn->Migrate(ctx(), c.list, &done);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // The count and the revision agree only because the one entry that can be applied is revision
    // 1.
    EXPECT_EQ(done.size(), size_t(c.revision_after)) << c.name;
    EXPECT_EQ(*conn->SchemaRevision(ctx()), c.revision_after) << c.name;
    // Running again with the first entry applied reaches the same refusal.
    EXPECT_EQ(conn->Migrate(ctx(), c.list).message(), c.want) << c.name;
  }
}

// The first statement of revision 2 is valid and the second names a missing table. Table b must be
// absent afterwards, which shows that a revision's statements and its record stand or fall
// together.
TEST_F(JournalTest, AFailedMigrationLeavesNeitherSchemaNorRecord) {
  std::vector<Migration> list = {
      Schema(1, "good", {"CREATE ROWS TABLE a (k TEXT)"}),
      Schema(2, "bad", {"CREATE ROWS TABLE b (k TEXT)", "INSERT INTO nosuch (k) VALUES ('x')"}),
  };
  std::vector<Migration> done;
  Error err = c_->Migrate(ctx(), list, &done);
  ASSERT_FALSE(err.ok());
  // Only the prefix is compared, as the rest is the server's wording.
  EXPECT_TRUE(err.message().starts_with("dovrindb: migration 2/bad: ")) << err.message();
  EXPECT_EQ(Revisions(done), (std::vector<int64_t>{1}));
  EXPECT_EQ(*c_->SchemaRevision(ctx()), 1);
  auto tables = c_->Tables(ctx());
  ASSERT_TRUE(tables.ok());
  EXPECT_EQ(*tables, (std::vector<std::string>{"a"}));
}

TEST_F(JournalTest, InspectionStatements) {
  ASSERT_FALSE(c_->Exec(ctx(), "CREATE ROWS TABLE people (name TEXT, email TEXT)"));
  ASSERT_FALSE(c_->Exec(ctx(), "CREATE TABLE samples (cpu INT) WITH (RETENTION 7 d)"));
  EXPECT_EQ(*c_->Durability(ctx()), "strict");
  auto tables = c_->Tables(ctx());
  ASSERT_TRUE(tables.ok());
  // Sorted so that the test does not depend on the order Tables gives.
  std::sort(tables->begin(), tables->end());
  EXPECT_EQ(*tables, (std::vector<std::string>{"people", "samples"}));
  EXPECT_EQ(*c_->Columns(ctx(), "people"), (std::vector<std::string>{"name", "email"}));
  // entity and ts belong to the server and are left out.
  EXPECT_EQ(*c_->Columns(ctx(), "samples"), (std::vector<std::string>{"cpu"}));

  auto sync = c_->Sync(ctx(), "samples");
  ASSERT_TRUE(sync.ok()) << sync.error().message();
  EXPECT_TRUE(sync->On);
  EXPECT_EQ(sync->RetentionDays, 7);
  auto rows = c_->Sync(ctx(), "people");
  // The same error that OpenFeed takes as the sign of a rows table.
  EXPECT_TRUE(Is(rows.error(), ErrRowsTableFeed)) << rows.error().message();
  EXPECT_EQ(c_->Sync(ctx(), "People").error().message(), "dovrindb: invalid table name \"People\"");
  EXPECT_EQ(c_->Columns(ctx(), "a-b").error().message(), "dovrindb: invalid table name \"a-b\"");
}

}  // namespace
}  // namespace quarnel::dovrindb
