// The jobs' storage. Job rows: the durable record of each background job
// (its operator settings, the facts of its last run and the scheduling state
// that job operations move), and the helpers job operations share to read
// that state and write it back under the row's revision. Job operations: one
// execution of a background job each, moved through its statuses (queued,
// running, succeeded, failed, needs_attention) by guarded writes that move
// the owning job row in the same batch, so a job holds at most one operation
// across every engine sharing the database. JobStore holds the operations
// and is the scheduler's store; it is stateless, so any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::jobs {

inline const Error ErrNoSuchJob = Error::New("store: no such job", ErrorKind::kNotFound);
inline const Error ErrOperationChanged =
    Error::New("store: operation changed or has already started; refresh before acting", ErrorKind::kConflict);

// The largest interval whose count of nanoseconds fits a signed 64-bit value.
inline constexpr int64_t kMaxJobIntervalSec = 9223372036;

struct JobRow {
  std::string Key;
  bool Enabled = false;
  int64_t IntervalSec = 0;
  std::string Params;
  int64_t LastRun = 0;  // Unix ms
  std::string LastStatus;
  std::string LastSummary;
  std::string LastError;
  int64_t LastDurationMs = 0;
  std::string ActiveOperationID;
  int64_t RunCount = 0;
};

// A job row as the scheduling writes read it: what they decide on, and the
// revision their guarded update names.
struct JobExecution {
  std::string xid;
  int64_t rev = 0;
  std::string active_operation_id;
  int64_t next_due_ms = 0;
  bool enabled = false;  // the column is exactly 1
  int64_t interval_sec = 0;
  int64_t run_count = 0;
  int64_t operation_sequence = 0;
  std::string execution_runtime;  // empty reads "local"
  std::string params;
  int64_t definition_version = 1;  // empty or 0 reads 1
};

// The eleven columns scanJob reads, in its order.
inline constexpr std::string_view kJobColumns =
    "jkey, enabled, interval_sec, params, last_run, last_status, last_summary, last_error, last_duration_ms, "
    "run_count, active_operation_id";
JobRow scanJob(const dovrindb::Row& row);

// The row whose jkey is exactly `key`; ErrNoSuchJob when there is none.
Result<JobExecution> jobExecutionRow(const Context& ctx, dovrindb::Conn& c, std::string_view key);

// The update of that row setting `assignments`, guarded by the revision the
// view was read at: in a batch it fails the batch as a lost race when the
// row changed since.
std::string jobGuard(std::string_view assignments, const JobExecution& view);

inline const Error ErrJobOperationNotFound = Error::New("store: job operation not found", ErrorKind::kNotFound);
inline const Error ErrTooManyPendingOperations =
    Error::New("store: job has too many pending operations", ErrorKind::kConflict);
inline const Error ErrOperationOwnershipLost = Error::New("store: job operation ownership lost", ErrorKind::kConflict);

inline constexpr int kMaxQueuedOperations = 32;
inline constexpr int64_t kStaleHeartbeatMs = 120000;
inline constexpr size_t kMaxSummaryBytes = 500;

struct JobOperation {
  std::string Runtime;            // "local" when stored empty
  int64_t DefinitionVersion = 1;  // 1 when stored 0
  std::string InputParams;
  bool EffectStarted = false;
  int64_t Sequence = 0;
  std::string XID;
  int64_t Rev = 0;
  std::string ID;
  std::string Job;
  std::string Actor;
  std::string Origin;
  std::string Status;
  std::string Worker;
  int64_t Created = 0;
  int64_t Started = 0;
  int64_t Heartbeat = 0;
  int64_t Finished = 0;
  std::string Summary;
  std::string CancelActor;
  std::string CancelReason;
  int64_t CancelRevision = 0;
  std::string ResolutionActor;
  std::string ResolutionReason;
  int64_t ResolutionRevision = 0;
};

template <class F>
void JsonFields(F& f, JobOperation& o) {
  f("runtime", o.Runtime);
  f("definition_version", o.DefinitionVersion);
  f("sequence", o.Sequence);
  f("revision", o.Rev);
  f("id", o.ID);
  f("job_key", o.Job);
  f("actor", o.Actor);
  f("origin", o.Origin);
  f("status", o.Status);
  f("created", o.Created);
  f("started", o.Started);
  f("heartbeat", o.Heartbeat);
  f("finished", o.Finished);
  f("summary", o.Summary);
  f("cancel_actor", o.CancelActor, json::kOmitEmpty);
  f("cancel_reason", o.CancelReason, json::kOmitEmpty);
  f("resolution_actor", o.ResolutionActor, json::kOmitEmpty);
  f("resolution_reason", o.ResolutionReason, json::kOmitEmpty);
}

// How a claim treats a running operation whose heartbeat went stale.
inline constexpr std::string_view kStaleRerun = "rerun";
inline constexpr std::string_view kStaleAttention = "attention";

struct ClaimOptions {
  std::string Policy;       // kStaleRerun or kStaleAttention
  bool ScanQueued = false;  // also take queued runs of a job not enabled or not due
};

// What a prune removed: in all, per job, and whether more may remain.
struct PruneResult {
  int64_t pruned = 0;
  std::map<std::string, int64_t> per_job;
  bool more = false;
};

// The 24 columns scanJobOperation reads, in its order.
extern const std::string_view kJobOperationColumns;
JobOperation scanJobOperation(const dovrindb::Row& row);

// The first operation whose row meets `condition` (SQL built with Lit);
// ErrJobOperationNotFound when none does.
Result<JobOperation> jobOperationWhere(const Context& ctx, dovrindb::Conn& c, const std::string& condition);

std::string jobOperationInsert(std::string_view request_key, const JobOperation& op);
// The event of op entering `status`; `time` stamps it.
std::string jobOperationEvent(std::string_view status, const JobOperation& op, const TimeSource& time);

// At most the first kMaxSummaryBytes of s, cut before a character that would
// not fit whole, so the stored text stays valid UTF-8.
std::string cutSummary(std::string_view s);

// What the scheduler needs of the job storage, as interfaces so that its
// loop can be tested over a fake: OperationStore is what one execution uses,
// SchedulerStore adds the job rows. JobStore is the engine's.
class OperationStore {
 public:
  virtual ~OperationStore() = default;
  virtual Result<std::optional<JobOperation>> ClaimJobOperationWith(const Context& ctx, std::string_view job_key,
                                                                    std::string_view worker,
                                                                    const ClaimOptions& opts) = 0;
  virtual Error CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                                     std::string_view summary) = 0;
  virtual Error HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker) = 0;
};

class SchedulerStore : public OperationStore {
 public:
  virtual Error EnsureJob(const Context& ctx, std::string_view key, std::chrono::nanoseconds default_interval) = 0;
  virtual Result<JobRow> JobByKey(const Context& ctx, std::string_view key) = 0;
  virtual Result<JobOperation> JobOperationByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<JobRow>> ListJobs(const Context& ctx) = 0;
};

// The jobs and job_operations tables over the store's connections.
class JobStore final : public SchedulerStore {
 public:
  explicit JobStore(store::Store& st) : st_(st) {}

  // Job rows (store.cc). EnsureJob creates a missing row (enabled, the
  // default interval in whole seconds, at least 1) and leaves an existing
  // one as the operator set it; the administrative writes accept only the
  // job "command-sweeper", version 1 and the runtime "local".
  Error EnsureJob(const Context& ctx, std::string_view key, std::chrono::nanoseconds default_interval) override;
  Result<JobRow> JobByKey(const Context& ctx, std::string_view key) override;
  Result<std::vector<JobRow>> ListJobs(const Context& ctx) override;
  Error UpdateJobConfig(const Context& ctx, std::string_view key, bool enabled, int64_t interval_sec,
                        std::string_view actor);
  // Merges params into the stored object; keys are never removed.
  Error UpdateJobParams(const Context& ctx, std::string_view key, const std::map<std::string, nlohmann::json>& params,
                        std::string_view actor);
  Error SetJobDefinition(const Context& ctx, std::string_view key, int64_t version, std::string_view actor);
  // Only while the job is disabled, idle and has nothing queued.
  Error SetJobRuntime(const Context& ctx, std::string_view key, std::string_view runtime, std::string_view actor);

  // Job operations (store_operations.cc). A manual run is queued under
  // "manual:" + job + ":" + request id (a replay by the same actor returns
  // it); a claim answers nullopt when there is nothing to run now.
  Result<JobOperation> AcceptJobOperation(const Context& ctx, std::string_view job_key, std::string_view request_id,
                                          std::string_view actor);
  Result<std::optional<JobOperation>> ClaimJobOperationWith(const Context& ctx, std::string_view job_key,
                                                            std::string_view worker, const ClaimOptions& opts) override;
  Error HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker) override;
  Error CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                             std::string_view summary) override;
  // ErrJobOperationNotFound when there is none.
  Result<JobOperation> JobOperationByID(const Context& ctx, std::string_view id) override;

  // Operator decisions on job operations and their history
  // (store_resolution.cc). Cancel and resolve act only at the revision the
  // operator saw, and the same request again returns the first result.
  Result<JobOperation> CancelJobOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                          int64_t expected_rev, std::string_view actor, std::string_view reason);
  Result<JobOperation> ResolveLocalOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                             int64_t expected_rev, std::string_view actor, std::string_view reason);
  Result<JobOperation> ResolveJobOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                           int64_t expected_rev, std::string_view actor, std::string_view reason);
  // The last 50 sequence numbers and every queued run, highest first.
  Result<std::vector<JobOperation>> ListJobOperations(const Context& ctx, std::string_view job_key);
  // Deletes finished operations older than their job's cut-off (Unix ms), at
  // most `limit`; `out` holds what was deleted also when a batch fails.
  Error PruneJobOperations(const Context& ctx, const std::map<std::string, int64_t>& cutoffs, int64_t limit,
                           PruneResult& out);

 private:
  Result<std::optional<JobOperation>> claimJobOperation(const Context& ctx, dovrindb::Conn& c, const std::string& key,
                                                        const std::string& worker, std::string_view runtime,
                                                        std::string_view policy, bool scan_queued);

  store::Store& st_;
};

}  // namespace quarnel::jobs
