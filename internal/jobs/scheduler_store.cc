/*
 * Connects the scheduler's store interface to the engine's Store: a call from the loop goes on to
 * the Store method of the same name with the same arguments, and its Result or Error comes back
 * unchanged. Nothing is cached, locked, retried or logged on the way, so the caller sees the
 * Store's own errors and has to handle them itself. The Store is held by reference and must
 * outlive the backend.
 */
#include "jobs/scheduler_store.h"

#include "store/store.h"

namespace quarnel::jobs {

Result<std::optional<store::JobOperation>> StoreBackend::ClaimJobOperationWith(const Context& ctx,
                                                                               std::string_view job_key,
                                                                               std::string_view worker,
                                                                               const store::ClaimOptions& opts) {
  return st_.ClaimJobOperationWith(ctx, job_key, worker, opts);
}

Error StoreBackend::CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                                         std::string_view summary) {
  return st_.CompleteJobOperation(ctx, id, worker, failed, summary);
}

Error StoreBackend::HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker) {
  return st_.HeartbeatJobOperation(ctx, id, worker);
}

Error StoreBackend::EnsureJob(const Context& ctx, std::string_view key, std::chrono::nanoseconds default_interval) {
  return st_.EnsureJob(ctx, key, default_interval);
}

Result<store::JobRow> StoreBackend::JobByKey(const Context& ctx, std::string_view key) {
  return st_.JobByKey(ctx, key);
}

Result<store::JobOperation> StoreBackend::JobOperationByID(const Context& ctx, std::string_view id) {
  return st_.JobOperationByID(ctx, id);
}

Result<std::vector<store::JobRow>> StoreBackend::ListJobs(const Context& ctx) { return st_.ListJobs(ctx); }

}  // namespace quarnel::jobs
