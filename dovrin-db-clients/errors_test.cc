/*
 * Runs made-up server errors and plain errors through classify and IgnoreExists, and checks which
 * sentinel Is() finds afterwards. serverError builds most of the inputs, so the code it carries is
 * exercised along the way, and its text format is pinned on its own at the end. No server is
 * needed. The cases lean on the order in which classify tests its classes: a text that fits two of
 * them must come out as the earlier one.
 */
#include "dovrin-db-clients/errors.h"

#include <gtest/gtest.h>

namespace quarnel::dovrindb {
namespace {

const Error* const kAll[] = {&ErrUniqueViolation, &ErrCursorRefused,  &ErrCASPrecondition,
                             &ErrRowsTableFeed,   &ErrNoSuchDatabase, &ErrAlreadyExists};

// The third row fits both "unique constraint" and "x_rev", and the fourth both "resync in full"
// and "x_rev"; testing x_rev ahead of those in classify would turn them into ErrRowsTableFeed.
TEST(Classify, FirstMatchingClassWins) {
  struct Case {
    std::string sqlstate, text;
    const Error* want;  // null: unclassified
  } cases[] = {
      {"23505", "duplicate key", &ErrUniqueViolation},  // the code alone decides
      {"XX000", "violates unique constraint", &ErrUniqueViolation},
      {"XX000", "unique constraint on x_rev", &ErrUniqueViolation},
      {"55000", "cursor refused, resync in full (x_rev too old)", &ErrCursorRefused},
      {"40001", "x_rev CAS precondition failed", &ErrCASPrecondition},
      {"42809", "t is a rows table: follow it by x_rev", &ErrRowsTableFeed},
      {"3D000", "no such database", &ErrNoSuchDatabase},
      {"42P04", "database quarnel already exists", &ErrAlreadyExists},
      {"42P07", "tables already exist", &ErrAlreadyExists},
      {"42601", "syntax error", nullptr},
      {"42601", "Unique Constraint", nullptr},  // letter case counts
  };
  for (const Case& c : cases) {
    Error in = serverError("ERROR", c.sqlstate, c.text);
    Error got = classify(in);
    EXPECT_EQ(got.message(), in.message()) << c.text;
    EXPECT_TRUE(Is(got, in)) << c.text;
    // Checks all six sentinels, so a second class attached by mistake fails too; with want null,
    // each must answer false.
    for (const Error* cls : kAll) EXPECT_EQ(Is(got, *cls), cls == c.want) << c.text << " / " << cls->message();
    if (!c.want) {
      EXPECT_EQ(got, in) << "unclassified errors come back unchanged";
    }
  }
}

TEST(Classify, CodeFoundThroughWrappingAndPlainTextsClassifiedToo) {
  Error wrapped = Errorf("dovrindb: connect a/b: %w", serverError("FATAL", "23505", "dup"));
  EXPECT_TRUE(Is(classify(wrapped), ErrUniqueViolation));
  EXPECT_TRUE(Is(classify(Error::New("no such database \"q\"")), ErrNoSuchDatabase));
  EXPECT_TRUE(classify(Error()).ok());
}

// The text also holds x_rev, so a second pass must not add the rows-table class.
TEST(Classify, TwiceKeepsTextAndClass) {
  Error once = classify(serverError("ERROR", "40001", "x_rev CAS precondition failed"));
  Error twice = classify(once);
  EXPECT_EQ(twice.message(), once.message());
  EXPECT_TRUE(Is(twice, ErrCASPrecondition));
  EXPECT_FALSE(Is(twice, ErrRowsTableFeed));
}

TEST(IgnoreExists, OnlyTheExistsClass) {
  EXPECT_TRUE(IgnoreExists(Error()).ok());
  EXPECT_TRUE(IgnoreExists(Error::New("database \"q\" already exists")).ok());
  EXPECT_TRUE(IgnoreExists(classify(serverError("ERROR", "42P04", "already exists"))).ok());
  Error other = serverError("ERROR", "3D000", "no such database");
  EXPECT_EQ(IgnoreExists(other), other);  // returned as passed, not classified
  // A unique violation that happens to say "already exists" is not forgiven.
  EXPECT_FALSE(IgnoreExists(serverError("ERROR", "23505", "key already exists")).ok());
}

TEST(ServerError, TextCarriesSeverityAndCode) {
  EXPECT_EQ(serverError("ERROR", "42601", "syntax error").message(), "ERROR: syntax error (SQLSTATE 42601)");
  // An empty severity reads as ERROR, and an empty code drops the SQLSTATE part.
  EXPECT_EQ(serverError("", "", "lost").message(), "ERROR: lost");
}

}  // namespace
}  // namespace quarnel::dovrindb
