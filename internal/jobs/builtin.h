// The engine's built-in jobs: small Jobs that hold the services their run
// calls and leave the work to them. Built once at start-up and owned by the
// Scheduler, which calls each job's Run from that job's loop only, so a job's
// own state needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "control/transfers.h"
#include "jobs/job.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::exthost {
class Invoker;
}

namespace quarnel::jobs {

// What a built-in job's table row gives it.
struct JobIdentity {
  std::string key;
  std::string name;
  std::string description;
  std::chrono::nanoseconds interval{};
};

// The common part of every built-in job: its identity, and a plain rerun of
// an execution that stopped reporting (every built-in run may simply repeat).
class BuiltinJob : public Job, public Rerunnable {
 public:
  explicit BuiltinJob(JobIdentity id) : id_(std::move(id)) {}
  std::chrono::nanoseconds DefaultInterval() const override { return id_.interval; }
  std::string Description() const override { return id_.description; }
  std::string Key() const override { return id_.key; }
  std::string Name() const override { return id_.name; }
  bool RerunAfterInterruption() const override { return true; }

 private:
  const JobIdentity id_;
};

// "command-sweeper": times out delivered commands past the lease of its own
// row's "lease_sec" (120 s when unusable) and extension invocations no agent
// claimed within 10 minutes.
std::unique_ptr<Job> NewSweeper(store::Store& st);

// "liveness": records a node's offline and online transitions from the age
// of its last report; what it remembers lives in memory only. On a node's
// edge it refreshes the node's origin through `ext`, the extension host
// (null: not available).
std::unique_ptr<Job> NewLiveness(store::Store& st, const TimeSource& time, exthost::Invoker* ext);

// "billing-cycle": one pass of the billing cycle through `run`, given the
// job's actor; it answers the invoices issued and the first error.
inline constexpr std::string_view kBillingActor = "job:billing-cycle";
struct BillingPass {
  int64_t Issued = 0;
  Error Err;
};
using BillingFunc = std::function<BillingPass(const Context&, std::string_view actor)>;
std::unique_ptr<Job> NewBilling(BillingFunc run);

// "addon-recovery": one recovery sweep of the plan changes not yet complete
// through `run`; it answers how many it completed and the first error.
struct RecoveryPass {
  int64_t Completed = 0;
  Error Err;
};
using RecoveryFunc = std::function<RecoveryPass(const Context&)>;
std::unique_ptr<Job> NewAddonRecovery(RecoveryFunc run);

// "org-purge": one retention sweep of closed organisations through `run`,
// whose summary (or error) is the run's.
using OrgPurgeFunc = std::function<Result<std::string>(const Context&)>;
std::unique_ptr<Job> NewOrgPurge(OrgPurgeFunc run);

// "job-history": prunes each job's finished operations past its own
// "history_keep_days", at most 5000 a run.
std::unique_ptr<Job> NewHistoryRetention(store::Store& st, const TimeSource& time);

// "transfer-gc": removes migration transfer archives through `reap`.
using ReapFunc = std::function<control::ReapResult(const Context&)>;
std::unique_ptr<Job> NewTransferGC(ReapFunc reap);

}  // namespace quarnel::jobs
