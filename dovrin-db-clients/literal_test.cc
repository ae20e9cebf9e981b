/*
 * Checks the helpers that need no server: literals and identifiers, the cell readers, and the text
 * functions used for atomic blocks, replay and migrations. The literal tests fix what goes into a
 * statement, and the reader tests fix what comes out of each kind of cell, unreadable ones
 * included. The tests share no state and can run in any order.
 */
#include "dovrin-db-clients/literal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "dovrin-db-clients/atomic.h"
#include "dovrin-db-clients/migrate.h"
#include "dovrin-db-clients/show.h"

namespace quarnel::dovrindb {
namespace {

// Two quotes grow to six: the two are doubled to four, and the outer pair is added. Backslashes
// and line feeds pass through.
TEST(Lit, QuotesAndDoublesOnlySingleQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"back\\slash", "'back\\slash'"},
      {"line\nfeed", "'line\nfeed'"},
      {"naïve", "'naïve'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lit(c.in), c.want) << c.in;
}

TEST(BytesLit, LowerHexAfterBackslashX) {
  const uint8_t three[] = {1, 171, 255};
  EXPECT_EQ(BytesLit(std::span<const uint8_t>(three)), "'\\x01abff'");
  // The length is given because a string literal read as a C string would end at the first zero
  // byte.
  EXPECT_EQ(BytesLit(std::string_view("\x00\x10", 2)), "'\\x0010'");
  EXPECT_EQ(BytesLit(std::string_view()), "'\\x'");
}

// 128 characters pass and 129 fail; the case with a trailing newline shows the whole name must
// match.
TEST(ValidIdent, PatternAndMessage) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"events", true}, {"x_data", true}, {"0day", true}, {std::string(128, 'a'), true},  {"Events", false},
      {"_tmp", false},  {"a-b", false},   {"", false},    {std::string(129, 'a'), false}, {"a b", false},
      {"tab\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidIdent("table", c.name).ok(), c.ok) << c.name;
  EXPECT_EQ(ValidIdent("column", "a-b").message(), "dovrindb: invalid column name \"a-b\"");
}

// Texts must be nothing but an optional sign and digits, so " 42" and "4.5" give 0. Numbers too
// large clamp to the limits: 1e300 and twenty nines both give the maximum.
TEST(AsInt64, ByCellKind) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Cell cell;
    int64_t want;
  } cases[] = {
      {int32_t{-12}, -12},
      {int64_t{1} << 40, int64_t{1} << 40},
      {-2.9, -2},
      {2.9, 2},
      {1e300, kMax},
      {std::string("42"), 42},
      {std::string("-7"), -7},
      {std::string("+5"), 5},
      {std::string("4.5"), 0},
      {std::string(" 42"), 0},
      {std::string("42 "), 0},
      {std::string("+"), 0},
      {std::string(""), 0},
      {std::string("99999999999999999999"), kMax},
      {std::string("-99999999999999999999"), kMin},
      {Bytes{'1', '7'}, 17},
      {true, 0},
      {Null{}, 0},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(AsInt64(cases[i].cell), cases[i].want) << "case " << i;
}

// Integers do not count as true, and letter case matters: "TRUE" is false.
TEST(AsBool, OnlyBooleansAndTheTwoTexts) {
  struct Case {
    Cell cell;
    bool want;
  } cases[] = {
      {true, true},
      {false, false},
      {std::string("true"), true},
      {std::string("t"), true},
      {std::string("TRUE"), false},
      {std::string("1"), false},
      {std::string("yes"), false},
      {int32_t{1}, false},
      {int64_t{1}, false},
      {Null{}, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(AsBool(cases[i].cell), cases[i].want) << "case " << i;
}

// An odd number of digits or a non-hex digit after \x fails, while text without that prefix is
// taken byte for byte.
TEST(DecodeBytes, ByteaTextAndOthers) {
  struct Case {
    Cell cell;
    Bytes want;
    bool ok;
  } cases[] = {
      {Bytes{1, 2}, {1, 2}, true},
      {std::string("\\x01abff"), {1, 171, 255}, true},
      {std::string("\\x01ABFF"), {1, 171, 255}, true},
      {std::string("\\x"), {}, true},
      {std::string("\\x1"), {}, false},
      {std::string("\\xzz"), {}, false},
      {std::string("x"), {'x'}, true},
      {std::string("plain"), {'p', 'l', 'a', 'i', 'n'}, true},
      {int64_t{5}, {}, false},
      {Null{}, {}, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    auto [bytes, ok] = DecodeBytes(cases[i].cell);
    EXPECT_EQ(ok, cases[i].ok) << "case " << i;
    EXPECT_EQ(bytes, cases[i].want) << "case " << i;
  }
}

// Entries that trim to nothing are dropped, and with none left there is no block at all. " INSERT
// x;; " loses its outer spaces and semicolons before a single semicolon is put back.
TEST(AtomicText, TrimsJoinsAndDropsEmpty) {
  struct Case {
    std::vector<std::string> stmts;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"  ", ";;", " ; "}, std::nullopt},
      {{"a", "b"}, "ATOMIC a; b; END ATOMIC"},
      {{" INSERT x;; ", "", "UPDATE y"}, "ATOMIC INSERT x; UPDATE y; END ATOMIC"},
      // White space stops the trimming of semicolons.
      {{"a; ;"}, "ATOMIC a;; END ATOMIC"},
      {{"SELECT ';'"}, "ATOMIC SELECT ';'; END ATOMIC"},
  };
  for (const Case& c : cases) EXPECT_EQ(atomicText(c.stmts), c.want);
}

// The first word alone decides, whatever its letter case, after blanks and -- comments. It ends at
// a parenthesis or semicolon, as in "select(1)" and "SHOW;", and is compared whole, so "SELECTED"
// is false. WITH is false even where the statement only reads.
TEST(ReplaySafe, FirstWordAfterComments) {
  struct Case {
    std::string stmt;
    bool want;
  } cases[] = {
      {"SELECT 1", true},
      {"  select(1)", true},
      {"-- note\nSELECT * FROM t", true},
      {"-- one\n  -- two\n\tshow tables", true},
      {"-- only a comment", false},
      {"Create ROWS TABLE t (a TEXT)", true},
      {"DROP TABLE t", true},
      {"ALTER TABLE t ADD COLUMN c TEXT", true},
      {"VALUES(1)", true},
      {"EXPLAIN SELECT 1", true},
      {"TABLE t", true},
      {"SHOW;", true},
      {"INSERT INTO t (a) VALUES ('x')", false},
      {"UPDATE t SET a='1'", false},
      {"DELETE FROM t", false},
      {"WITH x AS (SELECT 1) SELECT 1", false},
      {"LISTEN x_data", false},
      {"ATOMIC SELECT 1; END ATOMIC", false},
      {"BEGIN MIGRATION", false},
      {"", false},
      {"SELECTED", false},
  };
  for (const Case& c : cases) EXPECT_EQ(replaySafe(c.stmt), c.want) << c.stmt;
}

Migration Mig(int64_t rev, std::string script, std::vector<std::string> stmts) {
  Migration m;
  m.Revision = rev;
  m.Script = std::move(script);
  m.Stmts = std::move(stmts);
  return m;
}

TEST(MigrationHash, StatementsOnlyJoinedByLineFeeds) {
  std::vector<std::string> stmts = {"CREATE ROWS TABLE t (a TEXT)", "INSERT INTO t (a) VALUES ('x')"};
  // Revision and script stay out of the hash, so renumbering or renaming a migration keeps it.
  EXPECT_EQ(hash(Mig(1, "first", stmts)), hash(Mig(7, "other", stmts)));
  // The standard SHA-256 vectors of "" and "abc".
  EXPECT_EQ(hash(Migration()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash(Mig(1, "x", {"abc"})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both sides hash the same three characters, so a statement boundary and a line feed inside a
  // statement look alike.
  EXPECT_EQ(hash(Mig(1, "x", {"a", "b"})), hash(Mig(1, "x", {"a\nb"})));
  EXPECT_NE(hash(Mig(1, "x", {"a", "b"})), hash(Mig(1, "x", {"a", "b", ""}))) << "no line feed after the last";
}

// Names are compared whole against xid, entity and ts, so "tsx" stays; names starting with x_ or
// an underscore and the empty one are dropped.
TEST(OwnColumn, LeavesOutTheServersColumns) {
  std::vector<std::string> shown = {"xid", "entity", "ts", "x_rev", "x_deleted", "_tmp", "name", "", "email", "tsx"};
  std::vector<std::string> kept;
  for (const std::string& c : shown) {
    if (ownColumn(c)) kept.push_back(c);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"name", "email", "tsx"}));
}

}  // namespace
}  // namespace quarnel::dovrindb
