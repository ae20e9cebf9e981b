/*
 * Drives the database server's engine end to end through SQL text and checks rows, tags, SQLSTATE
 * codes and what survives a restart. Each test starts with a fresh data directory, an open engine
 * and an administrator session; statements go through Run, and the Ok, Fails and Column helpers
 * are built on it. The engine reads its time from the fixture's clock, so expiry is tested by
 * moving a number forward. Some tests go round the engine and open its SQLite files directly, to
 * look at storage or to prepare a state that SQL cannot produce. Where a test edits or deletes
 * files for the next open to find, the engine has to be closed first and opened again afterwards.
 */
#include "dovrin-db-server/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "dovrin-db-server/sql/catalogue.h"
#include "dovrin-db-server/sql/sqlite.h"
#include "dovrin-db-server/verifier.h"

namespace quarnel::dovrindb_server {
namespace {

// One day in milliseconds: 24 * 60 * 60 * 1000. The engine's clock counts in the same unit.
constexpr int64_t kDay = 86400000;

// Owns the directory, the clock, the engine and the default session of one test. SetUp opens the
// engine through Reopen, so a test that calls Reopen again gets the same options on the same
// files.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter keeps tests
    // of one process apart. A directory left by an earlier process with the same id is removed
    // before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("dbsql-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    Reopen();
  }
  void TearDown() override {
    // The engine goes before its directory, so that no file is still open or being written while
    // the tree is deleted.
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Options for the fixture's directory. The clock callback captures the fixture, so an engine
  // opened with these options must not outlive it. The sweep interval of 5 ms lets a test see
  // background expiry within moments.
  EngineOptions Options() {
    EngineOptions o;
    o.data_dir = dir_.string();
    o.admin_password = "admin-secret";
    o.now_millis = [this] { return now_.load(); };
    o.retention_sweep_millis = 5;
    return o;
  }
  void Reopen() {
    // The old engine must be gone before the new one opens, because a data directory admits one
    // server at a time.
    engine_.reset();
    auto e = Engine::Open(Options());
    // A failed assertion here returns from Reopen only, not from the calling test, and leaves
    // engine_ null.
    ASSERT_TRUE(e.ok()) << e.error().message();
    engine_ = std::move(e.value());
    // The session is rebuilt too, so channels listened to before a reopen are forgotten. Its id,
    // 1, is the one that session termination is expected to spare.
    admin_ = SessionState{1, "dovrin", "dovrin", true, {}};
  }

  // Executes sql in the given session, or in the administrator's when none is passed. The outcome
  // can hold both an error and the results of statements that finished before it.
  QueryOutcome Run(std::string_view sql, SessionState* s = nullptr) { return engine_->Execute(s ? *s : admin_, sql); }
  // Runs sql and expects success; returns the last result.
  StatementResult Ok(std::string_view sql, SessionState* s = nullptr) {
    QueryOutcome o = Run(sql, s);
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and so cannot be
    // used in a function that returns one. After a failure the caller goes on with whatever result
    // there is, perhaps an empty one.
    EXPECT_FALSE(o.error) << sql << ": " << (o.error ? o.error->message : "");
    return o.results.empty() ? StatementResult{} : o.results.back();
  }
  // Runs sql and expects an error, which it returns. On unexpected success the caller gets a
  // default SqlError, so its check of the code fails as a plain mismatch instead of reading an
  // empty optional.
  SqlError Fails(std::string_view sql, SessionState* s = nullptr) {
    QueryOutcome o = Run(sql, s);
    EXPECT_TRUE(o.error) << sql;
    return o.error.value_or(SqlError{});
  }
  // The cells of one column of a select.
  std::vector<std::string> Column(std::string_view sql, size_t col = 0) {
    std::vector<std::string> out;
    // The loop binds to a member of the temporary that Ok returns, which keeps the whole result
    // alive until the loop ends. NULL becomes the text NULL, so a cell holding that very text
    // would look the same.
    for (auto& row : Ok(sql).rows) out.push_back(row.at(col).value_or("NULL"));
    return out;
  }

  // Rows in the table's storage, tombstones and expired rows included.
  int64_t StoredRows(const std::string& table) {
    // Opens a second connection to the database file while the engine is running, and counts
    // without the engine's filters. User tables are stored under the prefix u_. Any failure gives
    // -1, which no real count can be, so a polling caller can simply try again.
    auto conn = SqliteConn::Open((dir_ / "databases" / "dovrin.db").string(), false);
    if (!conn.ok()) return -1;
    auto s = (*conn)->Prepare("SELECT count(*) FROM \"u_" + table + "\"");
    if (!s.ok() || (*s)->Step() != SQLITE_ROW) return -1;
    return (*s)->Int(0);
  }

  std::filesystem::path dir_;
  // Milliseconds, moved only by tests. Atomic because the engine's background work may read the
  // clock while a test changes it.
  std::atomic<int64_t> now_{1700000000000};
  std::unique_ptr<Engine> engine_;
  SessionState admin_;
  // Shared by all tests of the process, as each test has its own fixture object and a plain member
  // would start from 0 every time.
  static inline int counter_ = 0;
};

TEST_F(EngineTest, NewDataDirectoryNeedsAdminPassword) {
  EngineOptions o;
  // A path of its own, because the fixture's directory already has an administrator and a running
  // engine.
  o.data_dir = (dir_ / "other").string();
  auto e = Engine::Open(o);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find("password"), std::string::npos);
}

TEST_F(EngineTest, DataDirectoryHasOneServer) {
  auto second = Engine::Open(Options());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("in use"), std::string::npos);
  // Close alone must release the directory: the engine object still exists when the next line
  // opens another on the same files.
  engine_->Close();
  EXPECT_TRUE(Engine::Open(Options()).ok());
}

// A database whose file went missing is an error, not a new empty database.
TEST_F(EngineTest, MissingDatabaseFileIsNotRecreated) {
  Ok("CREATE ROWS TABLE t (a TEXT)");
  engine_.reset();
  // SQLite keeps recent writes in the -wal file and its index in -shm, so all three names are
  // cleared. Removing a file that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(dir_ / "databases" / (std::string("dovrin.db") + suffix));
  auto e = Engine::Open(Options());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find("dovrin"), std::string::npos);
  // A refused open must not leave a new file behind, or the following open would find an empty
  // database and accept it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "databases" / "dovrin.db"));
}

// One thread commits pairs of rows while the main thread counts them. Since each batch adds two
// rows, an odd count would mean that a reader saw a batch between its statements.
TEST_F(EngineTest, ReadersNeverSeeHalfABatch) {
  Ok("CREATE ROWS TABLE t (k INT)");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer has a session of its own, because the main thread is using admin_ at the same
    // time.
    SessionState s{2, "dovrin", "dovrin", true, {}};
    for (int i = 0; i < 200; ++i) {
      engine_->Execute(s, "ATOMIC INSERT INTO t (k) VALUES (" + std::to_string(i) + "); INSERT INTO t (k) VALUES (" +
                              std::to_string(i) + "); END ATOMIC");
    }
    done = true;
  });
  int reads = 0;
  // The second condition forces at least one read even if the writer has finished before the loop
  // begins.
  while (!done || reads == 0) {
    auto rows = Ok("SELECT count(*) FROM t").rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::stoll(*rows[0][0]) % 2, 0);
    ++reads;
  }
  writer.join();
  // 200 batches of two rows each.
  EXPECT_EQ(Column("SELECT count(*) FROM t"), std::vector<std::string>{"400"});
}

TEST_F(EngineTest, AdministratorAndItsDatabaseExist) {
  auto v = engine_->Verifier("dovrin");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->iterations, 4096);
  // The same password, salt and iteration count must give the same keys. The plain password cannot
  // be read back, so recomputing is how the stored verifier is checked.
  ScramVerifier again = MakeVerifier("admin-secret", v->salt, v->iterations);
  EXPECT_EQ(again.stored_key, v->stored_key);
  EXPECT_EQ(again.server_key, v->server_key);
  EXPECT_NE(MakeVerifier("other", v->salt, 4096).stored_key, v->stored_key);
  EXPECT_FALSE(engine_->Verifier("nobody"));

  bool admin = false;
  // Authorize returns an error or nothing, so an empty result means access is granted. Whether the
  // login is an administrator comes back through the last argument.
  EXPECT_FALSE(engine_->Authorize("dovrin", "dovrin", admin));
  EXPECT_TRUE(admin);
  auto missing = engine_->Authorize("dovrin", "nope", admin);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->sqlstate, "3D000");
  EXPECT_NE(missing->message.find("no such database"), std::string::npos);

  // A reopened directory keeps its logins and needs no password.
  engine_.reset();
  EngineOptions o = Options();
  o.admin_password.clear();
  auto e = Engine::Open(o);
  ASSERT_TRUE(e.ok()) << e.error().message();
  // The same key as before shows that the login was kept and not made anew from the now empty
  // password.
  EXPECT_EQ(e.value()->Verifier("dovrin")->stored_key, v->stored_key);
}

TEST_F(EngineTest, RowsTableSystemColumns) {
  Ok("CREATE ROWS TABLE t (name TEXT, n INT, UNIQUE (name))");
  Ok("INSERT INTO t (name, n) VALUES ('a', 1), ('b', 2)");
  Ok("INSERT INTO t (name, n) VALUES ('c', 3)");
  auto rows = Ok("SELECT xid, x_rev, name, x_deleted FROM t").rows;
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> xids;
  int64_t last = 0;
  for (auto& r : rows) {
    xids.insert(*r[0]);
    // Row ids use the lower-case base32 alphabet: letters a to z and digits 2 to 7.
    EXPECT_EQ(r[0]->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    int64_t rev = std::stoll(*r[1]);
    // Starting last at 0 also requires the first revision to be at least 1, so that a feed from
    // cursor 0 misses no row.
    EXPECT_GT(rev, last);  // rows inserted one after another get rising revisions
    last = rev;
    EXPECT_EQ(*r[3], "f");
  }
  EXPECT_EQ(xids.size(), 3u);

  // An update gives the row a new x_rev above every other; a plain scan
  // keeps it where it was inserted, a feed offers it last.
  std::string xid_a = *rows[0][0];
  Ok("UPDATE t SET n = 10 WHERE xid = '" + xid_a + "'");
  EXPECT_EQ(Column("SELECT name FROM t"), (std::vector<std::string>{"a", "b", "c"}));
  // With revisions 1, 2 and 3 for a, b and c, the update moves a to 4, and 4 is last + 1.
  EXPECT_EQ(Column("SELECT max(x_rev) FROM t"), std::vector<std::string>{std::to_string(last + 1)});
  // Naming x_deleted together with a lower bound on x_rev makes the read a feed, ordered by
  // revision: b at 2, c at 3, a at 4.
  EXPECT_EQ(Column("SELECT name, x_deleted, x_rev FROM t WHERE x_rev > 0"), (std::vector<std::string>{"b", "c", "a"}));

  // A delete leaves a tombstone that plain reads never show and frees its unique value.
  Ok("DELETE FROM t WHERE name = 'b'");
  EXPECT_EQ(Column("SELECT name FROM t"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Column("SELECT count(*) FROM t"), std::vector<std::string>{"2"});
  // Possible although the old row named b is still stored, since the unique rule covers live rows
  // only.
  Ok("INSERT INTO t (name, n) VALUES ('b', 20)");
  EXPECT_EQ(Column("SELECT n FROM t WHERE name = 'b'"), std::vector<std::string>{"20"});

  // Old rows read NULL in an added column.
  Ok("ALTER TABLE t ADD COLUMN extra TEXT");
  EXPECT_EQ(Column("SELECT extra FROM t WHERE name = 'c'"), std::vector<std::string>{"NULL"});
  auto cols = Column("SHOW COLUMNS FROM t");
  // System columns come first, then the declared ones in order, then added ones. UNIQUE (name)
  // adds no column.
  EXPECT_EQ(cols, (std::vector<std::string>{"xid", "x_rev", "x_deleted", "name", "n", "extra"}));
}

// Each refused statement must give the SQLSTATE that PostgreSQL clients know for its kind of
// mistake.
TEST_F(EngineTest, StatementChecks) {
  Ok("CREATE ROWS TABLE t (name TEXT, n INT, f FLOAT64, b BYTES)");
  struct Case {
    std::string sql;
    std::string sqlstate;
  };
  // All cases run against the same table t, so a case must not change it. Values are not converted
  // between text and numbers in either direction. Of the two bad byte strings, the first has an
  // odd number of hex digits and the second has characters that are not hex. The server alone
  // writes xid and x_rev, and ts is a reserved column name even in a rows table, where it has no
  // role.
  const Case cases[] = {
      {"INSERT INTO t (n) VALUES ('12')", "42804"},
      {"INSERT INTO t (name) VALUES (12)", "42804"},
      {"INSERT INTO t (b) VALUES ('\\x0')", "22P02"},
      {"INSERT INTO t (b) VALUES ('\\xzz')", "22P02"},
      {"INSERT INTO t (xid) VALUES ('mine')", "428C9"},
      {"INSERT INTO t (nope) VALUES (1)", "42703"},
      {"INSERT INTO t (n, n) VALUES (1, 2)", "42701"},
      {"INSERT INTO missing (n) VALUES (1)", "42P01"},
      {"UPDATE t SET x_rev = 5", "428C9"},
      {"SELECT n FROM t WHERE n = 'x'", "42804"},
      {"SELECT n, count(*) FROM t", "42803"},
      {"CREATE ROWS TABLE t (a TEXT)", "42P07"},
      {"CREATE ROWS TABLE u (ts INT)", "42939"},
      {"CREATE ROWS TABLE u (a TEXT, UNIQUE (b))", "42703"},
      {"ALTER TABLE t ADD COLUMN n INT", "42701"},
      {"SHOW SYNC FROM t", "42809"},
      {"DOVRIN MARK REVISION 7 DOWN", "42704"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fails(c.sql).sqlstate, c.sqlstate) << c.sql;

  // The rows-table answer of SHOW SYNC is how clients pick the rows feed.
  EXPECT_NE(Fails("SHOW SYNC FROM t").message.find("x_rev"), std::string::npos);

  // A backslash is an ordinary character in SQL text and a doubled quote stands for one, so the
  // name stored is a\b'c. The integer is the smallest 64-bit value; its digits without the sign do
  // not fit the type, so the sign must be taken together with them.
  Ok("INSERT INTO t (name, n, f, b) VALUES ('a\\b''c', -9223372036854775808, 2, '\\x01abFF')");
  auto row = Ok("SELECT name, n, f, b FROM t").rows.at(0);
  EXPECT_EQ(*row[0], "a\\b'c");
  EXPECT_EQ(*row[1], "-9223372036854775808");
  // A FLOAT64 column accepts an integer literal, and a whole number is printed without a decimal
  // point.
  EXPECT_EQ(*row[2], "2");
  // Hex digits are read in either case and written in lower case.
  EXPECT_EQ(*row[3], "\\x01abff");
  // Byte strings are compared by value, so the case of the digits in the literal does not matter.
  EXPECT_EQ(Column("SELECT n FROM t WHERE b = '\\x01ABFF'").size(), 1u);
  EXPECT_TRUE(Column("SELECT n FROM t WHERE name = NULL").empty());  // NULL equals nothing
}

TEST_F(EngineTest, OrderLimitOffset) {
  Ok("CREATE ROWS TABLE t (k TEXT, n INT)");
  // Insertion order differs from the order of n, and b has no n, so every sort and filter below
  // gives a distinct answer.
  Ok("INSERT INTO t (k, n) VALUES ('a', 3), ('b', NULL), ('c', 1), ('d', 2)");
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  // NULL sorts after all numbers, so ascending n gives c, d, a, b and descending puts b first. A
  // NULL satisfies no comparison: n <> 3 leaves out b as well as a. An offset close to the end
  // returns what is left, here d alone for OFFSET 3. The maximum over no rows is still one row,
  // holding NULL.
  const Case cases[] = {
      {"SELECT k FROM t", {"a", "b", "c", "d"}},
      {"SELECT k FROM t ORDER BY n", {"c", "d", "a", "b"}},
      {"SELECT k FROM t ORDER BY n DESC", {"b", "a", "d", "c"}},
      {"SELECT k FROM t ORDER BY k CASE INSENSITIVE", {"a", "b", "c", "d"}},
      {"SELECT k FROM t LIMIT 2", {"a", "b"}},
      {"SELECT k FROM t LIMIT 2 OFFSET 3", {"d"}},
      {"SELECT k FROM t OFFSET 1", {"b", "c", "d"}},
      {"SELECT k FROM t LIMIT 0", {}},
      {"SELECT k FROM t WHERE n >= 2 AND n < 3", {"d"}},
      {"SELECT k FROM t WHERE n <> 3", {"c", "d"}},
      {"SELECT k FROM t WHERE k > 'a' AND k <= 'c'", {"b", "c"}},
      {"SELECT count(*) FROM t WHERE n > 1", {"2"}},
      {"SELECT max(k) FROM t", {"d"}},
      {"SELECT max(n) FROM t WHERE k = 'zz'", {"NULL"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Column(c.sql), c.want) << c.sql;
}

// Folded as CASE INSENSITIVE rules fold, beyond ASCII too; ties keep the
// table's order in both directions unless a later key settles them.
TEST_F(EngineTest, OrderCaseInsensitive) {
  Ok("CREATE ROWS TABLE t (k TEXT, n INT)");
  // The values of n number the rows in insertion order, so the results show how ties between equal
  // folded keys are settled.
  Ok("INSERT INTO t (k, n) VALUES ('b', 1), ('Éclair', 2), ('A', 3), ('a', 4), ('éCLAIR', 5), (NULL, 6), ('_', 7)");
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  // Folding goes to lower case: the underscore (0x5F) then sorts before a (0x61), whereas
  // upper-case folding would put it after A (0x41). Hence row 7 comes first, then the ties 3, 4,
  // then 1, then the ties 2, 5, and the NULL in row 6 last. Descending reverses the groups but
  // keeps 2 before 5 and 3 before 4; adding n DESC swaps both pairs. The plain sort goes by bytes,
  // so A, underscore and a come out as 3, 7, 4.
  const Case cases[] = {
      {"SELECT n FROM t ORDER BY k CASE INSENSITIVE", {"7", "3", "4", "1", "2", "5", "6"}},
      {"SELECT n FROM t ORDER BY k CASE INSENSITIVE DESC", {"6", "2", "5", "1", "3", "4", "7"}},
      {"SELECT n FROM t ORDER BY k CASE INSENSITIVE DESC, n DESC", {"6", "5", "2", "1", "4", "3", "7"}},
      {"SELECT n FROM t ORDER BY k CASE INSENSITIVE ASC LIMIT 2 OFFSET 1", {"3", "4"}},
      {"SELECT n FROM t ORDER BY k", {"3", "7", "4", "1", "2", "5", "6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Column(c.sql), c.want) << c.sql;
  // CASE is only valid when followed by INSENSITIVE.
  EXPECT_EQ(Fails("SELECT n FROM t ORDER BY k CASE").sqlstate, "42601");
}

// Covers unique rules of one and of several columns, with and without folding, and the upserts
// that rely on them.
TEST_F(EngineTest, UniqueRulesAndUpsert) {
  Ok("CREATE ROWS TABLE users (username TEXT, role TEXT, UNIQUE (username) CASE INSENSITIVE)");
  Ok("CREATE ROWS TABLE pairs (a TEXT, b TEXT, c TEXT, UNIQUE (a, b))");
  Ok("INSERT INTO users (username, role) VALUES ('Bob', 'viewer')");
  SqlError dup = Fails("INSERT INTO users (username, role) VALUES ('bOB', 'admin')");
  EXPECT_EQ(dup.sqlstate, "23505");
  EXPECT_NE(dup.message.find("unique constraint"), std::string::npos);
  EXPECT_EQ(dup.message.find("bOB"), std::string::npos);  // never the value
  // The two new rows collide with each other, not with a stored one, so the first must be undone
  // when the second fails.
  Fails("INSERT INTO users (username) VALUES ('ÉMILE'), ('émile')");
  EXPECT_EQ(Column("SELECT count(*) FROM users"), std::vector<std::string>{"1"});  // nothing of the failed insert

  // ON CONFLICT finds the row by the folded value and keeps its xid.
  std::string xid = Column("SELECT xid FROM users")[0];
  Ok("INSERT INTO users (username, role) VALUES ('BOB', 'admin') ON CONFLICT (username) DO UPDATE SET role = 'admin'");
  auto rows = Ok("SELECT xid, username, role FROM users").rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], xid);
  // The conflict updates only the columns named in SET, so the original spelling stays and the BOB
  // of the insert is dropped.
  EXPECT_EQ(*rows[0][1], "Bob");
  EXPECT_EQ(*rows[0][2], "admin");
  // ON CONFLICT must name the columns of an existing unique rule. The statement is refused
  // although x collides with nothing.
  EXPECT_EQ(Fails("INSERT INTO users (username) VALUES ('x') ON CONFLICT (role) DO UPDATE SET role = 'y'").sqlstate,
            "42P10");

  // Multi-column rules compare the tuple; case counts without CASE INSENSITIVE; NULLs never collide.
  Ok("INSERT INTO pairs (a, b) VALUES ('1', '1'), ('1', '2'), ('2', '1'), ('A', 'a'), ('a', 'a')");
  Ok("INSERT INTO pairs (a, b) VALUES (NULL, '1'), (NULL, '1')");
  EXPECT_EQ(Fails("INSERT INTO pairs (a, b) VALUES ('1', '2')").sqlstate, "23505");
  // The conflict columns match the rule as a set, so (b, a) finds the rule on (a, b). The value x
  // would be stored only if the row were new; here the stored row gets y.
  Ok("INSERT INTO pairs (a, b, c) VALUES ('1', '2', 'x') ON CONFLICT (b, a) DO UPDATE SET c = 'y'");
  EXPECT_EQ(Column("SELECT c FROM pairs WHERE a = '1' AND b = '2'"), std::vector<std::string>{"y"});
  // An update onto another row's tuple is a violation too.
  EXPECT_EQ(Fails("UPDATE pairs SET b = '1' WHERE a = '1' AND b = '2'").sqlstate, "23505");

  // The settings upsert, first as an insert, then as an update.
  Ok("CREATE ROWS TABLE settings (skey TEXT, sval TEXT, UNIQUE (skey))");
  // Both passes run the same statement apart from the value, so the row must be absent the first
  // time and found the second. The key contains a quote to check that the lookup uses the
  // unescaped value.
  for (const char* v : {"one", "two"}) {
    Ok(std::string("INSERT INTO settings (skey, sval) VALUES ('k''q', '") + v +
       "') ON CONFLICT (skey) DO UPDATE SET sval = '" + v + "'");
  }
  EXPECT_EQ(Column("SELECT sval FROM settings WHERE skey = 'k''q'"), std::vector<std::string>{"two"});
}

TEST_F(EngineTest, UniqueRuleAddedToATableWithRows) {
  Ok("CREATE ROWS TABLE m (org TEXT, name TEXT, UNIQUE (org, name))");
  // Used only by the case below that adds a unique rule to a retention table.
  Ok("CREATE TABLE r (v INT) WITH (RETENTION 30 d)");
  // Ann and aNN are equal once folded but differ in org, so the rule on (org, name) accepts both.
  Ok("INSERT INTO m (org, name) VALUES ('a', 'Ann'), ('b', 'aNN'), ('c', 'cat')");

  // Live rows that break the rule refuse it, and the table goes on without it.
  SqlError refused = Fails("ALTER TABLE m ADD UNIQUE (name) CASE INSENSITIVE");
  EXPECT_EQ(refused.sqlstate, "23505");
  EXPECT_EQ(refused.message.find("Ann"), std::string::npos);  // never the value
  // Accepted beside cat, which shows that the refused rule left no trace.
  Ok("INSERT INTO m (org, name) VALUES ('d', 'CAT')");

  // Tombstones break no rule.
  Ok("DELETE FROM m WHERE org = 'b'");
  Ok("DELETE FROM m WHERE org = 'd'");
  // The live rows are now Ann and cat, which do not collide, so the same statement as before
  // succeeds.
  EXPECT_EQ(Ok("ALTER TABLE m ADD UNIQUE (name) CASE INSENSITIVE").tag, "ALTER TABLE");
  // The pair (e, ANN) is new to the rule on (org, name), so only the added rule can refuse it.
  EXPECT_EQ(Fails("INSERT INTO m (org, name) VALUES ('e', 'ANN')").sqlstate, "23505");
  Ok("INSERT INTO m (org, name) VALUES ('b', 'bob')");
  // BOB folds to the stored bob, so the added rule also serves as an ON CONFLICT target. The row
  // is updated to org y and keeps its name.
  Ok("INSERT INTO m (org, name) VALUES ('z', 'BOB') ON CONFLICT (name) DO UPDATE SET org = 'y'");
  EXPECT_EQ(Column("SELECT org FROM m WHERE name = 'bob'"), std::vector<std::string>{"y"});
  // The rule of the table's creation still holds beside it.
  EXPECT_EQ(Fails("INSERT INTO m (org, name) VALUES ('a', 'Ann')").sqlstate, "23505");

  // Kept across a restart.
  Reopen();
  // The stored cat is matched by folding, so the rule came back with its case handling and not
  // merely with its columns.
  EXPECT_EQ(Fails("INSERT INTO m (org, name) VALUES ('e', 'Cat')").sqlstate, "23505");
  Ok("INSERT INTO m (org, name) VALUES ('e', 'eve')");

  struct Case {
    std::string sql;
    std::string sqlstate;
  };
  // In order: an unknown table, an unknown column, a column named twice, a rule that exists
  // already, a retention table, which takes no unique rules, and a column list without
  // parentheses.
  const Case cases[] = {
      {"ALTER TABLE missing ADD UNIQUE (name)", "42P01"}, {"ALTER TABLE m ADD UNIQUE (nope)", "42703"},
      {"ALTER TABLE m ADD UNIQUE (org, org)", "42701"},   {"ALTER TABLE m ADD UNIQUE (name) CASE INSENSITIVE", "42710"},
      {"ALTER TABLE r ADD UNIQUE (v)", "0A000"},          {"ALTER TABLE m ADD UNIQUE name", "42601"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fails(c.sql).sqlstate, c.sqlstate) << c.sql;
}

// Covers ATOMIC blocks and guarded writes. A write is guarded when its WHERE gives both xid and
// x_rev; if no row matches, it is an error instead of a count of zero.
TEST_F(EngineTest, AtomicBatchIsAllOrNothing) {
  Ok("CREATE ROWS TABLE t (k TEXT, v INT, UNIQUE (k))");
  Ok("INSERT INTO t (k, v) VALUES ('a', 1)");
  auto rev = Column("SELECT x_rev FROM t")[0];

  // A failing middle statement undoes the statements before it and stops those after it.
  SqlError err = Fails(
      "ATOMIC INSERT INTO t (k, v) VALUES ('b', 2); INSERT INTO t (k, v) VALUES ('a', 3); "
      "INSERT INTO t (k, v) VALUES ('c', 4); END ATOMIC");
  EXPECT_EQ(err.sqlstate, "23505");
  EXPECT_EQ(Column("SELECT k FROM t"), std::vector<std::string>{"a"});

  // A guarded update whose revision moved on fails the whole batch.
  std::string xid = Column("SELECT xid FROM t")[0];
  // Adding 100 gives a revision the row does not have. The insert before it is valid and has to be
  // undone with it.
  QueryOutcome o = Run("ATOMIC INSERT INTO t (k, v) VALUES ('b', 2); UPDATE t SET v = 9 WHERE xid = '" + xid +
                       "' AND x_rev = " + std::to_string(std::stoll(rev) + 100) + "; END ATOMIC");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->sqlstate, "40001");
  EXPECT_NE(o.error->message.find("CAS precondition"), std::string::npos);
  // No result is reported for the insert either, since it did not take effect.
  EXPECT_TRUE(o.results.empty());
  EXPECT_EQ(Column("SELECT k FROM t"), std::vector<std::string>{"a"});
  // The guard works outside a block and for DELETE as well.
  EXPECT_EQ(Fails("DELETE FROM t WHERE xid = 'nope' AND x_rev = 1").sqlstate, "40001");

  // The right revision commits, as one result.
  o = Run("ATOMIC UPDATE t SET v = 9 WHERE xid = '" + xid + "' AND x_rev = " + rev +
          "; INSERT INTO t (k, v) VALUES ('b', 2); END ATOMIC");
  ASSERT_FALSE(o.error) << o.error->message;
  // A block answers with a single result, however many statements it holds.
  ASSERT_EQ(o.results.size(), 1u);
  // The updated row keeps its place before the newly inserted one.
  EXPECT_EQ(Column("SELECT v FROM t"), (std::vector<std::string>{"9", "2"}));

  // Unguarded statements that match nothing succeed.
  EXPECT_EQ(Ok("UPDATE t SET v = 1 WHERE k = 'zz'").tag, "UPDATE 0");
  EXPECT_EQ(Ok("DELETE FROM t WHERE k = 'zz'").tag, "DELETE 0");

  // Blocks that are not well formed run nothing.
  EXPECT_EQ(Fails("ATOMIC INSERT INTO t (k) VALUES ('q')").sqlstate, "42601");
  EXPECT_EQ(Fails("ATOMIC INSERT INTO t (k) VALUES ('q'); DROP TABLE t; END ATOMIC").sqlstate, "42601");
  EXPECT_EQ(Fails("INSERT INTO t (k) VALUES ('q'); END ATOMIC").sqlstate, "42601");
  EXPECT_EQ(Column("SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

TEST_F(EngineTest, PlainStatementsStopAtTheFirstError) {
  Ok("CREATE ROWS TABLE t (k TEXT, UNIQUE (k))");
  // Outside a block each statement commits by itself. The second one fails on the duplicate, the
  // first remains and the third is not attempted.
  QueryOutcome o =
      Run("INSERT INTO t (k) VALUES ('a'); INSERT INTO t (k) VALUES ('a'); INSERT INTO t (k) VALUES ('b')");
  ASSERT_TRUE(o.error);
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_EQ(o.results[0].tag, "INSERT 0 1");
  EXPECT_EQ(Column("SELECT k FROM t"), std::vector<std::string>{"a"});

  // A syntax error anywhere runs nothing at all.
  o = Run("INSERT INTO t (k) VALUES ('c'); SELEC k FROM t");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->sqlstate, "42601");
  EXPECT_TRUE(o.results.empty());
  EXPECT_EQ(Column("SELECT count(*) FROM t"), std::vector<std::string>{"1"});

  // Blank text still gives one result, marked as an empty query, so the caller always has
  // something to answer with.
  o = Run("  ");
  ASSERT_EQ(o.results.size(), 1u);
  EXPECT_TRUE(o.results[0].empty_query);
}

// Four threads send the same update guarded by the same revision. Whichever runs first moves x_rev
// on, and the other three then match no row and get 40001.
TEST_F(EngineTest, RacingGuardedUpdatesHaveOneWinner) {
  Ok("CREATE ROWS TABLE t (v INT)");
  Ok("INSERT INTO t (v) VALUES (0)");
  for (int round = 0; round < 20; ++round) {
    // The guard must be read again in every round, since the winner of the last round changed the
    // revision.
    auto row = Ok("SELECT xid, x_rev FROM t").rows.at(0);
    std::string sql = "ATOMIC UPDATE t SET v = " + std::to_string(round) + " WHERE xid = '" + *row[0] +
                      "' AND x_rev = " + *row[1] + "; END ATOMIC";
    std::atomic<int> wins{0}, cas{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        SessionState s{uint64_t(10 + i), "dovrin", "dovrin", true, {}};
        QueryOutcome o = engine_->Execute(s, sql);
        if (!o.error) {
          ++wins;
        } else if (o.error->sqlstate == "40001") {
          ++cas;
        }
      });
    }
    for (auto& t : threads) t.join();
    // One win and three guard failures account for all four threads, so no other kind of error can
    // go unnoticed.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(cas.load(), 3);
  }
}

// Concurrent batches may share one commit; each still stands or falls alone.
TEST_F(EngineTest, ConcurrentBatchesCommitIndependently) {
  Ok("CREATE ROWS TABLE t (k TEXT, UNIQUE (k))");
  Ok("INSERT INTO t (k) VALUES ('taken')");
  std::atomic<int> ok{0}, dup{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      SessionState s{uint64_t(20 + i), "dovrin", "dovrin", true, {}};
      for (int j = 0; j < 25; ++j) {
        // Each thread and step forms its own key, such as k3-7, so batches collide only where the
        // test intends it.
        std::string own = "'k" + std::to_string(i) + "-" + std::to_string(j) + "'";
        // Every third batch collides in its second statement and must leave nothing.
        std::string second = j % 3 == 0 ? "'taken'" : "'m" + std::to_string(i) + "-" + std::to_string(j) + "'";
        QueryOutcome o = engine_->Execute(
            s, "ATOMIC INSERT INTO t (k) VALUES (" + own + "); INSERT INTO t (k) VALUES (" + second + "); END ATOMIC");
        if (!o.error) {
          ++ok;
        } else if (o.error->sqlstate == "23505") {
          ++dup;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Of the 25 values of j, the 9 multiples of 3 from 0 to 24 collide and 16 do not.
  EXPECT_EQ(ok.load(), 8 * 16);
  EXPECT_EQ(dup.load(), 8 * 9);
  // One row from the start plus two for each of the 128 successful batches: 257.
  EXPECT_EQ(Column("SELECT count(*) FROM t"), std::vector<std::string>{std::to_string(1 + 2 * ok.load())});
  auto revs = Column("SELECT x_rev FROM t");
  std::set<std::string> distinct(revs.begin(), revs.end());
  EXPECT_EQ(distinct.size(), revs.size());
  // Failed batches gave their revisions back: the counter moved once per row kept.
  EXPECT_EQ(Column("SELECT max(x_rev) FROM t"), std::vector<std::string>{std::to_string(revs.size())});
}

TEST_F(EngineTest, MigrationBlockIsAllOrNothing) {
  // Before the first migration the journal does not exist, and asking for it is an error, not an
  // empty list.
  EXPECT_NE(Fails("SHOW REVISIONS").message.find("no revision journal"), std::string::npos);

  // Rows and retention tables can be created in one block together with the journal entry that
  // records them.
  QueryOutcome o =
      Run("BEGIN MIGRATION; CREATE ROWS TABLE a (x TEXT); CREATE TABLE m (v INT) WITH (RETENTION 30 d); "
          "RECORD REVISION 1 SCRIPT 'baseline' HASH 'h1'; COMMIT MIGRATION");
  ASSERT_FALSE(o.error) << o.error->message;
  ASSERT_EQ(o.results.size(), 5u);  // one per element
  EXPECT_EQ(o.results[0].tag, "BEGIN MIGRATION");
  EXPECT_EQ(o.results[4].tag, "COMMIT MIGRATION");

  // A failing statement in the middle leaves neither its schema nor its journal entry.
  o =
      Run("BEGIN MIGRATION; CREATE ROWS TABLE b (x TEXT); ALTER TABLE missing ADD COLUMN y TEXT; "
          "DROP TABLE a; RECORD REVISION 2 SCRIPT 'second' HASH 'h2'; COMMIT MIGRATION");
  ASSERT_TRUE(o.error);
  // The code comes from the ALTER of a table that does not exist, the second statement inside the
  // block.
  EXPECT_EQ(o.error->sqlstate, "42P01");
  // Table b was not kept and a was not dropped.
  EXPECT_EQ(Column("SHOW TABLES"), (std::vector<std::string>{"a", "m"}));
  EXPECT_EQ(Column("SHOW REVISIONS"), std::vector<std::string>{"1"});
  // The failed block's table can be created afresh: nothing of it was left.
  Ok("BEGIN MIGRATION; CREATE ROWS TABLE b (x TEXT); RECORD REVISION 2 SCRIPT 'second' HASH 'h2'; COMMIT MIGRATION");

  // A recorded revision only (a baseline adoption).
  Ok("BEGIN MIGRATION; RECORD REVISION 3 SCRIPT 'adopt' HASH 'h3'; COMMIT MIGRATION");
  // A migration block must record a revision and must be closed by COMMIT MIGRATION. Without
  // either of these it is refused as a syntax error.
  EXPECT_EQ(Fails("BEGIN MIGRATION; CREATE ROWS TABLE c (x TEXT); COMMIT MIGRATION").sqlstate, "42601");
  EXPECT_EQ(Fails("BEGIN MIGRATION; CREATE ROWS TABLE c (x TEXT); RECORD REVISION 4 SCRIPT 's' HASH 'h'").sqlstate,
            "42601");

  // The journal survives a restart, with a revision marked down after it.
  Ok("DOVRIN MARK REVISION 2 DOWN");
  Reopen();
  auto rows = Ok("SHOW REVISIONS").rows;
  // Marking a revision down appends an entry and leaves the earlier one as it was, so revisions 1,
  // 2 and 3 are followed by a second entry for 2.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(*rows[0][0], "1");
  EXPECT_EQ(*rows[0][1], "baseline");
  EXPECT_EQ(*rows[0][2], "h1");
  EXPECT_EQ(*rows[0][3], "up");
  // The time of the entry comes from the fixture's clock, which this test does not move.
  EXPECT_EQ(*rows[0][4], std::to_string(now_.load()));
  EXPECT_EQ(*rows[3][0], "2");
  EXPECT_EQ(*rows[3][3], "down");
  EXPECT_EQ(Column("SHOW TABLES"), (std::vector<std::string>{"a", "b", "m"}));
  // The second column gives the kind of each table, in the same order as the names.
  EXPECT_EQ(Column("SHOW TABLES", 1), (std::vector<std::string>{"rows", "rows", "retention"}));
}

TEST_F(EngineTest, RowsFeed) {
  Ok("CREATE ROWS TABLE events (kind TEXT)");
  EXPECT_TRUE(Ok("SELECT xid, kind, x_deleted, x_rev FROM events WHERE x_rev > 0 LIMIT 500").rows.empty());
  Ok("INSERT INTO events (kind) VALUES ('a'), ('b'), ('c')");
  auto all = Ok("SELECT xid, kind, x_deleted, x_rev FROM events WHERE x_rev > 0 LIMIT 500").rows;
  ASSERT_EQ(all.size(), 3u);
  // The cursor is the revision of a, the first row. With a, b and c at 1, 2 and 3, the delete
  // takes 4 and the update takes 5, so reading on from 1 must give c, b, a2.
  std::string cursor = *all[0][3];
  Ok("DELETE FROM events WHERE kind = 'b'");
  Ok("UPDATE events SET kind = 'a2' WHERE kind = 'a'");

  // After the cursor: c, then the tombstone of b, then the rewritten a, in cursor order.
  auto feed = Ok("SELECT xid, kind, x_deleted, x_rev FROM events WHERE x_rev > " + cursor + " LIMIT 500").rows;
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(*feed[0][1], "c");
  // The tombstone still carries the row's last values, marked by x_deleted.
  EXPECT_EQ(*feed[1][1], "b");
  EXPECT_EQ(*feed[1][2], "t");
  EXPECT_EQ(*feed[2][1], "a2");
  EXPECT_LT(std::stoll(*feed[0][3]), std::stoll(*feed[1][3]));
  EXPECT_LT(std::stoll(*feed[1][3]), std::stoll(*feed[2][3]));
  // Tombstones count towards the limit: the two rows here are c and the deleted b.
  EXPECT_EQ(Ok("SELECT xid, kind, x_deleted, x_rev FROM events WHERE x_rev > " + cursor + " LIMIT 2").rows.size(), 2u);
  // A read that does not name x_deleted is no feed: no tombstones, and the
  // rows in insertion order.
  EXPECT_EQ(Column("SELECT kind FROM events WHERE x_rev > " + cursor), (std::vector<std::string>{"a2", "c"}));

  // A cursor beyond the counter cannot be served.
  std::string tip = *feed[2][3];
  // One past the highest revision is a position this table has not handed out, so an empty answer
  // would hide that reader and table disagree.
  SqlError beyond = Fails("SELECT xid, x_deleted, x_rev FROM events WHERE x_rev > " +
                          std::to_string(std::stoll(tip) + 1) + " LIMIT 5");
  EXPECT_NE(beyond.message.find("resync in full"), std::string::npos);
  EXPECT_EQ(beyond.message.find("unique constraint"), std::string::npos);
  // A cursor exactly at the tip is valid and means that the reader has caught up.
  EXPECT_TRUE(Ok("SELECT xid, x_deleted, x_rev FROM events WHERE x_rev > " + tip + " LIMIT 5").rows.empty());

  // Neither can a cursor of a table that was dropped and created again.
  Ok("DROP TABLE events");
  Ok("CREATE ROWS TABLE events (kind TEXT)");
  Ok("INSERT INTO events (kind) VALUES ('new')");
  EXPECT_NE(Fails("SELECT xid, x_deleted, x_rev FROM events WHERE x_rev > " + tip + " LIMIT 5")
                .message.find("resync in full"),
            std::string::npos);
  // Starting from 0 is served, so a reader whose cursor was refused can begin again on the new
  // table.
  EXPECT_EQ(Ok("SELECT xid, kind, x_deleted, x_rev FROM events WHERE x_rev > 0 LIMIT 5").rows.size(), 1u);
}

TEST_F(EngineTest, RetentionTableAndTsFeed) {
  // Only cpu_pct is declared; the entity and ts columns used below come with every retention
  // table.
  Ok("CREATE TABLE node_metrics (cpu_pct INT) WITH (RETENTION 30 d)");
  auto sync = Ok("SHOW SYNC FROM node_metrics").rows.at(0);
  EXPECT_EQ(*sync[0], "t");
  std::string epoch = *sync[1];
  int64_t now = now_.load();
  // Insertion order is 5, 6, 7 while time order is 6, 5, 7, so the reads below show which of the
  // two they follow.
  Ok("INSERT INTO node_metrics (entity, ts, cpu_pct) VALUES ('n1', " + std::to_string(now - 2000) + ", 5), ('n2', " +
     std::to_string(now - 3000) + ", 6), ('n1', " + std::to_string(now - 1000) + ", 7)");
  // The statement gives neither entity nor ts, and a retention row cannot be stored without them.
  EXPECT_EQ(Fails("INSERT INTO node_metrics (cpu_pct) VALUES (1)").sqlstate, "23502");
  EXPECT_EQ(Fails("UPDATE node_metrics SET cpu_pct = 1").sqlstate, "0A000");

  // Reads by entity and time range come in time order.
  EXPECT_EQ(Column("SELECT cpu_pct FROM node_metrics WHERE entity = 'n1' AND ts >= " + std::to_string(now - 5000) +
                   " AND ts <= " + std::to_string(now)),
            (std::vector<std::string>{"5", "7"}));
  EXPECT_EQ(Column("SELECT entity FROM node_metrics"), (std::vector<std::string>{"n2", "n1", "n1"}));

  // The ts feed runs in x_seq order within the current epoch.
  auto feed =
      Ok("SELECT entity, ts, cpu_pct, x_seq FROM node_metrics WHERE x_epoch = " + epoch + " AND x_seq > 0 LIMIT 10")
          .rows;
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(*feed[0][2], "5");
  // x_seq counts insertions from 1, so the third row has 3, although the second has the earliest
  // time.
  EXPECT_EQ(*feed[2][3], "3");
  EXPECT_EQ(
      Ok("SELECT entity, x_seq FROM node_metrics WHERE x_epoch = " + epoch + " AND x_seq > 1 LIMIT 10").rows.size(),
      2u);
  // The highest x_seq is 3, so a cursor at 4 lies beyond anything this epoch has given out.
  EXPECT_NE(Fails("SELECT entity, x_seq FROM node_metrics WHERE x_epoch = " + epoch + " AND x_seq > 4 LIMIT 1")
                .message.find("resync in full"),
            std::string::npos);

  // A replaced epoch refuses old cursors; the new one carries every row again.
  Ok("DOVRIN BUMP EPOCH node_metrics");
  std::string epoch2 = Ok("SHOW SYNC FROM node_metrics").rows.at(0)[1].value();
  EXPECT_NE(epoch2, epoch);
  SqlError refused =
      Fails("SELECT entity, x_seq FROM node_metrics WHERE x_epoch = " + epoch + " AND x_seq > 1 LIMIT 5");
  EXPECT_NE(refused.message.find("resync in full"), std::string::npos);
  // The new epoch numbers the stored rows afresh, and they now come in time order, no longer in
  // the order of insertion.
  EXPECT_EQ(Column("SELECT cpu_pct FROM node_metrics WHERE x_epoch = " + epoch2 + " AND x_seq > 0 LIMIT 5"),
            (std::vector<std::string>{"6", "5", "7"}));

  // Sync off, then on again: a new epoch.
  Ok("ALTER TABLE node_metrics SET SYNC OFF");
  EXPECT_EQ(Ok("SHOW SYNC FROM node_metrics").rows.at(0)[0].value(), "f");
  Ok("ALTER TABLE node_metrics SET SYNC");
  // Compared with the second epoch: switching sync back on must not resume the old one, whose
  // cursors would otherwise be accepted again.
  EXPECT_NE(Ok("SHOW SYNC FROM node_metrics").rows.at(0)[1].value(), epoch2);

  // Rows older than the period are gone once the clock passes it, and stay gone.
  now_ += 30 * kDay - 1500;
  EXPECT_EQ(Column("SELECT cpu_pct FROM node_metrics"), std::vector<std::string>{"7"});
  // The sweep removes them from storage too.
  int64_t stored = -1;
  // The sweep runs in the background, so storage is polled, for 5 seconds of waiting at most. A
  // failed look gives -1 and is tried again like any other wrong count.
  for (int i = 0; i < 1000 && stored != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stored = StoredRows("node_metrics");
  }
  EXPECT_EQ(stored, 1);
}

TEST_F(EngineTest, LoginsAndPrivileges) {
  Ok("CREATE DATABASE app");
  Ok("CREATE DATABASE other");
  EXPECT_EQ(Fails("CREATE DATABASE app").sqlstate, "42P04");
  EXPECT_NE(Fails("CREATE DATABASE app").message.find("already exist"), std::string::npos);
  Ok("CREATE USER app WITH PASSWORD 'first' DATABASE app OWNER");
  SqlError exists = Fails("CREATE USER app WITH PASSWORD 'second-secret' DATABASE app OWNER");
  EXPECT_EQ(exists.sqlstate, "42710");
  EXPECT_NE(exists.message.find("already exist"), std::string::npos);
  // The statement text contains a password, so the error must not quote it.
  EXPECT_EQ(exists.message.find("second-secret"), std::string::npos);
  EXPECT_EQ(Fails("CREATE USER x WITH PASSWORD 'p' DATABASE nope OWNER").sqlstate, "3D000");
  EXPECT_FALSE(engine_->Verifier("x"));  // nothing of the failed statement stays

  auto before = engine_->Verifier("app");
  Ok("ALTER USER app WITH PASSWORD 'second'");
  auto after = engine_->Verifier("app");
  ASSERT_TRUE(before && after);
  // Recomputed with the salt and iteration count now stored, so the check holds whether or not the
  // change of password also changed the salt.
  EXPECT_EQ(after->stored_key, MakeVerifier("second", after->salt, after->iterations).stored_key);
  EXPECT_NE(after->stored_key, before->stored_key);
  EXPECT_EQ(Fails("ALTER USER nobody WITH PASSWORD 'p'").sqlstate, "42704");

  // Starts as true so that the false below proves that Authorize sets it, and does not merely
  // leave it alone.
  bool admin = true;
  EXPECT_FALSE(engine_->Authorize("app", "app", admin));
  EXPECT_FALSE(admin);
  // Others' databases and missing ones get one answer: which exist stays hidden.
  auto denied = engine_->Authorize("app", "other", admin);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->sqlstate, "3D000");
  // Equal messages also mean that the text cannot contain the name that was asked for.
  EXPECT_EQ(engine_->Authorize("app", "dovrin", admin)->message, engine_->Authorize("app", "missing", admin)->message);
  EXPECT_EQ(engine_->Authorize("app", "missing", admin)->sqlstate, "3D000");

  // An ordinary login working in the database it owns.
  SessionState app{7, "app", "app", false, {}};
  Ok("CREATE ROWS TABLE t (a TEXT)", &app);
  Ok("INSERT INTO t (a) VALUES ('x')", &app);
  // Owning a database does not extend to these statements: even changing its own password by ALTER
  // USER or bumping the epoch of its own table t is refused.
  for (const char* sql : {"CREATE DATABASE mine", "CREATE USER y WITH PASSWORD 'p'", "ALTER USER app WITH PASSWORD 'p'",
                          "DOVRIN TERMINATE SESSIONS", "DOVRIN BUMP EPOCH t"}) {
    EXPECT_EQ(Fails(sql, &app).sqlstate, "42501") << sql;
  }
  // As with Authorize, an existing database of someone else and a missing one give the same text.
  EXPECT_EQ(Fails("ALTER DATABASE other SET DURABILITY RELAXED", &app).message,
            Fails("ALTER DATABASE missing SET DURABILITY RELAXED", &app).message);
  EXPECT_EQ(Fails("ALTER DATABASE other SET DURABILITY RELAXED", &app).sqlstate, "3D000");
  EXPECT_FALSE(engine_->Verifier("y"));
  // The administrator's database does not see the application's tables.
  EXPECT_EQ(Fails("SELECT a FROM t").sqlstate, "42P01");
}

TEST_F(EngineTest, DurabilityIsKeptPerDatabase) {
  EXPECT_EQ(Column("SHOW DURABILITY"), std::vector<std::string>{"strict"});
  Ok("ALTER DATABASE dovrin SET DURABILITY RELAXED");
  EXPECT_EQ(Column("SHOW DURABILITY"), std::vector<std::string>{"relaxed"});
  EXPECT_EQ(Fails("ALTER DATABASE nope SET DURABILITY STRICT").sqlstate, "3D000");
  // The setting must be read back from the data directory, as the options of the new engine do not
  // mention it.
  Reopen();
  EXPECT_EQ(Column("SHOW DURABILITY"), std::vector<std::string>{"relaxed"});
  Ok("ALTER DATABASE dovrin SET DURABILITY STRICT");
  EXPECT_EQ(Column("SHOW DURABILITY"), std::vector<std::string>{"strict"});
}

// The events table as the engine writes and follows it.
TEST_F(EngineTest, EventsTableAsTheEngineUsesIt) {
  Ok("BEGIN MIGRATION; CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, "
     "actor TEXT, aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key)); "
     "RECORD REVISION 8 SCRIPT 'eventlog_commands' HASH 'h'; COMMIT MIGRATION");
  Ok("BEGIN MIGRATION; ALTER TABLE events ADD COLUMN org_id TEXT; RECORD REVISION 39 SCRIPT 'event_org_index' HASH "
     "'h'; COMMIT MIGRATION");
  // Builds the insert for event i: the time is 1000 + i and the aggregate is n0 or n1 by parity.
  // The data value reaches SQL as {"a":"\\"}, with both backslashes, and must come back unchanged.
  auto insert = [](int i, const std::string& key) {
    return "INSERT INTO events (event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, "
           "dedupe_key, data, org_id) VALUES ('node.enrolled',1," +
           std::to_string(1000 + i) + ",'engine','o''brien','node','n" + std::to_string(i % 2) + "','" + key +
           "','{\"a\":\"\\\\\"}','')";
  };
  for (int i = 0; i < 6; ++i) Ok(insert(i, "r:" + std::to_string(i)));
  EXPECT_EQ(Fails(insert(9, "r:3")).sqlstate, "23505");  // a repeated dedupe key is a lost race

  // Events 1, 3 and 5. The refused event 9 would also belong to n1, so a count of 3 shows that it
  // left nothing.
  EXPECT_EQ(Column("SELECT count(*) FROM events WHERE aggregate = 'node' AND aggregate_id = 'n1'"),
            std::vector<std::string>{"3"});
  // The times for n1 are 1001, 1003 and 1005, and the offset skips the first.
  EXPECT_EQ(Column("SELECT occurred_at FROM events WHERE aggregate_id = 'n1' LIMIT 2 OFFSET 1"),
            (std::vector<std::string>{"1003", "1005"}));
  EXPECT_EQ(Column("SELECT actor, data FROM events WHERE occurred_at >= 1005 LIMIT 200", 0),
            std::vector<std::string>{"o'brien"});
  EXPECT_EQ(Column("SELECT data FROM events WHERE occurred_at >= 1005 LIMIT 200"),
            std::vector<std::string>{"{\"a\":\"\\\\\"}"});
  // The tail opens at the tip: the x_rev of the last row.
  auto tip = Column("SELECT x_rev FROM events LIMIT 1 OFFSET 5");
  EXPECT_EQ(tip, Column("SELECT max(x_rev) FROM events"));
  Ok(insert(7, "r:7"));
  auto feed =
      Ok("SELECT xid, event_type, occurred_at, aggregate, aggregate_id, org_id, x_deleted, x_rev FROM events "
         "WHERE x_rev > " +
         tip[0] + " LIMIT 500");
  ASSERT_EQ(feed.rows.size(), 1u);
  EXPECT_EQ(*feed.rows[0][2], "1007");
  // Result columns carry types of their own even though cells arrive as text, and this holds for
  // the server's x_deleted as well as for declared columns.
  EXPECT_EQ(feed.columns[2].type, TypeOid::kInt8);
  EXPECT_EQ(feed.columns[6].type, TypeOid::kBool);
  EXPECT_EQ(Column("SELECT xid FROM events WHERE xid = '" + *feed.rows[0][0] + "'").size(), 1u);
}

// Stands in for the server's session list: it records every request and reports a fixed 2, so the
// test can recognise that number in the statement's result.
class RecordingControl : public SessionControl {
 public:
  int TerminateSessions(uint64_t except, const std::string& database) override {
    calls.push_back({except, database});
    return 2;
  }
  std::vector<std::pair<uint64_t, std::string>> calls;
};

TEST_F(EngineTest, ListenNotifyAndSessions) {
  std::vector<std::string> commits;
  std::mutex mu;
  engine_->SetCommitListener([&](const std::string& db) {
    std::lock_guard lock(mu);
    commits.push_back(db);
  });
  Ok("LISTEN x_data");
  Ok("LISTEN other");
  // Channels are kept in the session as a set, so the order of the LISTEN statements does not
  // show.
  EXPECT_EQ(admin_.listening, (std::set<std::string>{"other", "x_data"}));
  Ok("UNLISTEN other");
  EXPECT_EQ(admin_.listening, std::set<std::string>{"x_data"});

  Ok("CREATE ROWS TABLE t (a TEXT)");
  Ok("SELECT a FROM t");
  // Matches no row, so like the CREATE and the SELECT before it, it must not reach the commit
  // listener.
  Ok("UPDATE t SET a = 'x' WHERE a = 'none'");
  EXPECT_TRUE(commits.empty());  // nothing written yet
  Ok("ATOMIC INSERT INTO t (a) VALUES ('1'); INSERT INTO t (a) VALUES ('2'); END ATOMIC");
  Fails("ATOMIC INSERT INTO t (a) VALUES ('3'); UPDATE t SET a = 'y' WHERE xid = 'q' AND x_rev = 1; END ATOMIC");
  // One call for the whole batch of two inserts, and none for the batch that failed.
  EXPECT_EQ(commits, std::vector<std::string>{"dovrin"});
  Ok("UNLISTEN *");
  EXPECT_TRUE(admin_.listening.empty());

  RecordingControl control;
  engine_->SetSessionControl(&control);
  // The cell is the number returned by TerminateSessions.
  EXPECT_EQ(Column("DOVRIN TERMINATE SESSIONS"), std::vector<std::string>{"2"});
  Ok("DOVRIN TERMINATE ALL SESSIONS");
  ASSERT_EQ(control.calls.size(), 2u);
  // The caller's own session id is passed as the one to spare. The plain form is limited to the
  // session's database; the ALL form passes an empty name.
  EXPECT_EQ(control.calls[0], (std::pair<uint64_t, std::string>{1, "dovrin"}));
  EXPECT_EQ(control.calls[1], (std::pair<uint64_t, std::string>{1, ""}));
  // The engine lives on until TearDown while control ends with this test, so the pointer has to be
  // withdrawn here.
  engine_->SetSessionControl(nullptr);
}

}  // namespace
}  // namespace quarnel::dovrindb_server

namespace quarnel::dovrindb_server {
namespace {

// Stops the statement once its stop() has been asked `after` times.
class StopAfter final : public ResultSink {
 public:
  explicit StopAfter(int after) : after_(after) {}
  void Columns(const std::vector<ColumnDesc>&) override {}
  bool Row(const std::vector<std::optional<std::string>>&) override { return true; }
  void Done(StatementResult r) override { done.push_back(std::move(r)); }
  // The count goes up before the comparison: with after_ = 1 the first ask gives 1 > 1, false, and
  // the second 2 > 1, true. From then on every further ask says stop.
  StopReason stop() const override { return ++asked_ > after_ ? StopReason::kTimeout : StopReason::kNone; }
  std::vector<StatementResult> done;

 private:
  const int after_;
  // Mutable because stop() is const and still has to count; atomic so that asks from different
  // threads would each be counted.
  mutable std::atomic<int> asked_{0};
};

TEST_F(EngineTest, StopInterruptsARunningScan) {
  Ok("CREATE ROWS TABLE big (v INT)");
  std::string sql = "INSERT INTO big (v) VALUES (0)";
  // One insert of 5000 rows, enough for the scan to ask again before it has finished.
  for (int i = 1; i < 5000; i++) sql += ", (" + std::to_string(i) + ")";
  Ok(sql);
  // Asked once before the statement starts; the next asks come from inside the scan.
  StopAfter sink(1);
  auto err = engine_->Run(admin_, "SELECT count(*) FROM big WHERE v >= 0", sink);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sqlstate, "57014");
  EXPECT_EQ(err->message, "canceling statement due to statement timeout");
  // An interrupted statement delivers no result, not even a partial count.
  EXPECT_TRUE(sink.done.empty());
  // The reader it used serves the next statement.
  EXPECT_EQ(Column("SELECT count(*) FROM big"), std::vector<std::string>{"5000"});
}

// The server's own indexes of a table never take a name a user table needs.
TEST_F(EngineTest, TablesNamedLikeAnotherTablesIndexes) {
  Ok("CREATE ROWS TABLE t (a TEXT, UNIQUE (a))");
  Ok("CREATE TABLE m (v INT) WITH (RETENTION 30 d)");
  // These are table name plus index role, such as t and xid. SQLite keeps tables and indexes in
  // one namespace, so an index stored as u_t_xid would block a user table t_xid, which is stored
  // under that same name.
  for (const char* name : {"t_xid", "t_rev", "t_uq0", "m_ts", "m_seq", "m_age"}) {
    Ok("CREATE ROWS TABLE " + std::string(name) + " (a TEXT, UNIQUE (a))");
    Ok("INSERT INTO " + std::string(name) + " (a) VALUES ('x')");
    EXPECT_EQ(Column("SELECT a FROM " + std::string(name)), std::vector<std::string>{"x"}) << name;
  }
  Ok("INSERT INTO t (a) VALUES ('x')");
  // The tables made in between have not disturbed t's own unique index.
  EXPECT_EQ(Fails("INSERT INTO t (a) VALUES ('x')").sqlstate, "23505");
}

// A file whose own indexes carry the names given before keeps its rules
// and frees those names on open.
TEST_F(EngineTest, IndexesUnderEarlierNamesAreRenamedOnOpen) {
  Ok("CREATE ROWS TABLE t (a TEXT, UNIQUE (a))");
  Ok("CREATE TABLE m (v INT) WITH (RETENTION 30 d)");
  Ok("INSERT INTO t (a) VALUES ('x')");
  // The engine must have let go of the file before its indexes are exchanged by hand.
  engine_.reset();
  {
    auto conn = SqliteConn::Open((dir_ / "databases" / "dovrin.db").string(), false);
    ASSERT_TRUE(conn.ok());
    struct Old {
      const char *table, *role, *create;
    };
    // Each entry gives the table, the role and the definition of one index, with %s where its name
    // goes. The uq0 index covers live rows only, which is what lets a deleted value be used again.
    for (const Old& o : std::vector<Old>{{"t", "xid", "UNIQUE INDEX %s ON \"u_t\" (xid)"},
                                         {"t", "rev", "INDEX %s ON \"u_t\" (x_rev)"},
                                         {"t", "uq0", "UNIQUE INDEX %s ON \"u_t\" (\"c_a\") WHERE x_deleted = 0"},
                                         {"m", "ts", "INDEX %s ON \"u_m\" (entity, ts)"},
                                         {"m", "seq", "INDEX %s ON \"u_m\" (x_epoch, x_seq)"},
                                         {"m", "age", "INDEX %s ON \"u_m\" (ts)"}}) {
      std::string table = o.table, role = o.role, create = o.create;
      ASSERT_FALSE((*conn)->Exec("DROP INDEX \"ix:" + table + ":" + role + "\"")) << table << role;
      // For t and xid this turns the index ix:t:xid into one named u_t_xid with the same
      // definition.
      create.replace(create.find("%s"), 2, "\"u_" + table + "_" + role + "\"");
      ASSERT_FALSE((*conn)->Exec("CREATE " + create)) << create;
    }
  }
  Reopen();
  // Each name can be taken only if opening the file moved the old index out of the way.
  for (const char* name : {"t_xid", "t_rev", "t_uq0", "m_ts", "m_seq", "m_age"}) {
    Ok("CREATE ROWS TABLE " + std::string(name) + " (a TEXT)");
  }
  // The x stored before the exchange still blocks a second one, so the unique index is in force
  // under its new name.
  EXPECT_EQ(Fails("INSERT INTO t (a) VALUES ('x')").sqlstate, "23505");
  auto conn = SqliteConn::Open((dir_ / "databases" / "dovrin.db").string(), false);
  ASSERT_TRUE(conn.ok());
  auto s = (*conn)->Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('u_t', 'u_m') ORDER BY name");
  ASSERT_TRUE(s.ok());
  std::vector<std::string> names;
  while ((*s)->Step() == SQLITE_ROW) names.push_back((*s)->Text(0));
  // The exact list shows that every old name is gone and that no index exists twice. The indexes
  // of the tables just created are left out by the filter on tbl_name.
  EXPECT_EQ(names, (std::vector<std::string>{"ix:m:age", "ix:m:seq", "ix:m:ts", "ix:t:rev", "ix:t:uq0", "ix:t:xid"}));
}

TEST_F(EngineTest, StoredEmptyPasswordCannotLogIn) {
  Ok("CREATE USER old WITH PASSWORD 'x-secret'");
  // The catalogue is edited directly below, so the engine is closed first and reads the changed
  // login when it opens again.
  engine_.reset();
  {
    // As a data directory made before empty passwords were refused has it.
    auto cat = SqliteConn::Open((dir_ / "catalogue.db").string(), false);
    ASSERT_TRUE(cat.ok());
    // A well-formed verifier, so only the fact that it matches the empty password can be the
    // reason to reject it.
    ScramVerifier v = NewVerifier("");
    auto s =
        (*cat)->Prepare("UPDATE logins SET salt = ?, iterations = ?, stored_key = ?, server_key = ? WHERE name = ?");
    ASSERT_TRUE(s.ok());
    (*s)->BindAll({Value::Bytes(v.salt), Value::Int(v.iterations), Value::Bytes(v.stored_key),
                   Value::Bytes(v.server_key), Value::Text("old")});
    ASSERT_EQ((*s)->Step(), SQLITE_DONE);
  }
  Reopen();
  // The login is still stored, but it is reported like an unknown one, which leaves nothing to
  // authenticate against.
  EXPECT_FALSE(engine_->Verifier("old"));
  EXPECT_TRUE(engine_->Verifier("dovrin"));
  // The login can still be altered, so an administrator can bring it back by giving it a real
  // password.
  Ok("ALTER USER old WITH PASSWORD 'new-secret'");
  EXPECT_TRUE(engine_->Verifier("old"));
}

TEST_F(EngineTest, RetentionSweepFailureIsLogged) {
  // Shared ownership lets the log handler keep the text and its mutex for as long as it exists,
  // even if a sweep is still logging when the test's own variables are gone.
  auto lines = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  // The default logger belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  auto previous = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(
      std::make_shared<log::TextHandler>(log::Level::kDebug, [lines, mu](std::string_view l) {
        std::lock_guard lock(*mu);
        *lines += l;
      })));
  Ok("CREATE TABLE m (v INT) WITH (RETENTION 1 d)");
  {
    // Storage the sweep cannot use: its table is gone behind the server's back.
    auto conn = SqliteConn::Open((dir_ / "databases" / "dovrin.db").string(), false);
    ASSERT_TRUE(conn.ok());
    // The engine still lists the table, so its next sweep tries to delete from storage that is no
    // longer there.
    ASSERT_FALSE((*conn)->Exec("DROP TABLE \"u_m\""));
  }
  bool logged = false;
  // Waits up to 10 seconds in steps of 10 ms. The lock is taken only after the sleep, so the sweep
  // can write its line in between.
  for (int i = 0; i < 1000 && !logged; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(*mu);
    logged = lines->find("retention sweep failed") != std::string::npos;
  }
  // Restored before the checks, so that a failing one cannot leave the capturing logger in place.
  log::SetDefault(previous);
  EXPECT_TRUE(logged);
  std::lock_guard lock(*mu);
  // The entry must name the database concerned, since one server holds several.
  EXPECT_NE(lines->find("database=dovrin"), std::string::npos) << *lines;
}

}  // namespace
}  // namespace quarnel::dovrindb_server
