/*
 * Pins down the dialect through ParseQuery and ValidName: which texts parse and into how many
 * elements, what value a literal becomes, and which SQLSTATE a refused text carries. Accepted
 * texts go through MustParse, while the refusal test calls ParseQuery itself because it examines
 * the error. Most cases are rows of a table walked by one loop, so a new form or literal usually
 * needs just a new row.
 */
#include "dovrin-db-server/sql/parser.h"

#include <gtest/gtest.h>

namespace quarnel::dovrindb_server {
namespace {

// An unexpected error is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The caller therefore goes on with whatever out holds, so a caller that indexes
// the result should assert its size first.
std::vector<Element> MustParse(std::string_view sql) {
  std::vector<Element> out;
  auto err = ParseQuery(sql, out);
  EXPECT_FALSE(err) << sql << ": " << (err ? err->message : "");
  return out;
}

TEST(ParserTest, AcceptsTheEngineForms) {
  // Each text is exactly one statement and must yield one element; the leading comment in the last
  // form adds none. Only the count is checked here, not the fields of the element.
  const char* forms[] = {
      "CREATE ROWS TABLE settings (skey TEXT, sval TEXT, UNIQUE (skey))",
      "CREATE ROWS TABLE users (username TEXT, email TEXT, name TEXT, role TEXT, password_hash TEXT, UNIQUE "
      "(username) CASE INSENSITIVE)",
      "CREATE ROWS TABLE r (a TEXT, b INT, c FLOAT64, d BYTES, UNIQUE (sub_id, ent_id, client_token))",
      "CREATE TABLE node_metrics (cpu_pct INT, mem_used INT) WITH (RETENTION 30 d)",
      "ALTER TABLE events ADD COLUMN org_id TEXT",
      "ALTER TABLE org_membership ADD UNIQUE (username) CASE INSENSITIVE",
      "ALTER TABLE pairs ADD UNIQUE (a, b)",
      "DROP TABLE node_processes",
      "INSERT INTO settings (skey, sval) VALUES ('k', 'v') ON CONFLICT (skey) DO UPDATE SET sval = 'v'",
      "INSERT INTO events (event_type, event_version, occurred_at) VALUES ('a',1,-5)",
      "INSERT INTO t (a) VALUES (1), (2), (NULL)",
      "UPDATE groups SET name='n', color='c' WHERE xid='x' AND x_rev=12",
      "DELETE FROM node_releases WHERE xid='x' AND x_rev=3",
      "SELECT count(*) FROM events",
      "SELECT max(x_rev) FROM events WHERE aggregate <> 'node'",
      "SELECT x_rev FROM events LIMIT 1 OFFSET 41",
      "SELECT xid, a, x_deleted, x_rev FROM events WHERE x_rev > 10 LIMIT 500",
      "SELECT entity, ts, cpu_pct, x_seq FROM node_metrics WHERE x_epoch = 1 AND x_seq > 0 LIMIT 5",
      "SELECT ts, procs FROM node_processes WHERE entity = 'n' AND ts >= 1 AND ts <= 2 ORDER BY ts DESC LIMIT 5000",
      "SELECT xid, name FROM nodes ORDER BY name CASE INSENSITIVE DESC, xid LIMIT 10 OFFSET 20",
      "SHOW REVISIONS",
      "SHOW TABLES",
      "SHOW DURABILITY",
      "SHOW COLUMNS FROM events",
      "SHOW SYNC FROM events",
      "ALTER TABLE node_metrics SET SYNC",
      "ALTER TABLE node_metrics SET SYNC OFF",
      "ALTER DATABASE quarnel SET DURABILITY STRICT",
      "CREATE DATABASE quarnel",
      "CREATE USER quarnel WITH PASSWORD 'p' DATABASE quarnel OWNER",
      "ALTER USER quarnel WITH PASSWORD 'p'",
      "LISTEN x_data",
      "UNLISTEN *",
      "UNLISTEN x_data",
      "DOVRIN BUMP EPOCH node_metrics",
      "DOVRIN MARK REVISION 3 DOWN",
      "DOVRIN TERMINATE SESSIONS",
      "DOVRIN TERMINATE ALL SESSIONS",
      "select xid from Events where X_REV >= 1",
      "-- a comment\nSELECT a FROM t",
  };
  for (const char* sql : forms) {
    auto e = MustParse(sql);
    EXPECT_EQ(e.size(), 1u) << sql;
  }
}

TEST(ParserTest, BlocksAndMultipleStatements) {
  // ATOMIC is followed by no semicolon yet becomes an element of its own, and END ATOMIC is
  // another: begin, insert, update and end make 4.
  auto atomic = MustParse("ATOMIC INSERT INTO t (a) VALUES ('x;y'); UPDATE t SET a='z' WHERE xid='q'; END ATOMIC");
  ASSERT_EQ(atomic.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<AtomicBegin>(atomic[0]));
  EXPECT_TRUE(std::holds_alternative<InsertStmt>(atomic[1]));
  EXPECT_EQ(std::get<InsertStmt>(atomic[1]).rows[0][0].s, "x;y");  // the quoted semicolon does not split
  EXPECT_TRUE(std::holds_alternative<AtomicEnd>(atomic[3]));

  // Unlike ATOMIC, BEGIN MIGRATION is ended by a semicolon, so the 4 statements map one to one
  // onto elements and RECORD REVISION lands at index 2.
  auto mig = MustParse("BEGIN MIGRATION; DROP TABLE a; RECORD REVISION 12 SCRIPT 'n' HASH 'ab'; COMMIT MIGRATION");
  ASSERT_EQ(mig.size(), 4u);
  auto& rec = std::get<RecordRevisionStmt>(mig[2]);
  EXPECT_EQ(rec.revision, 12);
  EXPECT_EQ(rec.script, "n");
  EXPECT_EQ(rec.hash, "ab");

  // Empty statements yield nothing: the semicolons cut this text into five pieces, of which three
  // are blank, leaving 2 elements.
  EXPECT_EQ(MustParse("SHOW TABLES;; ;SHOW DURABILITY;").size(), 2u);
  // A text with nothing but blanks and a comment is accepted as empty, not refused as a syntax
  // error.
  EXPECT_TRUE(MustParse("  ; -- nothing\n").empty());
}

// One literal and the whole Value expected from it. Members the kind does not use are expected to
// be zero or empty, and a boolean is carried in i as 1.
struct LiteralCase {
  const char* sql;  // "SELECT a FROM t WHERE a = <literal>"
  Value::Kind kind;
  int64_t i;
  double f;
  std::string s;
};

TEST(ParserTest, Literals) {
  // In '''' the outer quotes delimit and the inner pair stands for one quote. INT64_MIN has a
  // magnitude one above INT64_MAX, so its row fails if the digits are range-checked as a positive
  // int64 before the sign is applied.
  const LiteralCase cases[] = {
      {"''", Value::Kind::kText, 0, 0, ""},
      {"'it''s'", Value::Kind::kText, 0, 0, "it's"},
      {"''''", Value::Kind::kText, 0, 0, "'"},
      {"'a\\b'", Value::Kind::kText, 0, 0, "a\\b"},            // a backslash is ordinary
      {"'a\\'", Value::Kind::kText, 0, 0, "a\\"},              // and cannot escape the closing quote
      {"'\\x01abff'", Value::Kind::kText, 0, 0, "\\x01abff"},  // bytes are read against the column type
      {"'line\nfeed'", Value::Kind::kText, 0, 0, "line\nfeed"},
      {"'--'", Value::Kind::kText, 0, 0, "--"},
      {"42", Value::Kind::kInt, 42, 0, ""},
      {"-7", Value::Kind::kInt, -7, 0, ""},
      {"- 7", Value::Kind::kInt, -7, 0, ""},
      {"9223372036854775807", Value::Kind::kInt, INT64_MAX, 0, ""},
      {"-9223372036854775808", Value::Kind::kInt, INT64_MIN, 0, ""},
      {"1.5", Value::Kind::kFloat, 0, 1.5, ""},
      {"-2.5e3", Value::Kind::kFloat, 0, -2500, ""},
      {"NULL", Value::Kind::kNull, 0, 0, ""},
      {"true", Value::Kind::kBool, 1, 0, ""},
  };
  for (const auto& c : cases) {
    std::string sql = std::string("SELECT a FROM t WHERE a = ") + c.sql;
    auto e = MustParse(sql);
    ASSERT_EQ(e.size(), 1u) << sql;
    // at(0) throws if the condition was dropped, which fails the test instead of reading past the
    // end.
    const Value& v = std::get<SelectStmt>(e[0]).where.at(0).value;
    EXPECT_EQ(v.kind, c.kind) << sql;
    EXPECT_EQ(v.i, c.i) << sql;
    // Exact comparison works because 1.5 and -2500 have exact binary representations; a row such
    // as 0.1 would rely on the parser rounding just as the compiler does.
    EXPECT_EQ(v.f, c.f) << sql;
    EXPECT_EQ(v.s, c.s) << sql;
  }
}

TEST(ParserTest, RefusesWithoutEchoingText) {
  struct Case {
    const char* sql;
    const char* sqlstate;
  };
  // 42601 is a syntax error, 22003 a number out of range (twenty nines exceed int64, 1e999 exceeds
  // a double) and 2201W an invalid LIMIT count. Clients can branch on these codes, so a refusal
  // must keep its code even if its message changes.
  const Case cases[] = {
      {"SELECT a FROM t WHERE a = 'open", "42601"},
      {"SELECT \"a\" FROM t", "42601"},
      {"SELECT * FROM t", "42601"},
      {"SELECT a FROM t WHERE a = 1 OR b = 2", "42601"},
      {"SELECT a FROM t WHERE a LIKE 'x%'", "42601"},
      {"SELECT a FROM t GROUP BY a", "42601"},
      {"INSERT INTO t VALUES (1)", "42601"},
      {"INSERT INTO t (a, b) VALUES (1)", "42601"},
      {"UPDATE t SET a = a + 1", "42601"},
      {"CREATE ROWS TABLE t (a VARCHAR)", "42601"},
      {"CREATE TABLE t (a INT)", "42601"},
      {"CREATE TABLE t (a INT) WITH (RETENTION 0 d)", "42601"},
      {"CREATE USER x WITH PASSWORD hunter2secret", "42601"},
      {"DROP DATABASE x", "42601"},
      {"SELECT a FROM t WHERE a = 99999999999999999999", "22003"},
      {"SELECT a FROM t WHERE a = 1e999", "22003"},
      {"SELECT a FROM t LIMIT -1", "2201W"},
      {"SELECT a FROM T-1", "42601"},
      {"SELECT 1.5abc FROM t", "42601"},
      {"SELECT a FROM t WHERE a = 12abc", "42601"},
      {"SELECT a FROM t; SELECT nonsense nonsense", "42601"},
      {"GRANT ALL ON t TO x", "42601"},
  };
  for (const auto& c : cases) {
    std::vector<Element> out;
    auto err = ParseQuery(c.sql, out);
    // ASSERT, because the lines below dereference err.
    ASSERT_TRUE(err) << c.sql;
    EXPECT_EQ(err->sqlstate, c.sqlstate) << c.sql << ": " << err->message;
    // Matters most for "SELECT a FROM t; SELECT nonsense nonsense": the first statement is well
    // formed, but its element must not survive the failure of the second.
    EXPECT_TRUE(out.empty()) << c.sql;
    // These three checks run for each case but can only bite where the text holds the word: an
    // unquoted password, a stray identifier and an unterminated literal.
    EXPECT_EQ(err->message.find("hunter2secret"), std::string::npos);
    EXPECT_EQ(err->message.find("nonsense"), std::string::npos);
    EXPECT_EQ(err->message.find("'open"), std::string::npos);
  }
}

TEST(ParserTest, NamesAreFoldedAndChecked) {
  // The parser folds names to lower case, so statements may spell them in any case. ValidName does
  // not fold: it refuses "Events" below, so a name that bypasses the parser must already be lower
  // case.
  auto e = MustParse("SELECT Aggregate FROM EVENTS");
  auto& s = std::get<SelectStmt>(e[0]);
  EXPECT_EQ(s.table, "events");
  EXPECT_EQ(s.items[0].column, "aggregate");
  EXPECT_TRUE(ValidName("x_data"));
  EXPECT_TRUE(ValidName("_tmp"));
  EXPECT_TRUE(ValidName("2fa"));
  // A leading digit is fine where a name is expected, whereas 12abc in the place of a value is
  // refused above.
  auto digits = MustParse("CREATE DATABASE 2fa");
  EXPECT_EQ(std::get<CreateDatabaseStmt>(digits.at(0)).name, "2fa");
  EXPECT_FALSE(ValidName(""));
  EXPECT_FALSE(ValidName("a-b"));
  EXPECT_FALSE(ValidName("Events"));
  // The two lengths sit on either side of the 128-character limit.
  EXPECT_FALSE(ValidName(std::string(129, 'a')));
  EXPECT_TRUE(ValidName(std::string(128, 'a')));
}

}  // namespace
}  // namespace quarnel::dovrindb_server
