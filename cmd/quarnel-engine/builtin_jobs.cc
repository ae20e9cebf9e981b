/*
 * Turns a filled Built into the scheduler's built-in jobs. A constant table holds one captureless
 * lambda per job, each making its job from the service pointers, and registerBuiltinJobs walks it
 * in order. Pointers are read when a job is made, not when it runs, so the phases that fill them
 * must come first.
 */
#include "builtin_jobs.h"

#include <memory>

#include "control/transfers.h"
#include "invoicing/cycle_store.h"
#include "jobs/builtin.h"
#include "jobs/scheduler.h"
#include "mail/notifications.h"
#include "orgs/close.h"
#include "planchange/operations.h"
#include "store/store.h"

namespace quarnel::engine {

namespace {

using MakeJob = std::unique_ptr<jobs::Job> (*)(const Built&);

// In registration order: command-sweeper, liveness, billing-cycle,
// addon-recovery, cloud-saga, org-purge, job-history, notifications,
// transfer-gc. A job takes its place here when its feature is built.
constexpr MakeJob kBuiltinJobs[] = {
    [](const Built& b) { return jobs::NewSweeper(*b.store); },
    [](const Built& b) { return jobs::NewLiveness(*b.store, b.store->Time(), b.extensions); },
    [](const Built& b) {
      // Copies the cycle pointer itself, so the job keeps no reference to Built; a null is
      // accepted here and matters only once a pass runs.
      return jobs::NewBilling([cycle = b.commercial.cycle](const Context& ctx, std::string_view actor) {
        invoicing::CycleOutcome out = cycle->RunBillingCycle(ctx, actor);
        return jobs::BillingPass{out.Issued, out.Err};
      });
    },
    [](const Built& b) {
      return jobs::NewAddonRecovery([changes = b.commercial.plan_changes](const Context& ctx) {
        planchange::RecoveryOutcome out = changes->RecoverPlanChanges(ctx);
        return jobs::RecoveryPass{out.Completed, out.Err};
      });
    },
    [](const Built& b) {
      return jobs::NewOrgPurge(
          [closure = b.commercial.closure](const Context& ctx) { return closure->SweepOrgPurge(ctx); });
    },
    [](const Built& b) { return jobs::NewHistoryRetention(*b.store, b.store->Time()); },
    [](const Built& b) { return mail::NewNotifications(*b.store, *b.mail); },
    [](const Built& b) {
      return jobs::NewTransferGC([st = b.store, transfers = b.transfers](const Context& ctx) {
        return control::ReapInactiveTransfers(ctx, *st, *transfers);
      });
    },
};

}  // namespace

// Stops at the first error, since an Error tests true on failure; jobs registered before it are
// not taken back here.
Error registerBuiltinJobs(jobs::Scheduler& scheduler, const Built& built) {
  for (MakeJob make : kBuiltinJobs) {
    if (Error err = scheduler.Register(make(built))) return err;
  }
  return Error();
}

}  // namespace quarnel::engine
