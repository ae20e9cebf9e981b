/*
 * Checks paging, filtering and the handling of data cells in eventsPage and eventsSince, on the
 * fixture's bare connection. Tests that need numbered rows insert them with Write, then compare
 * the aggregate ids that Ids pulls from the result with the list Range builds. Tests of unusual
 * data cells insert their rows with plain SQL, and the last test drops the table to make the reads
 * fail.
 */
#include "events/log_store.h"

#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "store/conn_ops.h"
#include "store/events.h"
#include "testing/engine_db.h"

namespace quarnel::events {
namespace {

class EventQueriesTest : public quarnel::testing::EngineDbTest {
 protected:
  // Writes n events in one batch; event i has aggregate id "<prefix><i>"
  // and occurs at base + i ms.
  void Write(int n, const std::string& aggregate, const std::string& prefix, const std::string& org = "",
             int64_t base = 1000) {
    std::vector<std::string> stmts;
    for (int i = 0; i < n; ++i) {
      // Each event gets a time source of its own, so with the default base event 3 occurs at 1003.
      FakeTimeSource at(base + i);
      stmts.push_back(
          store::evInsert({"thing.done", aggregate, prefix + std::to_string(i), "tester", org, "", {{"i", i}}}, at));
    }
    Error e = conn().Atomic(ctx_, stmts);
    // A failure here returns from Write only; the calling test goes on with the rows absent.
    ASSERT_TRUE(e.ok()) << e.message();
  }

  // Keeps the order of the result, so one comparison checks which events came, how many and in
  // what order.
  static std::vector<std::string> Ids(const std::vector<LogEvent>& events) {
    std::vector<std::string> out;
    for (const LogEvent& e : events) out.push_back(e.AggregateID);
    return out;
  }
  // Both ends are included, and it counts down when `from` is the larger: ("n", 119, 70) gives the
  // 50 ids n119 to n70. It can't give an empty list, so the cases that expect nothing use {}.
  static std::vector<std::string> Range(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i)
      out.push_back(prefix + std::to_string(i));
    return out;
  }
};

TEST_F(EventQueriesTest, PagesRunNewestFirstFromTheOffset) {
  Write(120, "node", "n");
  // With 120 events, {50, 50} leaves 70 rows before the offset; the page is the last 50 of them,
  // n20 to n69, turned round. {50, 100} leaves 20, fewer than the limit, so it ends at n0. Limits
  // of 0 and -3 act as 50, and an offset of -10 acts as 0.
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {50, 0, Range("n", 119, 70)},
      {50, 50, Range("n", 69, 20)},
      {50, 100, Range("n", 19, 0)},
      {50, 120, {}},
      {50, 500, {}},
      {0, 0, Range("n", 119, 70)},
      {-3, 0, Range("n", 119, 70)},
      {5, -10, Range("n", 119, 115)},
      {200, 110, Range("n", 9, 0)},
  };
  for (const Case& c : cases) {
    auto page = eventsPage(ctx_, conn(), "", "", "", c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << page.error().message();
    // The total counts the matches before paging, so it is 120 even for a page past the end.
    EXPECT_EQ(page->total, 120) << c.limit << "/" << c.offset;
    EXPECT_EQ(Ids(page->events), c.want) << c.limit << "/" << c.offset;
  }
}

TEST_F(EventQueriesTest, FiltersNarrowAndBlanksDoNot) {
  Write(3, "node", "n");
  // The ids become o'10 and o'11. The quote checks that filter values are escaped, here as an id
  // and in the next call as an organisation.
  Write(2, "organization", "o'1");
  Write(4, "invoice", "inv", "o'1");
  // Blank or padded filters are trimmed before use. In the last case both values occur in the
  // table but in no single row, which shows that filters are joined by AND.
  struct Case {
    const char* name;
    std::string aggregate, id, org;
    int64_t total;
  } cases[] = {
      {"no filter", "", "", "", 9},
      {"blanks", "  ", "\t", " ", 9},
      {"aggregate", "invoice", "", "", 4},
      {"aggregate padded", " node ", "", "", 3},
      {"aggregate id with a quote", "", "o'10", "", 1},
      {"organisation with a quote", "", "", "o'1", 4},
      {"all three", "invoice", "inv2", "o'1", 1},
      {"nothing matches", "invoice", "n1", "", 0},
  };
  for (const Case& c : cases) {
    auto page = eventsPage(ctx_, conn(), c.aggregate, c.id, c.org, 0, 0);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->total, c.total) << c.name;
    // A limit of 0 means 50, more than the 9 rows, so the page must hold every match.
    EXPECT_EQ(static_cast<int64_t>(page->events.size()), c.total) << c.name;
  }
}

TEST_F(EventQueriesTest, TypePrefixAndActorNarrow) {
  FakeTimeSource at(1000);
  std::vector<std::string> stmts;
  // The types sit around the edges of the prefix range. "node." covers from "node." up to, not
  // including, "node/", which leaves out "node" and "nodes.x". "node" covers up to "nodf", so it
  // takes four rows and leaves out "nodf.a".
  const std::pair<const char*, const char*> rows[] = {
      {"node.created", "admin"}, {"node.enrolled", "agent"}, {"nodes.x", "admin"},   {"node", "admin"},
      {"job.run", "scheduler"},  {"nodf.a", "o'brien"},      {"login.ok", "o'brien"},
  };
  int i = 0;
  for (auto [type, actor] : rows) {
    stmts.push_back(store::evInsert({type, "a", "id" + std::to_string(i++), actor, "", "", {}}, at));
  }
  ASSERT_TRUE(conn().Atomic(ctx_, stmts).ok());
  struct Case {
    std::string prefix, actor;
    int64_t total;
  } cases[] = {
      {"node.", "", 2},     {"node", "", 4},        {" node. ", "", 2}, {"node.", "admin", 1},
      {"", "o'brien", 2},   {"nodf", "o'brien", 1}, {"zzz", "", 0},     {"", "", 7},
      {"n'", "", 0},        {"", "admin'", 0},
  };
  for (const Case& c : cases) {
    // The filter holds only views of the case's strings, which live until the call is over.
    auto page = eventsPage(ctx_, conn(), "", "", "", 0, 0, {.type_prefix = c.prefix, .actor = c.actor});
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->total, c.total) << "'" << c.prefix << "' '" << c.actor << "'";
    EXPECT_EQ(static_cast<int64_t>(page->events.size()), c.total) << c.prefix;
  }
}

TEST_F(EventQueriesTest, PageEventsCarryDataAsJsonAndNoOrganisation) {
  Write(1, "invoice", "inv", "org_1", 1234);
  auto page = eventsPage(ctx_, conn(), "", "", "org_1", 10, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->events.size(), 1u);
  LogEvent& e = page->events[0];
  EXPECT_EQ(e.Type, "thing.done");
  EXPECT_EQ(e.Version, 1);
  EXPECT_EQ(e.OccurredAt, 1234);
  EXPECT_EQ(e.Producer, "engine");
  EXPECT_EQ(e.Actor, "tester");
  EXPECT_FALSE(e.ID.empty());
  // The row has org_1, and the filter found it by that, but the page query does not select org_id;
  // the field stays empty and the JSON leaves it out.
  EXPECT_EQ(e.OrgID, "");
  std::string js = json::Encode(e);
  EXPECT_NE(js.find(R"("data":{"i":0})"), std::string::npos) << js;
  EXPECT_EQ(js.find("org_id"), std::string::npos) << js;
}

TEST_F(EventQueriesTest, MissingDataReadsAsAnEmptyObject) {
  // One row has an empty data cell and the next leaves the column out; neither may put an empty
  // text into the reply.
  ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO events (event_type, dedupe_key, data) VALUES ('a.b', 'k1', '')").ok());
  ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO events (event_type, dedupe_key) VALUES ('a.c', 'k2')").ok());
  auto page = eventsPage(ctx_, conn(), "", "", "", 0, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->events.size(), 2u);
  for (const LogEvent& e : page->events) EXPECT_EQ(e.Data.text, "{}") << e.Type;
}

TEST_F(EventQueriesTest, SinceIncludesTheBoundaryAndDefaultsTo200) {
  // Event i occurs at 5000 + i, so the times run from 5000 to 5249; 250 rows are enough to show
  // the default limit of 200 cutting off.
  Write(250, "job", "j", "", 5000);
  auto all = eventsSince(ctx_, conn(), 0, 0);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().AggregateID, "j0");

  // j240 occurs at exactly 5240 and must be included.
  auto from = eventsSince(ctx_, conn(), 5240, 0);
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(Ids(*from), Range("j", 240, 249));

  // The limit keeps the oldest of the matching events, unlike a page, which starts at the newest.
  auto limited = eventsSince(ctx_, conn(), 5240, 3);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(Ids(*limited), Range("j", 240, 242));
}

TEST_F(EventQueriesTest, SinceCarriesTheOrganisation) {
  // Written without an organisation, under the aggregate id "org_7" + "0". An event about an
  // organisation reads back with that id as its OrgID, as checked below.
  Write(1, "organization", "org_7", "", 10);
  Write(1, "invoice", "inv", "org_8", 20);
  auto got = eventsSince(ctx_, conn(), 0, 10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].OrgID, "org_70");
  EXPECT_EQ((*got)[1].OrgID, "org_8");
}

TEST_F(EventQueriesTest, DataThatIsNotJSONReadsAsAnEmptyObject) {
  // The text with "injected" starts with a whole object but goes on after it. Embedded as it
  // stands, it would end the data early and add a field of its own to the reply, so it must read
  // as {}.
  struct Case {
    const char* cell;
    const char* want;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},         {"[1,2]", "[1,2]"}, {"", "{}"}, {"not json", "{}"},
      {R"({"a":1},"injected":true)", "{}"}, {R"({"a":)", "{}"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's row: eventsSince below has no aggregate filter and expects
    // exactly one event.
    ASSERT_TRUE(conn().Exec(ctx_, "DELETE FROM events WHERE aggregate = 'raw'").ok());
    ASSERT_TRUE(conn()
                    .Exec(ctx_, Format("INSERT INTO events (event_type, occurred_at, aggregate, aggregate_id, "
                                       "dedupe_key, data) VALUES ('x', 1, 'raw', 'r', %s, %s)",
                                       dovrindb::Lit(std::string("k") + c.cell), dovrindb::Lit(c.cell)))
                    .ok());
    auto page = eventsPage(ctx_, conn(), "raw", "", "", 0, 0);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_EQ(page->events.size(), 1u) << c.cell;
    EXPECT_EQ(page->events[0].Data.text, c.want) << c.cell;
    // Both reads build their events from the row in the same way, so each is held to the same
    // result.
    auto since = eventsSince(ctx_, conn(), 0, 0);
    ASSERT_TRUE(since.ok()) << since.error().message();
    ASSERT_EQ(since->size(), 1u) << c.cell;
    EXPECT_EQ((*since)[0].Data.text, c.want) << c.cell;
    // The reply that embeds it stays one JSON document.
    EXPECT_TRUE(json::Parse(json::Encode(page->events[0])).ok()) << c.cell;
  }
}

TEST_F(EventQueriesTest, FailedReadsAreErrors) {
  // An empty table is a successful read with no events; a failed query must be told apart from
  // that by its error.
  ASSERT_TRUE(conn().Exec(ctx_, "DROP TABLE events").ok());
  EXPECT_FALSE(eventsPage(ctx_, conn(), "", "", "", 0, 0).ok());
  EXPECT_FALSE(eventsSince(ctx_, conn(), 0, 0).ok());
}

}  // namespace
}  // namespace quarnel::events
