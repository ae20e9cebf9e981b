// Job operations: one execution of a background job each, moved through its
// statuses (queued, running, succeeded, failed, needs_attention) by guarded
// writes that move the owning job row in the same batch, so a job holds at
// most one operation across every engine sharing the database. Plain
// records; the operations are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {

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

}  // namespace quarnel::store
