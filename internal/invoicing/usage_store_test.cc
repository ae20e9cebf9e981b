/*
 * Exercises UsageStore against a test database, with a clock set by hand so that times and
 * durations can be compared exactly. The fixture inserts subscriptions and terms by plain SQL; the
 * tests then act through the store and check the stored rows and events. Lost races are produced
 * in two ways: a hook that moves the row before each batch, and two threads that start every round
 * together on separate stores.
 */
#include "invoicing/usage_store.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::invoicing {
namespace {

using dovrindb::Lit;

// The term that Open uses; its three values reappear in the expected JSON and event data.
const MeteredTerm kNodes{"ent_nodes", "core.nodes", "platform"};

// Gives each test the subscription sub_1 and a clock at 1000, with helpers that read back
// intervals and events.
class UsageStoreTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the connection is used.
    if (HasFatalFailure()) return;
    clock_.Set(1000);
    Sub("sub_1");
  }

  UsageStore usage() const { return UsageStore(*st_); }
  // ASSERT leaves only this helper: the test is marked as failed, but its body runs on.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  void Sub(const std::string& id) {
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, status, updated) VALUES (%s,'org_owner','active',0)",
                Lit(id)));
  }
  void Term(const std::string& sub, const std::string& ent, const std::string& key, const std::string& model) {
    // The term_id joins entitlement and subscription, so the same entitlement name can be given to
    // many subscriptions, as the two-store test does.
    Exec(Format("INSERT INTO entitlement_terms (term_id, ent_id, sub_id, resource_key, cost_owner, billing_model) "
                "VALUES (%s,%s,%s,%s,'platform',%s)",
                Lit("term_" + ent + "_" + sub), Lit(ent), Lit(sub), Lit(key), Lit(model)));
  }
  std::string Open(const std::string& ref = "node_1", int64_t qty = 1) {
    auto id = usage().OpenUsage(ctx_, "sub_1", kNodes, ref, qty, "saga");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or("");
  }
  // On an error or a missing row it records the failure and returns an empty interval, so the
  // caller's later checks still run.
  UsageInterval Row(const std::string& id) {
    std::optional<UsageInterval> got;
    Error err = st_->WithConn(ctx_, [&](dovrindb::Conn& c) -> Error {
      auto r = intervalRow(ctx_, c, id);
      if (!r.ok()) return r.error();
      got = *r;
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(got.has_value()) << id;
    return got.value_or(UsageInterval{});
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  // The data and organisation of the one event with `dedupe`.
  std::string Event(const std::string& dedupe) {
    auto rs = conn().Query(ctx_, "SELECT data, org_id, actor FROM events WHERE dedupe_key=" + Lit(dedupe));
    EXPECT_TRUE(rs.ok());
    // Anything but one event comes back as text such as "<0 events>" or "<2 events>", so a failed
    // comparison shows how many there were.
    if (!rs.ok() || rs->Rows.size() != 1) return "<" + std::to_string(rs.ok() ? rs->Rows.size() : 0) + " events>";
    const auto& r = rs->Rows[0];
    return store::cellText(r[0]) + " " + store::cellText(r[1]) + " " + store::cellText(r[2]);
  }
  // key -> number of open intervals, for one subscription.
  std::map<std::string, int> OpenByKey(const std::string& sub) {
    // Counts rather than collects keys, so a second open interval on one key shows up as 2.
    std::map<std::string, int> out;
    for (const std::string& key :
         Column("SELECT resource_key FROM usage_intervals WHERE state='open' AND sub_id=" + Lit(sub))) {
      ++out[key];
    }
    return out;
  }
};

TEST_F(UsageStoreTest, OpenWithoutAProviderReferenceWritesNothing) {
  auto got = usage().OpenUsage(ctx_, "sub_1", kNodes, "", 1, "saga");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrProviderRefRequired));
  EXPECT_EQ(got.error().message(), "store: OpenUsage requires a non-empty provider_ref (provider-confirmed)");
  EXPECT_EQ(Count("SELECT count(*) FROM usage_intervals"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
}

TEST_F(UsageStoreTest, OpenWritesTheIntervalAndItsEventAtTheClocksNow) {
  clock_.Set(5000);
  const std::string id = Open("node_1", 2);
  // "uiv_" is 4 characters and the random part 20 hex digits, which makes 24.
  EXPECT_TRUE(id.starts_with("uiv_") && id.size() == 24) << id;
  UsageInterval u = Row(id);
  // Compares the whole encoded interval, so a field stored in the wrong column is caught too. The
  // row's xid and revision are not part of the JSON.
  EXPECT_EQ(json::Encode(u),
            Format(R"({"interval_id":"%s","entitlement_id":"ent_nodes","sub_id":"sub_1","resource_key":"core.nodes",)"
                   R"("cost_owner":"platform","provider_ref":"node_1","qty":2,"opened_ms":5000,"closed_ms":0,)"
                   R"("state":"open","kind":"usage","created":5000,"updated":5000})",
                   id));
  EXPECT_EQ(Event("usage:" + id + ":opened"),
            R"({"cost_owner":"platform","ent_id":"ent_nodes","provider_ref":"node_1","sub_id":"sub_1"} org_owner saga)");

  // A subscription that cannot be read leaves the organisation empty.
  auto orphan = usage().OpenUsage(ctx_, "sub_gone", kNodes, "node_1", 1, "saga");
  ASSERT_TRUE(orphan.ok()) << orphan.error().message();
  // The two spaces before the actor enclose the empty organisation.
  EXPECT_EQ(Event("usage:" + *orphan + ":opened"),
            R"({"cost_owner":"platform","ent_id":"ent_nodes","provider_ref":"node_1","sub_id":"sub_gone"}  saga)");
}

TEST_F(UsageStoreTest, CloseKeepsOrReplacesTheReference) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"", "node_1"}, {"node_2", "node_2"}};
  for (const auto& c : cases) {
    // Set back for every case, as the one before left the clock at 4500. Each interval then runs
    // from 1000 to 4500, the 3500 ms expected in its event.
    clock_.Set(1000);
    const std::string id = Open("node_1");
    clock_.Set(4500);
    ASSERT_TRUE(usage().CloseUsage(ctx_, id, c.given, "saga").ok());
    UsageInterval u = Row(id);
    EXPECT_EQ(u.State, "closed");
    EXPECT_EQ(u.ClosedMs, 4500);
    EXPECT_EQ(u.Updated, 4500);
    EXPECT_EQ(u.ProviderRef, c.stored);
    EXPECT_EQ(Event("usage:" + id + ":closed"),
              Format(R"({"duration_ms":3500,"provider_ref":"%s"} org_owner saga)", c.stored));
  }
}

TEST_F(UsageStoreTest, ClosingTwiceWritesOneEvent) {
  const std::string id = Open();
  clock_.Set(2000);
  ASSERT_TRUE(usage().CloseUsage(ctx_, id, "", "saga").ok());
  // An unchanged revision after the second close shows that the row was not written again at all,
  // which equal field values alone would not prove.
  const int64_t rev = Row(id).Rev;
  clock_.Set(3000);
  Error again = usage().CloseUsage(ctx_, id, "node_9", "saga");
  EXPECT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(Events("usage.closed"), 1);
  EXPECT_EQ(Row(id).Rev, rev);
  EXPECT_EQ(Row(id).ClosedMs, 2000);

  Error unknown = usage().CloseUsage(ctx_, "uiv_none", "", "saga");
  EXPECT_TRUE(Is(unknown, ErrNoSuchUsageInterval)) << unknown.message();
  EXPECT_EQ(unknown.message(), "store: no such usage interval");
}

TEST_F(UsageStoreTest, CloseGivesUpAfterEightLostRaces) {
  const std::string id = Open();
  std::function<void(std::string_view)> hook;
  // The store is given the address of `hook`, so `hook` is declared first and outlives it.
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  int moved = 0;
  // Runs as the store is about to send a statement. For each batch it first changes the interval
  // over the fixture's own connection, so the revision that closeAttempt has just read is stale
  // every time.
  hook = [&](std::string_view text) {
    if (!text.starts_with("ATOMIC")) return;
    ++moved;
    Exec("UPDATE usage_intervals SET updated=" + std::to_string(moved) + " WHERE interval_id=" + Lit(id));
  };
  Error err = UsageStore(*other).CloseUsage(ctx_, id, "", "saga");
  hook = nullptr;
  EXPECT_TRUE(Is(err, store::ErrTooManyRaces)) << err.message();
  // One batch was sent per try, and none after the limit was reached.
  EXPECT_EQ(moved, store::kRaceTries);
  EXPECT_EQ(Row(id).State, "open");
  EXPECT_EQ(Events("usage.closed"), 0);
}

TEST_F(UsageStoreTest, IntervalsOverlappingAHalfOpenWindow) {
  // Windows are tested against [100, 200). An interval from 80 to 150 overlaps it, while one
  // ending at 100 or starting at 200 only touches an edge and is left out.
  const struct {
    const char* id;
    int64_t opened, closed;  // closed 0: still open
    bool want;
  } cases[] = {
      {"uiv_open_150", 150, 0, true},   {"uiv_closed_at_100", 20, 100, false}, {"uiv_opened_at_200", 200, 0, false},
      {"uiv_open_50", 50, 0, true},     {"uiv_closed_at_150", 80, 150, true},  {"uiv_closed_before", 10, 90, false},
      {"uiv_spans_all", 10, 300, true},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    // Inserted directly, so that opening and closing times can be chosen freely without moving the
    // clock.
    Exec(Format("INSERT INTO usage_intervals (interval_id, sub_id, resource_key, provider_ref, qty, opened_ms, "
                "closed_ms, state, kind, created, updated) VALUES (%s,'sub_1','core.nodes','node_1',1,%d,%d,%s,"
                "'usage',0,0)",
                Lit(c.id), c.opened, c.closed, Lit(c.closed == 0 ? "open" : "closed")));
    if (c.want) want.insert(c.id);
  }
  // Opened at 150, inside the window, but under another subscription: only the filter on sub_id
  // keeps it out.
  Exec("INSERT INTO usage_intervals (interval_id, sub_id, opened_ms, state) VALUES ('uiv_other_sub','sub_2',150,"
       "'open')");
  auto got = usage().UsageIntervals(ctx_, "sub_1", 100, 200);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Compared as sets, because the store returns intervals in the database's order.
  std::set<std::string> ids;
  for (const auto& u : *got) ids.insert(u.IntervalID);
  EXPECT_EQ(ids, want);
}

TEST_F(UsageStoreTest, EnsureOpensOneIntervalPerMeteredResource) {
  // No metered terms: nothing, even without a reference.
  Term("sub_1", "ent_seats", "ext.seats", "included");
  ASSERT_TRUE(usage().EnsureUsageOpen(ctx_, "sub_1", "", 1, "saga").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM usage_intervals"), 0);

  // Three metered terms over two resource keys, so two intervals are expected, not three.
  Term("sub_1", "ent_nodes", "core.nodes", "metered");
  Term("sub_1", "ent_nodes_2", "core.nodes", "metered");
  Term("sub_1", "ent_disk", "core.disk", "metered");
  Error refused = usage().EnsureUsageOpen(ctx_, "sub_1", "", 1, "saga");
  EXPECT_TRUE(Is(refused, ErrProviderRefRequired)) << refused.message();
  EXPECT_EQ(Count("SELECT count(*) FROM usage_intervals"), 0);

  // The second run has to find both intervals open and write nothing, which keeps the count at 2
  // events.
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(usage().EnsureUsageOpen(ctx_, "sub_1", "node_1", 1, "saga").ok());
  EXPECT_EQ(OpenByKey("sub_1"), (std::map<std::string, int>{{"core.disk", 1}, {"core.nodes", 1}}));
  EXPECT_EQ(Events("usage.opened"), 2);

  // A closed interval does not count: the resource gets a new one.
  ASSERT_TRUE(usage().CloseUsageForSub(ctx_, "sub_1", "", "saga").ok());
  EXPECT_TRUE(OpenByKey("sub_1").empty());
  EXPECT_EQ(Events("usage.closed"), 2);
  ASSERT_TRUE(usage().EnsureUsageOpen(ctx_, "sub_1", "node_2", 1, "saga").ok());
  EXPECT_EQ(OpenByKey("sub_1"), (std::map<std::string, int>{{"core.disk", 1}, {"core.nodes", 1}}));
  // Two closed intervals and the two that replaced them.
  EXPECT_EQ(Count("SELECT count(*) FROM usage_intervals"), 4);

  // This term names a subscription that has no row, so there is nothing to guard the opening with
  // and it is refused.
  Term("sub_gone", "ent_x", "core.nodes", "metered");
  Error gone = usage().EnsureUsageOpen(ctx_, "sub_gone", "node_1", 1, "saga");
  EXPECT_TRUE(Is(gone, store::ErrNoSuchSubscription)) << gone.message();
}

TEST_F(UsageStoreTest, CloseForASubscriptionWithNothingOpen) {
  const std::string id = Open();
  ASSERT_TRUE(usage().CloseUsage(ctx_, id, "", "saga").ok());
  const int64_t events = Count("SELECT count(*) FROM events");
  // Covers a subscription whose only interval is already closed, and then one with no intervals at
  // all; neither may add an event.
  EXPECT_TRUE(usage().CloseUsageForSub(ctx_, "sub_1", "node_1", "saga").ok());
  EXPECT_TRUE(usage().CloseUsageForSub(ctx_, "sub_none", "", "saga").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM events"), events);
}

TEST_F(UsageStoreTest, TwoStoresEnsuringAtOnceOpenOneIntervalPerResource) {
  // Whether two writers collide is a matter of timing, so the race is repeated, each round on a
  // subscription of its own.
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    const std::string sub = "sub_r" + std::to_string(i);
    Sub(sub);
    Term(sub, "ent_nodes", "core.nodes", "metered");
    Term(sub, "ent_disk", "core.disk", "metered");
  }
  auto second = OpenStore(2, store::Store::Options{clock_});
  ASSERT_NE(second, nullptr);
  std::barrier together(2);
  // Sized before the threads start, and each thread writes only its own side of a round, so no
  // lock is needed.
  std::vector<std::array<std::string, 2>> errs(kRounds);
  auto run = [&](store::Store& st, int side) {
    UsageStore writer(st);
    for (int i = 0; i < kRounds; ++i) {
      // Holds each thread until the other arrives, so both call EnsureUsageOpen for the same
      // subscription at about the same moment.
      together.arrive_and_wait();
      errs[i][side] = writer.EnsureUsageOpen(ctx_, "sub_r" + std::to_string(i), "node_1", 1, "saga").message();
    }
  };
  std::thread a([&] { run(*st_, 0); });
  std::thread b([&] { run(*second, 1); });
  a.join();
  b.join();
  for (int i = 0; i < kRounds; ++i) {
    const std::string sub = "sub_r" + std::to_string(i);
    // A success has an empty message, so "|" means that both sides succeeded: the loser of a race
    // must retry and find the winner's interval, not report an error.
    EXPECT_EQ(errs[i][0] + "|" + errs[i][1], "|") << sub;
    EXPECT_EQ(OpenByKey(sub), (std::map<std::string, int>{{"core.disk", 1}, {"core.nodes", 1}})) << sub;
  }
  // Two resources over 50 rounds give 100 events; more would mean that a losing batch had left its
  // event behind.
  EXPECT_EQ(Events("usage.opened"), 2 * kRounds);
}

}  // namespace
}  // namespace quarnel::invoicing
