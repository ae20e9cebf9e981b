// One database's storage: the indexes it makes of its own (made for the
// reads that need them, used by those reads, made again on open, never
// changing an answer) and its WAL, checkpointed while writes go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "dovrin-db-server/sql/database.h"
#include "dovrin-db-server/sql/parser.h"
#include "dovrin-db-server/sql/sqlite.h"

namespace quarnel::dovrindb_server {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dbidx-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Database> Open(const std::string& name, int64_t index_min_rows,
                                 const std::string& durability = "strict") {
    auto db = Database::Open(
        name, (dir_ / (name + ".db")).string(), durability, [] { return int64_t(1700000000000); }, true);
    EXPECT_TRUE(db.ok()) << db.error().message();
    if (!db.ok()) return nullptr;
    (*db)->SetIndexMinRows(index_min_rows);
    return std::move(db.value());
  }

  static void Write(Database& db, const std::string& sql) {
    std::vector<Element> elements;
    ASSERT_FALSE(ParseQuery(sql, elements)) << sql;
    std::vector<const Element*> ptrs;
    for (const Element& e : elements) {
      if (!std::holds_alternative<AtomicBegin>(e) && !std::holds_alternative<AtomicEnd>(e)) ptrs.push_back(&e);
    }
    std::vector<StatementResult> results;
    int64_t rows = 0;
    auto err = db.Write(ptrs, results, rows);
    ASSERT_FALSE(err) << sql << ": " << err->message;
  }

  // 4 writers at once, 3,000 rows of 3 KB each: about 48,000 WAL frames.
  static void WriteBlobs(Database& db) {
    Write(db, "CREATE ROWS TABLE blobs (w INT, i INT, body TEXT)");
    const std::string body(3000, 'b');
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 3000; i++) {
          Write(db, "INSERT INTO blobs (w, i, body) VALUES (" + std::to_string(w) + ", " + std::to_string(i) + ", '" +
                        body + "')");
        }
      });
    }
    for (auto& t : writers) t.join();
  }

  static SelectStmt ParseSelect(const std::string& sql) {
    std::vector<Element> elements;
    EXPECT_FALSE(ParseQuery(sql, elements)) << sql;
    EXPECT_EQ(elements.size(), 1u);
    auto* s = elements.empty() ? nullptr : std::get_if<SelectStmt>(&elements.front());
    return s ? *s : SelectStmt{};
  }

  static std::vector<std::string> Rows(Database& db, const std::string& sql) {
    StatementResult out;
    auto err = db.Read(ParseSelect(sql), out);
    EXPECT_FALSE(err) << sql << ": " << (err ? err->message : "");
    std::vector<std::string> rows;
    for (const auto& row : out.rows) {
      std::string line;
      for (const auto& cell : row) line += (line.empty() ? "" : "|") + cell.value_or("NULL");
      rows.push_back(line);
    }
    return rows;
  }

  static std::string Plan(Database& db, const std::string& sql) {
    std::vector<std::string> plan;
    auto err = db.Explain(ParseSelect(sql), plan);
    EXPECT_FALSE(err) << sql;
    std::string text;
    for (const std::string& p : plan) text += p + "\n";
    return text;
  }

  // Jobs with ties, NULLs, updated rows and tombstones.
  static void Fill(Database& db) {
    Write(db, "CREATE ROWS TABLE jobs (job_id TEXT, state TEXT, due_at INT, grp TEXT, UNIQUE (job_id))");
    const char* states[] = {"pending", "running", "done"};
    for (int batch = 0; batch < 6; batch++) {
      std::string sql = "ATOMIC INSERT INTO jobs (job_id, state, due_at, grp) VALUES ";
      for (int i = batch * 20; i < batch * 20 + 20; i++) {
        std::string due = i % 9 == 0 ? "NULL" : std::to_string((i * 37) % 60);
        if (i > batch * 20) sql += ", ";
        sql += "('j" + std::to_string(i) + "', '" + states[i % 3] + "', " + due + ", 'g" + std::to_string(i % 4) + "')";
      }
      Write(db, sql + "; END ATOMIC");
    }
    Write(db, "UPDATE jobs SET state = 'pending' WHERE grp = 'g1' AND due_at < 20");
    Write(db, "DELETE FROM jobs WHERE state = 'running' AND grp = 'g2'");
  }

  std::filesystem::path dir_;
};

const char* kReads[] = {
    "SELECT job_id FROM jobs WHERE state = 'pending' AND due_at <= 30 ORDER BY due_at LIMIT 1",
    "SELECT job_id, due_at FROM jobs WHERE state = 'pending' AND due_at <= 30 ORDER BY due_at",
    "SELECT job_id, due_at FROM jobs WHERE state = 'pending' ORDER BY due_at DESC",
    "SELECT job_id, due_at FROM jobs WHERE state = 'pending' AND due_at > 10 ORDER BY due_at DESC LIMIT 5 OFFSET 2",
    "SELECT job_id FROM jobs WHERE grp = 'g1' LIMIT 3 OFFSET 2",
    "SELECT job_id, x_rev FROM jobs WHERE grp = 'g3'",
    "SELECT count(*) FROM jobs WHERE state = 'done'",
    "SELECT job_id FROM jobs WHERE due_at > 10 AND due_at < 40",
    "SELECT job_id, grp, due_at FROM jobs ORDER BY grp, due_at DESC",
    "SELECT job_id FROM jobs WHERE state = 'pending' AND grp = 'g1' ORDER BY due_at",
    "SELECT job_id, grp FROM jobs ORDER BY grp CASE INSENSITIVE DESC, job_id LIMIT 7 OFFSET 3",
    "SELECT job_id FROM jobs WHERE state = 'done' ORDER BY job_id CASE INSENSITIVE LIMIT 4",
};

// Reads the table itself serves in its order: they never make an index.
const char* kWholeTableReads[] = {
    "SELECT x_rev FROM jobs LIMIT 1 OFFSET 50",
    "SELECT job_id FROM jobs WHERE state <> 'done'",
};

TEST_F(DatabaseTest, AnswersAreTheSameWithAndWithoutIndexes) {
  auto plain = Open("plain", 0);
  auto indexed = Open("indexed", 1);
  ASSERT_TRUE(plain && indexed);
  Fill(*plain);
  Fill(*indexed);
  for (const char* sql : kReads) {
    // The first read makes the index; the second is served by it.
    std::vector<std::string> before = Rows(*indexed, sql);
    ASSERT_NE(Plan(*indexed, sql).find("ix_jobs_"), std::string::npos) << sql << "\n" << Plan(*indexed, sql);
    EXPECT_EQ(Rows(*indexed, sql), Rows(*plain, sql)) << sql;
    EXPECT_EQ(before, Rows(*plain, sql)) << sql;
    EXPECT_EQ(Plan(*plain, sql).find("ix_"), std::string::npos) << sql;
  }
  // An index made for another read (x_deleted first) would serve these out
  // of order and with a sort.
  Rows(*indexed, "SELECT job_id FROM jobs WHERE due_at > 10");
  for (const char* sql : kWholeTableReads) {
    EXPECT_EQ(Rows(*indexed, sql), Rows(*plain, sql)) << sql;
    EXPECT_EQ(Plan(*indexed, sql), "SCAN u_jobs\n") << sql;
  }
}

// Plain reads give rows in the order they were inserted, whatever was
// written since: updates, upserts and deletes of other rows, a restart; ties
// of an ORDER BY and LIMIT/OFFSET pages follow the same order, with an index
// or without. Feeds still follow x_rev.
TEST_F(DatabaseTest, PlainReadsKeepInsertionOrder) {
  auto order_of = [](Database& db, const std::string& where) { return Rows(db, "SELECT k FROM t" + where); };
  const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
  {
    auto db = Open("order", 1);
    ASSERT_TRUE(db);
    Write(*db, "CREATE ROWS TABLE t (k TEXT, grp TEXT, n INT, UNIQUE (k))");
    for (const std::string& k : all) Write(*db, "INSERT INTO t (k, grp, n) VALUES ('" + k + "', 'g', 1)");
    Write(*db, "UPDATE t SET n = 2 WHERE k = 'a'");
    Write(*db, "INSERT INTO t (k, grp, n) VALUES ('b', 'g', 3) ON CONFLICT (k) DO UPDATE SET n = 3");
    Write(*db, "ATOMIC UPDATE t SET grp = 'h' WHERE k = 'c'; UPDATE t SET grp = 'g' WHERE k = 'c'; END ATOMIC");
    EXPECT_EQ(order_of(*db, ""), all);
    EXPECT_EQ(Rows(*db, "SELECT k, x_deleted, x_rev FROM t WHERE x_rev > 0"),
              (std::vector<std::string>{"d|f|4", "e|f|5", "a|f|6", "b|f|7", "c|f|9"}));
  }
  auto db = Open("order", 1);
  ASSERT_TRUE(db);
  Write(*db, "DELETE FROM t WHERE k = 'd'");
  Write(*db, "INSERT INTO t (k, grp, n) VALUES ('d', 'g', 1)");
  const std::vector<std::string> now = {"a", "b", "c", "e", "d"};
  for (int pass = 0; pass < 2; pass++) {  // the first read makes the indexes the second uses
    SCOPED_TRACE(pass);
    EXPECT_EQ(order_of(*db, ""), now);
    EXPECT_EQ(order_of(*db, " WHERE grp = 'g'"), now);
    EXPECT_EQ(order_of(*db, " WHERE grp = 'g' LIMIT 2 OFFSET 2"), (std::vector<std::string>{"c", "e"}));
    EXPECT_EQ(order_of(*db, " WHERE grp = 'g' ORDER BY n"), (std::vector<std::string>{"c", "e", "d", "a", "b"}));
    EXPECT_EQ(order_of(*db, " WHERE n < 3 ORDER BY n DESC"), (std::vector<std::string>{"a", "c", "e", "d"}));
  }
  EXPECT_NE(Plan(*db, "SELECT k FROM t WHERE grp = 'g'").find("ix_t_"), std::string::npos);
}

// A file of the server that kept plain reads in x_rev order recorded
// indexes ending in x_rev: they go on open, and the read that wants one
// makes the index it needs now.
TEST_F(DatabaseTest, IndexesEndingInTheRevisionGoOnOpen) {
  const std::string sql = "SELECT job_id FROM jobs WHERE grp = 'g2'";
  const std::string path = (dir_ / "old.db").string();
  std::vector<std::string> want;
  {
    auto db = Open("old", 0);
    ASSERT_TRUE(db);
    Fill(*db);
    want = Rows(*db, sql);
  }
  {
    auto raw = SqliteConn::Open(path, false);
    ASSERT_TRUE(raw.ok());
    ASSERT_FALSE(
        (*raw)->Exec("CREATE INDEX \"ix_jobs_1\" ON \"u_jobs\" (\"c_grp\", x_deleted, x_rev);"
                     "INSERT INTO _dv_indexes (name, tbl, incarnation, terms) VALUES ('ix_jobs_1', 'jobs', 1,"
                     " '\"c_grp\", x_deleted, x_rev')"));
  }
  auto db = Open("old", 1);
  ASSERT_TRUE(db);
  EXPECT_EQ(Plan(*db, sql).find("ix_jobs_"), std::string::npos) << Plan(*db, sql);
  EXPECT_EQ(Rows(*db, sql), want);
  EXPECT_NE(Plan(*db, sql).find("ix_jobs_"), std::string::npos) << Plan(*db, sql);
  EXPECT_EQ(Plan(*db, sql).find("TEMP B-TREE"), std::string::npos) << Plan(*db, sql);
  EXPECT_EQ(Rows(*db, sql), want);
}

TEST_F(DatabaseTest, OrderKeepsNullsLastAscendingAndFirstDescending) {
  auto db = Open("nulls", 1);
  ASSERT_TRUE(db);
  Write(*db, "CREATE ROWS TABLE t (k TEXT, n INT)");
  Write(*db, "ATOMIC INSERT INTO t (k, n) VALUES ('a', 2), ('b', NULL), ('c', 1), ('d', 3); END ATOMIC");
  for (int pass = 0; pass < 2; pass++) {  // before the index is made and after
    EXPECT_EQ(Rows(*db, "SELECT k FROM t WHERE k > 'a' ORDER BY n"), (std::vector<std::string>{"c", "d", "b"}));
    EXPECT_EQ(Rows(*db, "SELECT k FROM t WHERE k > 'a' ORDER BY n DESC"), (std::vector<std::string>{"b", "d", "c"}));
    EXPECT_EQ(Rows(*db, "SELECT k FROM t WHERE n >= 1 ORDER BY n DESC"), (std::vector<std::string>{"d", "a", "c"}));
  }
}

TEST_F(DatabaseTest, SmallTablesAndUniqueLookupsMakeNoIndex) {
  auto db = Open("small", 1000);
  ASSERT_TRUE(db);
  Fill(*db);
  const std::string sql = "SELECT job_id FROM jobs WHERE state = 'pending' ORDER BY due_at";
  Rows(*db, sql);
  EXPECT_EQ(Plan(*db, sql).find("ix_"), std::string::npos);

  db->SetIndexMinRows(1);
  Rows(*db, "SELECT state FROM jobs WHERE job_id = 'j7'");
  EXPECT_EQ(Plan(*db, "SELECT state FROM jobs WHERE job_id = 'j7'").find("ix_"), std::string::npos);
}

TEST_F(DatabaseTest, IndexesAreMadeAgainOnOpenAndForgottenWithTheirTable) {
  const std::string sql = "SELECT job_id FROM jobs WHERE grp = 'g2' ORDER BY due_at";
  const std::string path = (dir_ / "kept.db").string();
  {
    auto db = Open("kept", 1);
    ASSERT_TRUE(db);
    Fill(*db);
    Rows(*db, sql);
    ASSERT_NE(Plan(*db, sql).find("ix_jobs_"), std::string::npos);
  }
  {
    // A copy of the file that lost the index itself.
    auto raw = SqliteConn::Open(path, false);
    ASSERT_TRUE(raw.ok());
    ASSERT_FALSE((*raw)->Exec("DROP INDEX \"ix_jobs_1\""));
  }
  {
    auto db = Open("kept", 0);
    ASSERT_TRUE(db);
    EXPECT_NE(Plan(*db, sql).find("ix_jobs_1"), std::string::npos) << Plan(*db, sql);
    Write(*db, "DROP TABLE jobs");
    Write(*db, "CREATE ROWS TABLE jobs (job_id TEXT, grp TEXT, due_at INT)");
    EXPECT_EQ(Plan(*db, sql).find("ix_"), std::string::npos) << Plan(*db, sql);
  }
  auto db = Open("kept", 0);
  ASSERT_TRUE(db);
  EXPECT_EQ(Plan(*db, sql).find("ix_"), std::string::npos);
  EXPECT_TRUE(Rows(*db, sql).empty());
}

TEST_F(DatabaseTest, WalStaysBoundedUnderSteadyWrites) {
  auto db = Open("wal", 0, "relaxed");
  ASSERT_TRUE(db);
  WriteBlobs(*db);
  // About 48,000 frames were written; without checkpoints the WAL holds them
  // all (near 200 MB).
  auto wal = std::filesystem::file_size(dir_ / "wal.db-wal");
  EXPECT_LT(wal, uintmax_t(20000) * (4096 + 24)) << wal;
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM blobs"), std::vector<std::string>{"12000"});
}

// A checkpoint pass that stalls (a busy disk's syncs) while relaxed writers
// go on: without a hold on the writers its WAL passes 25,000 frames within
// a second or two.
TEST_F(DatabaseTest, WritersWaitForAStalledCheckpointRatherThanGrowTheWal) {
  // Declared before the database: its checkpointer may still be in the hook.
  const auto wal_path = dir_ / "stall.db-wal";
  const uintmax_t frame = 4096 + 24;
  std::atomic<bool> stalled{false};
  auto db = Open("stall", 0, "relaxed");
  ASSERT_TRUE(db);
  db->SetBeforeCheckpointPass([&] {
    if (stalled.exchange(true)) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until && std::filesystem::file_size(wal_path, ec) < 25000 * frame) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  WriteBlobs(*db);
  EXPECT_TRUE(stalled.load());
  auto wal = std::filesystem::file_size(wal_path);
  EXPECT_LT(wal, 20000 * frame) << wal;
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM blobs"), std::vector<std::string>{"12000"});
}

// The server's own bookkeeping (revision counter, sequences) costs a commit
// no page: SQLite's count of WAL frames for a run of commits, each alone in
// its group, against what their rows and the rows' indexes need.
TEST_F(DatabaseTest, CommitsWriteOnlyTheirRowsPages) {
  auto db = Open("pages", 0);
  ASSERT_TRUE(db);
  Write(*db, "CREATE ROWS TABLE counters (name TEXT, n INT, UNIQUE (name))");
  Write(*db, "CREATE ROWS TABLE events (kind TEXT, dedupe TEXT, UNIQUE (dedupe))");
  Write(*db, "CREATE TABLE health (cpu INT) WITH (RETENTION 30 d)");
  Write(*db, "CREATE TABLE logs (line TEXT) WITH (RETENTION 14 d)");
  Write(*db, "INSERT INTO counters (name, n) VALUES ('c', 0)");
  struct Case {
    const char* what;
    std::function<std::string(int)> sql;
    // Pages the rows need, with a little room for b-tree splits.
    double max_frames;
  } cases[] = {
      // The counter row and its x_rev index; the event row, its xid, x_rev and unique indexes.
      {"an update and an event",
       [](int i) {
         return "ATOMIC UPDATE counters SET n = " + std::to_string(i) +
                " WHERE name = 'c'; INSERT INTO events (kind, dedupe) VALUES ('bumped', 'k" + std::to_string(i) +
                "'); END ATOMIC";
       },
       6.5},
      // Each row and its three indexes (entity and time, sequence, age).
      {"two retention rows",
       [](int i) {
         std::string ts = std::to_string(1700000000000 - i);
         return "ATOMIC INSERT INTO health (entity, ts, cpu) VALUES ('n1', " + ts +
                ", 5); INSERT INTO logs (entity, ts, line) VALUES ('n1', " + ts + ", 'up'); END ATOMIC";
       },
       8.5},
  };
  constexpr int kCommits = 200;
  for (const Case& c : cases) {
    int64_t before = db->WalFramesWritten();
    for (int i = 1; i <= kCommits; i++) Write(*db, c.sql(i));
    double per_commit = double(db->WalFramesWritten() - before) / kCommits;
    EXPECT_LE(per_commit, c.max_frames) << c.what;
    EXPECT_GT(per_commit, 1) << c.what;  // the count is real
  }
}

// The revision counter is kept by the rows: after a restart it goes on from
// the highest x_rev (a tombstone's too), and the revisions of a dropped
// table are never handed out again.
TEST_F(DatabaseTest, RevisionCounterGoesOnAfterReopen) {
  {
    auto db = Open("rev", 0);
    ASSERT_TRUE(db);
    Write(*db, "CREATE ROWS TABLE a (v INT)");
    Write(*db, "CREATE ROWS TABLE b (v INT)");
    Write(*db, "INSERT INTO a (v) VALUES (1), (2)");
    Write(*db, "INSERT INTO b (v) VALUES (3)");
    Write(*db, "DELETE FROM b WHERE v = 3");  // a tombstone with x_rev 4
  }
  {
    auto db = Open("rev", 0);
    ASSERT_TRUE(db);
    Write(*db, "INSERT INTO a (v) VALUES (5)");
    EXPECT_EQ(Rows(*db, "SELECT max(x_rev) FROM a"), std::vector<std::string>{"5"});
    Write(*db, "INSERT INTO b (v) VALUES (6)");
    Write(*db, "DROP TABLE b");
  }
  auto db = Open("rev", 0);
  ASSERT_TRUE(db);
  Write(*db, "INSERT INTO a (v) VALUES (7)");
  EXPECT_EQ(Rows(*db, "SELECT v, x_rev FROM a WHERE v = 7"), std::vector<std::string>{"7|7"});
}

// A retention table's sequence never goes back, even when a sweep takes
// every row that carried it, nor after a restart.
TEST_F(DatabaseTest, RetentionSequenceOutlivesItsSweptRows) {
  const std::string old_ts = std::to_string(1700000000000 - int64_t(40) * 86400000);
  auto sync_seq = [](Database& db) {
    std::vector<Element> elements;
    EXPECT_FALSE(ParseQuery("SHOW SYNC FROM health", elements));
    StatementResult out;
    auto err = db.Read(elements.at(0), out);
    EXPECT_FALSE(err) << (err ? err->message : "");
    return out.rows.empty() ? std::string() : out.rows[0][2].value_or("NULL");
  };
  {
    auto db = Open("seq", 0);
    ASSERT_TRUE(db);
    Write(*db, "CREATE TABLE health (cpu INT) WITH (RETENTION 30 d)");
    for (int i = 0; i < 3; i++) Write(*db, "INSERT INTO health (entity, ts, cpu) VALUES ('n1', " + old_ts + ", 1)");
    EXPECT_EQ(sync_seq(*db), "3");
    EXPECT_FALSE(db->SweepRetention());
    EXPECT_EQ(Rows(*db, "SELECT count(*) FROM health"), std::vector<std::string>{"0"});
    EXPECT_EQ(sync_seq(*db), "3");
    Write(*db, "INSERT INTO health (entity, ts, cpu) VALUES ('n1', 1700000000000, 2)");
    EXPECT_EQ(sync_seq(*db), "4");
  }
  auto db = Open("seq", 0);
  ASSERT_TRUE(db);
  EXPECT_EQ(sync_seq(*db), "4");
  Write(*db, "INSERT INTO health (entity, ts, cpu) VALUES ('n1', 1700000000000, 3)");
  EXPECT_EQ(sync_seq(*db), "5");
}

}  // namespace
}  // namespace quarnel::dovrindb_server
