// The node telemetry store on a real migrated database.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/time_source.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/telemetry_store.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

using dovrindb::Lit;

// Each test opens its own store on the test database. exec(), Count() and Column() go straight to
// the database, so set-up and checks do not rest on the methods being tested.
class HealthTest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    st_ = OpenStore(2);
    ASSERT_NE(st_, nullptr);
  }
  // A failed assertion here leaves only this helper; the test itself goes on.
  void exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  // A node row as the node records write it; its id.
  std::string node(const std::string& name) {
    // The database assigns the xid, so it is read back by name. Names must therefore be unique
    // within a test.
    exec("INSERT INTO nodes (name, status, last_seen) VALUES (" + Lit(name) + ", 'enrolled', 0)");
    auto ids = Column("SELECT xid FROM nodes WHERE name = " + Lit(name));
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids[0];
  }

  // The retention tables drop rows older than their period by the server's
  // clock, so telemetry times are recent ones.
  const int64_t t_ = quarnel::NowMillis() / 1000 - 3600;
  std::unique_ptr<store::Store> st_;
};

// Leaves the system name, the host name and all usage but the CPU at their defaults, for tests
// that look only at times, snapshots or that one value.
HealthReport report(const std::string& id, const std::string& snapshot, int64_t t, const std::string& version = "",
                    int64_t cpu = 0) {
  HealthReport r;
  r.NodeID = id;
  r.Snapshot = snapshot;
  r.T = t;
  r.AgentVersion = version;
  r.Usage.CPUPct = cpu;
  return r;
}

// Fixes the fields that the selection and the trend ignore, so a case shows only pid, name, CPU
// and memory.
ProcSample proc(int pid, const std::string& name, double cpu, int64_t mem_kb) {
  return ProcSample{pid, name, "root", 20, cpu, mem_kb, 1, "/usr/bin/" + name};
}

TEST_F(HealthTest, GetHealthOfANodeThatNeverReportedIsEmpty) {
  // A row of another node makes sure that the empty answer comes from the filter and not from an
  // empty table.
  exec("INSERT INTO node_health (node, snapshot, updated) VALUES ('other', '{\"cpu_count\":2}', 5)");
  auto h = fleet::TelemetryStore(*st_).GetHealth(ctx_, "n1");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Snapshot, "");
  EXPECT_EQ(h->Updated, 0);
}

TEST_F(HealthTest, GetHealthReadsTheNodesRowByTrimmedId) {
  exec("INSERT INTO node_health (node, snapshot, updated) VALUES ('other', '{}', 5)");
  exec("INSERT INTO node_health (node, snapshot, updated) VALUES ('n1', '{\"cpu_count\":4}', 1700000030)");
  // The blanks and the newline around the id must be trimmed away before the lookup.
  auto h = fleet::TelemetryStore(*st_).GetHealth(ctx_, "  n1\n");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Snapshot, "{\"cpu_count\":4}");
  EXPECT_EQ(h->Updated, 1700000030);
}

// A failure must stay distinct from a node that never reported, which is a success with empty
// members.
TEST_F(HealthTest, GetHealthPassesADatabaseFailureOn) {
  exec("DROP TABLE node_health");
  EXPECT_FALSE(fleet::TelemetryStore(*st_).GetHealth(ctx_, "n1").ok());
}

TEST_F(HealthTest, HealthAfterPagesTheSnapshotsInNodeOrder) {
  // Inserted out of order, so that the sorted result is the query's doing.
  for (const char* id : {"n3", "n1", "n5", "n2", "n4"}) {
    exec(Format("INSERT INTO node_health (node, snapshot, updated) VALUES ('%s', '{\"id\":\"%s\"}', 5)", id, id));
  }
  std::vector<std::string> seen;
  std::string after;
  // The bound ends the test even if the cursor should fail to advance.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = fleet::TelemetryStore(*st_).HealthAfter(ctx_, after, 2);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_LE(page->size(), 2u);
    for (const NodeSnapshot& s : *page) {
      // The id inside the snapshot shows that both columns come from the same row.
      EXPECT_EQ(s.Snapshot, Format(R"({"id":"%s"})", s.NodeID));
      seen.push_back(s.NodeID);
    }
    // A page that is not full is the last one. Here the third page holds only n5.
    if (page->size() < 2) break;
    after = page->back().NodeID;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  exec("DROP TABLE node_health");
  EXPECT_FALSE(fleet::TelemetryStore(*st_).HealthAfter(ctx_, "", 2).ok());
}

// Follows one report through all its tables: the snapshot and the node row carry t_ in seconds,
// the metric point, the process sample and the log batch carry t_ * 1000.
TEST_F(HealthTest, OneReportsRowsCarryItsTime) {
  std::string id = node("web-1");
  HealthReport r{id,          R"({"cpu_count":2,"mem_total":4096})", t_, "1.4.0", "debian 12",
                 "web-1.lan", {37, 1024, 4096, 10, 40, 5000, 7000}};
  // Both processes are stored although the first is idle, because a sample this small lies wholly
  // within the largest by memory.
  std::vector<ProcSample> sample{proc(1, "systemd", 0, 9000), proc(812, "nginx", 1.25, 20000)};
  std::vector<LogLine> lines{{t_ * 1000 - 20, "agent: started"}, {t_ * 1000 - 10, "report: ok"}};
  ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, r).ok());
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordProcesses(ctx_, id, t_ * 1000, sample).ok());
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordLogs(ctx_, id, t_ * 1000, lines).ok());

  auto h = fleet::TelemetryStore(*st_).GetHealth(ctx_, id);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Snapshot, r.Snapshot);
  EXPECT_EQ(h->Updated, t_);
  auto row = conn().Query(ctx_, "SELECT last_seen, agent_version, os, hostname FROM nodes WHERE xid = " + Lit(id));
  ASSERT_TRUE(row.ok() && row->Rows.size() == 1u);
  EXPECT_EQ(dovrindb::AsInt64(row->Rows[0][0]), t_);
  EXPECT_EQ(store::cellText(row->Rows[0][1]), "1.4.0");
  EXPECT_EQ(store::cellText(row->Rows[0][2]), "debian 12");
  EXPECT_EQ(store::cellText(row->Rows[0][3]), "web-1.lan");

  auto points = fleet::TelemetryStore(*st_).MetricsHistory(ctx_, id, 0, t_ * 1000 + 60000, 100);
  ASSERT_TRUE(points.ok()) << points.error().message();
  EXPECT_EQ(*points, (std::vector<MetricPoint>{{t_ * 1000, {37, 1024, 4096, 10, 40, 5000, 7000}}}));
  // The time of a metric point serves as the key of the process sample taken with it, so the two
  // must agree to the millisecond.
  auto procs = fleet::TelemetryStore(*st_).ProcessesAt(ctx_, id, (*points)[0].Ts);
  ASSERT_TRUE(procs.ok()) << procs.error().message();
  std::vector<ProcSample> got = *procs;
  // The stored order puts the busy process first, so both sides are brought into pid order before
  // the comparison.
  std::sort(got.begin(), got.end(), [](const ProcSample& a, const ProcSample& b) { return a.Pid < b.Pid; });
  EXPECT_EQ(got, sample);
  // Both bounds are the batch's own time, which shows that they are inclusive. The lines are 20
  // and 10 ms older than the window and are returned all the same.
  auto logs = fleet::TelemetryStore(*st_).LogsSince(ctx_, id, t_ * 1000, t_ * 1000);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(*logs, lines);
}

// The first report takes the insert path and the second the update path. The snapshot row is
// replaced, with empty text stored as an empty object, while the metric points add up to two.
TEST_F(HealthTest, ALaterReportReplacesTheSnapshot) {
  std::string id = node("web-1");
  ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, report(id, R"({"cpu_count":2})", t_)).ok());
  ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, report(id, "", t_ + 30)).ok());
  auto h = fleet::TelemetryStore(*st_).GetHealth(ctx_, id);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Snapshot, "{}");
  EXPECT_EQ(h->Updated, t_ + 30);
  EXPECT_EQ(Count("SELECT count(*) FROM node_health"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM node_metrics WHERE entity = " + Lit(id)), 2);
}

// Reporters that find no row to update all go on to insert one. The conflict clause must turn the
// losers' inserts into updates, so that no report fails and one row remains.
TEST_F(HealthTest, ConcurrentFirstReportsOfANodeKeepOneSnapshot) {
  std::string id = node("web-1");
  constexpr int kReporters = 4;
  // Sized beforehand so that each thread writes only its own element and no lock is needed; the
  // errors are read after the joins.
  std::vector<Error> errs(kReporters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReporters; ++i) {
    // Each reporter has its own second, so the metric points differ. Which time the snapshot ends
    // up with depends on the order of arrival and is not checked.
    threads.emplace_back(
        [&, i] { errs[i] = fleet::TelemetryStore(*st_).ReportHealth(ctx_, report(id, "{}", t_ + i)); });
  }
  for (std::thread& t : threads) t.join();
  for (const Error& err : errs) EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Count("SELECT count(*) FROM node_health"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM node_metrics"), kReporters);
}

TEST_F(HealthTest, AReportStopsAtItsFirstFailedStatement) {
  std::string id = node("web-1");
  // Makes the third statement fail on a first report. The update of `node_health` has matched
  // nothing by then, so the snapshot is inserted after the failure, and the call still returns the
  // metric error.
  exec("DROP TABLE node_metrics");
  EXPECT_FALSE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, report(id, "{}", t_, "1.4.0")).ok());
  EXPECT_EQ(fleet::TelemetryStore(*st_).GetHealth(ctx_, id)->Updated, t_) << "the snapshot is kept";
  EXPECT_EQ(Count("SELECT last_seen FROM nodes WHERE xid = " + Lit(id)), t_);

  // Now the first statement fails, which leaves no results: no insert is tried and the node keeps
  // the last_seen of the earlier report.
  exec("DROP TABLE node_health");
  EXPECT_FALSE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, report(id, "{}", t_ + 30, "1.5.0")).ok());
  EXPECT_EQ(Count("SELECT last_seen FROM nodes WHERE xid = " + Lit(id)), t_) << "the node row is not reached";
}

TEST_F(HealthTest, MetricsHistoryIsTheWindowOldestFirstUpToTheLimit) {
  // Points at 0, 30, 60, 90 and 120 seconds with CPU values 0 to 4. The node has no row in
  // `nodes`; that update then matches nothing, which is not an error.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, report("n1", "{}", t_ + 30 * i, "", i)).ok());
  }
  // Lies inside the window but belongs to another node, so a value of 99 in the result would mean
  // a missing filter.
  ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, report("n2", "{}", t_ + 30, "", 99)).ok());
  // Four points lie in the window, from 30 to 120 seconds with both ends included. The limit of 2
  // keeps the oldest, with CPU values 1 and 2.
  auto points = fleet::TelemetryStore(*st_).MetricsHistory(ctx_, " n1 ", (t_ + 30) * 1000, (t_ + 120) * 1000, 2);
  ASSERT_TRUE(points.ok());
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0].Ts, (t_ + 30) * 1000);
  EXPECT_EQ((*points)[0].Usage.CPUPct, 1);
  EXPECT_EQ((*points)[1].Usage.CPUPct, 2);
  // A limit of 0 stands for the maximum, so all four points come back.
  auto all = fleet::TelemetryStore(*st_).MetricsHistory(ctx_, "n1", (t_ + 30) * 1000, (t_ + 120) * 1000, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(HealthTest, SignificantProcessesAreTheBusyAndTheLargest) {
  // 200 processes, memory growing with the pid.
  std::vector<ProcSample> fleet;
  // Memory is 1000 plus the pid, which makes pids 170 to 199 the 30 largest. Each pid is also its
  // index, which the next loop uses.
  for (int pid = 0; pid < 200; ++pid) fleet.push_back(proc(pid, "p" + std::to_string(pid), 0, 1000 + pid));
  std::vector<ProcSample> busy = fleet;
  // 198 and 199 are among the largest already, so only 0, 1 and 2 come on top of the 30.
  for (int pid : {0, 1, 2, 198, 199}) busy[pid].CpuPct = 0.5;
  std::vector<ProcSample> dup{proc(7, "old", 0, 10), proc(7, "new", 0, 10)};

  std::set<int> largest;
  for (int pid = 170; pid < 200; ++pid) largest.insert(pid);
  std::set<int> busy_and_largest = largest;
  busy_and_largest.insert({0, 1, 2});
  std::set<int> few{0, 1, 2, 3};
  struct Case {
    const char* what;
    std::vector<ProcSample> sample;
    std::set<int> pids;
  } cases[] = {
      {"5 busy, 2 of them large", busy, busy_and_largest},
      {"none busy", fleet, largest},
      {"fewer than 30", std::vector<ProcSample>(fleet.begin(), fleet.begin() + 4), few},
      {"empty", {}, {}},
      {"one per pid", dup, {7}},
  };
  for (const Case& c : cases) {
    std::vector<ProcSample> kept = selectSignificant(c.sample);
    std::set<int> pids;
    for (const ProcSample& p : kept) pids.insert(p.Pid);
    // The size is compared besides the set, because the set alone would hide a pid that was kept
    // twice.
    EXPECT_EQ(kept.size(), c.pids.size()) << c.what;
    EXPECT_EQ(pids, c.pids) << c.what;
  }
  EXPECT_EQ(selectSignificant(dup).at(0).Name, "new");

  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordProcesses(ctx_, "n1", t_ * 1000, busy).ok());
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordProcesses(ctx_, "n1", t_ * 1000 + 1, {}).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM node_processes"), 1) << "an empty selection stores no row";
  // The reduction happens before storage: 200 processes went in, and the 30 largest plus three
  // small busy ones come out.
  EXPECT_EQ(fleet::TelemetryStore(*st_).ProcessesAt(ctx_, "n1", t_ * 1000)->size(), 33u);
}

TEST_F(HealthTest, ProcessesAtFindsOnlyTheExactTime) {
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordProcesses(ctx_, "n1", t_ * 1000, {proc(1, "init", 0, 100)}).ok());
  // The lookup does not fall back to the nearest sample, even one millisecond away.
  auto none = fleet::TelemetryStore(*st_).ProcessesAt(ctx_, "n1", t_ * 1000 + 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Unreadable JSON must give an error, since an empty list would look like a time without a
  // sample.
  exec(Format("INSERT INTO node_processes (entity, ts, procs) VALUES ('n1', %d, 'not json')", t_ * 1000 + 2));
  EXPECT_FALSE(fleet::TelemetryStore(*st_).ProcessesAt(ctx_, "n1", t_ * 1000 + 2).ok());
}

// Two php-fpm entries in the first sample add up to 1.5 + 2.25 = 3.75 CPU and 100 + 200 = 300 KB;
// the upper-case name is a different one. The sample at 30 seconds has no such process and the one
// at 45 is unreadable, so neither gives a point. The one at 60 sits on the inclusive bound, and
// the one at 90 is outside.
TEST_F(HealthTest, ProcessTrendSumsOneNamePerSampleAndLeavesGaps) {
  int64_t ts = t_ * 1000;
  ASSERT_TRUE(fleet::TelemetryStore(*st_)
                  .RecordProcesses(ctx_, "n1", ts,
                                   {proc(10, "php-fpm", 1.5, 100), proc(11, "php-fpm", 2.25, 200),
                                    proc(12, "PHP-FPM", 9, 900), proc(13, "nginx", 1, 50)})
                  .ok());
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordProcesses(ctx_, "n1", ts + 30000, {proc(13, "nginx", 1, 50)}).ok());
  exec(Format("INSERT INTO node_processes (entity, ts, procs) VALUES ('n1', %d, '[{')", ts + 45000));
  ASSERT_TRUE(
      fleet::TelemetryStore(*st_).RecordProcesses(ctx_, "n1", ts + 60000, {proc(10, "php-fpm", 0.5, 120)}).ok());
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordProcesses(ctx_, "n2", ts + 60000, {proc(10, "php-fpm", 7, 7)}).ok());
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordProcesses(ctx_, "n1", ts + 90000, {proc(10, "php-fpm", 4, 4)}).ok());

  auto trend = fleet::TelemetryStore(*st_).ProcessTrend(ctx_, "n1", "php-fpm", ts, ts + 60000);
  ASSERT_TRUE(trend.ok()) << trend.error().message();
  ASSERT_EQ(trend->size(), 2u);
  EXPECT_EQ((*trend)[0].Ts, ts);
  EXPECT_DOUBLE_EQ((*trend)[0].CpuPct, 3.75);
  EXPECT_EQ((*trend)[0].MemKB, 300);
  EXPECT_EQ((*trend)[1].Ts, ts + 60000);
  EXPECT_DOUBLE_EQ((*trend)[1].CpuPct, 0.5);
  EXPECT_EQ((*trend)[1].MemKB, 120);
}

// Lines come back in the order -90, -30, -30 and -5 ms relative to ts, across both batches. The
// two at -30 keep the order of their batches, a before a2.
TEST_F(HealthTest, LogsOfAWindowAreOrderedByTheirOwnTime) {
  int64_t ts = t_ * 1000;
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordLogs(ctx_, "n1", ts, {{ts - 5, "b"}, {ts - 30, "a"}}).ok());
  ASSERT_TRUE(
      fleet::TelemetryStore(*st_).RecordLogs(ctx_, "n1", ts + 30000, {{ts - 30, "a2"}, {ts - 90, "first"}}).ok());
  // An unreadable batch inside the window is passed over without failing the read.
  exec(Format("INSERT INTO node_logs (entity, ts, lines) VALUES ('n1', %d, 'oops')", ts + 40000));
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordLogs(ctx_, "n2", ts + 30000, {{ts, "other node"}}).ok());
  // The line's own time lies in the window but its batch's does not, and the batch decides.
  ASSERT_TRUE(fleet::TelemetryStore(*st_).RecordLogs(ctx_, "n1", ts + 90000, {{ts, "outside the window"}}).ok());

  auto logs = fleet::TelemetryStore(*st_).LogsSince(ctx_, "n1", ts, ts + 60000);
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  std::vector<std::string> msgs;
  for (const LogLine& l : *logs) msgs.push_back(l.Msg);
  EXPECT_EQ(msgs, (std::vector<std::string>{"first", "a", "a2", "b"}));
}

TEST_F(HealthTest, AWideLogWindowReadsTheOldestBatchesAndKeepsTheNewestLines) {
  int64_t base = t_ * 1000;
  constexpr int kBatches = 5003;
  // Rows go in 500 to a statement, eleven statements in all with three rows in the last, instead
  // of one RecordLogs call per batch.
  for (int from = 0; from < kBatches; from += 500) {
    std::string values;
    for (int i = from; i < std::min(from + 500, kBatches); ++i) {
      if (!values.empty()) values += ", ";
      values += Format("('n1', %d, %s)", base + i, Lit(Format(R"([{"ts":%d,"msg":"line %d"}])", base + i, i)));
    }
    exec("INSERT INTO node_logs (entity, ts, lines) VALUES " + values);
  }
  auto logs = fleet::TelemetryStore(*st_).LogsSince(ctx_, "n1", base, base + kBatches);
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  ASSERT_EQ(logs->size(), kMaxLogLines);
  EXPECT_EQ(logs->front().Msg, "line 3000");
  EXPECT_EQ(logs->back().Msg, "line 4999");
}

}  // namespace
}  // namespace quarnel::fleet
