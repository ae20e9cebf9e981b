/*
 * Runs JobStore, jobExecutionRow and jobGuard against the database that the test base provides,
 * and checks returned errors, the jobs row and the events table together. Tests reach the store
 * through the fixture's st(), while raw SQL on the same connection puts rows into states the
 * tested calls refuse or do not produce, and reads columns back. Calls that should change nothing
 * are checked through the row's x_rev or through event counts. Several tests build up state step
 * by step on one row, so the order of their statements matters.
 */
#include "dovrin-db-clients/literal.h"
#include "jobs/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::jobs {
namespace {

using namespace std::chrono_literals;
using dovrindb::Lit;

class JobsTest : public quarnel::testing::EngineDbTest {
 protected:
  // The Store is built on the first call and kept in store_; the JobStore returned is a new one
  // each time. State therefore passes from one call to the next through store_ and the database,
  // not through the returned object.
  JobStore st() {
    if (!store_) {
      store_ = std::make_unique<store::Store>(conn(), store::Store::Options{time_});
    }
    return JobStore(*store_);
  }
  void TearDown() override {
    // The store was built over conn(), so it goes before the base class tears its side down.
    store_.reset();
    EngineDbTest::TearDown();
  }
  // A failed ASSERT returns from this helper only; the calling test records the failure and
  // carries on with its next statement.
  void Sql(const std::string& stmt) { ASSERT_TRUE(conn().Exec(ctx_, stmt).ok()) << stmt; }
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }
  // With no event of that type the result is a null JSON value, so a comparison with an expected
  // object fails normally instead of parsing a missing row.
  nlohmann::json LastData(const std::string& type) {
    auto data = Column("SELECT data FROM events WHERE event_type = " + Lit(type));
    return data.empty() ? nlohmann::json() : nlohmann::json::parse(data.back());
  }
  int64_t Rev(const std::string& key) { return Count("SELECT x_rev FROM jobs WHERE jkey = " + Lit(key)); }
  // A failed lookup is recorded without stopping the test, and an empty JobRow is returned so the
  // caller's field checks still run. The message, and with it j.error(), is evaluated only on
  // failure.
  JobRow Job(const std::string& key) {
    auto j = st().JobByKey(ctx_, key);
    EXPECT_TRUE(j.ok()) << key << ": " << j.error().message();
    return j.ok() ? *j : JobRow{};
  }

  // Declared ahead of store_, whose options take it, so it is destroyed after the store.
  FakeTimeSource time_{1700000000000};
  std::unique_ptr<store::Store> store_;
};

TEST_F(JobsTest, EnsureJobCreatesOnceWithWholeSeconds) {
  struct Case {
    std::string key;
    std::chrono::nanoseconds interval;
    // Intervals are cut to whole seconds and then raised to at least 1: 2900ms gives 2, while
    // 500ms and 0s both cut to 0 and are stored as 1.
    int64_t want;
  } cases[] = {{"half", 500ms, 1}, {"ninety", 90s, 90}, {"almost-three", 2900ms, 2}, {"zero", 0s, 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(st().EnsureJob(ctx_, c.key, c.interval).ok()) << c.key;
    JobRow j = Job(c.key);
    EXPECT_EQ(j.IntervalSec, c.want) << c.key;
    EXPECT_TRUE(j.Enabled);
    EXPECT_EQ(j.Params, "{}");
    EXPECT_EQ(j.LastRun, 0);
    EXPECT_EQ(j.RunCount, 0);
    EXPECT_EQ(j.LastStatus, "");
    EXPECT_EQ(j.ActiveOperationID, "");
  }

  // Moves the row away from what EnsureJob would create, so that an overwrite by the second
  // EnsureJob would show. The 600 seconds and the disabled state must survive the 90s request, and
  // no event may be added.
  ASSERT_TRUE(st().UpdateJobConfig(ctx_, "ninety", false, 600, "ops").ok());
  int64_t events = Count("SELECT count(*) FROM events");
  ASSERT_TRUE(st().EnsureJob(ctx_, "ninety", 90s).ok());
  JobRow j = Job("ninety");
  EXPECT_FALSE(j.Enabled);
  EXPECT_EQ(j.IntervalSec, 600);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), events);

  auto all = st().ListJobs(ctx_);
  ASSERT_TRUE(all.ok());
  // One row for each of the four keys; ensuring "ninety" twice added none.
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(JobsTest, JobByKeyTrimsTheKey) {
  ASSERT_TRUE(st().EnsureJob(ctx_, "liveness", 30s).ok());
  EXPECT_EQ(Job(" liveness\t").Key, "liveness");
  EXPECT_TRUE(Is(st().JobByKey(ctx_, "nothing").error(), ErrNoSuchJob));
}

TEST_F(JobsTest, UpdateJobConfigChecksTheInterval) {
  ASSERT_TRUE(st().EnsureJob(ctx_, "liveness", 30s).ok());
  // Both ends of the range 1 to kMaxJobIntervalSec are accepted. For a missing job the unknown key
  // is reported even when the interval is also bad, as with 0. The row with interval 1 must stay
  // last, because the checks after the loop read its result.
  struct Case {
    std::string key;
    int64_t interval;
    Error want;
  } cases[] = {
      {"liveness", 0, store::ErrInvalidPlanSpec},
      {"liveness", kMaxJobIntervalSec + 1, store::ErrInvalidPlanSpec},
      {"liveness", -5, store::ErrInvalidPlanSpec},
      {"missing", 0, ErrNoSuchJob},
      {"missing", 60, ErrNoSuchJob},
      {"liveness", kMaxJobIntervalSec, Error()},
      {"liveness", 1, Error()},
  };
  for (const Case& c : cases) {
    Error err = st().UpdateJobConfig(ctx_, c.key, false, c.interval, "ops");
    // A default Error in the table means success is expected; any other value must match through
    // Is.
    EXPECT_TRUE(c.want.ok() ? err.ok() : Is(err, c.want)) << c.key << " " << c.interval << ": " << err.message();
  }
  EXPECT_EQ(Job("liveness").IntervalSec, 1);
  EXPECT_FALSE(Job("liveness").Enabled);
  // Only the two accepted updates left an event; the five refused ones wrote none.
  EXPECT_EQ(Events("job.updated"), 2);
  EXPECT_EQ(LastData("job.updated"), nlohmann::json({{"job", "liveness"}, {"enabled", false}, {"interval_sec", 1}}));
}

TEST_F(JobsTest, UpdateJobParamsMerges) {
  ASSERT_TRUE(st().EnsureJob(ctx_, "command-sweeper", 60s).ok());
  ASSERT_TRUE(st().UpdateJobParams(ctx_, "command-sweeper", {{"history_keep_days", 7}}, "ops").ok());
  ASSERT_TRUE(st().UpdateJobParams(ctx_, "command-sweeper", {{"lease_sec", 60}}, "ops").ok());
  EXPECT_EQ(nlohmann::json::parse(Job("command-sweeper").Params),
            nlohmann::json({{"history_keep_days", 7}, {"lease_sec", 60}}));
  // The event carries just the patch of this call, not the merged params: history_keep_days is in
  // the row but absent here.
  EXPECT_EQ(LastData("job.params_changed"),
            nlohmann::json({{"job", "command-sweeper"}, {"keys", {"lease_sec"}}, {"params", {{"lease_sec", 60}}}}));

  // An empty patch keeps the params as they are but is still recorded, as the third event, with an
  // empty keys array.
  ASSERT_TRUE(st().UpdateJobParams(ctx_, "command-sweeper", {}, "ops").ok());
  EXPECT_EQ(Job("command-sweeper").Params, R"({"history_keep_days":7,"lease_sec":60})");
  EXPECT_EQ(Events("job.params_changed"), 3);
  EXPECT_EQ(LastData("job.params_changed")["keys"], nlohmann::json::array());

  // Params that are not a JSON object count as empty: the patch becomes the whole value and the
  // update does not fail.
  Sql("UPDATE jobs SET params = 'not an object' WHERE jkey = 'command-sweeper'");
  ASSERT_TRUE(st().UpdateJobParams(ctx_, "command-sweeper", {{"lease_sec", 90}}, "ops").ok());
  EXPECT_EQ(Job("command-sweeper").Params, R"({"lease_sec":90})");
  EXPECT_TRUE(Is(st().UpdateJobParams(ctx_, "missing", {{"x", 1}}, "ops"), ErrNoSuchJob));
}

TEST_F(JobsTest, SetJobDefinitionWritesOnlyToMoveToOne) {
  ASSERT_TRUE(st().EnsureJob(ctx_, "command-sweeper", 60s).ok());
  ASSERT_TRUE(st().EnsureJob(ctx_, "liveness", 30s).ok());
  // Three separate refusals: a version other than 1, a job other than the sweeper even with
  // version 1, and an empty actor.
  EXPECT_TRUE(Is(st().SetJobDefinition(ctx_, "command-sweeper", 2, "cli"), store::ErrInvalidPlanSpec));
  EXPECT_TRUE(Is(st().SetJobDefinition(ctx_, "liveness", 1, "cli"), store::ErrInvalidPlanSpec));
  EXPECT_TRUE(Is(st().SetJobDefinition(ctx_, "command-sweeper", 1, ""), store::ErrInvalidPlanSpec));

  // The row is already at version 1, so the call succeeds without a write: the revision stays and
  // no event appears.
  int64_t rev = Rev("command-sweeper");
  ASSERT_TRUE(st().SetJobDefinition(ctx_, "command-sweeper", 1, "cli").ok());
  EXPECT_EQ(Rev("command-sweeper"), rev);
  EXPECT_EQ(Events("job.definition_changed"), 0);

  // Set by SQL because SetJobDefinition itself refuses version 2. Moving back to 1 is then a real
  // change, and its event names both versions.
  Sql("UPDATE jobs SET definition_version = 2 WHERE jkey = 'command-sweeper'");
  ASSERT_TRUE(st().SetJobDefinition(ctx_, "command-sweeper", 1, "cli").ok());
  EXPECT_EQ(Count("SELECT definition_version FROM jobs WHERE jkey = 'command-sweeper'"), 1);
  EXPECT_EQ(LastData("job.definition_changed"), nlohmann::json({{"from", 2}, {"to", 1}}));
}

TEST_F(JobsTest, SetJobRuntimeOnlyWhileDisabledAndIdle) {
  ASSERT_TRUE(st().EnsureJob(ctx_, "command-sweeper", 60s).ok());
  ASSERT_TRUE(st().EnsureJob(ctx_, "liveness", 30s).ok());
  EXPECT_TRUE(Is(st().SetJobRuntime(ctx_, "liveness", "local", "cli"), store::ErrInvalidPlanSpec));
  EXPECT_TRUE(Is(st().SetJobRuntime(ctx_, "command-sweeper", "temporal", "cli"), store::ErrInvalidPlanSpec));
  EXPECT_TRUE(Is(st().SetJobRuntime(ctx_, "command-sweeper", "local", ""), store::ErrInvalidPlanSpec));

  int64_t rev = Rev("command-sweeper");
  ASSERT_TRUE(st().SetJobRuntime(ctx_, "command-sweeper", "local", "cli").ok());  // empty reads "local"
  EXPECT_EQ(Rev("command-sweeper"), rev);

  // From here each step removes one obstacle and meets the next. The runtime now differs from the
  // requested one, so the call is no longer a no-op, and the first obstacle is that the job is
  // still enabled.
  Sql("UPDATE jobs SET execution_runtime = 'temporal', operation_sequence = 4 WHERE jkey = 'command-sweeper'");
  EXPECT_TRUE(Is(st().SetJobRuntime(ctx_, "command-sweeper", "local", "cli"), ErrOperationChanged));
  ASSERT_TRUE(st().UpdateJobConfig(ctx_, "command-sweeper", false, 60, "ops").ok());
  Sql("UPDATE jobs SET active_operation_id = 'op_x' WHERE jkey = 'command-sweeper'");
  EXPECT_TRUE(Is(st().SetJobRuntime(ctx_, "command-sweeper", "local", "cli"), ErrOperationChanged));
  Sql("UPDATE jobs SET active_operation_id = '' WHERE jkey = 'command-sweeper'");
  // A queued operation blocks the change even though active_operation_id is empty again; once
  // cancelled it no longer does.
  Sql("INSERT INTO job_operations (sequence, operation_id, request_key, job_key, status) VALUES (5, 'op_q', "
      "'schedule:command-sweeper:5', 'command-sweeper', 'queued')");
  EXPECT_TRUE(Is(st().SetJobRuntime(ctx_, "command-sweeper", "local", "cli"), ErrOperationChanged));
  Sql("UPDATE job_operations SET status = 'cancelled' WHERE operation_id = 'op_q'");
  // A definition version of 3 is refused as an invalid request, not as a changed operation,
  // although the job is now disabled and idle.
  Sql("UPDATE jobs SET definition_version = 3 WHERE jkey = 'command-sweeper'");
  EXPECT_TRUE(Is(st().SetJobRuntime(ctx_, "command-sweeper", "local", "cli"), store::ErrInvalidPlanSpec));
  Sql("UPDATE jobs SET definition_version = 1 WHERE jkey = 'command-sweeper'");
  // Neither the refusals nor the earlier no-op recorded an event, so the checks below see only the
  // successful change.
  EXPECT_EQ(Events("job.runtime_changed"), 0);

  ASSERT_TRUE(st().SetJobRuntime(ctx_, "command-sweeper", "local", "cli:job-runtime").ok());
  EXPECT_EQ(Column("SELECT execution_runtime FROM jobs WHERE jkey = 'command-sweeper'"),
            std::vector<std::string>{"local"});
  EXPECT_EQ(LastData("job.runtime_changed"), nlohmann::json({{"job", "command-sweeper"}, {"runtime", "local"}}));
  // The trailing 4 is the operation_sequence set on the jobs row above, not the sequence 5 of the
  // inserted operation.
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type = 'job.runtime_changed'"),
            std::vector<std::string>{"job:command-sweeper:runtime:local:4"});
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'job.runtime_changed'"),
            std::vector<std::string>{"cli:job-runtime"});
}

TEST_F(JobsTest, GuardedWritesLoseToAMovedRow) {
  ASSERT_TRUE(st().EnsureJob(ctx_, "command-sweeper", 60s).ok());
  auto view = jobExecutionRow(ctx_, conn(), "command-sweeper");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->execution_runtime, "local");
  EXPECT_EQ(view->definition_version, 1);
  EXPECT_TRUE(view->enabled);
  Sql("UPDATE jobs SET enabled = 2 WHERE jkey = 'command-sweeper'");
  // The view was read before the row changed, so the guarded write must fail as a lost race and
  // leave next_due_ms alone.
  Error err = conn().Atomic(ctx_, {jobGuard("next_due_ms = 5", *view)});
  EXPECT_TRUE(store::lostRace(err)) << err.message();
  auto again = jobExecutionRow(ctx_, conn(), "command-sweeper");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->enabled);  // only exactly 1 counts as enabled
  // The same write passes with a view read after the change, even though enabled still holds 2.
  EXPECT_TRUE(conn().Atomic(ctx_, {jobGuard("next_due_ms = 5", *again)}).ok());
  EXPECT_EQ(Count("SELECT next_due_ms FROM jobs WHERE jkey = 'command-sweeper'"), 5);
  // Unlike JobByKey, this lookup does not trim: the leading space makes it a different key.
  EXPECT_TRUE(Is(jobExecutionRow(ctx_, conn(), " command-sweeper").error(), ErrNoSuchJob));
}

}  // namespace
}  // namespace quarnel::jobs
