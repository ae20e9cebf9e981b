// The built-in jobs over the engine's store on a real, migrated database,
// with the fixture's fake clock as every job's and the store's "now".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/random.h"
#include "commands/store.h"
#include "control/control.h"
#include "control/transfers.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "jobs/builtin.h"
#include "jobs/store.h"
#include "testing/engine_db.h"
#include "testing/tcp_proxy.h"

namespace quarnel::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovrindb::Lit;

// A transfer root of its own, and the relay's objects over it.
class TransferRoot {
 public:
  // Members initialise in declaration order, and this list relies on it: dir_ must hold its path
  // before options() copies it for server_, and transfers_ is built over the finished server_. The
  // process id and random suffix keep the directories of parallel runs apart.
  TransferRoot(store::Store& st, const TimeSource& time)
      : time_(time),
        dir_(fs::temp_directory_path() / Format("jobs-transfers-%d-%s", static_cast<int64_t>(::getpid()), randHex(6))),
        server_(options(st, dir_)),
        transfers_(server_, time) {
    fs::create_directories(dir_);
  }
  ~TransferRoot() { fs::remove_all(dir_); }

  // A staged transfer last changed `age` before the time source's now.
  void Stage(const std::string& id, std::chrono::hours age) {
    fs::create_directories(dir_ / id);
    // The stamp comes from the fake clock, not the wall clock, so the age agrees with the time
    // source the relay was given. An age of 7h becomes now - 25200 s, set only once the directory
    // exists.
    const time_t t = time_.NowMillis() / 1000 - std::chrono::seconds(age).count();
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / id).c_str(), times, 0), 0);
  }
  bool Has(const std::string& id) const { return fs::exists(dir_ / id); }
  const control::Transfers& transfers() const { return transfers_; }

 private:
  static control::Options options(store::Store& st, const fs::path& dir) {
    control::Options o;
    o.Store = &st;
    o.TransferDir = dir.string();
    return o;
  }
  const TimeSource& time_;
  fs::path dir_;
  control::Server server_;
  control::Transfers transfers_;
};

class BuiltinJobsDbTest : public quarnel::testing::StoreDbTest {
 public:
  // For the cases of the table, which arrange through the fixture.
  using EngineDbTest::Column;
  using EngineDbTest::ctx_;
  using StoreDbTest::clock_;
  using StoreDbTest::st_;

  void SetUp() override {
    StoreDbTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so without this check the code
    // below would go on to use st_ after a failed set-up.
    if (HasFatalFailure()) return;
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, "cmd-node", "", 0, 100, "", "", "alice");
    ASSERT_TRUE(n.ok()) << n.error().message();
    node_ = *n;
  }

  void Exec(const std::string& stmt) { ASSERT_FALSE(conn().Exec(ctx_, stmt)) << stmt; }
  int64_t NowSec() const { return clock_.NowMillis() / 1000; }
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }

  // The job's row with these params text.
  void Params(const std::string& job, const std::string& params) {
    // The row has to exist first: an UPDATE that matches no row is no error, and the case would
    // then run on the job's defaults unnoticed. The text is stored as given, so a case can also
    // pass params that are not valid JSON.
    ASSERT_FALSE(jobs::JobStore(*st_).EnsureJob(ctx_, job, 30s));
    Exec(Format("UPDATE jobs SET params = %s WHERE jkey = %s", Lit(params), Lit(job)));
  }

  // A command handed to the node's agent now.
  void Delivered() {
    Result<commands::NodeCommand> cmd = commands::CommandStore(*st_).CreateCommand(ctx_, node_.ID, node_.Name, "reset", 0, "", "", "alice");
    ASSERT_TRUE(cmd.ok()) << cmd.error().message();
    // Creating alone leaves the command unclaimed; the claim makes it a delivered one, the kind
    // the lease applies to. A call that succeeds but answers false has claimed nothing, so both
    // are checked.
    Result<bool> claimed = commands::CommandStore(*st_).ClaimCommand(ctx_, *cmd);
    ASSERT_TRUE(claimed.ok() && *claimed);
  }
  // Left unclaimed on purpose: with the ext.invoke verb and no claim, the command falls under the
  // sweeper's 10 minute rule and not under the lease.
  void UnclaimedInvoke() {
    Result<commands::NodeCommand> cmd =
        commands::CommandStore(*st_).CreateCommandSpec(ctx_, node_.ID, node_.Name, "ext.invoke", 0, "", "probe:" + randHex(4), "{}", "alice");
    ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  }

  // An enrolled node whose last report is age_sec old; its id.
  std::string Enrolled(const std::string& name, int64_t age_sec) {
    Exec(Format("INSERT INTO nodes (name, status, last_seen, created) VALUES (%s, 'enrolled', %d, 1)", Lit(name),
                NowSec() - age_sec));
    // The insert names no id, so it is read back by name, and names must differ within a test.
    // After a failed insert this returns an empty string, since the ASSERT in Exec ends only Exec.
    std::vector<std::string> ids = Column("SELECT xid FROM nodes WHERE name = " + Lit(name));
    return ids.empty() ? "" : ids.front();
  }
  void ReportAge(const std::string& id, int64_t age_sec) {
    Exec(Format("UPDATE nodes SET last_seen = %d WHERE xid = %s", NowSec() - age_sec, Lit(id)));
  }

  // n finished operations of the job, finished at `finished` (Unix ms).
  void History(const std::string& job, int n, int64_t finished, const std::string& status = "succeeded") {
    std::vector<std::string> batch;
    for (int i = 1; i <= n; i++) {
      // The job's key is part of the id, so two jobs can each number their operations from 1. A
      // second call for the same job would produce the same ids again.
      const std::string id = Format("op_%s_%d", job, i);
      batch.push_back(
          Format("INSERT INTO job_operations (sequence, operation_id, request_key, job_key, actor, origin, status, "
                 "finished) VALUES (%d, %s, %s, %s, 'job:x', 'schedule', %s, %d)",
                 i, Lit(id), Lit("schedule:" + id), Lit(job), Lit(status), finished));
      // Rows go in as atomic batches of up to 1000, and i == n flushes the last, shorter one: 6000
      // rows make six full batches, 240 make a single short one.
      if (batch.size() == 1000 || i == n) {
        ASSERT_FALSE(conn().Atomic(ctx_, batch));
        batch.clear();
      }
    }
  }
  int64_t Operations(const std::string& job) {
    return Count("SELECT count(*) FROM job_operations WHERE job_key = " + Lit(job));
  }
  // The extra millisecond puts the time just past the day boundary: DaysAgo(8) is 8 * 86400000 + 1
  // ms before now, so the result never sits exactly on a limit of whole days.
  int64_t DaysAgo(int64_t days) const { return clock_.NowMillis() - days * 86400000 - 1; }

  fleet::Node node_;
};

// One case: arranges the database, runs its job as often as it needs
// (checking what lies between) and returns the last run's outcome.
struct Case {
  std::string label;
  std::function<Outcome(BuiltinJobsDbTest&)> scenario;
  std::string summary;
  // No row of kCases sets this, so the table also demands that the last run of each scenario
  // reports no error.
  bool fails = false;
};

// A delivered command swept `wait` later with the sweeper's row holding
// the params text `params` (no row when null); the lease is printed as
// `printed`.
Case lease(const std::string& label, const char* params, std::chrono::seconds wait, const std::string& printed) {
  // The scenario runs long after this function has returned, so it captures by value; params stays
  // valid because callers pass string literals or null. The expected summary is built here, when
  // the table is initialised.
  return {"sweeper: " + label,
          [=](BuiltinJobsDbTest& t) {
            if (params != nullptr) t.Params("command-sweeper", params);
            t.Delivered();
            t.clock_.Advance(wait);
            return NewSweeper(*t.st_)->Run(t.ctx_);
          },
          Format("timed out 1 command(s) past their %s lease, 0 never-claimed sandbox invocation(s)", printed)};
}

// The lease rows with unusable params wait 121 s, one second past the 120 s default. The largest
// value, 9223372037 s, is 9223372037000000000 ns and exceeds the int64_t maximum of
// 9223372036854775807, so it too must give the default.
const Case kCases[] = {
    {"sweeper: a 300 s lease is kept for 300 s and printed 5m0s",
     [](BuiltinJobsDbTest& t) {
       t.Params("command-sweeper", R"({"lease_sec": 300})");
       t.Delivered();
       // The limit is exclusive: a command exactly 300 s old is still within its lease, and the
       // same command at 301 s is timed out.
       t.clock_.Advance(300s);
       auto sweeper = NewSweeper(*t.st_);
       EXPECT_EQ(sweeper->Run(t.ctx_).summary, "nothing to time out");
       t.clock_.Advance(1s);
       return sweeper->Run(t.ctx_);
     },
     "timed out 1 command(s) past their 5m0s lease, 0 never-claimed sandbox invocation(s)"},
    lease("empty params give 2 minutes", "", 121s, "2m0s"),
    lease("an object without the key gives 2 minutes", "{}", 121s, "2m0s"),
    lease("a text lease gives 2 minutes", R"({"lease_sec": "300"})", 121s, "2m0s"),
    lease("a zero lease gives 2 minutes", R"({"lease_sec": 0})", 121s, "2m0s"),
    lease("a negative lease gives 2 minutes", R"({"lease_sec": -5})", 121s, "2m0s"),
    lease("a fractional lease gives 2 minutes", R"({"lease_sec": 7.5})", 121s, "2m0s"),
    lease("params that are no object give 2 minutes", "[300]", 121s, "2m0s"),
    lease("a lease past a nanosecond count gives 2 minutes", R"({"lease_sec": 9223372037})", 121s, "2m0s"),
    lease("without its row the lease is 2 minutes", nullptr, 121s, "2m0s"),
    lease("90 s prints 1m30s", R"({"lease_sec": 90})", 91s, "1m30s"),
    lease("5 s prints 5s", R"({"lease_sec": 5})", 6s, "5s"),
    lease("86400 s prints 24h0m0s", R"({"lease_sec": 86400})", 86401s, "24h0m0s"),
    {"sweeper: an invocation no agent claimed in 10 minutes",
     [](BuiltinJobsDbTest& t) {
       t.UnclaimedInvoke();
       // Exactly 10 minutes is still in time; one second more is not. The sweeper has no row here,
       // so the summary prints the default lease of 2m0s beside a count of 0.
       t.clock_.Advance(10min);
       auto sweeper = NewSweeper(*t.st_);
       EXPECT_EQ(sweeper->Run(t.ctx_).summary, "nothing to time out");
       t.clock_.Advance(1s);
       return sweeper->Run(t.ctx_);
     },
     "timed out 0 command(s) past their 2m0s lease, 1 never-claimed sandbox invocation(s)"},

    {"liveness: 90 s old is online, 91 s offline, one event for the edge",
     [](BuiltinJobsDbTest& t) {
       // At 90 s the first run remembers the node as online. One second later it is 91 s old,
       // which is the edge; at 96 s it is still offline, which must not be recorded again.
       const std::string id = t.Enrolled("n1", 90);
       auto liveness = NewLiveness(*t.st_, t.clock_, nullptr);
       EXPECT_EQ(liveness->Run(t.ctx_).summary, "1 node(s) tracked, 0 edge(s) recorded");
       t.clock_.Advance(1s);
       Outcome edge = liveness->Run(t.ctx_);
       t.clock_.Advance(5s);
       EXPECT_EQ(liveness->Run(t.ctx_).summary, "1 node(s) tracked, 0 edge(s) recorded") << "no second edge";
       EXPECT_EQ(t.Events("node.went_offline"), 1);
       std::vector<std::string> data = t.Column("SELECT data FROM events WHERE event_type = 'node.went_offline'");
       // The event must carry the report time from before the edge. The clock has moved 1 s and 5
       // s since the node was entered at age 90, hence 90 + 1 + 5 = 96.
       EXPECT_EQ(nlohmann::json::parse(data.at(0)),
                 (nlohmann::json{{"node", id}, {"name", "n1"}, {"last_seen", t.NowSec() - 96}}));
       return edge;
     },
     "1 node(s) tracked, 1 edge(s) recorded"},
    {"liveness: a node that reports again comes online",
     [](BuiltinJobsDbTest& t) {
       const std::string id = t.Enrolled("n1", 300);
       auto liveness = NewLiveness(*t.st_, t.clock_, nullptr);
       (void)liveness->Run(t.ctx_);
       // Advancing only 15 s keeps the job's memory, which a pause over 90 s would clear. The
       // first run saw the node offline at 300 s without an event, so the new report gives one
       // online edge and no offline one.
       t.clock_.Advance(15s);
       t.ReportAge(id, 2);
       Outcome edge = liveness->Run(t.ctx_);
       EXPECT_EQ(t.Events("node.came_online"), 1);
       EXPECT_EQ(t.Events("node.went_offline"), 0);
       return edge;
     },
     "1 node(s) tracked, 1 edge(s) recorded"},
    {"liveness: the first run after a restart records no edge",
     [](BuiltinJobsDbTest& t) {
       t.Enrolled("n1", 10);
       (void)NewLiveness(*t.st_, t.clock_, nullptr)->Run(t.ctx_);
       // The node is now 95 s old and offline, but the second job object never saw it online. The
       // 85 s step stays under the 90 s pause limit, so the missing edge is due to the new
       // object's empty memory alone.
       t.clock_.Advance(85s);
       return NewLiveness(*t.st_, t.clock_, nullptr)->Run(t.ctx_);
     },
     "1 node(s) tracked, 0 edge(s) recorded"},
    {"liveness: a pause over 90 s forgets what was seen",
     [](BuiltinJobsDbTest& t) {
       t.Enrolled("n1", 10);
       auto liveness = NewLiveness(*t.st_, t.clock_, nullptr);
       (void)liveness->Run(t.ctx_);
       // The same object runs again, with the node 101 s old. Without the pause rule this would be
       // an offline edge; after a gap of 91 s the node counts as a first sighting.
       t.clock_.Advance(91s);
       Outcome after_gap = liveness->Run(t.ctx_);
       EXPECT_EQ(t.Events("node.went_offline"), 0);
       return after_gap;
     },
     "1 node(s) tracked, 0 edge(s) recorded"},
    {"liveness: pending and never-seen nodes are not tracked",
     [](BuiltinJobsDbTest& t) {
       t.Enrolled("silent", 0);
       // Zero stands for a node that never reported. The node created in SetUp is in the table as
       // well, and the expected count of 0 shows that it is not tracked either.
       t.Exec("UPDATE nodes SET last_seen = 0 WHERE name = 'silent'");
       return NewLiveness(*t.st_, t.clock_, nullptr)->Run(t.ctx_);
     },
     "0 node(s) tracked, 0 edge(s) recorded"},

    {"history: a job keeping 0 days loses nothing, another its old runs",
     [](BuiltinJobsDbTest& t) {
       // Operations 400 days old survive under 0 days, while those 8 days old go under a limit of
       // 7, so the age limit is taken from each job's own row. The summary names only the job that
       // lost something.
       t.Params("liveness", R"({"history_keep_days": 0})");
       t.Params("command-sweeper", R"({"history_keep_days": 7})");
       t.History("liveness", 3, t.DaysAgo(400));
       t.History("command-sweeper", 2, t.DaysAgo(8));
       Outcome out = NewHistoryRetention(*t.st_, t.clock_)->Run(t.ctx_);
       EXPECT_EQ(t.Operations("liveness"), 3);
       EXPECT_EQ(t.Operations("command-sweeper"), 0);
       return out;
     },
     "pruned 2 finished operation(s): command-sweeper 2"},
    {"history: when every job keeps 0 days or less, nothing is deleted",
     [](BuiltinJobsDbTest& t) {
       // Both rows must be switched off for this summary: 0 and negative values alike mean keep,
       // and the run then says so instead of "nothing to prune".
       t.Params("liveness", R"({"history_keep_days": 0})");
       t.Params("command-sweeper", R"({"history_keep_days": -1})");
       t.History("liveness", 3, t.DaysAgo(400));
       Outcome out = NewHistoryRetention(*t.st_, t.clock_)->Run(t.ctx_);
       EXPECT_EQ(t.Operations("liveness"), 3);
       return out;
     },
     "every job keeps its history forever"},
    {"history: the default keeps 30 days",
     [](BuiltinJobsDbTest& t) {
       t.Params("liveness", "{}");
       // One day inside the default limit; HistoryCountsPerJobInKeyOrder uses 31 days and sees its
       // rows deleted, so the two tests enclose the 30 days from both sides.
       t.History("liveness", 3, t.DaysAgo(29));
       return NewHistoryRetention(*t.st_, t.clock_)->Run(t.ctx_);
     },
     "nothing to prune"},

    {"transfer-gc: no orphaned archive",
     [](BuiltinJobsDbTest& t) {
       TransferRoot root(*t.st_, t.clock_);
       // No migration in the database refers to this archive, so only its age of one hour protects
       // it; the next case stages archives of 7 hours and expects them reaped.
       root.Stage("mig_recent", 1h);
       auto gc = NewTransferGC(
           [&](const Context& ctx) { return control::ReapInactiveTransfers(ctx, *t.st_, root.transfers()); });
       Outcome out = gc->Run(t.ctx_);
       EXPECT_TRUE(root.Has("mig_recent"));
       return out;
     },
     "reaped 0 orphaned migration archive(s)"},
    {"transfer-gc: archives of no live migration go",
     [](BuiltinJobsDbTest& t) {
       TransferRoot root(*t.st_, t.clock_);
       root.Stage("mig_a", 7h);
       root.Stage("mig_b", 7h);
       // The callback holds root and t by reference. The job is declared after root and so is
       // destroyed first, which keeps the reference valid for the job's whole life.
       auto gc = NewTransferGC(
           [&](const Context& ctx) { return control::ReapInactiveTransfers(ctx, *t.st_, root.transfers()); });
       return gc->Run(t.ctx_);
     },
     "reaped 2 orphaned migration archive(s)"},
};

// GoogleTest finds this overload through the argument's namespace and prints the label for a
// failing case; without it, the output would be the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class BuiltinJobCases : public BuiltinJobsDbTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BuiltinJobCases, Run) {
  const Case& c = GetParam();
  Outcome out = c.scenario(*this);
  EXPECT_EQ(out.summary, c.summary);
  EXPECT_EQ(static_cast<bool>(out.err), c.fails) << out.err.message();
}

// Test names may hold only letters, digits and underscores, which the labels do not keep to, so
// the index is used. Inserting a row therefore renumbers the cases after it.
INSTANTIATE_TEST_SUITE_P(Table, BuiltinJobCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return Format("case%d", info.index); });

TEST_F(BuiltinJobsDbTest, EveryJobIsRerunAfterAnInterruption) {
  TransferRoot root(*st_, clock_);
  // The jobs are only built and asked for their policy, never run, so the billing callback can
  // answer an empty pass.
  std::unique_ptr<Job> jobs[] = {
      NewSweeper(*st_), NewLiveness(*st_, clock_, nullptr),
      NewBilling([](const Context&, std::string_view) { return BillingPass{}; }), NewHistoryRetention(*st_, clock_),
      NewTransferGC([&](const Context& ctx) { return control::ReapInactiveTransfers(ctx, *st_, root.transfers()); })};
  for (const auto& j : jobs) EXPECT_EQ(StalePolicy(*j), "rerun") << j->Key();
}

TEST_F(BuiltinJobsDbTest, ASecondWatcherOnTheSameDatabaseHitsTheDedupeAndSucceeds) {
  Enrolled("n1", 10);
  std::unique_ptr<store::Store> other = OpenStore();
  ASSERT_NE(other, nullptr);
  // Each job object keeps its own memory, so both must see the node online before the clock moves;
  // otherwise the later run would be a first sighting for one of them.
  auto first = NewLiveness(*st_, clock_, nullptr);
  auto second = NewLiveness(*other, clock_, nullptr);
  (void)first->Run(ctx_);
  (void)second->Run(ctx_);
  // The node goes from 10 s to 91 s old while the gap of 81 s keeps both memories. Both runs then
  // count the edge, yet the table ends up with a single event, and the second writer must not get
  // an error.
  clock_.Advance(81s);
  Outcome a = first->Run(ctx_);
  Outcome b = second->Run(ctx_);
  EXPECT_FALSE(a.err);
  EXPECT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(a.summary, "1 node(s) tracked, 1 edge(s) recorded");
  EXPECT_EQ(b.summary, "1 node(s) tracked, 1 edge(s) recorded");
  EXPECT_EQ(Events("node.went_offline"), 1);
}

TEST_F(BuiltinJobsDbTest, AVanishedNodeIsForgotten) {
  const std::string id = Enrolled("n1", 10);
  auto liveness = NewLiveness(*st_, clock_, nullptr);
  (void)liveness->Run(ctx_);
  // Leaving the enrolled state must drop what was remembered. If the old "online" were kept, the
  // return at 200 s old would be recorded as an offline edge. The 10 s steps rule out the pause
  // limit as the cause.
  Exec("UPDATE nodes SET status = 'pending' WHERE xid = " + Lit(id));
  clock_.Advance(10s);
  EXPECT_EQ(liveness->Run(ctx_).summary, "0 node(s) tracked, 0 edge(s) recorded");
  // Back, and offline meanwhile: a first sighting again, not an edge.
  Exec("UPDATE nodes SET status = 'enrolled' WHERE xid = " + Lit(id));
  ReportAge(id, 200);
  clock_.Advance(10s);
  EXPECT_EQ(liveness->Run(ctx_).summary, "1 node(s) tracked, 0 edge(s) recorded");
  EXPECT_EQ(Events("node.went_offline"), 0);
}

TEST_F(BuiltinJobsDbTest, EachEdgeRefreshesTheNodesOriginOnce) {
  // The origin set below points at this extension, so the row has to be installed and declare the
  // provider interface for the job to have something to ask.
  Exec(
      "INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params) VALUES "
      "('ext_cloud','Cloud','1.0.0','{\"implements\":\"compute-provider@1\",\"slug\":\"cloud\"}','installed','{}')");
  const std::string id = Enrolled("n1", 10);
  Enrolled("n2", 10);  // no origin: nothing to ask
  fleet::NodeOrigin origin;
  origin.ExtID = "ext_cloud";
  origin.ProviderRef = "srv-1";
  ASSERT_TRUE(fleet::OriginStore(*st_, nullptr).SetNodeOrigin(ctx_, id, "alice", origin).ok());
  int describes = 0;
  exthost::ScriptedInvoker host([&](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
    if (call.Verb == "describe") describes++;
    return std::string(R"({"found":false})");
  });

  // The job keeps a pointer to host, so host must outlive it; this also lets the test replace the
  // script later by assigning to the same object.
  auto liveness = NewLiveness(*st_, clock_, &host);
  (void)liveness->Run(ctx_);
  EXPECT_EQ(describes, 0) << "a first sighting is no edge";
  // Both nodes reach 91 s and give two edges, but only n1 has an origin, so describe is called
  // once.
  clock_.Advance(81s);
  EXPECT_EQ(liveness->Run(ctx_).summary, "2 node(s) tracked, 2 edge(s) recorded");
  EXPECT_EQ(describes, 1);
  clock_.Advance(10s);
  // Only n1 reports again; n2 stays offline at 101 s and adds no edge. The second describe shows
  // that coming online refreshes the origin just as going offline does.
  ReportAge(id, 1);
  EXPECT_EQ(liveness->Run(ctx_).summary, "2 node(s) tracked, 1 edge(s) recorded");
  EXPECT_EQ(describes, 2);
  // A refresh that fails changes nothing about the run.
  host = exthost::ScriptedInvoker([](const Context&, const exthost::ExtensionCall&) -> Result<std::string> {
    return Error::New("host busy");
  });
  // A step of exactly 90 s does not exceed the pause limit, so memory is kept, and n1 goes from 1
  // s to 91 s old. The edge must be counted although the host answers with an error.
  clock_.Advance(90s);
  EXPECT_EQ(liveness->Run(ctx_).summary, "2 node(s) tracked, 1 edge(s) recorded");
}

TEST_F(BuiltinJobsDbTest, HistoryCountsPerJobInKeyOrder) {
  Params("liveness", "{}");
  Params("command-sweeper", "{}");
  // Entered before the sweeper's rows on purpose: the summary must list the jobs by key, not by
  // insertion, and its total is 12 + 240 = 252.
  History("liveness", 240, DaysAgo(31));
  History("command-sweeper", 12, DaysAgo(31));
  Outcome out = NewHistoryRetention(*st_, clock_)->Run(ctx_);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.summary, "pruned 252 finished operation(s): command-sweeper 12, liveness 240");
}

TEST_F(BuiltinJobsDbTest, AHistoryRunStopsAt5000AndSaysMoreRemains) {
  Params("liveness", "{}");
  History("liveness", 6000, DaysAgo(31));
  auto history = NewHistoryRetention(*st_, clock_);
  // The limit ends the run after 5000 of 6000 rows without an error. The 1000 left over go in the
  // second run, whose summary has no remark about more to come.
  Outcome out = history->Run(ctx_);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.summary, "pruned 5000 finished operation(s): liveness 5000 \u2014 more remains, next run continues");
  EXPECT_EQ(Operations("liveness"), 1000);
  EXPECT_EQ(history->Run(ctx_).summary, "pruned 1000 finished operation(s): liveness 1000");
}

TEST_F(BuiltinJobsDbTest, TransferGCFailsWhenTheLiveMigrationsCannotBeRead) {
  auto proxy = quarnel::testing::TcpProxy::Start("127.0.0.1", db().port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  // Only this second store goes through the proxy, so cutting it leaves the fixture's own
  // connections alone. It has to be opened while the proxy still lets connections through.
  config::Engine via = EngineConfig(1);
  via.Addr = (*proxy)->addr();
  Result<std::unique_ptr<store::Store>> cut = store::Open(ctx_, via, {SystemTime()});
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  TransferRoot root(**cut, clock_);
  // Seven hours is old enough to be reaped in the table's case, so if the archive survives here,
  // the failed read is the reason and not its age.
  root.Stage("mig_orphan", 7h);
  auto gc =
      NewTransferGC([&](const Context& ctx) { return control::ReapInactiveTransfers(ctx, **cut, root.transfers()); });

  (*proxy)->RefuseNew(true);
  (*proxy)->CutAll();
  // New connections are refused before the open ones are cut, so the store cannot reconnect in
  // between. Failing to read the live migrations must not count as having none, or archives still
  // in use could be deleted.
  Outcome out = gc->Run(ctx_);
  EXPECT_TRUE(out.err);
  EXPECT_EQ(out.summary, "reaped 0 orphaned migration archive(s)");
  EXPECT_TRUE(root.Has("mig_orphan"));
}

}  // namespace
}  // namespace quarnel::jobs
