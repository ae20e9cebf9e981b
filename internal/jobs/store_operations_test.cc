/*
 * Runs one job, "liveness", through claim, heartbeat, completion and manual request, and checks
 * both the returned operations and the rows left in the database. Claims come in through a fixture
 * that makes a new JobStore for each call, while the tests move a shared clock by hand, so due
 * times and staleness can be hit to the millisecond. The job row points at its active operation: a
 * claim sets that pointer, completion clears it, and a stale run is either closed or parked
 * depending on the claim's policy. The last test swaps the single caller for two stores claiming
 * from two threads.
 */
#include "jobs/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::jobs {
namespace {

using namespace std::chrono_literals;
using dovrindb::Lit;

// Under "rerun" a claim that finds a stale run closes it as failed and takes a new one in the same
// call. Under "attention" it parks the run and returns nothing. The second value lets a claim take
// queued runs of a disabled job, and is off here.
const ClaimOptions kRerun{"rerun", false};
const ClaimOptions kAttention{"attention", false};

// Registers the job with a 60 s interval before each test. A claim right after setup finds it due
// at once.
class JobOperationsTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function, so this check stops
    // the job being created on a store that was never set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(st().EnsureJob(ctx_, "liveness", 60s).ok());
  }
  JobStore st() { return JobStore(*st_); }
  void Sql(const std::string& stmt) { ASSERT_TRUE(conn().Exec(ctx_, stmt).ok()) << stmt; }
  // Gives "" both for an empty column and for a job row that isn't there.
  std::string JobCol(const std::string& col) {
    auto v = Column("SELECT " + col + " FROM jobs WHERE jkey = 'liveness'");
    return v.empty() ? "" : v.front();
  }
  int64_t JobNum(const std::string& col) { return Count("SELECT " + col + " FROM jobs WHERE jkey = 'liveness'"); }
  int64_t OpEvents(const std::string& id) {
    return Count("SELECT count(*) FROM events WHERE aggregate_id = " + Lit(id));
  }
  // A claim that must succeed.
  JobOperation Claim(const ClaimOptions& o = kRerun, const std::string& worker = "w1") {
    // Errors are recorded without stopping the test, and a default JobOperation is returned, so a
    // failed claim shows up again in the checks on its fields.
    auto c = st().ClaimJobOperationWith(ctx_, "liveness", worker, o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    EXPECT_TRUE(c.ok() && c->has_value()) << "no claim";
    return c.ok() && c->has_value() ? **c : JobOperation{};
  }
  // True only for a call that succeeded and found nothing to claim. A call that returned an error
  // gives false, so it can't pass for a quiet "no".
  bool NoClaim(const ClaimOptions& o = kRerun) {
    auto c = st().ClaimJobOperationWith(ctx_, "liveness", "w1", o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() && !c->has_value();
  }
};

TEST_F(JobOperationsTest, FirstClaimCreatesTheFirstScheduledRun) {
  JobOperation op = Claim();
  EXPECT_EQ(op.Sequence, 1);
  EXPECT_EQ(op.Origin, "schedule");
  EXPECT_EQ(op.Status, "running");
  EXPECT_EQ(op.Actor, "job:liveness");
  EXPECT_EQ(op.Worker, "w1");
  EXPECT_EQ(op.Started, clock_.NowMillis());
  EXPECT_EQ(op.Heartbeat, clock_.NowMillis());
  EXPECT_EQ(op.Runtime, "local");
  EXPECT_EQ(op.InputParams, "{}");
  // "op_" and 32 more characters.
  EXPECT_EQ(op.ID.size(), 35u);
  EXPECT_TRUE(op.ID.starts_with("op_"));
  // The number at the end is the due time the run was made for, and a job that has not run yet has
  // 0 there. NextScheduledRunWaitsForItsDueTime checks the same key with a later due time.
  EXPECT_EQ(Column("SELECT request_key FROM job_operations"), std::vector<std::string>{"schedule:liveness:0"});
  // A scheduled run is created and started by one claim, yet it leaves the same two events as a
  // run that waited in the queue.
  EXPECT_EQ(Column("SELECT event_type FROM events WHERE aggregate_id = " + Lit(op.ID)),
            (std::vector<std::string>{"operation.queued", "operation.running"}));
  EXPECT_EQ(JobCol("active_operation_id"), op.ID);
  EXPECT_EQ(JobNum("operation_sequence"), 1);
  EXPECT_TRUE(NoClaim());  // busy
}

TEST_F(JobOperationsTest, HeartbeatAndCompletionBelongToTheWorker) {
  JobOperation op = Claim();
  // The worker name given at the claim is the proof of ownership. Knowing the operation id is not
  // enough.
  EXPECT_TRUE(Is(st().HeartbeatJobOperation(ctx_, op.ID, "w2"), ErrOperationOwnershipLost));
  clock_.Advance(10s);
  ASSERT_TRUE(st().HeartbeatJobOperation(ctx_, op.ID, "w1").ok());
  EXPECT_EQ(st().JobOperationByID(ctx_, op.ID)->Heartbeat, clock_.NowMillis());

  // 600 bytes whose character at byte 499..500 is two bytes long.
  std::string summary = std::string(499, 's') + "é" + std::string(99, 't');
  ASSERT_EQ(summary.size(), 600u);
  clock_.Advance(5s);
  // The refused call must leave the run open, or the completion by "w1" on the next line would
  // fail.
  EXPECT_TRUE(Is(st().CompleteJobOperation(ctx_, op.ID, "w2", false, summary), ErrOperationOwnershipLost));
  ASSERT_TRUE(st().CompleteJobOperation(ctx_, op.ID, "w1", false, summary).ok());
  auto done = st().JobOperationByID(ctx_, op.ID);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Status, "succeeded");
  // The summary is held to 500 bytes. A plain cut there would keep the first byte of the two-byte
  // character, so the cut moves back to 499 and the text stays valid UTF-8.
  EXPECT_EQ(done->Summary, std::string(499, 's'));
  EXPECT_TRUE(utf8::Valid(done->Summary));
  EXPECT_EQ(done->Finished, clock_.NowMillis());
  // The interval counts from the completion, not from the start or from the previous due time: a
  // run that took 15 s is due again 60 s after it ended.
  EXPECT_EQ(JobNum("next_due_ms"), clock_.NowMillis() + 60000);
  EXPECT_EQ(JobNum("run_count"), 1);
  // 10 s before the heartbeat and 5 s after it. The heartbeat doesn't restart the measure.
  EXPECT_EQ(JobNum("last_duration_ms"), 15000);
  EXPECT_EQ(JobCol("last_status"), "ok");
  EXPECT_EQ(JobCol("active_operation_id"), "");

  // An unchanged revision shows that the replay was accepted without writing the row. The replay
  // passes another summary, so it is recognised by worker and outcome, not by its text.
  int64_t rev = done->Rev;
  ASSERT_TRUE(st().CompleteJobOperation(ctx_, op.ID, "w1", false, "again").ok());  // a replay
  EXPECT_EQ(st().JobOperationByID(ctx_, op.ID)->Rev, rev);
  // The same worker can't turn a recorded success into a failure, and can't send heartbeats for a
  // run that is over.
  EXPECT_TRUE(Is(st().CompleteJobOperation(ctx_, op.ID, "w1", true, "x"), ErrOperationOwnershipLost));
  EXPECT_TRUE(Is(st().HeartbeatJobOperation(ctx_, op.ID, "w1"), ErrOperationOwnershipLost));
  EXPECT_TRUE(Is(st().JobOperationByID(ctx_, "op_missing").error(), ErrJobOperationNotFound));
}

// The text passed with a failure is dropped. A fixed sentence is stored in its place, in the
// operation as well as in the job row, so details of an error don't reach those who read either.
TEST_F(JobOperationsTest, AFailedRunKeepsTheFixedSummary) {
  JobOperation op = Claim();
  ASSERT_TRUE(st().CompleteJobOperation(ctx_, op.ID, "w1", true, "secret detail").ok());
  EXPECT_EQ(st().JobOperationByID(ctx_, op.ID)->Summary,
            "Job failed; inspect server logs before requesting another run.");
  EXPECT_EQ(JobCol("last_error"), "Job failed; inspect server logs before requesting another run.");
  EXPECT_EQ(JobCol("last_status"), "error");
  // A repeated failure report succeeds but adds no second event.
  ASSERT_TRUE(st().CompleteJobOperation(ctx_, op.ID, "w1", true, "again").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'operation.failed'"), 1);
}

TEST_F(JobOperationsTest, NextScheduledRunWaitsForItsDueTime) {
  JobOperation first = Claim();
  ASSERT_TRUE(st().CompleteJobOperation(ctx_, first.ID, "w1", false, "ok").ok());
  // Taken before the clock moves, since the due time was set from the moment of completion.
  int64_t due = clock_.NowMillis() + 60000;
  // One millisecond short of the due time there is nothing to claim; at exactly 60000 ms there is.
  // The bound is inclusive.
  clock_.Advance(59999ms);
  EXPECT_TRUE(NoClaim());
  clock_.Advance(1ms);
  JobOperation second = Claim();
  EXPECT_EQ(second.Sequence, 2);
  // The due time is part of the request key, so two claims for the same due time would ask for the
  // same key.
  EXPECT_EQ(Count("SELECT count(*) FROM job_operations WHERE request_key = " +
                  Lit("schedule:liveness:" + std::to_string(due))),
            1);
}

TEST_F(JobOperationsTest, StaleHeartbeatUnderRerunClosesAndClaimsAgain) {
  JobOperation op = Claim();
  // 119.9 s of silence is still within the limit. StaleHeartbeatUnderAttentionBlocksTheJob shows
  // that exactly 120 s is not.
  clock_.Advance(119900ms);
  EXPECT_TRUE(NoClaim());
  clock_.Advance(30500ms);  // 150.4 s since the heartbeat
  // A single call does both steps: it closes the silent run and hands out the next one, without
  // waiting for another interval.
  JobOperation next = Claim();
  EXPECT_NE(next.ID, op.ID);
  EXPECT_EQ(next.Sequence, 2);
  auto closed = st().JobOperationByID(ctx_, op.ID);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->Status, "failed");
  // 150.4 s is written as whole seconds, rounded down.
  EXPECT_EQ(closed->Summary, "Execution stopped reporting for 150s; closed as interrupted and rescheduled.");
  // The interrupted run counts as a run, while the new one is counted only when it completes.
  EXPECT_EQ(JobNum("run_count"), 1);
  EXPECT_EQ(JobCol("last_error"), closed->Summary);
  EXPECT_EQ(JobCol("active_operation_id"), next.ID);
  // The first worker may still be alive and merely slow. Its next heartbeat tells it that the run
  // is no longer its own.
  EXPECT_TRUE(Is(st().HeartbeatJobOperation(ctx_, op.ID, "w1"), ErrOperationOwnershipLost));
}

TEST_F(JobOperationsTest, StaleHeartbeatUnderAttentionBlocksTheJob) {
  JobOperation op = Claim(kAttention);
  clock_.Advance(120s);
  // The claim returns nothing but does write: this call is what parks the run.
  EXPECT_TRUE(NoClaim(kAttention));
  auto parked = st().JobOperationByID(ctx_, op.ID);
  ASSERT_TRUE(parked.ok());
  EXPECT_EQ(parked->Status, "needs_attention");
  EXPECT_EQ(parked->Summary, "Execution stopped reporting; verify its outcome before further work.");
  // A parked run is not finished, so it has no finish time, and the job keeps pointing at it. That
  // pointer is what blocks further claims.
  EXPECT_EQ(parked->Finished, 0);
  EXPECT_EQ(JobCol("active_operation_id"), op.ID);
  EXPECT_EQ(JobNum("run_count"), 0);
  // Requests are still accepted while the job is blocked. They wait in the queue.
  ASSERT_TRUE(st().AcceptJobOperation(ctx_, "liveness", "req-1", "alice").ok());
  clock_.Advance(1h);
  EXPECT_TRUE(NoClaim(kAttention));
  // Neither more time, nor the "rerun" policy, nor a look at the queue gets past a parked run.
  // ResolveJobOperation is what frees the job.
  EXPECT_TRUE(NoClaim({"rerun", true}));
  // The later claims met the same parked run and did not report it again.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'operation.needs_attention'"), 1);
}

TEST_F(JobOperationsTest, QueuedRunsGoFirstInSequenceOrder) {
  // With the job disabled no scheduled run can be created, so whatever is claimed below must come
  // from the queue.
  ASSERT_TRUE(st().UpdateJobConfig(ctx_, "liveness", false, 60, "ops").ok());
  auto a = st().AcceptJobOperation(ctx_, "liveness", "req-a", "alice");
  auto b = st().AcceptJobOperation(ctx_, "liveness", "req-b", "bob");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Sequence, 1);
  EXPECT_EQ(b->Sequence, 2);
  EXPECT_EQ(a->Status, "queued");
  EXPECT_EQ(a->Origin, "manual");
  EXPECT_EQ(a->Worker, "");
  // Stored out of order: the smaller sequence wins, not the first row.
  Sql("UPDATE job_operations SET sequence = 4 WHERE operation_id = " + Lit(a->ID));
  // Now "req-b" has 3 and "req-a" has 4, the reverse of the order in which they were stored.
  Sql("UPDATE job_operations SET sequence = 3 WHERE operation_id = " + Lit(b->ID));
  EXPECT_TRUE(NoClaim());  // disabled, and ScanQueued off
  JobOperation got = Claim({"rerun", true});
  EXPECT_EQ(got.ID, b->ID);
  // A manual run keeps the name of the person who asked for it, where a scheduled one has
  // "job:liveness".
  EXPECT_EQ(got.Actor, "bob");
  EXPECT_EQ(Count("SELECT count(*) FROM job_operations WHERE origin = 'schedule'"), 0);
}

TEST_F(JobOperationsTest, ManualRequestsReplayAndAreBounded) {
  auto first = st().AcceptJobOperation(ctx_, "liveness", "req-1", "alice");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(Column("SELECT request_key FROM job_operations"), std::vector<std::string>{"manual:liveness:req-1"});
  // The same request id from the same actor gives back the first operation, so a client that got
  // no answer can simply ask again. From another actor the id counts as reused and is refused.
  EXPECT_EQ(st().AcceptJobOperation(ctx_, "liveness", "req-1", "alice")->ID, first->ID);
  EXPECT_TRUE(Is(st().AcceptJobOperation(ctx_, "liveness", "req-1", "bob").error(), store::ErrRequestIDReused));
  // Request ids are limited in length and alphabet: 129 characters, a dot or an empty id are
  // refused, and 128 letters pass below. An unknown job gets its own error.
  struct Bad {
    std::string job, request, actor;
    Error want;
  } bad[] = {{"liveness", std::string(129, 'a'), "alice", store::ErrInvalidPlanSpec},
             {"liveness", "a.b", "alice", store::ErrInvalidPlanSpec},
             {"liveness", "", "alice", store::ErrInvalidPlanSpec},
             {"liveness", "ok", "", store::ErrInvalidPlanSpec},
             {"missing", "ok", "alice", ErrNoSuchJob}};
  for (const Bad& c : bad) EXPECT_TRUE(Is(st().AcceptJobOperation(ctx_, c.job, c.request, c.actor).error(), c.want));
  EXPECT_TRUE(st().AcceptJobOperation(ctx_, "liveness", std::string(128, 'Z'), "alice").ok());

  // Starts at 2 because "req-1" and the 128-letter request already wait in the queue. After the
  // loop it holds exactly kMaxQueuedOperations.
  for (int i = 2; i < kMaxQueuedOperations; i++) {
    ASSERT_TRUE(st().AcceptJobOperation(ctx_, "liveness", "fill-" + std::to_string(i), "alice").ok()) << i;
  }
  EXPECT_TRUE(
      Is(st().AcceptJobOperation(ctx_, "liveness", "one-too-many", "alice").error(), ErrTooManyPendingOperations));
  // The claim takes the oldest queued run and so makes room for one more. The id refused just
  // above can be used now, since the refusal did not consume it.
  JobOperation claimed = Claim();
  EXPECT_EQ(claimed.ID, first->ID);
  EXPECT_TRUE(st().AcceptJobOperation(ctx_, "liveness", "one-too-many", "alice").ok());

  ASSERT_TRUE(st().CompleteJobOperation(ctx_, claimed.ID, "w1", false, "done").ok());
  // A replay still finds its operation after the run has ended, and returns it as it is now
  // instead of starting another.
  auto replay = st().AcceptJobOperation(ctx_, "liveness", "req-1", "alice");
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->ID, first->ID);
  EXPECT_EQ(replay->Status, "succeeded");
}

TEST_F(JobOperationsTest, AnotherRuntimeIsNeverClaimedNorJudged) {
  JobOperation op = Claim();
  Sql("UPDATE jobs SET execution_runtime = 'temporal' WHERE jkey = 'liveness'");
  clock_.Advance(1h);
  // After an hour "rerun" would have closed this run and claimed again. The job's runtime is
  // looked at first, so a run that belongs elsewhere is left as it was.
  EXPECT_TRUE(NoClaim());
  EXPECT_EQ(st().JobOperationByID(ctx_, op.ID)->Status, "running");
  EXPECT_TRUE(st().AcceptJobOperation(ctx_, "liveness", "req-1", "alice").ok());
  // An unknown policy name and an empty worker are errors, not an empty claim.
  EXPECT_TRUE(
      Is(st().ClaimJobOperationWith(ctx_, "liveness", "w1", {"never", false}).error(), store::ErrInvalidPlanSpec));
  EXPECT_TRUE(Is(st().ClaimJobOperationWith(ctx_, "liveness", "", kRerun).error(), store::ErrInvalidPlanSpec));
}

TEST_F(JobOperationsTest, JSONLeavesOutTheInternalFields) {
  auto op = st().AcceptJobOperation(ctx_, "liveness", "req-1", "alice");
  ASSERT_TRUE(op.ok());
  auto j = nlohmann::json::parse(json::Encode(*op));
  // nlohmann::json iterates an object in key order, so the expected list is alphabetical. Fields
  // such as Worker, XID and InputParams must not show up in it, and a newly exposed field makes
  // this test fail.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"actor", "created", "definition_version", "finished", "heartbeat", "id",
                                            "job_key", "origin", "revision", "runtime", "sequence", "started", "status",
                                            "summary"}));
  EXPECT_EQ(j["revision"], op->Rev);
  EXPECT_EQ(j["runtime"], "local");
}

TEST_F(JobOperationsTest, TwoEnginesClaimingOneJobGetOneWinnerPerDueTime) {
  // With an interval of one second, the Advance(1s) at the end of each round makes the job due
  // again.
  ASSERT_TRUE(st().UpdateJobConfig(ctx_, "liveness", true, 1, "ops").ok());
  auto a = OpenStore(2, {clock_}), b = OpenStore(2, {clock_});
  for (int round = 0; round < 5; round++) {
    // Placeholders until the threads assign them. Each thread writes only its own result, and both
    // are read after the joins.
    Result<std::optional<JobOperation>> ra = Error::New("unset"), rb = Error::New("unset");
    std::thread ta([&] { ra = JobStore(*a).ClaimJobOperationWith(ctx_, "liveness", "engine-a", kRerun); });
    std::thread tb([&] { rb = JobStore(*b).ClaimJobOperationWith(ctx_, "liveness", "engine-b", kRerun); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.ok()) << ra.error().message();
    ASSERT_TRUE(rb.ok()) << rb.error().message();
    // The loser must see a normal "nothing to claim", not an error from the race.
    ASSERT_EQ(ra->has_value() + rb->has_value(), 1) << "round " << round;
    const JobOperation& won = ra->has_value() ? **ra : **rb;
    // Completed in the winner's name, because ownership is checked. Without this the job would
    // stay busy and the next round would have no winner.
    ASSERT_TRUE(st().CompleteJobOperation(ctx_, won.ID, won.Worker, false, "ok").ok());
    clock_.Advance(1s);
  }
  // One row per round: the losing claims left none behind.
  EXPECT_EQ(Count("SELECT count(*) FROM job_operations"), 5);
}

}  // namespace
}  // namespace quarnel::jobs
