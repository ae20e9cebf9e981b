/*
 * Carries out an operator's decisions on a job's runs, canceling a queued one or closing a parked
 * one, and also lists and prunes the stored operations. Both decisions take the same path: check
 * the input, read the operation and its job, compare them with the revision the operator saw, then
 * write the operation, the job and the events in one atomic batch. Each stores its actor, reason
 * and revision in the row, which is how a repeated request is recognised and answered without a
 * second write. Pruning works in separate batches instead, so it can end partly done and reports
 * how far it got.
 */
#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "jobs/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::jobs {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

constexpr size_t kMaxReasonBytes = 500;
// Counted in sequence numbers, not rows, so gaps left by deleted operations make the list shorter.
constexpr int64_t kListWindow = 50;
// Deletes per transaction: 450 operations go in batches of 200, 200 and 50.
constexpr size_t kPruneBatch = 200;
constexpr std::string_view kResolvedPrefix = "Interrupted execution closed by operator: ";

// Matches the row only at the revision that was read, so an update based on an outdated read finds
// nothing to change. The assignments are pasted in as they are, and callers must quote their
// values with Lit.
std::string operationGuard(std::string_view assignments, const JobOperation& op) {
  return Format("UPDATE job_operations SET %s WHERE xid = %s AND x_rev = %d", assignments, Lit(op.XID), op.Rev);
}

// The limit is in bytes, so 250 two-byte characters fill it. Callers trim first, which turns a
// reason made only of spaces into an empty one and has it refused.
bool validReason(std::string_view reason) { return !reason.empty() && reason.size() <= kMaxReasonBytes; }

// The operation by id, as long as it belongs to the job named.
Result<JobOperation> operationOfJob(const Context& ctx, dovrindb::Conn& c, std::string_view job_key,
                                    std::string_view id) {
  Result<JobOperation> op = jobOperationWhere(ctx, c, "operation_id = " + Lit(id));
  if (!op.ok()) return op.error();
  // An id that belongs to another job gets the same answer as one that doesn't exist.
  if (op->Job != job_key) return ErrJobOperationNotFound;
  return op;
}

// The condition goes into the query unchanged and may end in a LIMIT. No order is asked for, so a
// caller that needs one has to sort.
Result<std::vector<JobOperation>> operationsWhere(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM job_operations WHERE %s", kJobOperationColumns, where));
  if (!rs.ok()) return rs.error();
  std::vector<JobOperation> out;
  for (const dovrindb::Row& r : rs->Rows) out.push_back(scanJobOperation(r));
  return out;
}

}  // namespace

// Cancels a run that is still queued, provided it is unchanged since the operator saw it at
// expected_rev. Repeating the call with the same actor, reason and revision returns the stored
// operation. Anything that has moved on gives ErrOperationChanged.
Result<JobOperation> JobStore::CancelJobOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                                  int64_t expected_rev, std::string_view actor,
                                                  std::string_view reason_in) {
  // The trimmed text is what gets stored and compared, so a replay that differs only in outer
  // spaces still matches.
  std::string reason(TrimSpace(reason_in));
  if (expected_rev <= 0 || actor.empty() || !validReason(reason)) return store::ErrInvalidPlanSpec;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    // The reads are inside the retried body, so that each attempt judges fresh rows and builds its
    // guards from them.
    return store::retryRaces([&]() -> Result<JobOperation> {
      Result<JobOperation> op = operationOfJob(ctx, c, job_key, id);
      if (!op.ok()) return op.error();
      // Must come before the revision check: canceling changed the row's revision, so a replay
      // carrying the old one would be refused there. CancelRevision keeps the number the operator
      // sent.
      if (op->Status == "canceled") {
        if (op->CancelActor == actor && op->CancelReason == reason && op->CancelRevision == expected_rev) return op;
        return ErrOperationChanged;
      }
      if (op->Status != "queued" || op->Rev != expected_rev) return ErrOperationChanged;
      Result<JobExecution> job = jobExecutionRow(ctx, c, op->Job);
      if (!job.ok()) return job.error();
      // A run the job already points at is being taken up, whatever its status says.
      if (job->active_operation_id == op->ID) return ErrOperationChanged;
      store::EventSpec ev;
      ev.Type = "operation.canceled";
      ev.Aggregate = "operation";
      ev.AggregateID = op->ID;
      ev.Actor = std::string(actor);
      // Built from the operation id alone, so it is the same for each attempt to cancel this run.
      ev.DedupeKey = op->ID + ":canceled";
      ev.Data = {{"operation_id", op->ID},
                 {"action", "job.run"},
                 {"definition_version", op->DefinitionVersion},
                 {"job_key", op->Job},
                 {"status", "canceled"},
                 {"origin", op->Origin},
                 {"reason", reason},
                 {"expected_revision", expected_rev}};
      // The job update writes back the sequence it just read. It changes no value, but it ties the
      // batch to the job row as read, so that a claim made on the job in between collides with the
      // cancel.
      Error err = c.Atomic(
          ctx, {operationGuard(Format("status = 'canceled', finished = %d, summary = 'Canceled before execution.', "
                                      "cancel_actor = %s, cancel_reason = %s, cancel_revision = %d",
                                      st_.NowMillis(), Lit(actor), Lit(reason), expected_rev),
                               *op),
                jobGuard(Format("operation_sequence = %d", job->operation_sequence), *job),
                store::evInsert(ev, st_.Time())});
      if (err) return err;
      // Read again so that the caller gets the new revision and the stored fields.
      return jobOperationWhere(ctx, c, "operation_id = " + Lit(op->ID));
    });
  });
}

// Closes a parked local run as failed and frees its job. The operator vouches for the outcome;
// nothing here checks whether the work was really done. Replays are handled as in
// CancelJobOperation.
Result<JobOperation> JobStore::ResolveLocalOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                                     int64_t expected_rev, std::string_view actor,
                                                     std::string_view reason_in) {
  std::string reason(TrimSpace(reason_in));
  if (actor.empty() || expected_rev <= 0 || !validReason(reason)) return store::ErrInvalidPlanSpec;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Result<JobOperation> {
      // Read once per attempt, so the finish time, the next due time and the duration agree with
      // each other.
      int64_t now = st_.NowMillis();
      Result<JobOperation> op = operationOfJob(ctx, c, job_key, id);
      if (!op.ok()) return op.error();
      if (op->Runtime != "local") return ErrOperationChanged;
      // Zero means not yet resolved. A real value can't be zero, since expected_rev must be
      // positive. This comes before the status check because a resolved run is "failed" and would
      // be refused there.
      if (op->ResolutionRevision != 0) {
        if (op->ResolutionRevision == expected_rev && op->ResolutionActor == actor && op->ResolutionReason == reason) {
          return op;
        }
        return ErrOperationChanged;
      }
      if (op->Status != "needs_attention" || op->Rev != expected_rev) return ErrOperationChanged;
      Result<JobExecution> job = jobExecutionRow(ctx, c, op->Job);
      if (!job.ok()) return job.error();
      // The reverse of the check in CancelJobOperation: a parked run still holds its job, and
      // clearing the pointer is only right while it names this run.
      if (job->active_operation_id != op->ID) return ErrOperationChanged;
      if (job->interval_sec < 1 || job->interval_sec > kMaxJobIntervalSec) return store::ErrInvalidPlanSpec;
      // The prefix takes 42 bytes, so with a 480-byte reason the summary is cut to 500 and loses
      // the last 22. The full reason is kept in its own column.
      std::string summary = cutSummary(std::string(kResolvedPrefix) + reason);
      // A copy with the new status, needed only to build the "failed" event. The row itself is
      // changed by the guarded update.
      JobOperation failed = *op;
      failed.Status = "failed";
      // Two events are written: "failed" in the name of the run's own actor, and this one in the
      // name of the operator who decided.
      store::EventSpec resolved;
      resolved.Type = "operation.resolved";
      resolved.Aggregate = "operation";
      resolved.AggregateID = op->ID;
      resolved.Actor = std::string(actor);
      resolved.DedupeKey = op->ID + ":resolved";
      resolved.Data = {{"operation_id", op->ID},
                       {"job_key", op->Job},
                       {"status", "failed"},
                       {"reason", reason},
                       {"expected_revision", expected_rev},
                       {"verification", "operator-attested-local-v1"}};
      // Clearing active_operation_id lets the job be claimed again, and next_due_ms = now makes
      // that possible at once. The duration runs from the start to this moment, time spent parked
      // included: started at 0, parked at 120 s and resolved at 130 s gives 130000. The
      // interrupted run is counted in run_count.
      Error err = c.Atomic(
          ctx, {operationGuard(Format("status = 'failed', finished = %d, summary = %s, resolution_actor = %s, "
                                      "resolution_reason = %s, resolution_revision = %d",
                                      now, Lit(summary), Lit(actor), Lit(reason), expected_rev),
                               *op),
                jobGuard(Format("active_operation_id = '', next_due_ms = %d, last_run = %d, last_status = 'error', "
                                "last_summary = %s, last_error = %s, last_duration_ms = %d, run_count = %d",
                                now, op->Started, Lit(summary), Lit(summary), now - op->Started, job->run_count + 1),
                         *job),
                jobOperationEvent("failed", failed, st_.Time()), store::evInsert(resolved, st_.Time())});
      if (err) return err;
      return jobOperationWhere(ctx, c, "operation_id = " + Lit(op->ID));
    });
  });
}

// The runtime is checked in the callee, so a run that isn't local comes back as
// ErrOperationChanged.
Result<JobOperation> JobStore::ResolveJobOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                                   int64_t expected_rev, std::string_view actor,
                                                   std::string_view reason) {
  return ResolveLocalOperation(ctx, job_key, id, expected_rev, actor, reason);
}

// Returns the runs in the latest 50 sequence numbers plus the queued ones older than that, newest
// first. An unknown job is an error, not an empty list.
Result<std::vector<JobOperation>> JobStore::ListJobOperations(const Context& ctx, std::string_view job_key) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<JobOperation>> {
    Result<JobExecution> job = jobExecutionRow(ctx, c, job_key);
    if (!job.ok()) return job.error();
    int64_t top = job->operation_sequence;
    // A top of 120 gives 71 to 120, and a top of 10 gives 1 to 10. A job without runs has top 0
    // and bottom 1, a range that matches nothing.
    int64_t bottom = std::max<int64_t>(top - (kListWindow - 1), 1);
    auto window = operationsWhere(
        ctx, c, Format("job_key = %s AND sequence >= %d AND sequence <= %d", Lit(job_key), bottom, top));
    if (!window.ok()) return window.error();
    auto queued = operationsWhere(
        ctx, c, Format("job_key = %s AND status = 'queued' LIMIT %d", Lit(job_key), kMaxQueuedOperations));
    if (!queued.ok()) return queued.error();
    std::vector<JobOperation> out;
    std::set<std::string> seen;
    // A recent queued run is in both results; the set lets its first copy through. The id is
    // copied into the set before the operation is moved.
    for (auto* list : {&*window, &*queued}) {
      for (JobOperation& op : *list) {
        if (seen.insert(op.ID).second) out.push_back(std::move(op));
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const JobOperation& a, const JobOperation& b) { return a.Sequence > b.Sequence; });
    return out;
  });
}

// Deletes finished operations older than their job's cut-off, up to limit in total. Jobs without a
// cut-off are left alone. The result is filled in on failure too, so callers can read it next to
// the error.
Error JobStore::PruneJobOperations(const Context& ctx, const std::map<std::string, int64_t>& cutoffs, int64_t limit,
                                   PruneResult& out) {
  // Reset first, so a reused result carries no counts from an earlier call, even when there is
  // nothing to do.
  out = PruneResult{};
  if (cutoffs.empty() || limit < 1) return Error();
  int64_t newest = 0;
  // One query serves all jobs: it uses the latest cut-off, and the loop below applies each job's
  // own.
  for (const auto& [key, cutoff] : cutoffs) newest = std::max(newest, cutoff);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Reads twice the limit because the loop will drop some of the rows.
    auto rs = c.Query(ctx, Format("SELECT operation_id, job_key, status, finished FROM job_operations WHERE finished "
                                  "< %d LIMIT %d",
                                  newest, limit * 2));
    if (!rs.ok()) return rs.error();
    // A full page means there may be rows that were not read. It is a hint to call again, not a
    // promise that something can be deleted.
    out.more = static_cast<int64_t>(rs->Rows.size()) == limit * 2;
    struct Kept {
      std::string id, job;
    };
    std::vector<Kept> kept;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 4) continue;
      std::string job = store::cellText(r[1]);
      std::string status = store::cellText(r[2]);
      int64_t finished = AsInt64(r[3]);
      auto cut = cutoffs.find(job);
      // Unfinished operations have finished = 0 and so pass the query; they are dropped here. The
      // cut-off itself is exclusive: a run finished exactly then is kept.
      if (cut == cutoffs.end() || finished <= 0 || finished >= cut->second) continue;
      // Names the final states rather than the open ones, so a status not listed here is kept.
      if (status != "succeeded" && status != "failed" && status != "canceled") continue;
      kept.push_back({store::cellText(r[0]), job});
      if (static_cast<int64_t>(kept.size()) >= limit) {
        out.more = true;
        break;
      }
    }
    for (size_t start = 0; start < kept.size(); start += kPruneBatch) {
      size_t end = std::min(kept.size(), start + kPruneBatch);
      std::vector<std::string> batch;
      for (size_t i = start; i < end; i++) {
        batch.push_back("DELETE FROM job_operations WHERE operation_id = " + Lit(kept[i].id));
      }
      // Counts follow what was deleted, so a failure reports only the
      // batches that went through.
      if (Error err = c.Atomic(ctx, batch)) {
        // The failed batch and those after it are still to be deleted.
        out.more = true;
        return err;
      }
      // Reached only once the batch has gone through.
      for (size_t i = start; i < end; i++) out.per_job[kept[i].job]++;
      out.pruned += static_cast<int64_t>(end - start);
    }
    return Error();
  });
}

}  // namespace quarnel::jobs
