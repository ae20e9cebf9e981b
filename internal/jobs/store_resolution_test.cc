/*
 * Tests what operators and upkeep do with runs: canceling, resolving, listing and pruning. The
 * operator tests make their runs through the store's own requests and claims, so revisions and
 * events are genuine, while the list and prune tests insert finished rows directly to get long
 * histories quickly. Replays must return the stored result without a new write, and a decision
 * based on an outdated revision must be refused. Two tests need real threads: one races a cancel
 * against a claim, the other cuts the connection in the middle of a prune.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "jobs/store.h"
#include "store/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/tcp_proxy.h"
#include "testing/wait.h"

namespace quarnel::jobs {
namespace {

using namespace std::chrono_literals;
using dovrindb::Lit;

// Sets up a second job, "other", to show that ids are tied to their job and that each job keeps
// its own history and cut-off.
class JobResolutionTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(st().EnsureJob(ctx_, "liveness", 60s).ok());
    ASSERT_TRUE(st().EnsureJob(ctx_, "other", 60s).ok());
  }
  JobStore st() { return JobStore(*st_); }
  void Sql(const std::string& stmt) { ASSERT_TRUE(conn().Exec(ctx_, stmt).ok()) << stmt; }
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }
  JobOperation Queue(const std::string& request, const std::string& job = "liveness") {
    auto op = st().AcceptJobOperation(ctx_, job, request, "alice");
    EXPECT_TRUE(op.ok()) << op.error().message();
    return op.ok() ? *op : JobOperation{};
  }
  // A finished operation row written directly, as history.
  static std::string HistoryRow(const std::string& job, int64_t seq, const std::string& status, int64_t finished) {
    // Built from job and sequence so that tests can name a row directly, as in "op_liveness_5".
    std::string id = "op_" + job + "_" + std::to_string(seq);
    return Format(
        "INSERT INTO job_operations (sequence, operation_id, request_key, job_key, actor, origin, status, finished) "
        "VALUES (%d, %s, %s, %s, 'job:x', 'schedule', %s, %d)",
        seq, Lit(id), Lit("schedule:" + id), Lit(job), Lit(status), finished);
  }
  // Both ends are included. Rows go in by the thousand, with the rest sent at the last sequence:
  // 12000 rows make 12 batches, 120 rows make one. The job's operation_sequence isn't touched, so
  // the list tests set it themselves.
  void History(const std::string& job, int64_t from, int64_t to, const std::string& status, int64_t finished) {
    std::vector<std::string> batch;
    for (int64_t s = from; s <= to; s++) {
      batch.push_back(HistoryRow(job, s, status, finished));
      if (batch.size() == 1000 || s == to) {
        ASSERT_TRUE(conn().Atomic(ctx_, batch).ok());
        batch.clear();
      }
    }
  }
};

TEST_F(JobResolutionTest, CancelIsAnOperatorDecisionOnWhatTheySaw) {
  JobOperation op = Queue("req-1");
  // Moves the clock away from the time of the request, so that the finish time checked below can
  // only come from the cancel.
  clock_.Advance(3s);
  auto canceled = st().CancelJobOperation(ctx_, "liveness", op.ID, op.Rev, "bob", "  not needed \t");
  ASSERT_TRUE(canceled.ok()) << canceled.error().message();
  EXPECT_EQ(canceled->Status, "canceled");
  // Stored without the outer spaces and the tab. The replay below sends the trimmed text and is
  // still taken as the same request.
  EXPECT_EQ(canceled->CancelReason, "not needed");
  EXPECT_EQ(canceled->CancelActor, "bob");
  EXPECT_EQ(canceled->CancelRevision, op.Rev);
  EXPECT_EQ(canceled->Summary, "Canceled before execution.");
  EXPECT_EQ(canceled->Finished, clock_.NowMillis());
  EXPECT_EQ(Events("operation.canceled"), 1);

  // Sends the revision from before the cancel, as a client repeating its call would. The same
  // revision in the answer shows that nothing was written.
  auto replay = st().CancelJobOperation(ctx_, "liveness", op.ID, op.Rev, "bob", "not needed");
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->Rev, canceled->Rev);
  EXPECT_EQ(Events("operation.canceled"), 1);
  // Another actor or another reason is a different decision, and the run is already decided.
  EXPECT_TRUE(
      Is(st().CancelJobOperation(ctx_, "liveness", op.ID, op.Rev, "carol", "not needed").error(), ErrOperationChanged));
  EXPECT_TRUE(
      Is(st().CancelJobOperation(ctx_, "liveness", op.ID, op.Rev, "bob", "another").error(), ErrOperationChanged));
}

TEST_F(JobResolutionTest, CancelChecks) {
  JobOperation op = Queue("req-1");
  JobOperation other = Queue("req-o", "other");
  // Each case spoils one part of a valid request. Since all are refused, the operation stays
  // queued at op.Rev and later cases are not affected by earlier ones.
  struct Case {
    std::string job, id;
    int64_t rev;
    std::string actor, reason;
    Error want;
  } cases[] = {
      {"other", op.ID, op.Rev, "bob", "r", ErrJobOperationNotFound},
      {"liveness", "op_missing", op.Rev, "bob", "r", ErrJobOperationNotFound},
      {"liveness", op.ID, 0, "bob", "r", store::ErrInvalidPlanSpec},
      {"liveness", op.ID, op.Rev, "", "r", store::ErrInvalidPlanSpec},
      {"liveness", op.ID, op.Rev, "bob", "   ", store::ErrInvalidPlanSpec},
      {"liveness", op.ID, op.Rev, "bob", std::string(501, 'r'), store::ErrInvalidPlanSpec},
      {"liveness", op.ID, op.Rev + 1, "bob", "r", ErrOperationChanged},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Is(st().CancelJobOperation(ctx_, c.job, c.id, c.rev, c.actor, c.reason).error(), c.want))
        << c.job << " " << c.rev << " " << c.actor << " " << c.reason.size();
  }
  // 500 bytes is the longest reason accepted; 501 is refused above.
  EXPECT_TRUE(st().CancelJobOperation(ctx_, "other", other.ID, other.Rev, "bob", std::string(500, 'r')).ok());

  // Claimed since the operator looked.
  auto claimed = st().ClaimJobOperationWith(ctx_, "liveness", "w1", {"rerun", true});
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  // The claim changed the run, so op.Rev describes something that is no longer there. The operator
  // has to look again.
  EXPECT_TRUE(Is(st().CancelJobOperation(ctx_, "liveness", op.ID, op.Rev, "bob", "r").error(), ErrOperationChanged));
}

TEST_F(JobResolutionTest, ACancelFreesAQueueSlot) {
  std::vector<JobOperation> ops;
  for (int i = 0; i < kMaxQueuedOperations; i++) ops.push_back(Queue("q-" + std::to_string(i)));
  EXPECT_TRUE(Is(st().AcceptJobOperation(ctx_, "liveness", "q-extra", "alice").error(), ErrTooManyPendingOperations));
  // Takes one from the middle: the limit counts queued runs, so it doesn't matter which of them
  // leaves.
  ASSERT_TRUE(st().CancelJobOperation(ctx_, "liveness", ops[7].ID, ops[7].Rev, "bob", "room").ok());
  EXPECT_TRUE(st().AcceptJobOperation(ctx_, "liveness", "q-extra", "alice").ok());
}

TEST_F(JobResolutionTest, ACancelAndAClaimRacingHaveOneWinner) {
  auto a = OpenStore(2, {clock_}), b = OpenStore(2, {clock_});
  // Disabled, so the claim can't create a scheduled run when it loses. Either it gets the queued
  // one or it gets nothing.
  ASSERT_TRUE(st().UpdateJobConfig(ctx_, "liveness", false, 60, "ops").ok());
  for (int round = 0; round < 5; round++) {
    JobOperation op = Queue("race-" + std::to_string(round));
    Result<JobOperation> cancel = Error::New("unset");
    Result<std::optional<JobOperation>> claim = Error::New("unset");
    std::thread tc([&] { cancel = JobStore(*a).CancelJobOperation(ctx_, "liveness", op.ID, op.Rev, "bob", "race"); });
    std::thread tk([&] { claim = JobStore(*b).ClaimJobOperationWith(ctx_, "liveness", "w1", {"rerun", true}); });
    tc.join();
    tk.join();
    // Losing the race is not an error for the claim; it just finds no run. The cancel, by
    // contrast, must fail with ErrOperationChanged.
    ASSERT_TRUE(claim.ok()) << claim.error().message();
    bool claimed = claim->has_value() && (*claim)->ID == op.ID;
    bool canceled = cancel.ok();
    // Exactly one of the two must have happened. Equal values would mean a run both started and
    // canceled, or one that nobody got.
    EXPECT_NE(claimed, canceled) << "round " << round << ": " << cancel.error().message();
    if (!canceled) {
      EXPECT_TRUE(Is(cancel.error(), ErrOperationChanged)) << cancel.error().message();
    }
    // Frees the job, which would otherwise still be busy when the next round starts.
    if (claim->has_value()) {
      ASSERT_TRUE(st().CompleteJobOperation(ctx_, (*claim)->ID, "w1", false, "ok").ok());
    }
  }
}

TEST_F(JobResolutionTest, ResolveClosesAParkedRun) {
  auto first = st().ClaimJobOperationWith(ctx_, "liveness", "w1", {"attention", false});
  ASSERT_TRUE(first.ok() && first->has_value());
  clock_.Advance(120s);
  // Made for its side effect: 120 s without a heartbeat lets this claim park the first run.
  ASSERT_TRUE(st().ClaimJobOperationWith(ctx_, "liveness", "w1", {"attention", false}).ok());
  // Read again because parking changed the revision, and resolving needs the current one.
  auto parked = st().JobOperationByID(ctx_, (*first)->ID);
  ASSERT_TRUE(parked.ok());
  ASSERT_EQ(parked->Status, "needs_attention");
  clock_.Advance(10s);

  // The revision before the current one stands for an operator looking at an older state of the
  // run.
  EXPECT_TRUE(Is(st().ResolveJobOperation(ctx_, "liveness", parked->ID, parked->Rev - 1, "carol", "checked").error(),
                 ErrOperationChanged));
  std::string reason(480, 'v');
  auto resolved = st().ResolveJobOperation(ctx_, "liveness", parked->ID, parked->Rev, "carol", reason);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(resolved->Status, "failed");
  // The 42-byte prefix leaves room for 458 of the 480 letters.
  EXPECT_EQ(resolved->Summary, "Interrupted execution closed by operator: " + std::string(458, 'v'));
  EXPECT_EQ(resolved->Summary.size(), 500u);
  EXPECT_EQ(resolved->ResolutionActor, "carol");
  EXPECT_EQ(resolved->ResolutionRevision, parked->Rev);
  // The failure is recorded under the job's own actor, and the decision under the operator's.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'operation.failed'"),
            std::vector<std::string>{"job:liveness"});
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'operation.resolved'"),
            std::vector<std::string>{"carol"});
  // Due immediately, not one interval later.
  EXPECT_EQ(Count("SELECT next_due_ms FROM jobs WHERE jkey = 'liveness'"), clock_.NowMillis());
  EXPECT_EQ(Count("SELECT run_count FROM jobs WHERE jkey = 'liveness'"), 1);
  EXPECT_EQ(Column("SELECT active_operation_id FROM jobs WHERE jkey = 'liveness'"), std::vector<std::string>{""});

  // The run is "failed" by now and its revision has moved on, yet the same request still gets its
  // answer.
  auto replay = st().ResolveJobOperation(ctx_, "liveness", parked->ID, parked->Rev, "carol", reason);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->Rev, resolved->Rev);
  EXPECT_TRUE(Is(st().ResolveJobOperation(ctx_, "liveness", parked->ID, parked->Rev, "dave", reason).error(),
                 ErrOperationChanged));
  auto next = st().ClaimJobOperationWith(ctx_, "liveness", "w1", {"attention", false});
  ASSERT_TRUE(next.ok() && next->has_value());  // free and due at once
  // The new run is active but not parked. An operator can't close a run that is still reporting.
  EXPECT_TRUE(Is(st().ResolveJobOperation(ctx_, "liveness", (*next)->ID, (*next)->Rev, "carol", "x").error(),
                 ErrOperationChanged));
}

TEST_F(JobResolutionTest, ListShowsTheLastFiftySequencesAndEveryQueuedRun) {
  History("liveness", 1, 120, "succeeded", 1);
  // Turns one old run into a queued one far below the window, and the next statement leaves a gap
  // inside it.
  Sql("UPDATE job_operations SET status = 'queued', finished = 0 WHERE operation_id = 'op_liveness_5'");
  Sql("DELETE FROM job_operations WHERE operation_id = 'op_liveness_100'");
  Sql("UPDATE jobs SET operation_sequence = 120 WHERE jkey = 'liveness'");
  auto list = st().ListJobOperations(ctx_, "liveness");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<int64_t> seqs;
  for (const JobOperation& op : *list) seqs.push_back(op.Sequence);
  std::vector<int64_t> want;
  // The window is 71 to 120. With 100 missing it yields 49 runs, and 70 does not move up to fill
  // the gap. The queued run 5 comes last because the order is by sequence.
  for (int64_t s = 120; s >= 71; s--) {
    if (s != 100) want.push_back(s);
  }
  want.push_back(5);
  EXPECT_EQ(seqs, want);

  History("other", 1, 10, "failed", 1);
  // Fewer runs than the window holds: the lower bound stops at 1 and all ten are listed.
  Sql("UPDATE jobs SET operation_sequence = 10 WHERE jkey = 'other'");
  auto small = st().ListJobOperations(ctx_, "other");
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->size(), 10u);
  EXPECT_EQ(small->front().Sequence, 10);
  EXPECT_EQ(small->back().Sequence, 1);
  EXPECT_TRUE(Is(st().ListJobOperations(ctx_, "missing").error(), ErrNoSuchJob));
}

TEST_F(JobResolutionTest, PruneKeepsWhatIsNotFinishedOrNotOldEnough) {
  const int64_t cut = 1000000;
  // Of these seven only rows 2 and 3 may go. The others are kept for one reason each: the exact
  // cut-off, an open status, no finish time, or a job without a cut-off.
  std::vector<std::string> rows = {HistoryRow("liveness", 1, "succeeded", cut),      // exactly at the cut-off
                                   HistoryRow("liveness", 2, "failed", cut - 1),     // a millisecond earlier
                                   HistoryRow("liveness", 3, "canceled", 5),         //
                                   HistoryRow("liveness", 4, "running", 5),          //
                                   HistoryRow("liveness", 5, "needs_attention", 5),  //
                                   HistoryRow("liveness", 6, "succeeded", 0),        //
                                   HistoryRow("other", 1, "succeeded", 5)};          // no cut-off given
  ASSERT_TRUE(conn().Atomic(ctx_, rows).ok());
  PruneResult r;
  ASSERT_TRUE(st().PruneJobOperations(ctx_, {{"liveness", cut}}, 5000, r).ok());
  EXPECT_EQ(r.pruned, 2);
  EXPECT_EQ(r.per_job, (std::map<std::string, int64_t>{{"liveness", 2}}));
  // Seven rows are far from the page of 10000 that a limit of 5000 reads, so nothing is left
  // unread.
  EXPECT_FALSE(r.more);
  EXPECT_EQ(Count("SELECT count(*) FROM job_operations"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM job_operations WHERE operation_id = 'op_liveness_1'"), 1);
  // The same result object is passed again. The zero shows that it is reset even when there is
  // nothing to do, with no cut-offs here and with a limit of 0 below.
  ASSERT_TRUE(st().PruneJobOperations(ctx_, {}, 5000, r).ok());
  EXPECT_EQ(r.pruned, 0);
  ASSERT_TRUE(st().PruneJobOperations(ctx_, {{"liveness", cut}}, 0, r).ok());
  EXPECT_EQ(r.pruned, 0);
}

TEST_F(JobResolutionTest, PruneStopsAtItsLimit) {
  History("liveness", 1, 12000, "succeeded", 10);
  PruneResult r;
  // The query reads 10000 of the 12000 rows, and the loop stops at 5000 kept, which are deleted in
  // 25 batches of 200.
  ASSERT_TRUE(st().PruneJobOperations(ctx_, {{"liveness", 1000}}, 5000, r).ok());
  EXPECT_EQ(r.pruned, 5000);
  EXPECT_EQ(r.per_job["liveness"], 5000);
  EXPECT_TRUE(r.more);
  EXPECT_EQ(Count("SELECT count(*) FROM job_operations"), 7000);
}

TEST_F(JobResolutionTest, AFailedPruneBatchReportsOnlyWhatWasDeleted) {
  // Exactly two batches of 200, so one can succeed and the other can fail.
  History("liveness", 1, 400, "succeeded", 10);
  auto proxy = testing::TcpProxy::Start("127.0.0.1", db().port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  // Same database, but reached through the proxy. The fixture's own connection stays direct and
  // can still look at the table after the cut.
  dovrindb::Config cfg = ConfigFor(kDB);
  cfg.Addr = (*proxy)->addr();
  auto via = dovrindb::Connect(ctx_, cfg);
  ASSERT_TRUE(via.ok()) << via.error().message();
  store::Store cut_store(**via, {SystemTime()});
  // Every chunk waits 1 s in the proxy: the first batch's reply reaches the
  // store 1 s after its commit, and the second batch the server 1 s after
  // that; the cut falls in between.
  (*proxy)->SetDelay(1000ms);
  // Both are written by the prune thread and must not be read before the join.
  PruneResult r;
  Error err;
  std::thread prune([&] { err = JobStore(cut_store).PruneJobOperations(ctx_, {{"liveness", 1000}}, 5000, r); });
  // The count drops from 400 to 200 once the first batch is committed, which this direct
  // connection sees before the pruning store gets its reply.
  bool first_done = testing::Eventually([&] { return Count("SELECT count(*) FROM job_operations") == 200; });
  // 1.5 s after the commit the reply has arrived, at about 1 s, while the second batch, due at
  // about 2 s, is still held in the proxy.
  std::this_thread::sleep_for(1500ms);
  (*proxy)->CutAll();
  // Joined before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the whole process.
  prune.join();
  ASSERT_TRUE(first_done);
  ASSERT_FALSE(err.ok());
  // The second batch never reached the server, so the reported count equals what is really gone,
  // and "more" tells the caller to come back.
  EXPECT_EQ(r.pruned, 200);
  EXPECT_EQ(r.per_job, (std::map<std::string, int64_t>{{"liveness", 200}}));
  EXPECT_TRUE(r.more);
  EXPECT_EQ(Count("SELECT count(*) FROM job_operations"), 200);
}

}  // namespace
}  // namespace quarnel::jobs
