// The telemetry reads and the event log signed in with a cookie: their
// windows, required values, limits and roles.
#include "fleet/telemetry_api.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "fleet/testing_console.h"
#include "store/events.h"

namespace quarnel::fleet {
namespace {

// Windows in the requests are given in minutes while stored times are Unix ms, so ago() converts
// with this.
constexpr int64_t kMinute = 60'000;

// Puts both route groups on the base fixture's console, over one store and one settable clock,
// with a single node to ask about. Rows are written straight through TelemetryStore and read back
// over HTTP.
class TelemetryAPITest : public FleetConsoleTest {
 protected:
  // Time is set before the base set-up runs, so that everything from there on works from the same
  // present as the tables' age limit.
  void SetUp() override {
    // The telemetry tables drop rows by age against the wall clock.
    clock_.Set(SystemTime().NowMillis());
    FleetConsoleTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // node would be created on a store that may not exist.
    if (HasFatalFailure()) return;
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, "edge", "", 0, 1, "", "", "t");
    ASSERT_TRUE(n.ok());
    node_ = n->ID;
  }
  // The groups are handed over by reference, so the fixture owns them for as long as the test
  // sends requests.
  void installGroups(panel::Frame& frame) override {
    telemetry_ = std::make_unique<TelemetryAPI>(*st_, clock_);
    events_ = std::make_unique<EventLogAPI>(*st_);
    ASSERT_TRUE(frame.Install(*telemetry_).ok());
    ASSERT_TRUE(frame.Install(*events_).ok());
  }
  int64_t ago(int64_t minutes) const { return clock_.NowMillis() - minutes * kMinute; }
  // Stores one metric point by way of a whole health report. The report counts in seconds, so the
  // milliseconds of ts_ms are lost: 61500 is stored as 61000. Callers that compare times must
  // round down first.
  void point(int64_t ts_ms) {
    fleet::HealthReport h;
    h.NodeID = node_;
    h.Snapshot = "{}";
    h.T = ts_ms / 1000;
    ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, h).ok());
  }
  // Keeps the order of the reply, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<int64_t> times(const Reply& r, const std::string& key) {
    std::vector<int64_t> out;
    for (const auto& p : r.body[key]) out.push_back(p["ts"]);
    return out;
  }

  std::string node_;
  std::unique_ptr<TelemetryAPI> telemetry_;
  std::unique_ptr<EventLogAPI> events_;
};

TEST_F(TelemetryAPITest, WindowsOfMetricsAndLogs) {
  // Whole seconds: the report stores its point at its second.
  const int64_t recent = ago(30) / 1000 * 1000, older = ago(90) / 1000 * 1000, day = ago(1441) / 1000 * 1000;
  for (int64_t t : {day, older, recent}) point(t);
  // The log limit is 20160 minutes: 13 days back lies inside it, and the other time lies ten
  // minutes beyond it.
  const int64_t week = ago(13 * 1440), fortnight = ago(20160 + 10);
  // Batch and line get the same time, so the line times in a reply tell which batches the window
  // took in.
  for (int64_t t : {fortnight, week, older, recent}) {
    ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordLogs(ctx_, node_, t, {{t, "line"}}).ok());
  }
  struct Case {
    std::string path;
    std::string key;
    std::vector<int64_t> want;
  };
  // The default window must hold the point of 30 minutes ago but not the one of 90. A value that
  // is zero, negative, not a number or over the maximum falls back to that default and is not
  // clamped: metrics with 1441 return only the recent point, where a clamp to 1440 would add the
  // older one. Logs accept 1441 because their maximum is higher.
  const Case cases[] = {
      {"metrics", "points", {recent}},
      {"metrics?mins=0", "points", {recent}},
      {"metrics?mins=1441", "points", {recent}},
      {"metrics?mins=many", "points", {recent}},
      {"metrics?mins=-5", "points", {recent}},
      {"metrics?mins=120", "points", {older, recent}},
      {"metrics?mins=1440", "points", {older, recent}},
      {"metrics?mins=10", "points", {}},
      {"logs", "logs", {recent}},
      {"logs?mins=20160", "logs", {week, older, recent}},
      {"logs?mins=20161", "logs", {recent}},
      {"logs?mins=1441", "logs", {older, recent}},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", "/api/nodes/" + node_ + "/" + c.path, viewer_);
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
    // An empty window must still answer with an array. A null would pass the comparison below,
    // since iterating over it yields nothing.
    ASSERT_TRUE(r.body[c.key].is_array()) << c.path << " " << r.body;
    EXPECT_EQ(times(r, c.key), c.want) << c.path;
  }
}

TEST_F(TelemetryAPITest, ProcessesAndTrendsNeedTheirValues) {
  const int64_t ts = ago(5);
  ASSERT_TRUE(fleet::TelemetryStore(*st_)
                  .RecordProcesses(ctx_, node_, ts, {{1, "nginx", "www", 0, 2.5, 1000, 4, "nginx -g"}})
                  .ok());
  struct Case {
    std::string label, path;
    int status;
    std::string error;
  };
  // The two rows for a missing node that also lack ts or name expect 404, which fixes the order:
  // the node is looked up before the parameters are checked. A ts of zero or of plain text counts
  // as absent.
  const Case cases[] = {
      {"no ts", node_ + "/processes", 400, "ts is required"},
      {"zero ts", node_ + "/processes?ts=0", 400, "ts is required"},
      {"text ts", node_ + "/processes?ts=soon", 400, "ts is required"},
      {"unknown node first", "missing/processes", 404, "no such node"},
      {"no name", node_ + "/proc-trend?mins=10", 400, "name is required"},
      {"unknown node trend", "missing/proc-trend", 404, "no such node"},
      {"unknown node metrics", "missing/metrics", 404, "no such node"},
      {"unknown node logs", "missing/logs", 404, "no such node"},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", "/api/nodes/" + c.path, viewer_);
    EXPECT_EQ(r.status, c.status) << c.label << " " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.label;
  }
  Reply sample = call("GET", "/api/nodes/" + node_ + "/processes?ts=" + std::to_string(ts), viewer_);
  ASSERT_EQ(sample.status, 200) << sample.body;
  ASSERT_EQ(sample.body["processes"].size(), 1u);
  EXPECT_EQ(sample.body["processes"][0]["name"], "nginx");
  // One millisecond off finds no sample, and the reply is then an empty array.
  Reply other = call("GET", "/api/nodes/" + node_ + "/processes?ts=" + std::to_string(ts + 1), viewer_);
  EXPECT_EQ(other.body, nlohmann::json::parse(R"({"processes":[]})"));

  Reply trend = call("GET", "/api/nodes/" + node_ + "/proc-trend?name=nginx", viewer_);
  ASSERT_EQ(trend.status, 200) << trend.body;
  EXPECT_EQ(times(trend, "points"), std::vector<int64_t>{ts});
  // The sample is five minutes old, so a window of one minute misses it while the default above
  // includes it.
  Reply outside = call("GET", "/api/nodes/" + node_ + "/proc-trend?name=nginx&mins=1", viewer_);
  EXPECT_EQ(outside.body, nlohmann::json::parse(R"({"points":[]})"));
}

TEST_F(TelemetryAPITest, EventLogLimitsFiltersAndRole) {
  std::vector<std::string> batch;
  // 205 events exceed the largest page of 200, so the cap shows; five of them carry their own
  // aggregate id for the filter cases.
  for (int i = 0; i < 205; ++i) {
    batch.push_back(store::evInsert({"node.created", "node", i < 5 ? "n_five" : "n_other", "t", "", "", {}}, clock_));
  }
  ASSERT_TRUE(conn().Atomic(ctx_, batch).ok());
  // Totals are counted from the table because the fixture's set-up may have logged events of its
  // own.
  const int64_t all = Count("SELECT count(*) FROM events");
  const int64_t by_t = Count("SELECT count(*) FROM events WHERE actor = 't'");
  struct Case {
    std::string query;
    size_t size;
    int64_t total;
  };
  // A limit over 200 is cut to 200, while zero, text or none gives 50. The total counts all
  // matches, whatever the page size. Filters are trimmed and a blank one is ignored; type matches
  // by prefix, so node.cr finds node.created but node.created.x does not. The encoded quote must
  // be treated as plain text that matches no actor.
  const Case cases[] = {
      {"?limit=500", 200, all},
      {"?limit=0", 50, all},
      {"", 50, all},
      {"?limit=abc", 50, all},
      {"?limit=3", 3, all},
      {"?limit=200&offset=" + std::to_string(all - 2), 2, all},
      {"?aggregate_id=n_five", 5, 5},
      {"?aggregate=node&aggregate_id=%20n_five%20", 5, 5},
      {"?aggregate=%20", 50, all},
      {"?type=node.cr&actor=t&aggregate_id=n_five", 5, 5},
      {"?actor=t&limit=200", 200, by_t},
      {"?type=node.created.x", 0, 0},
      {"?actor=%27", 0, 0},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", "/api/events" + c.query, operator_);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.body["events"].size(), c.size) << c.query;
    EXPECT_EQ(r.body["total"], c.total) << c.query;
  }
  Reply one = call("GET", "/api/events?limit=1&aggregate_id=n_five", operator_);
  ASSERT_EQ(one.body["events"].size(), 1u);
  const nlohmann::json& e = one.body["events"][0];
  for (const char* key : {"id", "type", "version", "occurred_at", "producer", "actor", "aggregate", "aggregate_id"}) {
    EXPECT_TRUE(e.contains(key)) << key;
  }
  // An event stored without data still shows an empty object, not null.
  EXPECT_EQ(e["data"], nlohmann::json::object());
  Reply viewer = call("GET", "/api/events", viewer_);
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.body["error"], "insufficient role");
}

}  // namespace
}  // namespace quarnel::fleet
