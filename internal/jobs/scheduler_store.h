// What the scheduler needs of the store, as an interface so that its loop
// can be tested over a fake: OperationStore is what one execution uses,
// SchedulerStore adds the job rows. StoreBackend is the engine's Store
// behind it; it borrows the Store and is as thread-safe as the Store.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/job_operations.h"
#include "store/jobs.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::jobs {

class OperationStore {
 public:
  virtual ~OperationStore() = default;
  virtual Result<std::optional<store::JobOperation>> ClaimJobOperationWith(const Context& ctx, std::string_view job_key,
                                                                           std::string_view worker,
                                                                           const store::ClaimOptions& opts) = 0;
  virtual Error CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                                     std::string_view summary) = 0;
  virtual Error HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker) = 0;
};

class SchedulerStore : public OperationStore {
 public:
  virtual Error EnsureJob(const Context& ctx, std::string_view key, std::chrono::nanoseconds default_interval) = 0;
  virtual Result<store::JobRow> JobByKey(const Context& ctx, std::string_view key) = 0;
  virtual Result<store::JobOperation> JobOperationByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<store::JobRow>> ListJobs(const Context& ctx) = 0;
};

class StoreBackend final : public SchedulerStore {
 public:
  explicit StoreBackend(store::Store& st) : st_(st) {}
  Result<std::optional<store::JobOperation>> ClaimJobOperationWith(const Context& ctx, std::string_view job_key,
                                                                   std::string_view worker,
                                                                   const store::ClaimOptions& opts) override;
  Error CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                             std::string_view summary) override;
  Error HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker) override;
  Error EnsureJob(const Context& ctx, std::string_view key, std::chrono::nanoseconds default_interval) override;
  Result<store::JobRow> JobByKey(const Context& ctx, std::string_view key) override;
  Result<store::JobOperation> JobOperationByID(const Context& ctx, std::string_view id) override;
  Result<std::vector<store::JobRow>> ListJobs(const Context& ctx) override;

 private:
  store::Store& st_;
};

}  // namespace quarnel::jobs
