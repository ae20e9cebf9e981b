/*
 * Checks the event row, the race retry and its pauses, first as plain functions and then against a
 * real database. The plain tests feed the retry loops errors in a fixed order and a fake clock, so
 * the number of tries and the waits are exact. EventsTest writes rows and reads them back by
 * dedupe key. GuardedWriteTest plays both the writer and its rival on one connection, which fixes
 * the order of their steps without threads.
 */
#include "store/events.h"
#include "dovrin-db-clients/literal.h"

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/time_source.h"
#include "dovrin-db-clients/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::store {
namespace {

// In byte order "Z" comes before "a", so capitals sort first. The last two cases show that a NaN
// at the top and an infinity inside an array both empty the whole object.
TEST(EventDataTest, CompactObjectWithSortedKeysOrEmpty) {
  struct Case {
    const char* name;
    std::map<std::string, nlohmann::json> data;
    std::string want;
  } cases[] = {
      {"absent", {}, "{}"},
      {"sorted by byte", {{"b", 1}, {"Z", true}, {"a", "x"}}, R"({"Z":true,"a":"x","b":1})"},
      {"nested objects sorted too", {{"m", nlohmann::json{{"y", 2}, {"x", nullptr}}}}, R"({"m":{"x":null,"y":2}})"},
      {"not a number", {{"ok", 1}, {"ratio", std::nan("")}}, "{}"},
      {"infinity deep inside", {{"list", nlohmann::json::array({1, HUGE_VAL})}}, "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(eventData(c.data), c.want) << c.name;
}

// The wrapped case matters because stores add their own text to database errors. ErrTooManyRaces
// is not a lost race itself, so a retry around another retry does not multiply the tries.
TEST(LostRaceTest, OnlyRevisionAndUniqueConflicts) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"no error", Error(), false},
      {"plain failure", Error::New("connection refused"), false},
      {"revision moved", dovrindb::ErrCASPrecondition, true},
      {"key taken", dovrindb::ErrUniqueViolation, true},
      {"wrapped", Errorf("store: create node: %w", dovrindb::ErrUniqueViolation), true},
      {"cursor refused", dovrindb::ErrCursorRefused, false},
      {"the give-up sentence", ErrTooManyRaces, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lostRace(c.err), c.want) << c.name;
}

// The edge lies between 7 and 8 losses: the eighth try is the last, so seven losses still win and
// eight do not. Twenty losses stop at the same count.
TEST(RetryRacesTest, EightTriesThenTheFixedError) {
  struct Case {
    int losses;
    bool wins;
    int tries;
  } cases[] = {{0, true, 1}, {7, true, 8}, {8, false, 8}, {20, false, 8}};
  for (const Case& c : cases) {
    int tries = 0;
    Error err = retryRaces([&]() -> Error {
      ++tries;
      // With 7 losses, tries 1 to 7 return the race error and try 8 returns success.
      return tries <= c.losses ? dovrindb::ErrCASPrecondition : Error();
    });
    EXPECT_EQ(tries, c.tries) << c.losses;
    if (c.wins) {
      EXPECT_TRUE(err.ok()) << c.losses;
    } else {
      EXPECT_EQ(err, ErrTooManyRaces) << c.losses;
    }
  }
}

// Covers both overloads of raceError: a plain Error that is no race comes back after one try, and
// a Result keeps its value through the retries.
TEST(RetryRacesTest, OtherOutcomesEndAtOnceAndKeepTheirValue) {
  int tries = 0;
  Error boom = Error::New("boom");
  EXPECT_EQ(retryRaces([&] {
              ++tries;
              return boom;
            }),
            boom);
  EXPECT_EQ(tries, 1);

  tries = 0;
  Result<std::string> got = retryRaces([&]() -> Result<std::string> {
    // Tries 1 and 2 lose, the third returns the value.
    if (++tries < 3) return dovrindb::ErrUniqueViolation;
    return std::string("claimed");
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "claimed");
  EXPECT_EQ(tries, 3);
}

// The bounds are half and all of the pause times 2^(lost - 1), with the exponent held at 4. So {2,
// 5} allows 16 to 32 ms and {2, 7} the same, while {1, 1} leaves no room for chance.
TEST(RetryRacesPacedTest, PausesGrowFromHalfTheFirstToSixteenTimesIt) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t pause;
    int lost;
    int64_t lo, hi;
  } cases[] = {
      {2, 1, 1, 2}, {2, 2, 2, 4}, {2, 3, 4, 8}, {2, 5, 16, 32}, {2, 7, 16, 32}, {1, 1, 1, 1}, {0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    // The pause is random, so each case is drawn many times; the bounds hold for each draw, so
    // luck cannot fail the test.
    for (int draw = 0; draw < 100; ++draw) {
      const int64_t got = racePause(milliseconds(c.pause), c.lost).count();
      ASSERT_GE(got, c.lo) << c.pause << " ms, lost " << c.lost;
      ASSERT_LE(got, c.hi) << c.pause << " ms, lost " << c.lost;
    }
  }
}

// Eight tries have seven gaps, hence 7 waits for 20 losses. A pause of zero skips the sleep
// altogether, so its three losses record no wait.
TEST(RetryRacesPacedTest, WaitsOnTheClockBeforeEachTryAfterALoss) {
  using std::chrono::milliseconds;
  const Context ctx = Context::Background();
  struct Case {
    int64_t pause;
    int losses;
    size_t waits;
    bool wins;
  } cases[] = {{2, 0, 0, true}, {2, 3, 3, true}, {2, 20, 7, false}, {0, 3, 0, true}};
  for (const Case& c : cases) {
    FakeTimeSource clock;
    const int64_t t0 = clock.NowMillis();
    int tries = 0;
    // Holds one entry more than there are waits, as the first try comes without one; this keeps
    // tried_at[i + 1] below in range.
    std::vector<int64_t> tried_at;
    Error err = retryRacesPaced(clock, milliseconds(c.pause), ctx, [&]() -> Error {
      tried_at.push_back(clock.NowMillis());
      return ++tries <= c.losses ? dovrindb::ErrCASPrecondition : Error();
    });
    EXPECT_EQ(err.ok(), c.wins) << c.losses;
    if (!c.wins) {
      EXPECT_EQ(err, ErrTooManyRaces);
    }
    const std::vector<milliseconds> waits = clock.Sleeps();
    ASSERT_EQ(waits.size(), c.waits) << c.losses;
    int64_t waited = 0;
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], milliseconds(1)) << i;
      waited += waits[i].count();
      // Each retry starts after its wait.
      EXPECT_EQ(tried_at[i + 1], t0 + waited) << i;
    }
  }

  // A context that ends during the wait ends the retry with its error.
  FakeTimeSource clock;
  // The try cancels the context and then loses. The sleep before the second try finds the context
  // ended, so that try never runs and the caller sees ErrCanceled, not the race error.
  auto [cancelled, cancel] = WithCancel(ctx);
  int tries = 0;
  Error err = retryRacesPaced(clock, milliseconds(2), cancelled, [&, &cancel = cancel]() -> Error {
    ++tries;
    cancel();
    return dovrindb::ErrUniqueViolation;
  });
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  EXPECT_EQ(tries, 1);
}

class EventsTest : public quarnel::testing::EngineDbTest {
 protected:
  // Gives an empty map when the query fails or does not find exactly one row; reading a column of
  // it then yields "" instead of crashing.
  std::map<std::string, std::string> Row(const std::string& dedupe) {
    const char* cols[] = {"event_type",   "producer",   "actor", "aggregate",
                          "aggregate_id", "dedupe_key", "data",  "org_id"};
    auto rs = conn().Query(ctx_,
                           "SELECT event_type, producer, actor, aggregate, aggregate_id, dedupe_key, data, org_id, "
                           "event_version, occurred_at FROM events WHERE dedupe_key = " +
                               dovrindb::Lit(dedupe));
    std::map<std::string, std::string> out;
    EXPECT_TRUE(rs.ok()) << rs.error().message();
    if (!rs.ok() || rs->Rows.size() != 1) return out;
    const auto& r = rs->Rows[0];
    for (size_t i = 0; i < 8; ++i) {
      // A cell that holds no text gets a marker, so it cannot pass for an empty string.
      const std::string* s = std::get_if<std::string>(&r[i]);
      out[cols[i]] = s ? *s : "<not text>";
    }
    // The two integer columns follow the eight text columns, whose order in cols must match the
    // SELECT.
    out["event_version"] = std::to_string(dovrindb::AsInt64(r[8]));
    out["occurred_at"] = std::to_string(dovrindb::AsInt64(r[9]));
    return out;
  }
  FakeTimeSource clock_{1765000000123};
};

// The quotes sit in the aggregate id, the actor, the dedupe key and the data, so a field written
// without escaping would break the statement or change its value.
TEST_F(EventsTest, RowCarriesEveryFieldWithQuotesIntact) {
  EventSpec e{"user.created", "user", "o'neil", "adm'in", "", "k'1", {{"name", "it's"}}};
  ASSERT_TRUE(conn().Exec(ctx_, evInsert(e, clock_)).ok());
  auto row = Row("k'1");
  EXPECT_EQ(row["event_type"], "user.created");
  EXPECT_EQ(row["producer"], "engine");
  EXPECT_EQ(row["actor"], "adm'in");
  EXPECT_EQ(row["aggregate"], "user");
  EXPECT_EQ(row["aggregate_id"], "o'neil");
  EXPECT_EQ(row["data"], R"({"name":"it's"})");
  EXPECT_EQ(row["org_id"], "");
  EXPECT_EQ(row["event_version"], "1");
  EXPECT_EQ(row["occurred_at"], "1765000000123");
}

TEST_F(EventsTest, TheStoresOperationsTakeNowFromItsTimeSource) {
  auto st = OpenStore(1, {clock_});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the append
  // succeeded.
  ASSERT_FALSE(AppendEvent(*st, ctx_, {"node.renamed", "node", "n1", "admin", "", "k-store", {}}));
  EXPECT_EQ(Row("k-store")["occurred_at"], "1765000000123");
  // The store keeps reading the test's clock: 2 s more turn 1765000000123 into 1765000002123.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(st->NowMillis(), 1765000002123);
}

// The aggregate id stands in only when no org is given and the aggregate is exactly
// "organization"; the plural and the capitalised word do not count. A given org wins over the
// aggregate id.
TEST_F(EventsTest, OrganisationIdFromTheAggregateOnlyForOrganizations) {
  struct Case {
    std::string aggregate, org, want;
  } cases[] = {
      {"organization", "", "org_1"},
      {"organizations", "", ""},
      {"Organization", "", ""},
      {"subscription", "", ""},
      {"organization", "org_other", "org_other"},
      {"invoice", "org_9", "org_9"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A key of its own for each case lets Row find exactly one row.
    std::string key = "case-" + std::to_string(i++);
    ASSERT_TRUE(
        conn().Exec(ctx_, evInsert({"org.renamed", c.aggregate, "org_1", "admin", c.org, key, {}}, SystemTime())).ok());
    auto row = Row(key);
    EXPECT_EQ(row["org_id"], c.want) << c.aggregate << "/" << c.org;
    EXPECT_EQ(row["data"], "{}");
  }
}

TEST_F(EventsTest, KeylessEventsGetDistinctRandomKeys) {
  EventSpec e{"node.enrolled", "node", "n1", "node:n1", "", "", {}};
  ASSERT_TRUE(conn().Exec(ctx_, evInsert(e, SystemTime())).ok());
  ASSERT_TRUE(conn().Exec(ctx_, evInsert(e, SystemTime())).ok());
  auto keys = Column("SELECT dedupe_key FROM events");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  // The 12 random bytes print as 24 hex digits.
  std::regex form("r:[0-9a-f]{24}");
  for (const auto& k : keys) EXPECT_TRUE(std::regex_match(k, form)) << k;
}

// The second append breaks the unique key and leaves no row, which is how a writer learns that the
// event was already recorded.
TEST_F(EventsTest, ReplayedDedupeKeyLosesTheRace) {
  EventSpec e{"command.delivered", "command", "cmd_1", "node:n1", "", "cmd:cmd_1:delivered", {}};
  Store store(conn(), {SystemTime()});
  ASSERT_TRUE(AppendEvent(store, ctx_, e).ok());
  Error again = AppendEvent(store, ctx_, e);
  EXPECT_TRUE(Is(again, dovrindb::ErrUniqueViolation)) << again.message();
  EXPECT_TRUE(lostRace(again));
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
}

// A guarded write against a real rival: each losing try finds its row moved
// on between its read and its batch.
class GuardedWriteTest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked before
    // the connection is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO settings (skey, sval) VALUES ('counter', '0')").ok());
  }

  // Reads the row, lets the rival bump it while `rival_wins` lasts, then
  // sends the guarded update with its event.
  Error Attempt(int& tries, int rival_wins) {
    ++tries;
    auto rs = conn().Query(ctx_, "SELECT xid, x_rev, sval FROM settings WHERE skey = 'counter'");
    if (!rs.ok()) return rs.error();
    std::string xid = std::get<std::string>(rs->Rows.at(0)[0]);
    int64_t rev = dovrindb::AsInt64(rs->Rows[0][1]);
    int64_t value = std::stoll(std::get<std::string>(rs->Rows[0][2]));
    if (tries <= rival_wins) {
      // The rival writes the same value back. That still moves x_rev, which is enough to defeat
      // the guard, and it leaves sval to count the guarded writes that committed.
      Error bumped = conn().Exec(
          ctx_, "UPDATE settings SET sval = " + dovrindb::Lit(std::to_string(value)) + " WHERE skey = 'counter'");
      if (bumped) return bumped;
    }
    // xid and rev come from the read above, so a rival's write in between fails the guard. The
    // event is in the same batch and is dropped with it.
    return conn().Atomic(
        ctx_, {Format("UPDATE settings SET sval=%s WHERE xid=%s AND x_rev=%d", dovrindb::Lit(std::to_string(value + 1)),
                      dovrindb::Lit(xid), rev),
               evInsert({"counter.bumped", "counter", "counter", "test", "", "", {{"to", value + 1}}}, SystemTime())});
  }
};

// The eighth try reads the latest revision and stores 0 + 1. A single event shows that the seven
// lost batches left none behind.
TEST_F(GuardedWriteTest, SevenLostRacesThenAWin) {
  int tries = 0;
  Error err = retryRaces([&] { return Attempt(tries, 7); });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(tries, 8);
  EXPECT_EQ(Column("SELECT sval FROM settings WHERE skey = 'counter'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 1);
}

// The rival's eight updates did commit, each storing 0 again, so "0" and no event mean that no
// guarded batch did.
TEST_F(GuardedWriteTest, EightLostRacesGiveUpWithNothingCommitted) {
  int tries = 0;
  Error err = retryRaces([&] { return Attempt(tries, 8); });
  EXPECT_EQ(err, ErrTooManyRaces);
  EXPECT_EQ(err.message(), "store: reservation lost too many concurrent races");
  EXPECT_EQ(tries, 8);
  EXPECT_EQ(Column("SELECT sval FROM settings WHERE skey = 'counter'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
}

}  // namespace
}  // namespace quarnel::store
