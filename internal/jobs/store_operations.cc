/*
 * Moves job operations from queued to running to an outcome, keeping each operation row in step
 * with its job row. A manual run is accepted as queued; a claim then starts the oldest queued run,
 * or creates a scheduled one when the job is due, and records it as the job's active operation.
 * The claiming worker sends heartbeats and finally completes the run, which frees the job and sets
 * its next due time. Writes name the revision they read, so a concurrent change makes the batch
 * fail as a lost race and the step is decided again from new reads.
 */
#include "jobs/store.h"

#include "base/random.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "jobs/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/lookup.h"
#include "store/store.h"

namespace quarnel::jobs {

// scanJobOperation reads these by position, so a column added or moved here needs the same change
// there.
const std::string_view kJobOperationColumns =
    "xid, x_rev, operation_id, job_key, actor, origin, status, worker, created, started, heartbeat, finished, "
    "summary, sequence, cancel_actor, cancel_reason, cancel_revision, execution_runtime, definition_version, "
    "input_params, effect_started, resolution_actor, resolution_reason, resolution_revision";

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// Stored in place of the worker's own text when a run fails, both as the operation's summary and
// as the job's last error.
constexpr std::string_view kFailedSummary = "Job failed; inspect server logs before requesting another run.";
constexpr std::string_view kAttentionSummary = "Execution stopped reporting; verify its outcome before further work.";

// The counterpart of jobGuard for an operation row. Batches that carry both guards apply only if
// neither row has changed since it was read.
std::string operationGuard(std::string_view assignments, const JobOperation& op) {
  return Format("UPDATE job_operations SET %s WHERE xid = %s AND x_rev = %d", assignments, Lit(op.XID), op.Rev);
}

// The rows come in no stated order, so a caller that wants the oldest must compare Sequence
// itself. The limit equals the cap on queued runs, so a full result means the queue is full.
Result<std::vector<JobOperation>> queuedOperations(const Context& ctx, dovrindb::Conn& c, const std::string& job) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM job_operations WHERE job_key = %s AND status = 'queued' LIMIT %d",
                                kJobOperationColumns, Lit(job), kMaxQueuedOperations));
  if (!rs.ok()) return rs.error();
  std::vector<JobOperation> out;
  for (const dovrindb::Row& r : rs->Rows) out.push_back(scanJobOperation(r));
  return out;
}

Result<JobOperation> operationByID(const Context& ctx, dovrindb::Conn& c, std::string_view id) {
  return jobOperationWhere(ctx, c, "operation_id = " + Lit(id));
}

bool validInterval(int64_t secs) { return secs >= 1 && secs <= kMaxJobIntervalSec; }

// A new operation of the job as read, one past its last sequence.
JobOperation newOperation(const JobExecution& job, const std::string& key, std::string actor, std::string origin,
                          std::string status, int64_t now) {
  JobOperation op;
  op.ID = "op_" + randHex(16);
  op.Job = key;
  op.Actor = std::move(actor);
  op.Origin = std::move(origin);
  op.Status = std::move(status);
  op.Created = now;
  // With 7 as the job's last sequence the new operation gets 8. The caller must store that number
  // in the job row in the same batch, or the next operation would get it again.
  op.Sequence = job.operation_sequence + 1;
  // Runtime, definition version and params are copied when the operation is made, so a later edit
  // of the job does not alter a run that is already queued.
  op.Runtime = job.execution_runtime;
  op.DefinitionVersion = job.definition_version;
  op.InputParams = job.params;
  return op;
}

}  // namespace

JobOperation scanJobOperation(const dovrindb::Row& r) {
  JobOperation o;
  // A short row gives a default operation with an empty ID instead of an error.
  if (r.size() < 24) return o;
  o.XID = store::cellText(r[0]);
  o.Rev = AsInt64(r[1]);
  o.ID = store::cellText(r[2]);
  o.Job = store::cellText(r[3]);
  o.Actor = store::cellText(r[4]);
  o.Origin = store::cellText(r[5]);
  o.Status = store::cellText(r[6]);
  o.Worker = store::cellText(r[7]);
  o.Created = AsInt64(r[8]);
  o.Started = AsInt64(r[9]);
  o.Heartbeat = AsInt64(r[10]);
  o.Finished = AsInt64(r[11]);
  o.Summary = store::cellText(r[12]);
  o.Sequence = AsInt64(r[13]);
  o.CancelActor = store::cellText(r[14]);
  o.CancelReason = store::cellText(r[15]);
  o.CancelRevision = AsInt64(r[16]);
  o.Runtime = store::cellText(r[17]);
  if (o.Runtime.empty()) o.Runtime = "local";
  o.DefinitionVersion = AsInt64(r[18]);
  if (o.DefinitionVersion == 0) o.DefinitionVersion = 1;
  o.InputParams = store::cellText(r[19]);
  o.EffectStarted = AsInt64(r[20]) != 0;
  o.ResolutionActor = store::cellText(r[21]);
  o.ResolutionReason = store::cellText(r[22]);
  o.ResolutionRevision = AsInt64(r[23]);
  return o;
}

Result<JobOperation> jobOperationWhere(const Context& ctx, dovrindb::Conn& c, const std::string& condition) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM job_operations WHERE %s LIMIT 1", kJobOperationColumns, condition));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty()) return ErrJobOperationNotFound;
  return scanJobOperation(rs->Rows.front());
}

// Started, Heartbeat and Worker come from op, so the same insert serves a queued run, where they
// are zero and empty, and a scheduled one that is born running. The finish time, summary and
// effect flag start blank whatever op holds.
std::string jobOperationInsert(std::string_view request_key, const JobOperation& op) {
  return Format(
      "INSERT INTO job_operations (sequence, operation_id, request_key, job_key, actor, origin, status, worker, "
      "created, started, heartbeat, finished, summary, execution_runtime, definition_version, input_params, "
      "effect_started) VALUES (%d, %s, %s, %s, %s, %s, %s, %s, %d, %d, %d, 0, '', %s, %d, %s, 0)",
      op.Sequence, Lit(op.ID), Lit(request_key), Lit(op.Job), Lit(op.Actor), Lit(op.Origin), Lit(op.Status),
      Lit(op.Worker), op.Created, op.Started, op.Heartbeat, Lit(op.Runtime), op.DefinitionVersion, Lit(op.InputParams));
}

std::string jobOperationEvent(std::string_view status, const JobOperation& op, const TimeSource& time) {
  store::EventSpec e;
  e.Type = "operation." + std::string(status);
  e.Aggregate = "operation";
  e.AggregateID = op.ID;
  e.Actor = op.Actor;
  // One key per operation and status: "op_ab" entering running gives "op_ab:running".
  e.DedupeKey = op.ID + ":" + std::string(status);
  e.Data = {{"operation_id", op.ID}, {"action", "job.run"}, {"definition_version", op.DefinitionVersion},
            {"job_key", op.Job},     {"origin", op.Origin}, {"status", std::string(status)}};
  return store::evInsert(e, time);
}

std::string cutSummary(std::string_view s) { return std::string(utf8::Truncate(s, kMaxSummaryBytes)); }

Result<JobOperation> JobStore::JobOperationByID(const Context& ctx, std::string_view id) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return operationByID(ctx, c, id); });
}

Result<JobOperation> JobStore::AcceptJobOperation(const Context& ctx, std::string_view job_key,
                                                  std::string_view request_id, std::string_view actor) {
  if (!store::validRequestID(request_id) || actor.empty()) {
    return store::ErrInvalidPlanSpec;
  }
  std::string key(job_key);
  std::string request_key = "manual:" + key + ":" + std::string(request_id);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Result<JobOperation> {
      // Looked up again on each try, so when two copies of one request race, the loser can find
      // the winner's operation and return it instead of queueing a second run.
      Result<JobOperation> earlier = jobOperationWhere(ctx, c, "request_key = " + Lit(request_key));
      if (earlier.ok()) {
        // A replay gets the operation in its present state, which may already be finished. The
        // same id from another actor is refused, so nobody is handed someone else's run as their
        // own.
        if (earlier->Actor == actor) return earlier;
        return store::ErrRequestIDReused;
      }
      if (!Is(earlier.error(), ErrJobOperationNotFound)) return earlier.error();
      Result<JobExecution> job = jobExecutionRow(ctx, c, key);
      if (!job.ok()) return job.error();
      if (job->definition_version != 1) return store::ErrInvalidPlanSpec;
      auto queued = queuedOperations(ctx, c, key);
      if (!queued.ok()) return queued.error();
      // The cap holds under concurrency because the batch below also updates the job row: of two
      // requests that both counted 31, one loses the race and counts again, now finding 32.
      if (queued->size() >= size_t(kMaxQueuedOperations)) return ErrTooManyPendingOperations;
      JobOperation op = newOperation(*job, key, std::string(actor), "manual", "queued", st_.NowMillis());
      Error err = c.Atomic(ctx, {jobGuard(Format("operation_sequence = %d", op.Sequence), *job),
                                 jobOperationInsert(request_key, op), jobOperationEvent("queued", op, st_.Time())});
      if (err) return err;
      // Read back because the local op lacks the row id and revision that the database assigned.
      return operationByID(ctx, c, op.ID);
    });
  });
}

Result<std::optional<JobOperation>> JobStore::ClaimJobOperationWith(const Context& ctx, std::string_view job_key,
                                                                    std::string_view worker, const ClaimOptions& opts) {
  // The worker name is what heartbeats and completion are later matched against, so a claim
  // without one is refused.
  if ((opts.Policy != kStaleRerun && opts.Policy != kStaleAttention) || worker.empty())
    return store::ErrInvalidPlanSpec;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return claimJobOperation(ctx, c, std::string(job_key), std::string(worker), "local", opts.Policy, opts.ScanQueued);
  });
}

Result<std::optional<JobOperation>> JobStore::claimJobOperation(const Context& ctx, dovrindb::Conn& c,
                                                                const std::string& key, const std::string& worker,
                                                                std::string_view runtime, std::string_view policy,
                                                                bool scan_queued) {
  using Claim = std::optional<JobOperation>;
  // Each pass decides everything from new reads. A pass is used up by a lost race and also by
  // closing a stale run, after which the next pass looks for work.
  for (int attempt = 0; attempt < store::kRaceTries; attempt++) {
    int64_t now = st_.NowMillis();
    Result<JobExecution> job = jobExecutionRow(ctx, c, key);
    if (!job.ok()) return job.error();
    if (job->execution_runtime != runtime) return Claim();
    // Completion refuses an invalid interval too, so checking it before the start avoids a run
    // that could not be completed.
    if (!validInterval(job->interval_sec)) return store::ErrInvalidPlanSpec;
    bool due = job->enabled && now >= job->next_due_ms;

    if (!job->active_operation_id.empty()) {
      Result<JobOperation> active = operationByID(ctx, c, job->active_operation_id);
      if (!active.ok()) return active.error();
      // Stale begins exactly at the limit: with a last heartbeat at 1,000,000, the run is still
      // live at 1,119,999 and stale at 1,120,000.
      bool stale =
          active->Runtime == "local" && active->Status == "running" && now - active->Heartbeat >= kStaleHeartbeatMs;
      // A run parked as needs_attention also ends here: it is not running, yet still the job's
      // active operation, so the job starts nothing more until that field is cleared.
      if (!stale) return Claim();
      if (policy == kStaleRerun) {
        std::string summary = Format("Execution stopped reporting for %ds; closed as interrupted and rescheduled.",
                                     (now - active->Heartbeat) / 1000);
        JobOperation closed = *active;
        closed.Status = "failed";
        // Closing the run frees the job, makes it due at once and counts the interrupted run. The
        // old worker's next heartbeat or completion then finds the status changed and gets
        // ErrOperationOwnershipLost, unless it reports that same failed outcome.
        Error err = c.Atomic(
            ctx, {operationGuard(Format("status = 'failed', finished = %d, summary = %s", now, Lit(summary)), *active),
                  jobGuard(Format("active_operation_id = '', next_due_ms = %d, last_run = %d, last_status = 'error', "
                                  "last_summary = %s, last_error = %s, last_duration_ms = %d, run_count = %d",
                                  now, active->Started, Lit(summary), Lit(summary), now - active->Started,
                                  job->run_count + 1),
                           *job),
                  jobOperationEvent("failed", closed, st_.Time())});
        if (err && !store::lostRace(err)) return err;
        // Reached after success as well as after a lost race; either way the job row has changed
        // and must be read again before a new run is claimed.
        continue;
      }
      JobOperation parked = *active;
      parked.Status = "needs_attention";
      // The job keeps its active operation. Writing run_count back unchanged serves only to bind
      // the batch to the job revision that was read.
      Error err = c.Atomic(
          ctx, {operationGuard(Format("status = 'needs_attention', summary = %s", Lit(kAttentionSummary)), *active),
                jobGuard(Format("run_count = %d", job->run_count), *job),
                jobOperationEvent("needs_attention", parked, st_.Time())});
      if (store::lostRace(err)) continue;
      if (err) return err;
      return Claim();
    }

    // With scan_queued the queue is looked at even when the job is disabled or not due; the later
    // check on due still keeps such a job from starting a scheduled run.
    if (!scan_queued && !due) return Claim();
    auto queued = queuedOperations(ctx, c, key);
    if (!queued.ok()) return queued.error();
    std::vector<std::string> batch;
    JobOperation op;
    if (!queued->empty()) {
      const JobOperation* first = &queued->front();
      // Lowest sequence first, so runs start in the order they were accepted: of 5, 3 and 9 it
      // takes 3.
      for (const JobOperation& q : *queued) {
        if (q.Sequence < first->Sequence) first = &q;
      }
      if (first->Runtime != "local") return ErrOperationOwnershipLost;
      op = *first;
      if (op.DefinitionVersion != 1) return store::ErrInvalidPlanSpec;
      // No "queued" event here, since accepting the run already wrote it; the scheduled branch
      // writes both because its operation never waits in the queue.
      batch.push_back(operationGuard(
          Format("status = 'running', worker = %s, started = %d, heartbeat = %d", Lit(worker), now, now), op));
    } else {
      if (!due) return Claim();
      op = newOperation(*job, key, "job:" + key, "schedule", "running", now);
      op.Worker = worker;
      op.Started = now;
      op.Heartbeat = now;
      if (op.DefinitionVersion != 1) return store::ErrInvalidPlanSpec;
      // The request key names the due time being served: job "a" due at 5000 gives
      // "schedule:a:5000".
      batch.push_back(jobOperationInsert(Format("schedule:%s:%d", key, job->next_due_ms), op));
      batch.push_back(jobOperationEvent("queued", op, st_.Time()));
    }
    op.Status = "running";
    // The maximum keeps the sequence from going backwards: starting queued run 3 while the job
    // stands at 5 leaves 5, while a new scheduled run 6 raises it to 6.
    batch.push_back(jobGuard(Format("active_operation_id = %s, operation_sequence = %d", Lit(op.ID),
                                    std::max(job->operation_sequence, op.Sequence)),
                             *job));
    batch.push_back(jobOperationEvent("running", op, st_.Time()));
    Error err = c.Atomic(ctx, batch);
    if (store::lostRace(err)) continue;
    if (err) return err;
    // The claimed run is returned as stored, with the revision left by the batch.
    Result<JobOperation> claimed = operationByID(ctx, c, op.ID);
    if (!claimed.ok()) return claimed.error();
    return Claim(std::move(*claimed));
  }
  return store::ErrTooManyRaces;
}

Error JobStore::HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Error {
      Result<JobOperation> op = operationByID(ctx, c, id);
      if (!op.ok()) return op.error();
      // This is how a worker learns that its run was closed or parked while it was silent.
      if (op->Status != "running" || op->Worker != worker) return ErrOperationOwnershipLost;
      return c.Atomic(ctx, {operationGuard(Format("heartbeat = %d", st_.NowMillis()), *op)});
    });
  });
}

Error JobStore::CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                                     std::string_view summary) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Error {
      int64_t now = st_.NowMillis();
      Result<JobOperation> op = operationByID(ctx, c, id);
      if (!op.ok()) return op.error();
      if (op->Worker != worker) return ErrOperationOwnershipLost;
      std::string outcome = failed ? "failed" : "succeeded";
      // Repeating a completion with the same outcome succeeds without writing, so a worker unsure
      // whether its first call arrived can call again. The opposite outcome falls through to the
      // next check and is refused.
      if (op->Status == outcome) return Error();
      if (op->Status != "running") return ErrOperationOwnershipLost;
      Result<JobExecution> job = jobExecutionRow(ctx, c, op->Job);
      if (!job.ok()) return job.error();
      // The job must still point at this run; otherwise clearing active_operation_id would release
      // a different one.
      if (job->active_operation_id != op->ID) return ErrOperationOwnershipLost;
      if (!validInterval(job->interval_sec)) return store::ErrInvalidPlanSpec;
      std::string stored = cutSummary(failed ? kFailedSummary : summary);
      JobOperation done = *op;
      done.Status = outcome;
      // The next due time counts from the finish, not the start: an interval of 60 finished at
      // 1,000,000 gives 1,060,000. Manual runs move it as well. The interval check above keeps the
      // multiplication by 1000 far from overflow.
      return c.Atomic(
          ctx,
          {operationGuard(Format("status = %s, finished = %d, summary = %s", Lit(outcome), now, Lit(stored)), *op),
           jobGuard(Format("active_operation_id = '', next_due_ms = %d, last_run = %d, last_status = %s, "
                           "last_summary = %s, last_error = %s, last_duration_ms = %d, run_count = %d",
                           now + job->interval_sec * 1000, op->Started, Lit(failed ? "error" : "ok"), Lit(stored),
                           Lit(failed ? kFailedSummary : std::string_view()), now - op->Started, job->run_count + 1),
                    *job),
           jobOperationEvent(outcome, done, st_.Time())});
    });
  });
}

}  // namespace quarnel::jobs
